# Runs the built service in a throwaway folder and talks to it over TLS WebSocket, for the e2e tests.
import sys
import asyncio
import atexit
import base64
import calendar
import glob
import hashlib
import hmac
import json
import os
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import time

import websockets

SEGREDO_PADRAO = "Hq7wLm2ZcT9vXb4NpK6sRd3JfY8gUa5E"
# Guards against a hung service only; no case depends on how long anything takes.
GUARDA = 30.0

NOME_EXE = "SvcSolveroSiTef"


class Artefatos:
    """Paths of the built programs, filled from the command line of the test script."""

    exe = None
    clisitef = None
    certs = None
    versao = None
    _certificados = None

    @classmethod
    def certificados(cls):
        # Key generation is slow: one set for the whole run, copied into every service folder.
        if cls._certificados is None:
            pasta = tempfile.mkdtemp(prefix="e2e-cert-")
            atexit.register(shutil.rmtree, pasta, True)
            subprocess.run([cls.certs, pasta], check=True, stdout=subprocess.DEVNULL)
            cls._certificados = pasta
        return cls._certificados


# The port the service listens on, written under Log/ while it listens (server_port=0 lets the system choose it).
ARQUIVO_PORTA = os.path.join("Log", "SolveroSiTefService.porta")


def porta_livre():
    """A port free at this moment, for programs that cannot choose their own: another process may take it before
    it is used."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def porta_escutando(porta):
    """Whether a socket listens on the port, read from the kernel's tables: a probe connection
    would show up in the service log as a failed TLS handshake."""
    for tabela in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(tabela) as f:
                next(f)
                for linha in f:
                    campos = linha.split()
                    if campos[3] == "0A" and int(campos[1].rsplit(":", 1)[1], 16) == porta:
                        return True
        except OSError:
            continue
    return False


def pedido_https(porta, ca, pedido):
    """A plain HTTPS request on the service's port: (header lines, body bytes) of the answer."""
    ctx = ssl.create_default_context(cafile=ca)
    with socket.create_connection(("127.0.0.1", porta), timeout=GUARDA) as bruto:
        with ctx.wrap_socket(bruto, server_hostname="localhost") as tls:
            tls.sendall(pedido.encode())
            resposta = b""
            while True:
                pedaco = tls.recv(65536)
                if not pedaco:
                    break
                resposta += pedaco
    cabecalho, _, corpo = resposta.partition(b"\r\n\r\n")
    return cabecalho.decode().split("\r\n"), corpo


def b64url(dados):
    if isinstance(dados, str):
        dados = dados.encode()
    return base64.urlsafe_b64encode(dados).rstrip(b"=").decode()


def json_compacto(valor):
    return json.dumps(valor, separators=(",", ":"), ensure_ascii=False)


def token(claims, segredo=SEGREDO_PADRAO, cabecalho=None, hash_=hashlib.sha256):
    """Compact JWS; claims and header may be given as raw text to make undecodable parts."""
    if cabecalho is None:
        cabecalho = {"alg": "HS256", "typ": "JWT"}
    cab = cabecalho if isinstance(cabecalho, str) else json_compacto(cabecalho)
    carga = claims if isinstance(claims, str) else json_compacto(claims)
    assinado = b64url(cab) + "." + b64url(carga)
    assinatura = hmac.new(segredo.encode(), assinado.encode(), hash_).digest()
    return assinado + "." + b64url(assinatura)


def data_local(dados):
    """A sale's "transaction_date" as docs/protocol.md tells a page to send it for a cancellation: its
    "transaction_date_time" (UTC) in the local time of the machine that runs the service (the tests' zone), date
    only."""
    instante = calendar.timegm(time.strptime(dados["transaction_date_time"], "%Y-%m-%dT%H:%M:%SZ"))
    return time.strftime("%Y-%m-%d", time.localtime(instante))


def claims_padrao(**mudancas):
    """A configuration the stand-in accepts (terminal AG1001 + pdv); None removes a claim."""
    c = {
        "secctional_code": "1001",
        "ip_address": "127.0.0.1",
        "store_code": "00000000",
        "additional_parameters": "",
        "operator": "Operador",
        "sale_id": 123,
        "company_id": 1,
        "callback_url": "https://vendas.example.test/api/callback",
    }
    for chave, valor in mudancas.items():
        if valor is None:
            c.pop(chave, None)
        else:
            c[chave] = valor
    return c


