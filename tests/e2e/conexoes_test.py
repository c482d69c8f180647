#!/usr/bin/python3
# End-to-end tests of who can reach the service and what a crowd of connections can take from it: the
# addresses it listens on, the connection limit that must not lock the cashier out, memory that follows what
# arrives, and a log that junk connections do not flood.
import asyncio
import ipaddress
import json
import os
import random
import shutil
import socket
import ssl
import struct
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import servico  # noqa: E402
from servico import Servico, verificar_parada  # noqa: E402
from transacoes_test import Transacoes  # noqa: E402

import websockets  # noqa: E402

LIMITE = 64  # the service's connection limit
PEDIDO_VERSAO = '{"route":"/version","type":"version","category":"service_exe"}'

# Run inside another network namespace: connects to the service at the address given and asks its version.
# Prints "recusada" when the connection is refused, the answer's type otherwise.
CLIENTE_DE_FORA = r"""
import asyncio, ssl, sys, websockets
endereco, porta, ca = sys.argv[1], int(sys.argv[2]), sys.argv[3]
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
ctx.load_verify_locations(ca)
ctx.check_hostname = False  # the development certificate names localhost, not this address
async def main():
    try:
        async with websockets.connect(f"wss://{endereco}:{porta}/", ssl=ctx, open_timeout=20) as ws:
            await ws.send('{"route":"/version","type":"version","category":"service_exe"}')
            print(__import__("json").loads(await asyncio.wait_for(ws.recv(), 20))["type"])
    except ConnectionRefusedError:
        print("recusada")
asyncio.run(main())
"""


def executar(*cmd, **kw):
    return subprocess.run(cmd, check=True, capture_output=True, text=True, timeout=60, **kw)


class RedePropria:
    """A network namespace of the test's own joined to this machine by a veth pair: the machine's end gets an
    address of a private /30, the namespace's end the other one. Everything goes with the namespace."""

    def __init__(self):
        sufixo = f"{os.getpid() % 100000}{random.randint(0, 99)}"
        self.nome = f"solvero-e2e-{sufixo}"
        self.maquina_if, self.fora_if = f"svh{sufixo}", f"svn{sufixo}"
        # A /30 at random in 10.0.0.0/8, away from any network this machine already has.
        usadas = [ipaddress.ip_interface(p).network for p in
                  executar("ip", "-4", "-o", "addr", "show").stdout.split() if "/" in p and p[0].isdigit()]
        while True:
            rede = ipaddress.ip_network((10 << 24 | random.randrange(1 << 22) << 2, 30))
            if not any(rede.overlaps(u) for u in usadas):
                break
        self.maquina, self.fora = (str(h) for h in rede.hosts())
        executar("ip", "netns", "add", self.nome)
        try:
            executar("ip", "link", "add", self.maquina_if, "type", "veth", "peer", "name", self.fora_if)
            executar("ip", "link", "set", self.fora_if, "netns", self.nome)
            executar("ip", "addr", "add", f"{self.maquina}/30", "dev", self.maquina_if)
            executar("ip", "link", "set", self.maquina_if, "up")
            for cmd in (("addr", "add", f"{self.fora}/30", "dev", self.fora_if), ("link", "set", self.fora_if, "up"),
                        ("link", "set", "lo", "up")):
                executar("ip", "netns", "exec", self.nome, "ip", *cmd)
        except BaseException:
            self.apagar()
            raise

    def comando(self, *cmd):
        return ["ip", "netns", "exec", self.nome, *cmd]

    def apagar(self):
        subprocess.run(["ip", "link", "del", self.maquina_if], capture_output=True)
        subprocess.run(["ip", "netns", "del", self.nome], capture_output=True)


def endereco_da_maquina():
    """An IPv4 address of this machine other than loopback, or None."""
    try:
        saida = executar("ip", "-4", "-o", "addr", "show", "scope", "global").stdout
    except (OSError, subprocess.CalledProcessError):
        return None
    for campo in saida.split():
        if "/" in campo and campo[0].isdigit():
            return campo.split("/")[0]
    return None


