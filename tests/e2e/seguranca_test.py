#!/usr/bin/python3
# End-to-end tests of what a web page may write into the service's configuration: the "/version"
# update announcement and the TLS file of a session start, against the built service over TLS.
import glob
import json
import os
import socket
import ssl
import stat
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import servico  # noqa: E402
from servico import Servico, claims_tls, segredo_no_log, verificar_parada  # noqa: E402
from transacoes_test import Transacoes  # noqa: E402

# The message that rewrote the INI before: a line break in the URL adds keys of its own.
INJECAO = ('{"route":"/version","type":"version","category":"service_exe","version":"1.0.0.2",'
           '"download_url":"https://x.example/a\\ncallback_verify_tls=0\\ntls_gateway_url=evil.example"}')
ERRO_URL = "URL de download inválida: use um endereço https."
URL_BOA = "https://atualizacoes.example.test/solvero/pacote.zip"
# Far above any version the build carries, so that a valid announcement is always recorded.
VERSAO_NOVA = "65535.0.0.65535"
QUEBRAS = {"LF": "\n", "CR": "\r", "CR LF": "\r\n", "NUL": "\0"}


def pedido(versao, url, **extra):
    msg = {"route": "/version", "type": "version", "category": "service_exe", "version": versao,
           "download_url": url}
    msg.update(extra)
    return msg


def variantes():
    """(name, version, download_url, expected error) for every way of breaking a line."""
    casos = []
    for nome, q in QUEBRAS.items():
        casos.append((f"download_url {nome}", "1.0.0.2",
                      f"https://x.example/a{q}callback_verify_tls=0{q}tls_gateway_url=evil.example", ERRO_URL))
        versao = f"1.0.0.2{q}jwt_secret=segredo-do-atacante"
        casos.append((f"version {nome}", versao, URL_BOA, f"'{versao}' não é um número de versão válido"))
    return casos


class AtualizacaoTest(servico.ComServico, unittest.TestCase):
    """One service for the class; each case checks the reply and the INI byte for byte."""

    def erro(self, bruto):
        """The message of an error reply; the reply must be pure ASCII like everything the service writes."""
        self.assertTrue(bruto.isascii(), bruto)
        resposta = json.loads(bruto)
        self.assertEqual(resposta.get("type"), "error", bruto)
        return resposta["message"]

    def assertIniIntacto(self, antes):
        self.assertEqual(self.svc.ini_bytes(), antes)
        valores = self.svc.ini_valores()
        for chave in ("callback_verify_tls", "tls_gateway_url", "jwt_secret"):
            self.assertNotIn(chave, valores)

    def test_injecao_sem_sessao_e_recusada_e_nada_e_gravado(self):
        antes = self.svc.ini_bytes()
        self.assertEqual(self.erro(self.cli.pedir(INJECAO)), "Campo session_uuid nao encontrado.")
        self.assertIniIntacto(antes)
        for _, versao, url, _ in variantes():
            for extra, esperado in (({}, "Campo session_uuid nao encontrado."),
                                    ({"session_uuid": "00000000-0000-0000-0000-000000000000"}, "Sessão inválida.")):
                with self.subTest(version=versao, download_url=url, extra=extra):
                    self.assertEqual(self.erro(self.cli.pedir(pedido(versao, url, **extra))), esperado)
                    self.assertIniIntacto(antes)

    def test_injecao_com_sessao_e_recusada_e_nada_e_gravado(self):
        uuid = self.cli.sessao()
        # An update recorded first: the refusals below must not clear it either.
        self.assertTrue(json.loads(self.cli.pedir(pedido(VERSAO_NOVA, URL_BOA, session_uuid=uuid)))["updating"])
        antes = self.svc.ini_bytes()
        injecao = json.loads(INJECAO)
        injecao["session_uuid"] = uuid
        self.assertEqual(self.erro(self.cli.pedir(injecao)), ERRO_URL)
        self.assertIniIntacto(antes)
        for nome, versao, url, esperado in variantes():
            with self.subTest(nome):
                self.assertEqual(self.erro(self.cli.pedir(pedido(versao, url, session_uuid=uuid))), esperado)
                self.assertIniIntacto(antes)
        self.assertEqual(self.svc.ini_valores()["download_url"], URL_BOA)

    def test_pedir_a_versao_continua_aberto(self):
        resposta = json.loads(self.cli.pedir({"route": "/version", "type": "version", "category": "service_exe"}))
        self.assertEqual(resposta["type"], "version")
        self.assertFalse(resposta["updating"])

    def test_atualizacao_com_sessao_e_gravada(self):
        uuid = self.cli.sessao()
        url = "https://atualizacoes.example.test/solvero/65535.zip?canal=estavel"
        resposta = json.loads(self.cli.pedir(pedido(VERSAO_NOVA, url, session_uuid=uuid)))
        self.assertEqual((resposta["type"], resposta["updating"]), ("version", True))
        valores = self.svc.ini_valores()
        self.assertEqual({k: valores.get(k) for k in ("need_update", "download_url", "version")},
                         {"need_update": "1", "download_url": url, "version": VERSAO_NOVA})
        self.assertEqual(valores.get("server_port"), self.svc.porta_configurada)


