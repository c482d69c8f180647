# A stand-in for the shop's sales API over HTTPS, the certificates around it, and the callback token check.
import atexit
import base64
import hashlib
import hmac
import http.server
import json
import os
import shutil
import socket
import ssl
import subprocess
import tempfile
import threading
import time


class Certificados:
    """One private CA for the whole run: it signs the service's certificate and the sales API's."""

    _pasta = None

    @classmethod
    def pasta(cls):
        # Key generation is slow: made once, copied where needed.
        if cls._pasta is None:
            pasta = tempfile.mkdtemp(prefix="e2e-ca-")
            atexit.register(shutil.rmtree, pasta, True)
            _gerar(pasta)
            cls._pasta = pasta
        return cls._pasta

    @classmethod
    def caminho(cls, nome):
        return os.path.join(cls.pasta(), nome)

    @classmethod
    def instalar_no_servico(cls, svc):
        """Replaces the service's TLS files with ones of this CA, so that it also trusts the API."""
        destino = os.path.join(svc.pasta, "Certificado")
        for origem, nome in (("servico_cert.pem", "server_cert.pem"), ("servico_key.pem", "server_key.pem"),
                             ("ca_cert.pem", "ca_cert.pem")):
            shutil.copyfile(cls.caminho(origem), os.path.join(destino, nome))


def _openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def _gerar(pasta):
    def chave(nome):
        _openssl("genpkey", "-quiet", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", nome,
                 cwd=pasta)

    chave("ca_key.pem")
    _openssl("req", "-x509", "-new", "-key", "ca_key.pem", "-sha256", "-days", "30", "-subj", "/CN=E2E Test CA",
             "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign",
             "-out", "ca_cert.pem", cwd=pasta)
    emitidos = [
        # file prefix, subject alternative names
        ("servico", "DNS:localhost,IP:127.0.0.1"),
        ("api", "DNS:localhost"),
        ("api_outro_nome", "DNS:vendas.example.test"),
    ]
    for prefixo, nomes in emitidos:
        chave(f"{prefixo}_key.pem")
        _openssl("req", "-new", "-key", f"{prefixo}_key.pem", "-subj", "/CN=" + nomes.split(",")[0][4:],
                 "-out", f"{prefixo}.csr", cwd=pasta)
        with open(os.path.join(pasta, f"{prefixo}.ext"), "w") as f:
            f.write("basicConstraints=critical,CA:FALSE\nextendedKeyUsage=serverAuth\n"
                    f"subjectAltName={nomes}\n")
        _openssl("x509", "-req", "-in", f"{prefixo}.csr", "-CA", "ca_cert.pem", "-CAkey", "ca_key.pem",
                 "-CAcreateserial", "-sha256", "-days", "30", "-extfile", f"{prefixo}.ext",
                 "-out", f"{prefixo}_cert.pem", cwd=pasta)
    # Right name, but signed by nobody the service trusts.
    chave("autoassinado_key.pem")
    _openssl("req", "-x509", "-new", "-key", "autoassinado_key.pem", "-sha256", "-days", "30",
             "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost", "-out", "autoassinado_cert.pem",
             cwd=pasta)


