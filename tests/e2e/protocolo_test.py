#!/usr/bin/python3
# The client kit against the built service: the transcript in docs/protocol.md recorded from a real sale and
# compared with the document, the session token helper and the command-line client of tools/.
import hashlib
import http.client
import json
import os
import re
import ssl
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from api_vendas import ApiVendas, Certificados, json_do_servico, verificar_token  # noqa: E402
import servico  # noqa: E402
from servico import Artefatos, Servico, claims_padrao, data_local, token  # noqa: E402

RAIZ = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
FERRAMENTAS = os.path.join(RAIZ, "tools")
DOCUMENTO = os.path.join(RAIZ, "docs", "protocol.md")
REQUEST_ID = "3f2c9a6e-8b1d-4c7e-9f4a-2d6b8e1c5a70"
SEGREDO = "segredo-de-teste-do-protocolo-32c"
EMPRESA = 77
VENDA = 4567
CAMINHO_CALLBACK = "/api/v1/sales/tef/callback/"


def ferramenta(nome, *args, entrada=None):
    return subprocess.run(["/usr/bin/python3", os.path.join(FERRAMENTAS, nome), *args], input=entrada,
                          capture_output=True, text=True, timeout=servico.GUARDA)


class Gravador:
    """A client connection that writes down every message both ways, as raw text."""

    def __init__(self, cli):
        self.cli = cli
        self.linhas = []

    def enviar(self, mensagem):
        texto = json.dumps(mensagem, separators=(",", ":"), ensure_ascii=False)
        self.linhas.append(("→", texto))
        self.cli.enviar(texto)

    def receber(self):
        bruto = self.cli.receber()
        self.linhas.append(("←", bruto))
        return json.loads(bruto)

    def api(self, pedido, resposta):
        self.linhas.append(("API", pedido, resposta))


class GravadorComApi(Gravador):
    """Also writes down, where they happened, the sales API's requests: the service waits for the API's answer
    before it sends the page anything more, so a request is seen before the message that follows it."""

    def __init__(self, cli, api):
        super().__init__(cli)
        self.api_vendas = api
        self.vistos = len(api.recebidos())

    def receber(self):
        bruto = self.cli.receber()
        pedidos = self.api_vendas.recebidos()
        for pedido in pedidos[self.vistos:]:
            self.api("POST " + pedido.caminho + " " + pedido.corpo.decode(),
                     f"{pedido.status} {self.api_vendas.corpo.decode()}")
        self.vistos = len(pedidos)
        self.linhas.append(("←", bruto))
        return json.loads(bruto)


def conduzir(g, uuid, pedido, menus=(), ao_poder_cancelar=None):
    """Runs one operation to its result: menus answered in order, questions with "Sim", confirmations acknowledged;
    with ao_poder_cancelar, that message is sent once can_cancel turns true. Returns the result."""
    menus = list(menus)
    g.enviar({"route": "/transaction", "session_uuid": uuid, **pedido})
    while True:
        m = g.receber()
        if m["type"] == "result":
            return m
        if m["type"] == "menu":
            g.enviar({"route": "/transaction", "session_uuid": uuid, "type": "menu", "response": menus.pop(0)})
        elif m["type"] == "question":
            g.enviar({"route": "/transaction", "session_uuid": uuid, "type": "question", "response": "Sim"})
        elif m["type"] == "confirmation":
            g.enviar({"route": "/transaction", "session_uuid": uuid, "type": "confirmation"})
        elif m == {"type": "can_cancel", "can_cancel": True} and ao_poder_cancelar:
            g.enviar({**ao_poder_cancelar, "session_uuid": uuid})
            ao_poder_cancelar = None


def normalizar(linhas, trocas):
    """Values that change from run to run become named placeholders."""
    saida = []
    for linha in linhas:
        partes = []
        for parte in linha[1:]:
            for padrao, marcador in trocas:
                parte = re.sub(padrao, marcador, parte)
            partes.append(parte)
        saida.append((linha[0], *partes))
    return saida