class EscutaTest(unittest.TestCase):
    """By default only this machine reaches the service; a LAN address must be asked for."""

    def setUp(self):
        self.rede = None
        if os.geteuid() == 0 and shutil.which("ip"):
            try:
                self.rede = RedePropria()
            except (OSError, subprocess.CalledProcessError) as e:
                print(f"sem namespace de rede próprio ({e}); usando um endereço desta máquina", file=sys.stderr)
        if self.rede:
            self.addCleanup(self.rede.apagar)
            self.endereco = self.rede.maquina
        else:
            self.endereco = endereco_da_maquina()
            if not self.endereco:
                self.skipTest("sem root para um namespace de rede e sem endereço desta máquina além do loopback")

    def de_fora(self, svc):
        """The answer of a client connecting to the non-loopback address (from the namespace when there is one)."""
        cmd = ["/usr/bin/python3", "-c", CLIENTE_DE_FORA, self.endereco, str(svc.porta), svc.ca()]
        if self.rede:
            cmd = self.rede.comando(*cmd)
        r = subprocess.run(cmd, capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout.strip()

    def test_so_esta_maquina_por_padrao_e_a_rede_com_listen_address(self):
        casos = [
            # INI keys, answer from the network, answer on loopback
            ({}, "recusada", "version"),
            ({"listen_address": "0.0.0.0"}, "version", "version"),
            ({"listen_address": "127.0.0.1"}, "recusada", "version"),
        ]
        for ini, de_fora, local in casos:
            with self.subTest(ini=ini):
                svc = Servico(ini=ini)
                try:
                    self.assertEqual(self.de_fora(svc), de_fora)
                    cli = svc.conectar()
                    self.assertEqual(cli.pedir_json(json.loads(PEDIDO_VERSAO))["type"], local)
                    cli.fechar()
                    aviso = "Atenção: o serviço escuta além desta máquina (0.0.0.0) e allowed_origins está vazio"
                    self.assertEqual(aviso in svc.log_servico(), ini.get("listen_address") == "0.0.0.0")
                    inicio = [l for l in svc.log_servico().splitlines() if ", pid " in l]
                    self.assertEqual(len(inicio), 1)
                    onde = {"0.0.0.0": "escuta em 0.0.0.0 (também pela rede)",
                            "127.0.0.1": "escuta em 127.0.0.1 (só esta máquina)"}.get(
                                ini.get("listen_address"), "escuta em 127.0.0.1 e ::1 (só esta máquina)")
                    # The port the system picked, as the port file the harness read names it.
                    self.assertIn(f", porta {svc.porta} (escolhida pelo sistema), {onde}, ", inicio[0])
                except BaseException:
                    svc.parar()
                    raise
                verificar_parada(svc)


class Multidao:
    """Many WebSocket connections without a session, kept open on an event loop of their own (so that they
    answer pings as a browser would); remembers how each one ended."""

    def __init__(self, porta, ca):
        self.porta, self.ca = porta, ca
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_forever, daemon=True)
        self.thread.start()
        self.conexoes = []
        self.fechamentos = {}  # index -> close code received

    def _rodar(self, coro):
        return asyncio.run_coroutine_threadsafe(coro, self.loop).result(servico.GUARDA)

    def abrir(self):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.load_verify_locations(self.ca)

        async def abrir():
            ws = await websockets.connect(f"wss://127.0.0.1:{self.porta}/", ssl=ctx, open_timeout=servico.GUARDA,
                                          close_timeout=2)
            indice = len(self.conexoes)
            self.conexoes.append(ws)
            self.loop.create_task(self._vigiar(indice, ws))
            return ws

        return self._rodar(abrir())

    async def _vigiar(self, indice, ws):
        try:
            await ws.wait_closed()
        finally:
            self.fechamentos[indice] = ws.close_code

    def abertas(self):
        return [i for i, ws in enumerate(self.conexoes) if i not in self.fechamentos]

    def esperar_fechamentos(self, quantos):
        limite = time.monotonic() + servico.GUARDA
        while len(self.fechamentos) < quantos and time.monotonic() < limite:
            time.sleep(0.02)
        return dict(self.fechamentos)

    def fechar(self):
        async def fechar():
            await asyncio.gather(*(ws.close() for ws in self.conexoes), return_exceptions=True)

        try:
            self._rodar(fechar())
        finally:
            self.loop.call_soon_threadsafe(self.loop.stop)
            self.thread.join(servico.GUARDA)
            self.loop.close()