def claims_tls(token_registro, **mudancas):
    base = {
        "connection_type": "TLS",
        "store_cnpj": "12.345.678/0001-90",
        "tef_cnpj": "98.765.432/0001-10",
        "registration_token": token_registro,
    }
    base.update(mudancas)
    return claims_padrao(**base)


def segredo_no_log(segredo):
    """A secret as the service log shows it: nothing of a short one, the first and last characters of a longer one."""
    if not segredo:
        return ""
    return "****" if len(segredo) <= 7 else segredo[0] + "****" + segredo[-1]


def pedido_sessao(claims=None, **extra):
    msg = {"route": "/session/start", "type": "session", "token": token(claims or claims_padrao())}
    msg.update(extra)
    return msg


class Cliente:
    """A WebSocket client over TLS trusting the service's CA; replies come back as raw frame text."""

    def __init__(self, porta, ca):
        self._loop = asyncio.new_event_loop()
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.load_verify_locations(ca)
        # websockets binds to the running loop when connect() is called: call it inside the loop.
        async def abrir():
            return await websockets.connect(
                f"wss://127.0.0.1:{porta}/",
                ssl=ctx,
                ping_interval=None,  # keepalive would only add frames to the exchange under test
                compression=None,
                open_timeout=GUARDA,
                close_timeout=2,
                max_size=None,
            )

        self._ws = self._loop.run_until_complete(abrir())

    def enviar(self, mensagem):
        texto = mensagem if isinstance(mensagem, str) else json_compacto(mensagem)
        self._loop.run_until_complete(self._ws.send(texto))

    def receber(self):
        try:
            return self._loop.run_until_complete(asyncio.wait_for(self._ws.recv(), GUARDA))
        except asyncio.TimeoutError:
            raise AssertionError(f"sem resposta do serviço em {GUARDA:.0f} s") from None

    def receber_em(self, segundos):
        """The next reply within that time, or None; the client's loop runs meanwhile."""
        try:
            return self._loop.run_until_complete(asyncio.wait_for(self._ws.recv(), segundos))
        except asyncio.TimeoutError:
            return None

    def pedir(self, mensagem):
        """Sends and returns the raw text of the next reply."""
        self.enviar(mensagem)
        return self.receber()

    def pedir_json(self, mensagem):
        return json.loads(self.pedir(mensagem))

    def iniciar_sessao(self, claims=None, **extra):
        """Session start: (raw notices before the answer, raw answer)."""
        self.enviar(pedido_sessao(claims, **extra))
        avisos = []
        while True:
            bruto = self.receber()
            if json.loads(bruto).get("type") != "message":
                return avisos, bruto
            avisos.append(bruto)

    def sessao(self, claims=None):
        """Opens a session and returns its identifier; fails when the start is refused."""
        _, bruto = self.iniciar_sessao(claims)
        resposta = json.loads(bruto)
        if resposta.get("type") != "session":
            raise AssertionError(f"início de sessão recusado: {bruto}")
        return resposta["session_uuid"]

    def fechar(self):
        if self._loop.is_closed():
            return
        try:
            self._loop.run_until_complete(self._ws.close())
        finally:
            self._loop.close()