def texto_da_transcricao(linhas):
    saida = ["```text"]
    for linha in linhas:
        if linha[0] == "API":
            saida.append("        sales API ← " + linha[1])
            saida.append("        sales API → " + linha[2])
        else:
            saida.append(f"{linha[0]} {linha[1]}")
    saida.append("```")
    return "\n".join(saida)


def marcadores(nome):
    """The markers around a recorded transcript in the document ("" is the complete sale's)."""
    rotulo = f"transcript {nome}" if nome else "transcript"
    return (f"<!-- {rotulo}: begin (recorded by tests/e2e/protocolo_test.py; do not edit by hand) -->",
            f"<!-- {rotulo}: end -->")


def conferir_ou_gravar(caso, nome, gravada):
    """Compares a recording with its block of the document, or rewrites the block with SOLVERO_UPDATE_DOCS=1."""
    inicio, fim = marcadores(nome)
    with open(DOCUMENTO, encoding="utf-8") as f:
        documento = f.read()
    i, f = documento.find(inicio), documento.find(fim)
    if i < 0 or f < i:
        raise AssertionError(f"{DOCUMENTO} não tem os marcadores da transcrição {nome!r}")
    i += len(inicio)
    if os.environ.get("SOLVERO_UPDATE_DOCS") == "1":
        with open(DOCUMENTO, "w", encoding="utf-8") as arquivo:
            arquivo.write(documento[:i] + "\n" + gravada + "\n" + documento[f:])
        return
    caso.assertEqual(documento[i:f].strip("\n"), gravada,
                     f"a transcrição {nome!r} de docs/protocol.md não é mais o que o serviço faz; confira a diferença "
                     "e regrave com SOLVERO_UPDATE_DOCS=1 ctest -R e2e_protocolo")


class ComServico(unittest.TestCase):
    """A service of its own and a sales API per class."""

    ENV = None

    @classmethod
    def setUpClass(cls):
        cls.api = ApiVendas()
        cls.svc = Servico(ini={"jwt_secret": SEGREDO}, env=cls.ENV, antes=Certificados.instalar_no_servico)

    @classmethod
    def tearDownClass(cls):
        cls.api.fechar()
        codigo = cls.svc.parar()
        erros = cls.svc.erros()
        if codigo != 0 or "Sanitizer" in erros or "runtime error" in erros:
            raise AssertionError(f"o serviço não parou limpo (saída {codigo}); pasta {cls.svc.pasta}")
        cls.svc.apagar()

    def setUp(self):
        self.api.responder(201, '{"data":123}')
        self.api.pedidos.clear()

    def claims(self, **mudancas):
        return claims_padrao(**{"callback_url": self.api.url("/api/"), "company_id": EMPRESA, "sale_id": VENDA,
                                **mudancas})

    def sessao(self, cli, claims):
        """Opens a session under the INI's secret; returns its identifier."""
        cli.enviar({"route": "/session/start", "type": "session", "token": token(claims, SEGREDO)})
        while (resposta := json.loads(cli.receber()))["type"] == "message":
            pass
        self.assertEqual(resposta["type"], "session", resposta)
        return resposta["session_uuid"]

    def token_do_auxiliar(self, claims, *args):
        with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as f:
            json.dump(claims, f)
        try:
            r = ferramenta("session_token.py", "--ini", self.svc.ini, *args, f.name)
        finally:
            os.unlink(f.name)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout.strip()


