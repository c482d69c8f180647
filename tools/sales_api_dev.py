#!/usr/bin/python3
"""A sales API for development: receives the service's callbacks, checks their HS384 token and answers
as a shop's back end would, so that sales in the demo page and the command-line client are approved.

  sales_api_dev.py [--ini FILE] [--port 8444] [--refuse]

It serves https://localhost:PORT/ with the service's own development certificate (runtime/Certificado),
which the service trusts. Sessions name it with the claim "callback_url": "https://localhost:8444/".
Each registration gets 201 {"data": <next payment id>}; with --refuse, 422 {"message": ...} (the service
then undoes the payment). A body with "status" "canceled" is the notice that a payment did not happen; it
gets 200 and the NSU is kept as canceled, also when it was never registered here (the registration may still
come). As docs/protocol.md asks of a shop's back end: a registration of an NSU held as paid gets 409 with its
payment id, and one of an NSU held as canceled gets 410."""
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
    ids = itertools.count(1)
    lock = threading.Lock()
    by_nsu = {}  # NSU -> ("paid", payment id) | ("canceled", None)

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def answer(self, status, body):
            data = json.dumps(body).encode()
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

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
            summary = ", ".join(f"{k} {data[k]}" for k in ("sale_id", "operation", "transaction_value", "nsu_code")
                                if k in data)
            nsu = data.get("nsu_code") or None
            with lock:
                if result.get("status") == "canceled":
                    if nsu:
                        by_nsu[nsu] = ("canceled", None)
                    print(f"aviso de cancelamento: {summary}", flush=True)
                    return self.answer(200, {"message": "ok"})
                held = by_nsu.get(nsu) if nsu else None
                if held and held[0] == "paid":
                    print(f"registro repetido do pagamento {held[1]}: {summary}", flush=True)
                    return self.answer(409, {"data": held[1], "message": "NSU já registrado"})
                if held:
                    print(f"registro de NSU cancelado recusado: {summary}", flush=True)
                    return self.answer(410, {"message": "NSU cancelado"})
                if args.refuse:
                    print(f"registro recusado (--refuse): {summary}", flush=True)
                    return self.answer(422, {"message": "Venda recusada pela API de teste"})
                payment = next(ids)
                if nsu:
                    by_nsu[nsu] = ("paid", payment)
            print(f"registrado como pagamento {payment}: {summary}", flush=True)
            return self.answer(201, {"data": payment})

        def log_message(self, *a):
            pass

    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert or os.path.join(folder, "server_cert.pem"),
                        args.key or os.path.join(folder, "server_key.pem"))
    server = http.server.ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.socket = ctx.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    print(f"API de vendas de teste em https://localhost:{args.port}/ (Ctrl+C para parar)", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