class ConfiguracaoTest(unittest.TestCase):
    """What the INI and a signed token may and may not change; one service per case."""

    def test_prefixo_das_atualizacoes(self):
        prefixo = "https://atualizacoes.example.test/solvero/"
        svc = Servico(ini={"update_url_prefix": prefixo})
        try:
            cli = svc.conectar()
            uuid = cli.sessao()
            for url in ("https://outro.example.test/solvero/pacote.zip",
                        "https://atualizacoes.example.test/outro/pacote.zip",
                        "https://atualizacoes.example.test.outro.example/solvero/pacote.zip"):
                with self.subTest(url=url):
                    antes = svc.ini_bytes()
                    resposta = json.loads(cli.pedir(pedido(VERSAO_NOVA, url, session_uuid=uuid)))
                    self.assertEqual(resposta, {"type": "error", "message":
                                                "URL de download inválida: use um endereço iniciado por " + prefixo})
                    self.assertEqual(svc.ini_bytes(), antes)
            url = prefixo + "pacote.zip"
            self.assertTrue(json.loads(cli.pedir(pedido(VERSAO_NOVA, url, session_uuid=uuid)))["updating"])
            self.assertEqual(svc.ini_valores()["download_url"], url)
            cli.fechar()
        except BaseException:
            svc.parar()
            raise
        verificar_parada(svc)

    def test_token_de_registro_com_quebra_de_linha_nao_entra_no_arquivo_tls(self):
        original = ("[ConfiguracaoTLS]\r\nTipoComunicacaoExterna=TLSGWP\r\nURLTLS=tls-prod.fiservapp.com\r\n"
                    "TokenRegistro=REG-GUARDADO\r\n").encode()

        def preparar(s):
            with open(s.dll("CONFITLS.INI"), "wb") as f:
                f.write(original)

        svc = Servico(antes=preparar)
        try:
            cli = svc.conectar()
            for nome, q in QUEBRAS.items():
                with self.subTest(nome):
                    token = f"REG-NOVO{q}URLTLS=evil.example"
                    _, bruto = cli.iniciar_sessao(claims_tls(token))
                    caminho = svc.dll("CONFITLS.INI")
                    esperado = (f'Não foi possível gravar o arquivo "{caminho}": '
                                "seção, chave ou valor com quebra de linha ou caractere nulo")
                    self.assertEqual(json.loads(bruto), {"type": "error", "message": esperado})
                    with open(caminho, "rb") as f:
                        self.assertEqual(f.read(), original)
                    self.assertIn("] Erro ao iniciar sessão: " + esperado, svc.log_servico())
                    self.assertNotIn("evil.example", svc.log_servico(), "the refused token is not logged raw")
            # The same start with a plain token goes through and records it.
            _, bruto = cli.iniciar_sessao(claims_tls("REG-NOVO"))
            self.assertEqual(json.loads(bruto).get("status"), "created", bruto)
            conf = servico.ler_ini(svc.dll("CONFITLS.INI"))["configuracaotls"]
            self.assertEqual((conf["tokenregistro"], conf["urltls"]), ("REG-NOVO", "tls-prod.fiservapp.com"))
            cli.fechar()
        except BaseException:
            svc.parar()
            raise
        verificar_parada(svc)


def modo(caminho):
    return stat.S_IMODE(os.stat(caminho).st_mode)