class TranscricaoTest(ComServico):
    """A fresh service, so that the recording starts with the library's first initialization."""

    def test_transcricao_do_documento(self):
        cli = self.svc.conectar()
        g = Gravador(cli)
        try:
            g.enviar({"route": "/session/start", "type": "session", "token": self.token_do_auxiliar(self.claims())})
            while (sessao := g.receber())["type"] == "message":
                pass
            self.assertEqual(sessao["type"], "session", sessao)
            uuid = sessao["session_uuid"]
            g.enviar({"route": "/transaction", "session_uuid": uuid, "type": "transaction", "operation": 0,
                      "transaction_value": "12,50", "payer_name": "Maria", "request_id": REQUEST_ID})
            escolhas = {"Forma de pagamento": ["2:Credito", "1:A Vista"], "Forma de entrada do cartão": ["1:Magnetico/Chip"]}
            while True:
                m = g.receber()
                if m["type"] == "menu":
                    g.enviar({"route": "/transaction", "session_uuid": uuid, "type": "menu",
                              "response": escolhas[m["title"]].pop(0)})
                elif m["type"] == "confirmation":
                    g.enviar({"route": "/transaction", "session_uuid": uuid, "type": "confirmation"})
                elif m["type"] == "result":
                    break
            resultado = m
            [pedido] = self.api.recebidos()
            # The sales API heard of the sale before the page: its request goes before the result.
            g.linhas.insert(len(g.linhas) - 1, ("API", "POST " + pedido.caminho + " " + pedido.corpo.decode(),
                                                f"{pedido.status} {self.api.corpo.decode()}"))
            g.enviar({"route": "/session/finish", "type": "session", "session_uuid": uuid})
            self.assertEqual(g.receber()["status"], "finished")
        finally:
            cli.fechar()
        # A page that lost everything (its session too) opens a new session and asks what became of its sale.
        cli = self.svc.conectar()
        perdida = Gravador(cli)
        try:
            perdida.enviar({"route": "/session/start", "type": "session",
                            "token": self.token_do_auxiliar(self.claims())})
            nova = perdida.receber()
            self.assertEqual(nova["type"], "session", nova)
            for chave in ({"request_id": REQUEST_ID}, {"request_id": "b7e1d2c4-0a9f-4e3b-8c5d-6f7a8b9c0d1e"}):
                perdida.enviar({"route": "/transaction/status", "type": "status",
                                "session_uuid": nova["session_uuid"], **chave})
                estado = perdida.receber()
            self.assertEqual(estado["state"], "unknown")
        finally:
            cli.fechar()

        # What was recorded is a sale as the document tells it.
        self.assertEqual(resultado["status"], "approved", resultado)
        dados = resultado["transaction_data"][0]
        self.assertEqual((dados["operation"], dados["sale_id"], dados["payment_id"], dados["company_id"]),
                         ("credit", VENDA, 123, EMPRESA))
        _, claims_api = verificar_token(pedido.caminho[len(CAMINHO_CALLBACK):], SEGREDO)
        self.assertEqual(claims_api, "{}")
        sem_registro = dict(resultado, transaction_data=[{k: v for k, v in dados.items()
                                                          if k not in ("payment_id", "company_id")}])
        self.assertEqual(json.loads(pedido.corpo), sem_registro)

        # The values that change from run to run.
        recibo = "\n".join(dados["receipt"][0]["data"])
        nsu_host = re.search(r"NSU HOST (\d{9})", recibo).group(1)
        data_hora = re.search(r"\d\d/\d\d/\d{4} \d\d:\d\d:\d\d", recibo).group(0)
        trocas = [
            (re.escape(uuid), "<session_uuid>"),
            (r'"expiration":"[^"]*"', '"expiration":"<expiration>"'),
            (r'"token":"[^"]*"', '"token":"<token>"'),
            (re.escape(CAMINHO_CALLBACK) + r"[A-Za-z0-9_\-.]+", CAMINHO_CALLBACK + "<token>"),
            (r'"transaction_date_time":"[^"]*"', '"transaction_date_time":"<yyyy-mm-ddThh:mm:ssZ>"'),
            (re.escape(data_hora.replace("/", "\\/")), "<dd\\\\/mm\\\\/aaaa hh:mm:ss>"),
            (r"(?<!\d)" + nsu_host + r"(?!\d)", "<nsu_host>"),
            (r"(?<!\d)" + dados["nsu_code"] + r"(?!\d)", "<nsu>"),
            (r"(?<!\d)" + dados["authorization_code"] + r"(?!\d)", "<autorizacao>"),
        ]
        conferir_ou_gravar(self, "", texto_da_transcricao(normalizar(g.linhas, trocas)))
        trocas.append((re.escape(nova["session_uuid"]), "<session_uuid>"))
        status = normalizar(perdida.linhas, trocas)
        self.assertEqual(json.loads(perdida.linhas[3][1])["result"], resultado, "the status carries the result the page missed")
        conferir_ou_gravar(self, "status", texto_da_transcricao(status))