def fechado_pelo_servico(sock):
    """True when the service ended the connection (end of stream or reset) without sending anything."""
    sock.settimeout(servico.GUARDA)
    try:
        return sock.recv(16) == b""
    except ConnectionResetError:
        return True


class LimiteDeConexoesTest(Transacoes):
    """Silent sockets and idle WebSockets at the limit take the place of none that holds a session: the page of
    the cashier still opens its session and sells."""

    INI = {"handshake_timeout_ms": "120000"}  # the silent sockets are evicted, never timed out

    def test_64_soquetes_mudos_e_64_websockets_nao_impedem_uma_venda(self):
        inicio_log = len(self.svc.log_servico())
        mudos = [socket.create_connection(("127.0.0.1", self.svc.porta), timeout=servico.GUARDA)
                 for _ in range(LIMITE)]
        multidao = Multidao(self.svc.porta, self.svc.ca())
        try:
            for _ in range(LIMITE):
                multidao.abrir()
            # Each WebSocket took the place of the oldest silent socket; the one with a session (this test's
            # own, opened in setUp) kept its place, so the last silent socket made room for one WebSocket more.
            for i, s in enumerate(mudos):
                self.assertTrue(fechado_pelo_servico(s), f"soquete mudo {i}")
            fechados = multidao.esperar_fechamentos(1)
            self.assertEqual(fechados, {0: 1013})

            # A page that arrives now: connects, opens its session and sells.
            original_cli, original_uuid = self.cli, self.uuid
            self.cli = self.svc.conectar()
            try:
                self.uuid = self.cli.sessao(self.claims())
                fechados = multidao.esperar_fechamentos(2)
                self.assertEqual(fechados, {0: 1013, 1: 1013})
                # More newcomers: the page with its session keeps its place.
                for _ in range(8):
                    multidao.abrir()
                self.assertEqual(multidao.esperar_fechamentos(10), {i: 1013 for i in range(10)})
                self.venda_de_debito()
            finally:
                self.cli.fechar()
                self.cli, self.uuid = original_cli, original_uuid
            self.assertEqual(self.cli.pedir_json(json.loads(PEDIDO_VERSAO))["type"], "version",
                             "the connection of setUp, holding a session, was never closed")
            self.assertEqual(len(multidao.abertas()), LIMITE + 8 - 10)
        finally:
            multidao.fechar()
            for s in mudos:
                s.close()
        # One line at once, the rest summed up once a minute: not a line per connection.
        linhas = [l for l in self.svc.log_servico()[inicio_log:].splitlines() if "dar lugar a uma nova" in l]
        self.assertEqual(len([l for l in linhas if "] Mais " not in l]), 1, linhas)
        self.assertLessEqual(len(linhas), 3, linhas)


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for linha in f:
            if linha.startswith("VmRSS:"):
                return int(linha.split()[1])
    raise AssertionError("VmRSS não encontrado")