class Servico:
    """The service executable copied into a temp folder with its INI, certificates and the stand-in."""

    def __init__(self, ini=None, env=None, antes=None):
        self.pasta = tempfile.mkdtemp(prefix="e2e-svc-")
        # The system picks a free port when the service opens it: nobody can take it in between.
        self.porta_configurada = "0"
        self.porta = None
        self.exe = os.path.join(self.pasta, NOME_EXE)
        shutil.copy2(Artefatos.exe, self.exe)
        self.ini = os.path.join(self.pasta, NOME_EXE + ".ini")
        linhas = ["[sitef]", f"server_port={self.porta_configurada}"]
        linhas += [f"{k}={v}" for k, v in (ini or {}).items()]
        with open(self.ini, "w", encoding="utf-8") as f:
            f.write("\n".join(linhas) + "\n")
        shutil.copytree(Artefatos.certificados(), os.path.join(self.pasta, "Certificado"))
        os.makedirs(self.dll())
        shutil.copy2(Artefatos.clisitef, os.path.join(self.dll(), "libclisitef.so"))
        self.journal = os.path.join(self.pasta, "journal.jsonl")
        if antes:
            antes(self)
        self._ambiente = dict(os.environ)
        for var in ("CLISITEF_SIM_PINPAD", "CLISITEF_SIM_WAIT_MS", "CLISITEF_SIM_PIX_MS",
                    "CLISITEF_SIM_FALHA_FINALIZACAO"):
            self._ambiente.pop(var, None)
        self._ambiente["CLISITEF_SIM_JOURNAL"] = self.journal
        self._ambiente.update(env or {})
        self._iniciar()

    def _iniciar(self):
        # One left by a killed run would name its port.
        if os.path.exists(os.path.join(self.pasta, ARQUIVO_PORTA)):
            os.remove(os.path.join(self.pasta, ARQUIVO_PORTA))
        self._saida = open(os.path.join(self.pasta, "stdout.txt"), "ab")
        self._erros = open(os.path.join(self.pasta, "stderr.txt"), "ab")
        self.processo = subprocess.Popen(
            [self.exe], cwd=self.pasta, env=self._ambiente, stdout=self._saida, stderr=self._erros
        )
        self.codigo_saida = None
        self._esperar_porta()

    def matar(self):
        """SIGKILL, as a power cut or a crash would end it: nothing of the service runs after this."""
        self.processo.kill()
        self.processo.wait()
        self._saida.close()
        self._erros.close()
        self.codigo_saida = "morto"

    def reiniciar(self, ini=None):
        """Starts the service again in the same folder (after matar), optionally with other INI keys."""
        if ini is not None:
            linhas = ["[sitef]", f"server_port={self.porta_configurada}"] + [f"{k}={v}" for k, v in ini.items()]
            with open(self.ini, "w", encoding="utf-8") as f:
                f.write("\n".join(linhas) + "\n")
        self._iniciar()

    def dll(self, *partes):
        return os.path.join(self.pasta, "dll", *partes)

    def ca(self):
        return os.path.join(self.pasta, "Certificado", "ca_cert.pem")

    def _esperar_porta(self):
        """Waits for the port file the service writes once it listens, and takes the port from it."""
        arquivo = os.path.join(self.pasta, ARQUIVO_PORTA)
        limite = time.monotonic() + GUARDA
        while time.monotonic() < limite:
            if self.processo.poll() is not None:
                raise AssertionError(f"o serviço terminou ao iniciar ({self.processo.returncode}): {self.erros()}")
            try:
                with open(arquivo) as f:
                    self.porta = int(f.read())
                return
            except FileNotFoundError:
                pass
            time.sleep(0.05)
        self.parar()
        raise AssertionError("o serviço não abriu a porta a tempo")

    def conectar(self):
        return Cliente(self.porta, self.ca())

    def parar(self):
        """SIGTERM and wait; returns the exit code (killed only when it hangs)."""
        if self.codigo_saida is None:
            self.processo.send_signal(signal.SIGTERM)
            try:
                self.codigo_saida = self.processo.wait(GUARDA)
            except subprocess.TimeoutExpired:
                self.processo.kill()
                self.processo.wait()
                self.codigo_saida = "travado"
            self._saida.close()
            self._erros.close()
        return self.codigo_saida

    def erros(self):
        with open(os.path.join(self.pasta, "stderr.txt"), "rb") as f:
            return f.read().decode(errors="replace")

    def apagar(self):
        shutil.rmtree(self.pasta, ignore_errors=True)

    # ---- What the service leaves behind ----

    def log_servico(self):
        return self._ler_logs("Log/*/SolveroSiTefService *.log")

    def log_tef(self):
        return self._ler_logs("Log/*/TEF-*.log")

    def _ler_logs(self, padrao):
        texto = ""
        for nome in sorted(glob.glob(os.path.join(self.pasta, padrao))):
            with open(nome, "rb") as f:
                texto += f.read().decode("utf-8", errors="replace")
        return texto

    def chamadas(self, nome=None):
        """Journal entries of the stand-in, optionally only those of one entry point."""
        if not os.path.exists(self.journal):
            return []
        with open(self.journal, encoding="utf-8") as f:
            entradas = [json.loads(l) for l in f if l.strip()]
        return [e for e in entradas if nome is None or e["call"] == nome]

    def pagamentos_concluidos(self):
        """The finished records of the payment journal, as {field key: value} (for example "950-001")."""
        registros = []
        for nome in sorted(glob.glob(os.path.join(self.pasta, "TEF", "Pagamentos", "Concluidos", "*.tef"))):
            with open(nome, "rb") as f:
                linhas = f.read().decode("cp1252").splitlines()
            registros.append(dict(l.split(" = ", 1) for l in linhas if " = " in l))
        return registros

    def ini_bytes(self):
        with open(self.ini, "rb") as f:
            return f.read()

    def ini_valores(self, secao="sitef"):
        """Keys of a section as a dict with lower-case names (INI keys are case-insensitive)."""
        return ler_ini(self.ini).get(secao.lower(), {})