class CasosTest(ComServico):
    """A cancellation, a sale the sales API refuses and the PIX cases, each recorded for its block of the document
    (after the session start, which the complete sale shows)."""

    ENV = {"CLISITEF_SIM_PIX_MS": "300", "CLISITEF_SIM_WAIT_MS": "60000"}
    CANCELAMENTO = ["1:Cancelamento de Cartao de Debito"]

    def setUp(self):
        super().setUp()
        self.cli = self.svc.conectar()
        self.addCleanup(self.cli.fechar)
        self.uuid = self.sessao(self.cli, self.claims())
        self.g = GravadorComApi(self.cli, self.api)

    def trocas(self, *pagamentos):
        """Placeholders for what changes from run to run; each payment's own values get the suffix given."""
        trocas = [
            (re.escape(self.uuid), "<session_uuid>"),
            (re.escape(CAMINHO_CALLBACK) + r"[A-Za-z0-9_\-.]+", CAMINHO_CALLBACK + "<token>"),
            (r'"transaction_date_time":"[^"]*"', '"transaction_date_time":"<yyyy-mm-ddThh:mm:ssZ>"'),
            (r'"type":"qrcode","data":"[^"]*"', '"type":"qrcode","data":"<BR Code>"'),
            (r"\d\d\\/\d\d\\/\d{4} \d\d:\d\d:\d\d", "<dd\\\\/mm\\\\/aaaa hh:mm:ss>"),
            (r"\d\d\\/\d\d\\/\d{4}", "<dd\\\\/mm\\\\/aaaa>"),
        ]
        for resultado, sufixo in pagamentos:
            dados = resultado["transaction_data"][0]
            recibo = "\n".join(dados["receipt"][0]["data"])
            for valor, nome in ((re.search(r"NSU HOST (\d{9})", recibo).group(1), "nsu_host"),
                                (dados["nsu_code"], "nsu"), (dados["authorization_code"], "autorizacao")):
                trocas.append((r"(?<!\d)" + valor + r"(?!\d)", f"<{nome}{sufixo}>"))
        return trocas

    def test_cancelamento(self):
        g, uuid = self.g, self.uuid
        venda = conduzir(g, uuid, {"type": "transaction", "operation": 2, "transaction_value": "12,50",
                                   "payer_name": "Maria", "request_id": "0b7c3e52-6f1a-4d8e-9a2b-5c4d3e2f1a09"})
        dados = venda["transaction_data"][0]
        reimpressao = conduzir(g, uuid, {"type": "reprint", "operation": 113,
                                         "request_id": "5e1f2a3b-4c5d-4e6f-8a7b-9c0d1e2f3a4b"})
        dia = data_local(dados)
        cancelamento = {"type": "cancellation", "operation": 200, "cancellation_nsu": dados["nsu_code"],
                        "transaction_date": dia, "transaction_value": dados["transaction_value"]}
        cancelada = conduzir(g, uuid, dict(cancelamento, request_id="7a6b5c4d-3e2f-4a1b-8c9d-0e1f2a3b4c5d"),
                             self.CANCELAMENTO)
        recibo = "\n".join(dados["receipt"][0]["data"])
        host = re.search(r"NSU HOST (\d{9})", recibo).group(1)
        recusada = conduzir(g, uuid, dict(cancelamento, cancellation_nsu=host,
                                          request_id="9d8c7b6a-5f4e-4d3c-9b2a-1f0e9d8c7b6a"), self.CANCELAMENTO)
        self.assertEqual([r["status"] for r in (venda, reimpressao, cancelada, recusada)],
                         ["approved", "approved", "approved", "unauthorized"])
        self.assertEqual(list(reimpressao["transaction_data"][0]),
                         ["sale_id", "operation", "receipt", "payment_id", "company_id"])
        self.assertEqual(cancelada["transaction_data"][0]["canceled_nsu"], dados["nsu_code"])
        self.assertEqual(len(self.api.recebidos()), 3, "the sale, the reprint and the cancellation")
        trocas = self.trocas((venda, ""), (cancelada, "_cancelamento")) + [(re.escape(dia), "<yyyy-mm-dd>")]
        conferir_ou_gravar(self, "cancellation", texto_da_transcricao(normalizar(g.linhas, trocas)))

    def test_recusa_da_api(self):
        self.api.responder(422, '{"message":"Venda 4567 j\u00e1 paga"}')
        recusada = conduzir(self.g, self.uuid, {"type": "transaction", "operation": 2, "transaction_value": "12,50",
                                                "payer_name": "Maria",
                                                "request_id": "2c3d4e5f-6a7b-4c8d-9e0f-1a2b3c4d5e6f"})
        self.assertEqual(list(recusada), ["type", "transaction_data", "status", "message"])
        self.assertEqual((recusada["status"], recusada["transaction_data"][0]["payment_id"]), ("canceled", 0))
        trocas = self.trocas((recusada, ""))
        conferir_ou_gravar(self, "refusal", texto_da_transcricao(normalizar(self.g.linhas, trocas)))

    def test_pix(self):
        pago = conduzir(self.g, self.uuid, {"type": "transaction", "operation": 122, "transaction_value": "25,56",
                                            "payer_name": "Maria",
                                            "request_id": "3d4e5f6a-7b8c-4d9e-8f0a-1b2c3d4e5f6a"})
        nunca = conduzir(self.g, self.uuid, {"type": "transaction", "operation": 122, "transaction_value": "25,55",
                                             "payer_name": "Maria",
                                             "request_id": "4e5f6a7b-8c9d-4e0f-9a1b-2c3d4e5f6a7b"},
                         ao_poder_cancelar={"route": "/transaction/cancel", "type": "cancellation"})
        self.assertEqual((pago["status"], nunca["status"]), ("approved", "canceled"))
        dados = pago["transaction_data"][0]
        self.assertEqual((dados["operation"], dados["payment_method_code"], dados["hash"]), ("pix", "", ""))
        self.assertEqual(len(self.api.recebidos()), 1)
        conferir_ou_gravar(self, "pix", texto_da_transcricao(normalizar(self.g.linhas, self.trocas((pago, "")))))


