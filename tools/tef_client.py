#!/usr/bin/python3
"""Runs one operation on the Solvero TEF Server and answers its prompts from the terminal: for support, and
for shops without a front end yet.

  tef_client.py [--port 8443] [--ca FILE] [--ini FILE | --token TOKEN] [options] OPERATION

OPERATION: menu (0, the library asks debit/credit/PIX), debit (2), credit (3), pix (122),
cancellation (200, or 123 for a PIX: --nsu, --date and --value of the sale), reprint (113),
status (PIN pad), version, or a SiTef function code.

Prompts: a menu is answered with the option's number or text; a field with its value; a question with
s/n (or the option's text); Enter acknowledges a message. An empty answer to a menu or field gives up
(the service then asks whether to cancel); "<" goes back. Ctrl+C asks to cancel while the service allows
it. The exit code is 0 for an approved operation, 1 otherwise."""
import argparse
import asyncio
import json
import os
import signal
import ssl
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import solvero_tools  # noqa: E402

try:
    import websockets
except ImportError:
    raise SystemExit("falta o módulo websockets (Debian: apt-get install python3-websockets)")

OPERATIONS = {"menu": 0, "debit": 2, "credit": 3, "pix": 122, "cancellation": 200, "reprint": 113}


def show(text=""):
    print(text, flush=True)