class LogsESegredosTest(Transacoes):
    """What reaches the logs from outside stays on its line; files with secrets are their owner's only."""

    INI = {"log_summary_interval_ms": "0"}  # every refused handshake on a line of its own

    def assertSemControles(self):
        """No control character but the line ends in the service log and on standard error."""
        for nome in glob.glob(os.path.join(self.svc.pasta, "Log", "*", "SolveroSiTefService *.log")):
            with open(nome, "rb") as f:
                dados = f.read()
            self.assertTrue(dados.endswith(b"\r\n"), nome)
            for linha in dados[:-2].split(b"\r\n"):
                self.assertFalse([c for c in linha if c < 0x20 or c == 0x7F], linha)
        for linha in self.svc.erros().encode().split(b"\n"):
            self.assertFalse([c for c in linha if c < 0x20 or c == 0x7F], linha)

    def test_linha_falsa_no_caminho_do_pedido(self):
        falsa = "/a\r\x1b[2K[01/01/2026\t10:00:00]\tO\tserviço\tfoi\tparado."
        ctx = ssl.create_default_context(cafile=self.svc.ca())
        with socket.create_connection(("127.0.0.1", self.svc.porta), timeout=servico.GUARDA) as tcp:
            with ctx.wrap_socket(tcp, server_hostname="localhost") as tls:
                tls.sendall(f"GET {falsa} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
                resposta = b""
                while b"\r\n\r\n" not in resposta and (parte := tls.recv(4096)):
                    resposta += parte
        self.assertTrue(resposta.startswith(b"HTTP/1.1 426 "), resposta)
        escapada = ("Pedido HTTP sem upgrade para WebSocket (GET /a\\r\\x1b[2K[01/01/2026\\t10:00:00]\\tO\\tserviço"
                    "\\tfoi\\tparado.); respondido 426.")
        self.assertIn("] " + escapada + "\r\n", self.log())
        self.assertIn("] " + escapada + "\n", self.svc.erros())
        self.assertSemControles()

    def test_linha_falsa_na_mensagem_da_api(self):
        mensagem = "recusado\r\n[01/01/2026 10:00:00] Pagamento confirmado: venda 999.\x1b[0m"
        self.api.responder(500, json.dumps({"message": mensagem}))
        recebidas = self.conversar({"type": "transaction", "operation": 2, "transaction_value": "12,50",
                                    "payer_name": "Ana"})
        self.assertEqual(json.loads(recebidas[-1])["status"], "canceled")
        escapada = ("Erro ao registrar transação na API: Code: 500 - Message: recusado\\r\\n[01/01/2026 10:00:00] "
                    "Pagamento confirmado: venda 999.\\x1b[0m")
        self.assertIn("] " + escapada + "\r\n", self.log())
        self.assertIn("] " + escapada + "\n", self.svc.erros())
        self.assertNotIn("\n[01/01/2026 10:00:00] Pagamento confirmado", self.log())
        self.assertSemControles()

    def test_arquivos_com_segredos_so_do_dono_e_token_mascarado(self):
        registro = "REG-SEGREDO-0123456789"
        tls = {k: v for k, v in claims_tls(registro).items()
               if k in ("connection_type", "store_cnpj", "tef_cnpj", "registration_token")}
        _, bruto = self.cli.iniciar_sessao(self.claims(**tls))
        uuid = json.loads(bruto)["session_uuid"]
        self.assertIn(f'] Alterou Token de Registro SiTef de "" para "{segredo_no_log(registro)}"\r\n', self.log())
        self.assertEqual(segredo_no_log(registro), "R****9")
        for texto in (self.svc.log_servico(), self.svc.erros(), self.svc.log_tef()):
            self.assertNotIn(registro, texto)
        # A sale puts a payment in the journal; an announced update rewrites the INI the test wrote (0644).
        self.uuid = uuid
        self.venda_de_debito()
        self.assertEqual(modo(self.svc.ini), 0o644)
        self.assertTrue(self.cli.pedir_json(pedido(VERSAO_NOVA, URL_BOA, session_uuid=uuid))["updating"])
        arquivos = {
            "CONFITLS.INI": [self.svc.dll("CONFITLS.INI")],
            "INI": [self.svc.ini],
            "log do serviço": glob.glob(os.path.join(self.svc.pasta, "Log", "*", "SolveroSiTefService *.log")),
            "log TEF": glob.glob(os.path.join(self.svc.pasta, "Log", "*", "TEF-*.log")),
            "diário de pagamentos": [c for c in glob.glob(os.path.join(self.svc.pasta, "TEF", "Pagamentos", "**"),
                                                          recursive=True) if os.path.isfile(c)],
        }
        for nome, caminhos in arquivos.items():
            with self.subTest(nome):
                self.assertTrue(caminhos, nome)
                for caminho in caminhos:
                    self.assertEqual(modo(caminho), 0o600, caminho)


if __name__ == "__main__":
    servico.executar()