class FerramentasTest(ComServico):
    def test_auxiliar_de_token_assina_com_o_segredo_configurado(self):
        cli = self.svc.conectar()
        try:
            casos = [
                (self.token_do_auxiliar(self.claims()), "session"),
                (self.token_do_auxiliar(self.claims(), "--ttl", "0"), "session"),
                # The built-in secret opens nothing once the INI has its own.
                (token(self.claims()), "error"),
            ]
            for tok, tipo in casos:
                with self.subTest(token=tok):
                    cli.enviar({"route": "/session/start", "type": "session", "token": tok})
                    while (resposta := json.loads(cli.receber()))["type"] == "message":
                        pass
                    self.assertEqual(resposta["type"], tipo, resposta)
            self.assertEqual(resposta["message"], "Acesso não autorizado.")
        finally:
            cli.fechar()
        # A token that expires is signed with its time claims; one of an hour ago is refused.
        carga = json.loads(servico.base64.urlsafe_b64decode(casos[0][0].split(".")[1] + "=="))
        self.assertEqual(carga["exp"] - carga["iat"], 600)
        exemplo = ferramenta("session_token.py", "--example")
        self.assertEqual(exemplo.returncode, 0, exemplo.stderr)
        self.assertEqual(set(json.loads(exemplo.stdout)), set(claims_padrao()))

    def api_de_desenvolvimento(self):
        """tools/sales_api_dev.py on a port the system picks, with a certificate the service trusts; returns the
        port its first line names."""
        processo = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(FERRAMENTAS, "sales_api_dev.py"), "--secret", SEGREDO, "--port", "0",
             "--cert", Certificados.caminho("api_cert.pem"), "--key", Certificados.caminho("api_key.pem")],
            stdout=subprocess.PIPE, text=True)
        self.addCleanup(processo.wait)
        self.addCleanup(processo.stdout.close)
        self.addCleanup(processo.terminate)
        linha = processo.stdout.readline()
        achada = re.match(r"API de vendas de teste em https://localhost:(\d+)/ ", linha)
        self.assertIsNotNone(achada, linha)
        return int(achada.group(1))

    def registros(self, porta):
        contexto = ssl.create_default_context(cafile=Certificados.caminho("ca_cert.pem"))
        conexao = http.client.HTTPSConnection("localhost", porta, context=contexto, timeout=servico.GUARDA)
        try:
            conexao.request("GET", "/v1/sales/tef/records")
            resposta = conexao.getresponse()
            self.assertEqual(resposta.status, 200)
            return json.loads(resposta.read())
        finally:
            conexao.close()

    def test_api_de_desenvolvimento_separa_pagamento_estorno_e_reimpressao(self):
        """What the service registers for a sale, its reprint, a communication test and the sale's cancellation: a
        back end that reads them as docs/protocol.md says books one payment, then its refund, and nothing else."""
        porta = self.api_de_desenvolvimento()
        cli = self.svc.conectar()
        self.addCleanup(cli.fechar)
        uuid = self.sessao(cli, self.claims(callback_url=f"https://localhost:{porta}/"))
        g = Gravador(cli)
        venda = conduzir(g, uuid, {"type": "transaction", "operation": 3, "transaction_value": "80,00",
                                   "number_of_installments": 1, "payer_name": "Rui", "sale_id": 901})
        dados = venda["transaction_data"][0]
        passos = [
            # the operation, its result's payment_id, the balance booked after it, the payment's status
            (None, 1, 80, "paid"),
            ({"type": "reprint", "operation": 113}, 2, 80, "paid"),
            ({"type": "transaction", "operation": 111, "transaction_value": "1,00", "payer_name": "Rui"}, 3, 80,
             "paid"),
            ({"type": "cancellation", "operation": 200, "cancellation_nsu": dados["nsu_code"],
              "transaction_date": data_local(dados), "transaction_value": dados["transaction_value"]}, 4, 0,
             "refunded"),
        ]
        for pedido, pagamento, saldo, situacao in passos:
            with self.subTest(pedido=pedido and pedido["type"]):
                resultado = venda if pedido is None else conduzir(g, uuid, pedido,
                                                                  ["2:Cancelamento de Cartao de Credito"])
                self.assertEqual((resultado["status"], resultado["transaction_data"][0]["payment_id"]),
                                 ("approved", pagamento), resultado)
                livro = self.registros(porta)
                self.assertEqual((livro["balance"], livro["records"][0]["status"]), (saldo, situacao), livro)
        pagamento, reimpressao, teste, estorno = livro["records"]
        self.assertEqual((pagamento["kind"], pagamento["nsu_code"], pagamento["value"], pagamento["sale_id"]),
                         ("payment", dados["nsu_code"], 80, 901))
        self.assertEqual((reimpressao["kind"], reimpressao["sale_id"]), ("reprint", 901))
        self.assertNotIn("value", reimpressao)
        self.assertEqual((teste["kind"], teste["operation"]), ("other", "pix"))
        self.assertNotIn("value", teste)
        self.assertEqual((estorno["kind"], estorno["canceled_nsu"], estorno["value"], estorno["status"]),
                         ("refund", dados["nsu_code"], 80, "done"))
        self.assertNotEqual(estorno["nsu_code"], dados["nsu_code"])

    def test_api_de_desenvolvimento_segue_o_contrato(self):
        """tools/sales_api_dev.py answers as docs/protocol.md asks of a shop's back end."""
        porta = self.api_de_desenvolvimento()
        contexto = ssl.create_default_context(cafile=Certificados.caminho("ca_cert.pem"))
        tok = token("{}", SEGREDO, cabecalho={"typ": "JWT", "alg": "HS384"}, hash_=hashlib.sha384)

        def postar(nsu, status):
            corpo = json.dumps({"type": "result", "status": status, "transaction_data": [{"nsu_code": nsu}]})
            conexao = http.client.HTTPSConnection("localhost", porta, context=contexto, timeout=servico.GUARDA)
            try:
                conexao.request("POST", "/v1/sales/tef/callback/" + tok, corpo, {"Content-Type": "application/json"})
                resposta = conexao.getresponse()
                return resposta.status, json.loads(resposta.read())
            finally:
                conexao.close()

        passos = [
            # NSU, status sent, status answered, payment id answered
            ("100", "approved", 201, 1),
            ("100", "approved", 409, 1),      # the same NSU again (a restart): its id, never a second payment
            ("200", "canceled", 200, None),   # a notice before its registration was saved
            ("200", "approved", 410, None),   # ...whose registration then arrives: refused
            ("100", "canceled", 200, None),
            ("100", "approved", 410, None),
            ("300", "approved", 201, 2),
        ]
        for nsu, enviado, status, pagamento in passos:
            with self.subTest(nsu=nsu, enviado=enviado):
                recebido, corpo = postar(nsu, enviado)
                self.assertEqual((recebido, corpo.get("data")), (status, pagamento))

    def test_cliente_de_linha_de_comando(self):
        with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as f:
            json.dump(self.claims(), f)
        base = ["--port", str(self.svc.porta), "--ca", self.svc.ca(), "--ini", self.svc.ini, "--claims", f.name,
                "--value", "12,50", "--payer", "Ana"]
        casos = [
            # operation, what the person types, exit code, line expected, registrations at the sales API
            ("menu", "1\n1\n", 0, "Resultado: approved - Transação TEF concluída com sucesso.", 1),
            ("debit", "", 0, "Resultado: approved - Transação TEF concluída com sucesso.", 1),
            # Giving up at the first menu, then confirming the cancellation.
            ("menu", "\ns\n\n", 1, "Resultado: canceled - Transação TEF não realizada.", 0),
            ("status", "", 0, "PIN pad: connected - PinPad conectado", 0),
        ]
        saidas = []
        try:
            for operacao, digitado, codigo, linha, registros in casos:
                with self.subTest(operacao=operacao, digitado=digitado):
                    self.api.pedidos.clear()
                    r = ferramenta("tef_client.py", *base, operacao, entrada=digitado)
                    saidas.append(r.stdout)
                    self.assertEqual(r.returncode, codigo, r.stdout + r.stderr)
                    self.assertIn(linha + "\n", r.stdout)
                    self.assertEqual(len(self.api.recebidos()), registros)
        finally:
            os.unlink(f.name)
        # Menus are shown numbered, and the receipt comes with the result.
        self.assertIn("== Forma de pagamento ==\n  1) 1:Debito\n  2) 2:Credito\n  3) 3:PIX\n", saidas[0])
        self.assertIn("  |            VIA DO CLIENTE\n", saidas[0])
        self.assertIn("\nDeseja realmente cancelar esta operação?\nSim / Não? ", saidas[2])


if __name__ == "__main__":
    servico.executar()