class Client:
    def __init__(self, args):
        self.args = args
        self.ws = None
        self.session = None
        self.can_cancel = False

    async def send(self, message):
        await self.ws.send(json.dumps(message, ensure_ascii=False))

    async def receive(self):
        return json.loads(await self.ws.recv())

    async def ask(self, prompt):
        # Read on a thread: the connection goes on being served meanwhile.
        try:
            return await asyncio.get_running_loop().run_in_executor(None, input, prompt)
        except EOFError:
            return ""

    async def start_session(self):
        await self.send({"route": "/session/start", "type": "session", "token": self.args.token})
        while True:
            m = await self.receive()
            if m["type"] == "message":
                if m["message"]:
                    show(f"[aviso] {m['message']}")
                continue
            if m["type"] != "session":
                raise SystemExit(f"sessão recusada: {m.get('message', m)}")
            self.session = m["session_uuid"]
            show(f"sessão {self.session} (terminal {m['terminal_number']}, expira {m['expiration']})")
            return

    def request(self):
        a = self.args
        op = a.operation
        if op == "status":
            return {"route": "/pinpad/status", "type": "status", "session_uuid": self.session}
        code = OPERATIONS.get(op)
        if code is None:
            try:
                code = int(op)
            except ValueError:
                raise SystemExit(f"operação desconhecida: {op}")
        if code == 200 or code == 123:
            if not a.nsu or not a.date:
                raise SystemExit("cancelamento: informe --nsu e --date (aaaa-mm-dd) da venda")
            r = {"type": "cancellation", "operation": code, "cancellation_nsu": a.nsu, "transaction_date": a.date}
        elif code in (112, 113, 114):
            r = {"type": "reprint", "operation": code}
        else:
            r = {"type": "transaction", "operation": code, "payer_name": a.payer}
        if r["type"] != "reprint":
            if a.value is not None:
                r["transaction_value"] = a.value
            if a.installments:
                r["number_of_installments"] = a.installments
            if a.sale_id:
                r["sale_id"] = a.sale_id
        r["request_id"] = a.request_id or f"cli-{int(time.time() * 1000)}"
        return {"route": "/transaction", "session_uuid": self.session, **r}

    async def answer(self, m):
        t = m["type"]
        if t == "menu":
            show(f"\n== {m['title']} ==")
            for i, o in enumerate(m["options"], 1):
                show(f"  {i}) {o}")
            text = (await self.ask("Opção (número ou texto; vazio desiste, < volta): ")).strip()
            if text == "<":
                return {"type": "menu", "response": "", "back_menu": True}
            if text.isdigit() and 1 <= int(text) <= len(m["options"]):
                text = m["options"][int(text) - 1]
            return {"type": "menu", "response": text}
        if t == "collect":
            sizes = f"{m['minimum_size']} a {m['maximum_size']} caracteres, {m['field_operation']}"
            text = await self.ask(f"\n{m['title']} ({sizes}; vazio desiste, < volta): ")
            if text == "<":
                return {"type": "collect", "typed": False, "back_menu": True}
            if text == "":
                return {"type": "collect", "typed": False, "back_menu": False}
            return {"type": "collect", "typed": True, "response": text}
        if t == "question":
            show(f"\n{m['message']}")
            options = m["options"]
            text = (await self.ask(" / ".join(options) + "? ")).strip()
            shortcuts = {"s": "Sim", "n": "Não", "r": "Reimprimir"}
            text = shortcuts.get(text.lower(), text)
            match = next((o for o in options if o.lower() == text.lower()), text)
            return {"type": "question", "response": match}
        if t == "confirmation":
            show(f"\n{m['message']}")
            await self.ask("(Enter) ")
            return {"type": "confirmation"}
        return None

    def print_result(self, m):
        show(f"\nResultado: {m['status']} - {m['message']}")
        for d in m.get("transaction_data", []):
            fields = [k for k in d if k != "receipt"]
            for k in fields:
                show(f"  {k}: {d[k]}")
            for copy in d.get("receipt", []):
                show(f"  --- via {copy['copy_number']} ---")
                for line in copy["data"]:
                    show(f"  | {line}")

    async def cancel(self):
        if self.can_cancel and self.session:
            show("\n[cancelamento pedido]")
            await self.send({"route": "/transaction/cancel", "type": "cancellation", "session_uuid": self.session})
        else:
            show("\n[o serviço não permite cancelar agora]")

    async def run(self):
        ctx = ssl.create_default_context(cafile=self.args.ca) if self.args.ca else ssl.create_default_context()
        if self.args.insecure:
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE
        url = f"wss://{self.args.host}:{self.args.port}/"
        async with websockets.connect(url, ssl=ctx, ping_interval=None, max_size=None) as ws:
            self.ws = ws
            if self.args.operation == "version":
                await self.send({"route": "/version", "type": "version", "category": "service_exe"})
                m = await self.receive()
                show(json.dumps(m, ensure_ascii=False))
                return 0 if m.get("type") == "version" else 1
            await self.start_session()
            loop = asyncio.get_running_loop()
            loop.add_signal_handler(signal.SIGINT, lambda: asyncio.ensure_future(self.cancel()))
            await self.send(self.request())
            started = False  # an error before anything else is the request's refusal
            while True:
                m = await self.receive()
                t = m["type"]
                if t != "error":
                    started = True
                if t == "message":
                    if m["message"]:
                        show(f"[mensagem] {m['message']}")
                elif t == "can_cancel":
                    self.can_cancel = m["can_cancel"]
                    if self.can_cancel:
                        show("[Ctrl+C cancela a operação]")
                elif t == "qrcode":
                    show(f"[QR code] {m['data']}")
                elif t == "receipt":
                    show(f"[comprovante, via {m['copy_number']}]")
                    for line in m["data"]:
                        show(f"  | {line}")
                elif t == "status":
                    show(f"PIN pad: {m['status']} - {m['message']}")
                    return 0 if m["status"] == "connected" else 1
                elif t == "error":
                    show(f"[erro] {m['message']}")
                    if not started:
                        return 1
                elif t == "result":
                    self.print_result(m)
                    return 0 if m["status"] == "approved" else 1
                else:
                    reply = await self.answer(m)
                    if reply is not None:
                        await self.send({"route": "/transaction", "session_uuid": self.session, **reply})


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("operation")
    parser.add_argument("--host", default="localhost")
    parser.add_argument("--port", type=int, help="default: server_port of the INI file")
    parser.add_argument("--ca", help="CA that signed the service's certificate (Certificado/ca_cert.pem next to "
                                     "the INI; default: the system's CAs)")
    parser.add_argument("--insecure", action="store_true", help="accept any certificate")
    parser.add_argument("--ini", help=f"the service's INI file, for its secret and port "
                                      f"(default {solvero_tools.DEFAULT_INI})")
    parser.add_argument("--secret", help="the token secret itself")
    parser.add_argument("--token", help="a session token made elsewhere (default: signed here from --claims)")
    parser.add_argument("--claims", help="JSON file with the session claims (default: the example claims)")
    parser.add_argument("--value", help="transaction_value, e.g. 12,50")
    parser.add_argument("--installments", type=int, default=0)
    parser.add_argument("--payer", default="Cliente")
    parser.add_argument("--sale-id", type=int)
    parser.add_argument("--nsu", help="cancellation: the sale's nsu_code (not the receipt's NSU HOST)")
    parser.add_argument("--date", help="cancellation: the sale's local date (as on its receipt), aaaa-mm-dd")
    parser.add_argument("--request-id", help="request_id (a retry with the same id is never charged twice)")
    args = parser.parse_args()
    if args.port is None:
        args.port = solvero_tools.ini_port(args.ini)
    if not args.token and args.operation != "version":
        claims = solvero_tools.example_claims()
        if args.claims:
            with open(args.claims, encoding="utf-8") as f:
                claims = json.load(f)
        args.token = solvero_tools.sign(claims, solvero_tools.secret(args.ini, args.secret))
    try:
        return asyncio.run(Client(args).run())
    except (OSError, websockets.exceptions.WebSocketException) as e:
        print(f"falha na conexão com wss://{args.host}:{args.port}/: {e}", file=sys.stderr)
        return 2


if __name__ == "__main__":
    sys.exit(main())