class Anunciante:
    """A WebSocket connection made by hand, which then sends 24 bytes: the header of a frame announcing
    8 MiB and the first bytes of its payload."""

    def __init__(self, porta, ca):
        ctx = ssl.create_default_context(cafile=ca)
        tcp = socket.create_connection(("127.0.0.1", porta), timeout=servico.GUARDA)
        self.tls = ctx.wrap_socket(tcp, server_hostname="localhost")
        self.tls.sendall(b"GET / HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
        resposta = b""
        while b"\r\n\r\n" not in resposta:
            parte = self.tls.recv(4096)
            if not parte:
                raise AssertionError("conexão fechada no handshake")
            resposta += parte
        if not resposta.startswith(b"HTTP/1.1 101 "):
            raise AssertionError(resposta)

    def anunciar(self):
        cabecalho = bytes([0x81, 0x80 | 127]) + struct.pack(">Q", 8 << 20) + b"\x01\x02\x03\x04"
        self.tls.sendall(cabecalho + b"x" * (24 - len(cabecalho)))

    def fechar(self):
        self.tls.close()


class MemoriaTest(servico.ComServico, unittest.TestCase):
    """A frame header costs what arrives, not what it announces."""

    CONEXOES = 40

    def test_cabecalhos_de_8_mib_seguidos_de_silencio(self):
        pid = self.svc.processo.pid
        self.assertEqual(self.cli.pedir_json(json.loads(PEDIDO_VERSAO))["type"], "version")  # warmed up
        ocioso = rss_kib(pid)
        anunciantes = [Anunciante(self.svc.porta, self.svc.ca()) for _ in range(self.CONEXOES)]
        try:
            conectados = rss_kib(pid)
            for a in anunciantes:
                a.anunciar()
            # The service reads the headers at once; the highest RSS within a moment is what they cost.
            maior = conectados
            limite = time.monotonic() + 2
            while time.monotonic() < limite:
                maior = max(maior, rss_kib(pid))
                time.sleep(0.05)
            # Every connection is still served up to its header: a new client is answered meanwhile.
            self.assertEqual(self.cli.pedir_json(json.loads(PEDIDO_VERSAO))["type"], "version")
        finally:
            for a in anunciantes:
                a.fechar()
        detalhe = f"ocioso {ocioso} KiB, {self.CONEXOES} conectados {conectados} KiB, após os cabeçalhos {maior} KiB"
        print(detalhe, file=sys.stderr)
        # 40 announcements of 8 MiB held as buffers would be 320 MiB; reading the few bytes that came costs each
        # connection its receive buffers (tens of KiB, more under the sanitizers).
        self.assertLess(maior - conectados, 8 * 1024, detalhe)
        self.assertLess(maior - ocioso, 40 * 1024, detalhe)


class LixoTest(unittest.TestCase):
    """Junk where TLS is expected, again and again, grows the log by a couple of lines, not one per connection."""

    JUNK = 300

    def test_handshakes_invalidos_nao_enchem_o_log(self):
        svc = Servico()
        try:
            for _ in range(self.JUNK):
                with socket.create_connection(("127.0.0.1", svc.porta), timeout=servico.GUARDA) as s:
                    s.sendall(b"\x16\x03\x01\x00\x05junk!GET / HTTP/1.1\r\n\r\n")
                    try:
                        while s.recv(4096):
                            pass
                    except ConnectionResetError:
                        pass
            cli = svc.conectar()
            self.assertEqual(cli.pedir_json(json.loads(PEDIDO_VERSAO))["type"], "version", "still serving")
            cli.fechar()
        except BaseException:
            svc.parar()
            raise
        svc.parar()  # what was counted since the last summary is written at the stop
        log = svc.log_servico()
        verificar_parada(svc)
        linhas = [l for l in log.splitlines() if "handshake" in l]
        proprias = [l for l in linhas if "] Falha no handshake TLS: " in l]
        resumos = [l for l in linhas if "] Mais " in l]
        self.assertEqual(len(proprias), 1, linhas)
        self.assertLessEqual(len(resumos), 2, linhas)  # the stop's, and one more if the run took a minute
        contadas = sum(int(l.split("] Mais ", 1)[1].split()[0]) for l in resumos)
        self.assertEqual(len(proprias) + contadas, self.JUNK, linhas)
        for l in resumos:
            self.assertIn(" falhas de handshake no último minuto; a última: Falha no handshake TLS: ", l)


if __name__ == "__main__":
    servico.executar()
