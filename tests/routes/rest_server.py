# Local HTTP(S) servers for the REST helper tests; prints {"pid":..., ports...} as one JSON line.
import json
import os
import shutil
import socket
import ssl
import sys
import threading
import time
import warnings
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

warnings.filterwarnings("ignore", category=DeprecationWarning)  # TLS 1.1 on purpose

CERTS = sys.argv[1]
PORTS = {}
FTP_CONNECTIONS = [0]
BIG = bytes((i * 7 + 3) % 256 for i in range(300000))


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body=b"", reason=None, headers=()):
        self.send_response(status, reason)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def redirect(self, location):
        self.reply(302, headers=[("Location", location)])

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        path = self.path
        if path == "/ok":
            self.reply(201, b'{"data":123}')
        elif path.startswith("/echo"):
            tls = self.connection.version() if isinstance(self.connection, ssl.SSLSocket) else ""
            alpn = (self.connection.selected_alpn_protocol() or "") if tls else ""
            echo = {"method": self.command, "path": path, "headers": [[k, v] for k, v in self.headers.items()],
                    "body": body.decode("utf-8", "replace"), "length": len(body), "tls": tls, "alpn": alpn,
                    "version": self.request_version}
            self.reply(200, json.dumps(echo, ensure_ascii=False).encode("utf-8"),
                       headers=[("Content-Type", "application/json; charset=utf-8")])
        elif path == "/erro":
            self.reply(500, b'{"message":"x"}')
        elif path == "/vazio":
            self.reply(404)
        elif path == "/razao":
            self.reply(299, b"r", reason="Tudo Certo Mesmo")
        elif path == "/sem-razao":
            self.reply(200, b"abc", reason="")
        elif path.startswith("/sem-razao/"):
            self.reply(int(path[len("/sem-razao/"):]), b"abc", reason="")
        elif path == "/lento":
            time.sleep(3)
            self.reply(200, b"tarde")
        elif path == "/grande":
            self.reply(200, BIG)
        elif path == "/redir":
            self.redirect("/ok")
        elif path == "/redir-https":
            self.redirect("https://127.0.0.1:%d/ok" % PORTS["ca"])
        elif path == "/redir-http":
            self.redirect("http://127.0.0.1:%d/ok" % PORTS["http"])
        elif path == "/redir-proprio":
            self.redirect("https://127.0.0.1:%d/ok" % PORTS["proprio"])
        elif path == "/redir-ftp":
            self.redirect("ftp://127.0.0.1:%d/arquivo.txt" % PORTS["ftp"])
        elif path.startswith("/tamanho/"):
            self.reply(200, b"t" * int(path[len("/tamanho/"):]))
        elif path.startswith("/aos-pedacos/"):
            # Chunked: the size is not announced, so only counting what arrives can bound it.
            left = int(path[len("/aos-pedacos/"):])
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            while left > 0:
                piece = min(left, 65536)
                self.wfile.write(b"%x\r\n" % piece + b"p" * piece + b"\r\n")
                left -= piece
            self.wfile.write(b"0\r\n\r\n")
        elif path == "/contagem-ftp":
            self.reply(200, str(FTP_CONNECTIONS[0]).encode())
        elif path.startswith("/cadeia/"):
            left = int(path[len("/cadeia/"):])  # redirects still to come
            self.redirect("/cadeia/%d" % (left - 1) if left > 1 else "/ok")
        else:
            self.reply(400, b"rota desconhecida")

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = handle_any


def tls_context(cert, tls11=False, max12=False, h2=False):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(os.path.join(CERTS, cert + ".pem"), os.path.join(CERTS, cert + ".key"))
    if h2:
        # Prefers HTTP/2 whenever the client offers it (this server then cannot answer).
        ctx.set_alpn_protocols(["h2", "http/1.1"])
    if tls11:
        ctx.set_ciphers("DEFAULT:@SECLEVEL=0")
        ctx.minimum_version = ssl.TLSVersion.TLSv1_1
        ctx.maximum_version = ssl.TLSVersion.TLSv1_1
    if max12:
        ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    return ctx


def serve(name, ctx):
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.handle_error = lambda *args: None  # refused handshakes are the point of some tests
    if ctx is not None:
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    PORTS[name] = server.server_address[1]
    threading.Thread(target=server.serve_forever, daemon=True).start()


def ftp_listener():
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    sock.listen()
    PORTS["ftp"] = sock.getsockname()[1]

    def accept():
        while True:
            conn, _ = sock.accept()
            FTP_CONNECTIONS[0] += 1
            conn.close()
    threading.Thread(target=accept, daemon=True).start()


def tls11_usable():
    client = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    client.check_hostname = False
    client.verify_mode = ssl.CERT_NONE
    client.set_ciphers("DEFAULT:@SECLEVEL=0")
    client.minimum_version = ssl.TLSVersion.TLSv1_1
    client.maximum_version = ssl.TLSVersion.TLSv1_1
    try:
        with socket.create_connection(("127.0.0.1", PORTS["tls11"]), timeout=5) as raw:
            with client.wrap_socket(raw) as conn:
                return conn.version() == "TLSv1.1", conn.version()
    except Exception as error:  # the platform no longer speaks TLS 1.1
        return False, str(error)


def watch_parent(parent):
    # Never outlive the test program, even when it dies without stopping us.
    deadline = time.monotonic() + 600
    while os.getppid() == parent and time.monotonic() < deadline:
        time.sleep(0.5)
    if os.getppid() != parent:  # the test program died before it could clean up
        shutil.rmtree(CERTS, ignore_errors=True)
    os._exit(0)


def main():
    parent = os.getppid()
    serve("ca", tls_context("srv"))
    serve("tls12", tls_context("srv", max12=True))
    serve("h2", tls_context("srv", h2=True))
    serve("proprio", tls_context("proprio"))
    serve("outro", tls_context("outro"))
    serve("http", None)
    ftp_listener()
    try:
        serve("tls11", tls_context("srv", tls11=True))
        ok, why = tls11_usable()
    except Exception as error:
        ok, why = False, str(error)
    if not ok:
        PORTS["tls11"] = 0
        PORTS["tls11_motivo"] = why
    PORTS["pid"] = os.getpid()
    print(json.dumps(PORTS), flush=True)
    watch_parent(parent)


main()