def ate_resultado(cli, menus=()):
    """Answers menus in order from the list and every confirmation; returns every raw message up to the result."""
    menus = list(menus)
    recebidas = []
    while True:
        bruto = cli.receber()
        recebidas.append(bruto)
        tipo = json.loads(bruto)["type"]
        if tipo == "result":
            return recebidas
        if tipo == "menu":
            cli.enviar({"route": "/transaction", "type": "menu", "response": menus.pop(0)})
        elif tipo == "confirmation":
            cli.enviar({"route": "/transaction", "type": "confirmation"})


def verificar_parada(svc):
    """SIGTERM must end the service with code 0 and no sanitizer report; the folder stays when not."""
    codigo = svc.parar()
    erros = svc.erros()
    if codigo != 0 or "Sanitizer" in erros or "runtime error" in erros:
        raise AssertionError(f"o serviço não parou limpo (saída {codigo}); pasta {svc.pasta}:\n{erros[-4000:]}")
    svc.apagar()


class ComServico:
    """For test cases: one service for the class (SERVICO_INI, SERVICO_ENV), one fresh connection per case; the
    service must stop cleanly."""

    SERVICO_INI = None
    SERVICO_ENV = None

    @classmethod
    def setUpClass(cls):
        cls.svc = Servico(ini=cls.SERVICO_INI, env=cls.SERVICO_ENV)

    @classmethod
    def tearDownClass(cls):
        verificar_parada(cls.svc)

    def setUp(self):
        self.cli = self.svc.conectar()

    def tearDown(self):
        self.cli.fechar()


class DesdeAMarca:
    """For test cases: what the stand-in and the service wrote since the case's marks (self.svc,
    self.marca_journal: journal entries before the case; self.marca_log: service log length before it)."""

    def chamadas(self, nome=None):
        return [c for c in self.svc.chamadas()[self.marca_journal:] if nome is None or c["call"] == nome]

    def inicios(self):
        return [c["args"] for c in self.chamadas("IniciaFuncaoSiTefInterativo")]

    def finalizacoes(self):
        """The confirm flag of every finalization since the case began (1 confirmed, 0 undone)."""
        return [c["args"][0] for c in self.chamadas("FinalizaFuncaoSiTefInterativo")]

    def log(self):
        return self.svc.log_servico()[self.marca_log:]

    def esperar_log(self, trecho):
        """Waits until the service has logged the text since the case's mark."""
        limite = time.monotonic() + GUARDA
        while trecho not in self.log():
            if time.monotonic() > limite:
                raise AssertionError(f"o log não mostrou {trecho!r}:\n{self.log()[-3000:]}")
            time.sleep(0.05)


def apagar_versao(caminho):
    """Renames the owner of the file's version note so that no version is found in it any more."""
    nota = b"\x08\x00\x00\x00\x08\x00\x00\x00\x01\x00\x00\x00Solvero\x00"
    with open(caminho, "rb") as f:
        dados = f.read()
    if dados.count(nota) != 1:
        raise AssertionError(f"nota de versão não encontrada uma única vez em {caminho}")
    with open(caminho, "wb") as f:
        f.write(dados.replace(nota, nota[:12] + b"Semnota\x00"))


def ler_ini(caminho):
    secoes = {}
    atual = None
    with open(caminho, encoding="utf-8", errors="replace") as f:
        for linha in f:
            linha = linha.strip()
            if linha.startswith("[") and linha.endswith("]"):
                atual = secoes.setdefault(linha[1:-1].strip().lower(), {})
            elif "=" in linha and atual is not None:
                chave, valor = linha.split("=", 1)
                atual[chave.strip().lower()] = valor
    return secoes


def executar(com_versao=False):
    """Reads the built programs' paths from the command line and runs the unittest cases."""
    import argparse
    import unittest
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", required=True)
    parser.add_argument("--clisitef", required=True)
    parser.add_argument("--certs", required=True)
    if com_versao:
        parser.add_argument("--version", required=True, help="project version embedded in the binaries")
    args, resto = parser.parse_known_args()
    Artefatos.exe = args.exe
    Artefatos.clisitef = args.clisitef
    Artefatos.certs = args.certs
    if com_versao:
        Artefatos.versao = args.version
    unittest.main(argv=[sys.argv[0]] + resto, verbosity=2, module="__main__")