def porta_fechada():
    """A local port nobody listens on (bound then released)."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Pedido:
    def __init__(self, metodo, caminho, cabecalhos, corpo):
        self.metodo = metodo
        self.caminho = caminho
        self.cabecalhos = cabecalhos  # list of (name, value) as received
        self.corpo = corpo  # bytes
        self.status = None  # the status the API answered (or was about to answer)

    def cabecalho(self, nome):
        valores = [v for n, v in self.cabecalhos if n.lower() == nome.lower()]
        return valores


class ApiVendas:
    """HTTPS server on localhost answering every POST with the configured status and body."""

    def __init__(self, certificado="api"):
        self.pedidos = []
        self.status = 201
        self.corpo = b'{"data":123}'
        self.redirecionar_para = None  # a path every other path is sent to with 307
        self._uma_vez = []  # answers for the next requests only: (status, body, redirect target)
        self._liberada = threading.Event()  # clear: requests are held unanswered
        self._liberada.set()
        self._trava = threading.Lock()
        api = self

        class Tratador(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_POST(self):
                tamanho = int(self.headers.get("Content-Length") or 0)
                corpo = self.rfile.read(tamanho)
                with api._trava:
                    pedido = Pedido("POST", self.path, list(self.headers.items()), corpo)
                    api.pedidos.append(pedido)
                    status, resposta = api.status, api.corpo
                    destino = api.redirecionar_para
                    if api._uma_vez:
                        status, resposta, destino = api._uma_vez.pop(0)
                    pedido.status = status
                api._liberada.wait(60)
                if destino and not self.path.startswith(destino):
                    self.send_response(307)
                    self.send_header("Location", destino + self.path)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(resposta)))
                self.end_headers()
                self.wfile.write(resposta)

            def log_message(self, *args):
                pass

        class Servidor(http.server.ThreadingHTTPServer):
            daemon_threads = True

            def handle_error(self, request, client_address):
                pass  # refused handshakes are part of the cases

        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.minimum_version = ssl.TLSVersion.TLSv1_2
        ctx.load_cert_chain(Certificados.caminho(f"{certificado}_cert.pem"),
                            Certificados.caminho(f"{certificado}_key.pem"))
        self._servidor = Servidor(("127.0.0.1", 0), Tratador)
        # The handshake runs in the request's thread, so a client that gives up cannot block the server.
        self._servidor.socket = ctx.wrap_socket(self._servidor.socket, server_side=True,
                                                do_handshake_on_connect=False)
        self.porta = self._servidor.server_address[1]
        self._thread = threading.Thread(target=self._servidor.serve_forever, daemon=True)
        self._thread.start()

    def url(self, caminho="/api"):
        return f"https://localhost:{self.porta}{caminho}"

    def responder(self, status, corpo):
        with self._trava:
            self.status = status
            self.corpo = corpo if isinstance(corpo, bytes) else corpo.encode()

    def responder_uma_vez(self, status=201, corpo=b'{"data":123}', redirecionar_para=None):
        """The next request alone gets this answer (or redirect); later ones the usual."""
        with self._trava:
            self._uma_vez.append((status, corpo if isinstance(corpo, bytes) else corpo.encode(), redirecionar_para))

    def segurar(self):
        """Requests from now on get no answer until soltar()."""
        self._liberada.clear()

    def soltar(self):
        self._liberada.set()

    def recebidos(self):
        with self._trava:
            return list(self.pedidos)

    def fechar(self):
        self.soltar()
        self._servidor.shutdown()
        self._servidor.server_close()


def _b64url_decodificar(texto):
    return base64.urlsafe_b64decode(texto + "=" * (-len(texto) % 4))


def verificar_token(tok, segredo):
    """The raw header and claims of an HS384 compact JWS; raises AssertionError when it does not verify."""
    partes = tok.split(".")
    if len(partes) != 3:
        raise AssertionError(f"token sem três partes: {tok}")
    for parte in partes:
        if "=" in parte or "+" in parte or "/" in parte:
            raise AssertionError(f"token fora do base64url sem preenchimento: {tok}")
    esperada = hmac.new(segredo.encode(), (partes[0] + "." + partes[1]).encode(), hashlib.sha384).digest()
    if not hmac.compare_digest(_b64url_decodificar(partes[2]), esperada):
        raise AssertionError(f"assinatura HS384 não confere: {tok}")
    return _b64url_decodificar(partes[0]).decode(), _b64url_decodificar(partes[1]).decode()


def json_do_servico(valor):
    """Compact JSON as the service writes it: pure ASCII, upper-case \\u escapes, \\/ for solidus."""
    texto = json.dumps(valor, separators=(",", ":"), ensure_ascii=True)
    saida = []
    i = 0
    while i < len(texto):
        if texto.startswith("\\u", i):
            saida.append("\\u" + texto[i + 2:i + 6].upper())
            i += 6
        elif texto[i] == "\\":
            saida.append(texto[i:i + 2])
            i += 2
        elif texto[i] == "/":
            saida.append("\\/")  # only strings hold a solidus in JSON text
            i += 1
        else:
            saida.append(texto[i])
            i += 1
    return "".join(saida)


class ApiComContrato(ApiVendas):
    """A sales API that keeps what it was told per NSU ("paid" or "canceled"), in one of two ways:

    - "documentado": as docs/protocol.md asks: a notice for an NSU it does not hold yet is stored (2xx), and a later
      registration of that NSU is refused (410); a registration of an NSU it holds as paid gets 409 with its id;
    - "antigo": as the earlier contract read: a notice for an NSU it does not hold gets 404.

    `demora` seconds pass between a registration's arrival and its saving (the answer comes after that, whether or
    not the client is still waiting); `perder_registros` drops every registration unanswered and unsaved (an API that
    never got it)."""

    def __init__(self, modo="documentado", demora=0.0, perder_registros=False):
        self.modo = modo
        self.demora = demora
        self.perder_registros = perder_registros
        self.estado = {}   # NSU -> "paid" | "canceled"
        self.ids = {}      # NSU -> payment id
        self.respostas_avisos = []  # status answered to each notice, in order
        super().__init__()
        api = self

        def do_POST(tratador):
            tamanho = int(tratador.headers.get("Content-Length") or 0)
            corpo = tratador.rfile.read(tamanho)
            pedido = Pedido("POST", tratador.path, list(tratador.headers.items()), corpo)
            with api._trava:
                api.pedidos.append(pedido)
            resultado = json.loads(corpo)
            nsu = resultado["transaction_data"][0]["nsu_code"]
            if resultado["status"] == "approved":
                if api.perder_registros:
                    tratador.close_connection = True
                    return
                time.sleep(api.demora)
                with api._trava:
                    anterior = api.estado.get(nsu)
                    if anterior is None:
                        api.estado[nsu] = "paid"
                        api.ids[nsu] = 500 + len(api.ids)
                        status, resposta = 201, {"data": api.ids[nsu]}
                    elif anterior == "paid":
                        status, resposta = 409, {"data": api.ids[nsu], "message": "NSU já registrado"}
                    else:
                        status, resposta = 410, {"message": "NSU cancelado"}
            else:
                with api._trava:
                    if nsu in api.estado or api.modo == "documentado":
                        api.estado[nsu] = "canceled"
                        status, resposta = 200, {}
                    else:
                        status, resposta = 404, {"message": "NSU desconhecido"}
                    api.respostas_avisos.append(status)
            pedido.status = status
            texto = json.dumps(resposta).encode()
            try:
                tratador.send_response(status)
                tratador.send_header("Content-Type", "application/json")
                tratador.send_header("Content-Length", str(len(texto)))
                tratador.end_headers()
                tratador.wfile.write(texto)
            except OSError:
                pass  # the client gave up waiting; what was saved stays saved

        self._servidor.RequestHandlerClass.do_POST = do_POST

    def visao(self):
        with self._trava:
            return dict(self.estado)
