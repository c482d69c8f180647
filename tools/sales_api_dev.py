#!/usr/bin/python3
"""A sales API for development: receives the service's callbacks, checks their HS384 token and answers
as a shop's back end would, so that sales in the demo page and the command-line client are approved.

  sales_api_dev.py [--ini FILE] [--port 8444] [--refuse]

It serves https://localhost:PORT/ with the service's own certificate (Certificado/ next to the INI),
which the service trusts. Sessions name it with the claim "callback_url": "https://localhost:8444/".

It books what it is told as docs/protocol.md asks of a shop's back end, by the body's "operation":
  - "debit", "credit", "pix" with an "nsu_code": a payment (income), 201 {"data": <record id>};
  - "cancellation": the money of the payment whose "nsu_code" is the body's "canceled_nsu" goes back to the
    customer: a refund, kept under the cancellation's own "nsu_code";
  - "reprint" (and a result without an NSU, such as the communication test): nothing changes hands; it is
    acknowledged with a record id all the same, since the service undoes anything answered without one.
A registration of an NSU it holds gets 409 with its record id; a body with "status" "canceled" is the notice
that the payment (or refund) did not happen: 200, and the NSU is kept as canceled, also when it was never
registered here (the registration may still come; it then gets 410). With --refuse every registration gets
422 {"message": ...} (the service then undoes it).

GET /v1/sales/tef/records lists what it holds, with the balance (payments minus refunds, in reais)."""
import argparse
import http.server
import itertools
import json
import os
import ssl
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import solvero_tools  # noqa: E402

PATH = "/v1/sales/tef/callback/"
RECORDS = "/v1/sales/tef/records"


class Books:
    """What the back end holds. Records by id, and the NSU of each payment or refund with its record."""

    def __init__(self):
        self.lock = threading.Lock()
        self.ids = itertools.count(1)
        self.records = []
        self.by_nsu = {}  # NSU -> record, or "canceled" for a notice that came first

    def view(self):
        with self.lock:
            balance = sum(r["value"] for r in self.records if r["kind"] == "payment" and r["status"] == "paid")
            return {"records": [dict(r) for r in self.records], "balance": round(balance, 2)}

    def notice(self, nsu):
        """The payment or refund of that NSU did not happen."""
        with self.lock:
            held = self.by_nsu.get(nsu)
            if isinstance(held, dict):
                held["status"] = "canceled"
                paid = self.by_nsu.get(held.get("canceled_nsu"))
                if held["kind"] == "refund" and isinstance(paid, dict) and paid["status"] == "refunded":
                    paid["status"] = "paid"  # the refund did not happen: the sale stays paid
            else:
                self.by_nsu[nsu] = "canceled"

    def register(self, data, refuse):
        """(status, body, line to print) for a registration."""
        nsu = data.get("nsu_code") or None
        operation = data.get("operation")
        if operation == "cancellation":
            kind = "refund"
        elif operation == "reprint":
            kind = "reprint"
        else:
            kind = "payment" if nsu else "other"  # no NSU: approved, but no money moved
        with self.lock:
            held = self.by_nsu.get(nsu) if nsu else None
            if isinstance(held, dict) and held["status"] != "canceled":
                return 409, {"data": held["id"], "message": "NSU já registrado"}, f"registro repetido de {held['id']}"
            if held is not None:
                return 410, {"message": "NSU cancelado"}, "registro de NSU cancelado recusado"
            if refuse:
                return 422, {"message": "Venda recusada pela API de teste"}, "registro recusado (--refuse)"
            record = {"id": next(self.ids), "kind": kind, "sale_id": data.get("sale_id"),
                      "operation": data.get("operation")}
            if kind in ("payment", "refund"):
                record.update(nsu_code=nsu, value=data.get("transaction_value"),
                              status="paid" if kind == "payment" else "done")
                if nsu:
                    self.by_nsu[nsu] = record
            if kind == "refund":
                record["canceled_nsu"] = data.get("canceled_nsu")
                paid = self.by_nsu.get(record["canceled_nsu"])
                if isinstance(paid, dict) and paid["kind"] == "payment":
                    paid["status"] = "refunded"
            self.records.append(record)
            described = {"payment": "pagamento", "refund": f"estorno do NSU {record.get('canceled_nsu')}",
                         "reprint": "reimpressão (nada a receber)", "other": "sem valor (nada a receber)"}[kind]
            return 201, {"data": record["id"]}, f"registrado {record['id']}: {described}"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--ini", help=f"the service's INI file (default {solvero_tools.DEFAULT_INI})")
    parser.add_argument("--secret", help="the secret itself instead of the INI's jwt_secret")
    parser.add_argument("--port", type=int, default=8444)
    parser.add_argument("--cert", help="certificate (default: the service's Certificado/server_cert.pem)")
    parser.add_argument("--key", help="its key (default: the service's Certificado/server_key.pem)")
    parser.add_argument("--refuse", action="store_true", help="refuse every registration")
    args = parser.parse_args()

    key = solvero_tools.secret(args.ini, args.secret)
    folder = os.path.join(os.path.dirname(os.path.abspath(args.ini or solvero_tools.DEFAULT_INI)), "Certificado")
    books = Books()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def answer(self, status, body):
            data = json.dumps(body).encode()
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def do_GET(self):
            if self.path != RECORDS:
                return self.answer(404, {"message": "não encontrado"})
            return self.answer(200, books.view())

        def do_POST(self):
            body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
            i = self.path.find(PATH)
            token = self.path[i + len(PATH):] if i >= 0 else ""
            if solvero_tools.verify(token, key) is None:
                print(f"recusado: token inválido em {self.path}", flush=True)
                return self.answer(401, {"message": "token inválido"})
            try:
                result = json.loads(body)
            except ValueError:
                return self.answer(400, {"message": "corpo não é JSON"})
            data = (result.get("transaction_data") or [{}])[0]
            summary = ", ".join(f"{k} {data[k]}" for k in ("sale_id", "operation", "transaction_value", "nsu_code",
                                                            "canceled_nsu") if k in data)
            if result.get("status") == "canceled":
                if data.get("nsu_code"):
                    books.notice(data["nsu_code"])
                print(f"aviso de cancelamento: {summary}", flush=True)
                return self.answer(200, {"message": "ok"})
            status, answer, line = books.register(data, args.refuse)
            print(f"{line}: {summary}", flush=True)
            return self.answer(status, answer)

        def log_message(self, *a):
            pass

    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert or os.path.join(folder, "server_cert.pem"),
                        args.key or os.path.join(folder, "server_key.pem"))
    server = http.server.ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.socket = ctx.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    # With --port 0 the system picks the port: the line names the one it took.
    print(f"API de vendas de teste em https://localhost:{server.server_address[1]}/ (Ctrl+C para parar)", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
