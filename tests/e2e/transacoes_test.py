#!/usr/bin/python3
# End-to-end tests of payment transactions: the built service, the CliSiTef stand-in and a sales API over HTTPS.
import contextlib
import json
import os
import re
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from api_vendas import ApiVendas, Certificados, json_do_servico, porta_fechada, verificar_token  # noqa: E402
import servico  # noqa: E402
from servico import SEGREDO_PADRAO, Servico, claims_padrao, verificar_parada  # noqa: E402

EMPRESA = 77
VENDA_DA_SESSAO = 123
CABECALHO_TOKEN = '{"typ":"JWT","alg":"HS384"}'
CAMINHO_CALLBACK = "/api/v1/sales/tef/callback/"

SUCESSO = "Transação TEF concluída com sucesso."
NAO_REALIZADA = "Transação TEF não realizada."
NAO_CONFIRMADA = "Ocorreu um erro durante o processo, a transação TEF não será confirmada."
PERGUNTA_CANCELAR = "Deseja realmente cancelar esta operação?"
DESFEITA = 'Transação "TEF" não efetuada.'
CANCELADA_PELO_OPERADOR = "Operação cancelada pelo operador"
REEMBOLSO = "Transação efetuada com sucesso.\r\nFavor reter o Cupom"
TIMEOUT_LOG = "] GetClientResponse: timeout aguardando resposta do cliente.\r\n"
ERRO_DATA = 'O campo "transaction_date" não foi preenchido corretamente.'

MENU_PAGAMENTO = ["1:Debito", "2:Credito", "3:PIX"]
MENU_ENTRADA = ["1:Magnetico/Chip", "2:Digitado"]
MENU_PARCELAMENTO = ["1:A Vista", "2:Parcelado"]
MENU_CANCELAMENTO = ["1:Cancelamento de Cartao de Debito", "2:Cancelamento de Cartao de Credito"]

# The cards the stand-in "reads" from the PIN pad, before their check digit.
DEBITO_LIDO = "636297000045701"
CREDITO_LIDO = "411111111111111"
CARTAO_DIGITADO = "5555555555554444"

SILENCIO = object()  # an answer that is never sent
PROMPTS = ("menu", "collect", "question", "confirmation")


# ---- Client messages as the service writes them ----

def aviso(texto):
    return {"type": "message", "message": texto, "options": [], "can_cancel": False}


def menu(titulo, opcoes):
    return {"type": "menu", "title": titulo, "options": opcoes, "can_cancel": False, "back_menu": False}


def pergunta(texto):
    return {"type": "question", "message": texto, "options": ["Sim", "Não"], "can_cancel": False}


def confirmacao(texto, erro=False):
    return {"type": "confirmation", "message": texto, "options": [] if erro else ["Ok"], "can_cancel": False}


def coleta(titulo, minimo, maximo, campo, operacao="string"):
    return {"type": "collect", "title": titulo, "minimum_size": minimo, "maximum_size": maximo, "field_type": campo,
            "field_operation": operacao, "can_cancel": False, "back_menu": False, "typed": True}


def negativo(status):
    return {"type": "result", "status": status, "message": NAO_REALIZADA}


def erro(texto):
    return {"type": "error", "message": texto}


def brutos(mensagens):
    return [json_do_servico(m) for m in mensagens]


# ---- What the stand-in returns, rebuilt independently of the service ----

def com_digito(sem_digito):
    soma = 0
    for i, c in enumerate(reversed(sem_digito)):
        d = int(c) * (2 if i % 2 == 0 else 1)
        soma += d - 9 if d > 9 else d
    return sem_digito + str((10 - soma % 10) % 10)


def mascarado(numero):
    return numero[:6] + "*" * (len(numero) - 10) + numero[-4:]


def hash_do_cartao(numero):
    h = 14695981039346656037
    for c in numero.encode():
        h = ((h ^ c) * 1099511628211) % (1 << 64)
    return "%016X" % h


def crc16(texto):
    crc = 0xFFFF
    for c in texto.encode():
        crc ^= c << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) & 0xFFFF if crc & 0x8000 else (crc << 1) & 0xFFFF
    return crc


def utc_de(data, hora):
    """The function's local time stamp (YYYYMMDD, HHMMSS) in UTC, by the zone the service runs in."""
    local = time.strptime(data + hora, "%Y%m%d%H%M%S")
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(time.mktime(local)))


def hoje():
    return time.strftime("%Y-%m-%d")


def vias(titulo, data, hora, nsu, nsu_host, autorizacao, valor, cartao=None, bandeira=None, parcelas=1,
         senha=True, extras=()):
    """The two receipt copies of the stand-in, line by line."""
    copias = []
    for cliente in (True, False):
        linhas = ["           SIMULADOR SITEF",
                  "           VIA DO CLIENTE" if cliente else "       VIA DO ESTABELECIMENTO",
                  titulo, "LOJA 00000000     TERMINAL AG100100"]
        if cartao:
            linhas.append(bandeira + "  " + mascarado(cartao))
        linhas += [f"{data[6:8]}/{data[4:6]}/{data[0:4]} {hora[0:2]}:{hora[2:4]}:{hora[4:6]}",
                   f"NSU SITEF {nsu}   NSU HOST {nsu_host}", f"AUTORIZAÇÃO {autorizacao}", *extras,
                   f"VALOR: R$ {valor}"]
        if parcelas > 1:
            linhas.append(f"EM {parcelas} PARCELAS")
        linhas.append("OPERADOR: Operador")
        if senha:
            linhas.append("TRANSAÇÃO AUTORIZADA MEDIANTE USO DE SENHA PESSOAL.")
        elif cartao and not cliente:
            linhas.append("ASSINATURA: ______________________________")
        copias.append({"copy_number": len(copias) + 1, "data": linhas})
    return copias


def nsu_host(resultado):
    """The host NSU is not a result member: it is read back from the receipt, which shows it beside the other."""
    m = re.search(r"NSU SITEF \d{6}   NSU HOST (\d{9})", "\n".join(resultado["transaction_data"][0]["receipt"][0]["data"]))
    return m.group(1) if m else "?"


def responder(menus=(), campos=None, perguntas=None, menu_padrao=None):
    """Answers prompts by their text: menus by the first listed response among their options, fields by title,
    questions and confirmations by message (confirmations are acknowledged unless listed)."""
    menus, campos, perguntas = list(menus), dict(campos or {}), dict(perguntas or {})

    def resposta(msg):
        tipo = msg["type"]
        if tipo == "menu":
            opcoes = [o.lower() for o in msg["options"]]
            r = next((r for r in menus if r.lower() in opcoes), menu_padrao)
            envelope = {"type": "menu", "response": r}
        elif tipo == "collect":
            r = campos.get(msg["title"])
            envelope = {"type": "collect", "typed": True, "response": r}
        else:
            r = perguntas.get(msg["message"], {"type": "confirmation"} if tipo == "confirmation" else None)
            envelope = {"type": "question", "response": r}
        if r is None:
            raise AssertionError(f"sem resposta prevista para {msg}")
        if r is SILENCIO:
            return None
        return r if isinstance(r, dict) else envelope

    return resposta




# ---------------------------------------------------------------------------------------------
class ServicoEApi(servico.DesdeAMarca):
    """One service (INI, ENV) and one sales API (CERTIFICADO_API) per test class."""

    INI = {}
    ENV = {}
    CERTIFICADO_API = "api"

    @classmethod
    def setUpClass(cls):
        cls.api = ApiVendas(cls.CERTIFICADO_API)
        cls.svc = Servico(ini=cls.INI, env=cls.ENV, antes=Certificados.instalar_no_servico)

    @classmethod
    def tearDownClass(cls):
        cls.api.fechar()
        verificar_parada(cls.svc)


class Transacoes(ServicoEApi, unittest.TestCase):
    """One service and one sales API per class; a fresh connection and session per test."""

    def setUp(self):
        self.api.responder(201, '{"data":123}')
        self.api.redirecionar_para = None
        self.api.pedidos.clear()
        self.cli = self.svc.conectar()
        self.uuid = self.cli.sessao(self.claims())
        self.marca_journal = len(self.svc.chamadas())
        self.marca_log = len(self.svc.log_servico())

    def tearDown(self):
        self.cli.fechar()

    def claims(self, **mudancas):
        return claims_padrao(**{"callback_url": self.api.url(), "company_id": EMPRESA, **mudancas})

    # ---- driving ----

    def conversar(self, pedido, resposta=None, resultados=1, ao_poder_cancelar=None):
        """Sends a "/transaction" request, answers its prompts and returns every raw message up to the last
        result; afterwards nothing else may arrive."""
        cli = self.cli
        cli.enviar({"route": "/transaction", "session_uuid": self.uuid, **pedido})
        resposta = resposta or responder()
        recebidas = []
        while resultados:
            bruto = cli.receber()
            recebidas.append(bruto)
            msg = json.loads(bruto)
            if msg["type"] == "result":
                resultados -= 1
            elif msg["type"] in PROMPTS:
                r = resposta(msg)
                if r is not None:
                    cli.enviar({"route": "/transaction", **r})
            elif msg == {"type": "can_cancel", "can_cancel": True} and ao_poder_cancelar:
                cli.enviar(ao_poder_cancelar)
                ao_poder_cancelar = None
        self.assertSemResposta()
        return recebidas

    def assertSemResposta(self, cli=None):
        """Nothing else was sent: the next reply is the answer to a version request."""
        resposta = json.loads((cli or self.cli).pedir({"route": "/version", "type": "version",
                                                        "category": "service_exe"}))
        self.assertEqual(resposta.get("type"), "version", f"resposta inesperada: {resposta}")

    # ---- what the stand-in and the service left behind ----

    def respostas_dadas(self):
        """(continuation code, answer) of every step the driver continued."""
        return [tuple(c["args"]) for c in self.chamadas("ContinuaFuncaoSiTefInterativo")]

    def prompts(self, recebidas):
        return [m for m in recebidas if json.loads(m)["type"] in PROMPTS]

    # ---- the sales API ----

    def assertRegistro(self, resultado_bruto, pagamento, pedido=None):
        """The API got the result as the client saw it, before the payment and company were added and before
        any change of status, under a token signed with HS384 and no claims."""
        pedido = pedido or self.unico_pedido()
        self.assertTrue(pedido.caminho.startswith(CAMINHO_CALLBACK), pedido.caminho)
        cabecalho, claims = verificar_token(pedido.caminho[len(CAMINHO_CALLBACK):], SEGREDO_PADRAO)
        self.assertEqual(cabecalho, CABECALHO_TOKEN)
        self.assertEqual(claims, "{}")
        self.assertEqual(pedido.metodo, "POST")
        self.assertEqual(pedido.cabecalho("Accept"), ["*/*"])
        self.assertEqual(pedido.cabecalho("Accept-Charset"), ["UTF-8, *;q=0.8"])
        self.assertEqual(pedido.cabecalho("Content-Type"), ["application/json"])
        self.assertIn(pedido.cabecalho("User-Agent"), ([], [""]))
        resultado = json.loads(resultado_bruto)
        self.assertEqual(json_do_servico(resultado), resultado_bruto)
        dados = resultado["transaction_data"]
        self.assertEqual(list(dados[0])[-2:], ["payment_id", "company_id"])
        self.assertEqual((dados[0]["payment_id"], dados[0]["company_id"]), (pagamento, EMPRESA))
        enviado = {"type": "result", "status": "approved", "message": SUCESSO,
                   "transaction_data": [{k: v for k, v in dados[0].items() if k not in ("payment_id", "company_id")},
                                        *dados[1:]]}
        self.assertEqual(pedido.corpo.decode("ascii"), json_do_servico(enviado))

    def esperar_pedidos(self, quantos):
        """The API's requests once it has received at least that many (the notice that a payment did not
        happen is sent after the client has its result)."""
        limite = time.monotonic() + servico.GUARDA
        while len(self.api.recebidos()) < quantos and time.monotonic() < limite:
            time.sleep(0.05)
        pedidos = self.api.recebidos()
        self.assertEqual(len(pedidos), quantos, [p.caminho for p in pedidos])
        return pedidos

    def assertAvisoDeCancelamento(self, registro, aviso):
        """The notice repeats the registration with "status" "canceled" (and the undo's message) at the end."""
        self.assertEqual(aviso.caminho, registro.caminho)
        corpo = json.loads(registro.corpo)
        corpo.pop("status")
        corpo.pop("message")
        corpo.update({"status": "canceled", "message": NAO_CONFIRMADA})
        self.assertEqual(aviso.corpo.decode("ascii"), json_do_servico(corpo))

    def unico_pedido(self):
        pedidos = self.api.recebidos()
        self.assertEqual(len(pedidos), 1, [p.caminho for p in pedidos])
        return pedidos[0]

    def venda_de_debito(self, valor="12,50", **extra):
        """An approved and confirmed debit; returns the result as the client got it."""
        recebidas = self.conversar({"type": "transaction", "operation": 2, "transaction_value": valor,
                                    "payer_name": "Maria", **extra})
        resultado = json.loads(recebidas[-1])
        self.assertEqual(resultado.get("status"), "approved", recebidas[-1])
        return resultado


# ---------------------------------------------------------------------------------------------
class VendaTest(Transacoes):
    """Sales that run to the end: approved, registered and confirmed, or refused by the authoriser."""

    def test_debito_aprovado(self):
        recebidas = self.conversar({"type": "transaction", "operation": 2, "transaction_value": 12.50,
                                    "payer_name": "José da Silva", "sale_id": 4567})
        [inicio] = self.inicios()
        self.assertEqual(inicio[:2], [2, "12,50"])
        data, hora = inicio[3], inicio[4]
        resultado = json.loads(recebidas[-1])
        dados = resultado["transaction_data"][0]
        nsu, autorizacao = dados["nsu_code"], dados["authorization_code"]
        cartao = com_digito(DEBITO_LIDO)
        esperado = {"type": "result", "status": "approved", "message": SUCESSO, "transaction_data": [{
            "sale_id": 4567, "operation": "debit", "card_number": mascarado(cartao), "operator": "REDE SIMULADA",
            "payer_name": "José da Silva", "institution": "00005", "payment_method_code": "01000",
            "payment_method_description": "Cartão de débito", "hash": hash_do_cartao(cartao), "nsu_code": nsu,
            "authorization_code": autorizacao, "establishment_code": autorizacao, "number_of_installments": 0,
            "transaction_value": 12.5, "transaction_date_time": utc_de(data, hora), "gateway": "Software Express",
            "receipt": vias("VENDA DÉBITO À VISTA", data, hora, nsu, nsu_host(resultado), autorizacao, "12,50",
                            cartao, "ELO"),
            "payment_id": 123, "company_id": EMPRESA}]}
        self.assertRegex(nsu, r"^\d{6}$")
        self.assertRegex(autorizacao, r"^\d{6}$")
        # The entry-mode menu is answered by the driver: nothing but notices before the result.
        self.assertEqual(recebidas, brutos([
            aviso("Aguardando leitura do cartão"), aviso("Insira ou passe o cartão"), aviso(""),
            aviso("Digite a senha no PIN pad"), aviso("Aguarde, em processamento..."),
            aviso("Aguarde, em processamento..."), aviso(""), esperado]))
        self.assertRegistro(recebidas[-1], 123)
        self.assertEqual(self.finalizacoes(), [1])
        # The session's operator, QR codes handed to the service, and the same document confirmed as started.
        self.assertEqual(inicio[5:], ["Operador", "{DevolveStringQRCode=1}"])
        self.assertEqual(self.chamadas("FinalizaFuncaoSiTefInterativo")[0]["args"][1], inicio[2])
        # The entry-mode menu got "1" without asking the client.
        self.assertEqual(self.respostas_dadas().count((0, "1")), 1)

    def test_formas_do_valor(self):
        casos = [(10.5, "10,50", 10.5), ("10,50", "10,50", 10.5), ("10.5", "10,50", 10.5), (25, "25,00", 25),
                 ("0,99", "0,99", 0.99), ("7,1", "7,10", 7.1)]
        for valor, na_biblioteca, no_resultado in casos:
            with self.subTest(transaction_value=valor):
                self.marca_journal = len(self.svc.chamadas())
                resultado = self.venda_de_debito(valor)
                self.assertEqual(self.inicios()[-1][1], na_biblioteca)
                self.assertEqual(resultado["transaction_data"][0]["transaction_value"], no_resultado)
                self.assertEqual(self.finalizacoes(), [1])

    def test_pagamento_generico_com_menus_do_cliente(self):
        forma = menu("Forma de pagamento", MENU_PAGAMENTO)
        entrada = menu("Forma de entrada do cartão", MENU_ENTRADA)
        parcelamento = menu("Forma de pagamento", MENU_PARCELAMENTO)
        casos = [
            # responses to the menus (matched regardless of case), menus expected, operation, card, instalments
            (["1:Debito", "1:Magnetico/Chip"], [forma, entrada], "debit", com_digito(DEBITO_LIDO), 0),
            (["2:CREDITO", "1:magnetico/chip", "1:A Vista"], [forma, entrada, parcelamento], "credit",
             com_digito(CREDITO_LIDO), 1),
            (["3:PIX"], [forma], "pix", None, 0),
        ]
        for respostas, menus, operacao, cartao, parcelas in casos:
            with self.subTest(respostas=respostas):
                self.api.pedidos.clear()
                self.marca_journal = len(self.svc.chamadas())
                recebidas = self.conversar({"type": "transaction", "operation": 0, "transaction_value": "30,00",
                                            "payer_name": "Ana"}, responder(respostas))
                self.assertEqual(self.prompts(recebidas), brutos(menus))
                # The driver hands the library the code in front of the chosen text.
                self.assertEqual([r for _, r in self.respostas_dadas() if r], [r.split(":")[0] for r in respostas])
                dados = json.loads(recebidas[-1])["transaction_data"][0]
                self.assertEqual(dados["operation"], operacao)
                self.assertEqual(dados.get("card_number"), cartao and mascarado(cartao))
                self.assertEqual(dados["number_of_installments"], parcelas)
                self.assertEqual(dados["transaction_value"], 30)
                self.assertRegistro(recebidas[-1], 123)
                self.assertEqual(self.finalizacoes(), [1])

    def test_credito_em_tres_parcelas(self):
        recebidas = self.conversar({"type": "transaction", "operation": 3, "transaction_value": 300,
                                    "payer_name": "Ana", "number_of_installments": 3})
        self.assertEqual(self.prompts(recebidas), [])
        [inicio] = self.inicios()
        resultado = json.loads(recebidas[-1])
        dados = resultado["transaction_data"][0]
        cartao = com_digito(CREDITO_LIDO)
        self.assertEqual({k: dados[k] for k in ("operation", "card_number", "payment_method_code",
                                                "payment_method_description", "hash", "number_of_installments",
                                                "transaction_value")},
                         {"operation": "credit", "card_number": mascarado(cartao), "payment_method_code": "02020",
                          "payment_method_description": "Cartão de crédito VISA", "hash": hash_do_cartao(cartao),
                          "number_of_installments": 3, "transaction_value": 300})
        self.assertEqual(dados["receipt"], vias("VENDA CRÉDITO PARCELADO LOJA", inicio[3], inicio[4],
                                                dados["nsu_code"], nsu_host(resultado), dados["authorization_code"],
                                                "300,00", cartao, "VISA", parcelas=3))
        # Entry mode "1", "Parcelado" "2" and the instalments "03", all answered by the driver.
        self.assertEqual([r for _, r in self.respostas_dadas() if r], ["1", "2", "03"])
        self.assertRegistro(recebidas[-1], 123)
        self.assertEqual(self.finalizacoes(), [1])

    def test_pix(self):
        recebidas = self.conversar({"type": "transaction", "operation": 122, "transaction_value": 25,
                                    "payer_name": "Ana"})
        qrcodes = [m for m in recebidas if json.loads(m)["type"] == "qrcode"]
        self.assertEqual(len(qrcodes), 1, recebidas)
        self.assertLess(recebidas.index(qrcodes[0]), len(recebidas) - 1)
        codigo = json.loads(qrcodes[0])["data"]
        self.assertEqual(qrcodes[0], json_do_servico({"type": "qrcode", "data": codigo}))
        self.assertTrue(codigo.startswith("000201010212"), codigo)
        self.assertIn("540525.00", codigo)
        self.assertEqual(codigo[-8:-4], "6304")
        self.assertEqual(codigo[-4:], "%04X" % crc16(codigo[:-4]))
        [inicio] = self.inicios()
        resultado = json.loads(recebidas[-1])
        dados = resultado["transaction_data"][0]
        self.assertEqual(dados, {
            "sale_id": VENDA_DA_SESSAO, "operation": "pix", "operator": "REDE SIMULADA", "payer_name": "Ana",
            "institution": "00005", "payment_method_code": "", "payment_method_description": "Pagamento instantâneo PIX",
            "hash": "", "nsu_code": dados["nsu_code"], "authorization_code": dados["authorization_code"],
            "establishment_code": dados["authorization_code"], "number_of_installments": 0, "transaction_value": 25,
            "transaction_date_time": utc_de(inicio[3], inicio[4]), "gateway": "Software Express",
            "receipt": vias("PAGAMENTO PIX", inicio[3], inicio[4], dados["nsu_code"], nsu_host(resultado),
                            dados["authorization_code"], "25,00", senha=False),
            "payment_id": 123, "company_id": EMPRESA})
        self.assertEqual(list(dados), ["sale_id", "operation", "operator", "payer_name", "institution",
                                       "payment_method_code", "payment_method_description", "hash", "nsu_code",
                                       "authorization_code", "establishment_code", "number_of_installments",
                                       "transaction_value", "transaction_date_time", "gateway", "receipt",
                                       "payment_id", "company_id"])
        self.assertRegistro(recebidas[-1], 123)
        self.assertEqual(self.finalizacoes(), [1])

    def test_recusa_do_autorizador(self):
        recebidas = self.conversar({"type": "transaction", "operation": 2, "transaction_value": "12,51",
                                    "payer_name": "Ana"})
        negada = aviso("Transação negada\r\nConsulte o emissor do cartão")
        # The refusal is shown as an error first; a page must tell a refused card from a cancelled sale, so the
        # result is "unauthorized" (a cancellation by the page or the operator stays "canceled").
        self.assertEqual(recebidas, brutos([
            aviso("Aguardando leitura do cartão"), aviso("Insira ou passe o cartão"), aviso(""),
            aviso("Digite a senha no PIN pad"), aviso("Aguarde, em processamento..."),
            aviso("Aguarde, em processamento..."), negada, negada,
            confirmacao("Negada pelo autorizador (5)", erro=True), negativo("unauthorized")]))
        self.assertEqual(self.api.recebidos(), [])
        self.assertEqual(self.finalizacoes(), [])
        self.assertIn("] opmExcept: Negada pelo autorizador (5)\r\n", self.log())

    def test_url_de_callback_com_e_sem_barra(self):
        for url in (self.api.url("/api"), self.api.url("/api/")):
            with self.subTest(callback_url=url):
                self.api.pedidos.clear()
                self.uuid = self.cli.sessao(self.claims(callback_url=url))
                resultado = self.venda_de_debito()
                self.assertEqual(resultado["transaction_data"][0]["payment_id"], 123)
                self.assertRegex(self.unico_pedido().caminho, r"^/api/v1/sales/tef/callback/[\w-]+\.[\w-]+\.[\w-]+$")


# ---------------------------------------------------------------------------------------------
class RegistroNaApiTest(Transacoes):
    """How the sales API's answer decides between confirming and undoing."""

    def test_respostas_da_api(self):
        sem_id = "resposta sem payment id válido: "
        erro_sem_id = ["Erro ao registrar transação: resposta sem payment id válido"]
        casos = [
            # status, body, accepted, payment_id, service log line when not accepted, whether the API is told after,
            # the errors the page gets
            (201, '{"data":123}', True, 123, None, False, []),
            (200, '{"data":"456","message":"ok"}', True, 456, None, False, []),
            # The API already holds this NSU: its id is an acceptance.
            (409, '{"data":789,"message":"já registrado"}', True, 789, None, False, []),
            # A 2xx without a usable payment id may have been recorded: undone, and the API told so.
            (200, "", False, 0, sem_id, True, erro_sem_id),
            (204, "", False, 0, sem_id, True, erro_sem_id),
            (202, "não é JSON", False, 0, sem_id + "não é JSON", True, erro_sem_id),
            (200, '{"data":null}', False, 0, sem_id + '{"data":null}', True, erro_sem_id),
            (200, '{"data":"abc"}', False, 0, sem_id + '{"data":"abc"}', True, erro_sem_id),
            (200, '{"data":12.0}', False, 0, sem_id + '{"data":12.0}', True, erro_sem_id),
            (200, '{"data":0}', False, 0, sem_id + '{"data":0}', True, erro_sem_id),
            (201, '{"data":"0"}', False, 0, sem_id + '{"data":"0"}', True, erro_sem_id),
            (201, '{"data":"0123"}', False, 0, sem_id + '{"data":"0123"}', True, erro_sem_id),
            # A server failure or a 409 without an id tells nothing: the API may hold it.
            (500, '{"message":"x"}', False, 0, "Code: 500 - Message: x", True, []),
            (503, "fora", False, 0, "503 - Service Unavailable", True, []),
            (409, '{"message":"conflito"}', False, 0, "Code: 409 - Message: conflito", True, []),
            (205, '{"data":9}', False, 0, "205 - Reset Content", True, []),
            # Any other 4xx is the API saying no: nothing to tell it afterwards.
            (404, "nada", False, 0, "404 - Not Found", False, []),
            (400, '{"erro":"sem mensagem"}', False, 0, "400 - Bad Request", False, []),
        ]
        for status, corpo, aceito, pagamento, motivo, avisada, erros_pagina in casos:
            with self.subTest(status=status, corpo=corpo):
                self.api.pedidos.clear()
                # The registration gets the case's answer; the notice after it the usual 201.
                self.api.responder_uma_vez(status, corpo)
                self.marca_journal = len(self.svc.chamadas())
                self.marca_log = len(self.svc.log_servico())
                recebidas = self.conversar({"type": "transaction", "operation": 2, "transaction_value": "12,50",
                                            "payer_name": "Ana"})
                resultado = json.loads(recebidas[-1])
                pedidos = self.esperar_pedidos(2 if avisada else 1)
                self.assertRegistro(recebidas[-1], pagamento, pedidos[0])
                if aceito:
                    self.assertEqual(list(resultado)[:3], ["type", "status", "message"])
                    self.assertEqual(resultado["status"], "approved")
                    self.assertEqual(self.prompts(recebidas), [])
                    self.assertEqual(self.finalizacoes(), [1])
                    self.assertNotIn("Erro ao registrar", self.log())
                    continue
                # Undone before the client hears of it; status and message move behind the data.
                self.assertEqual(list(resultado), ["type", "transaction_data", "status", "message"])
                self.assertEqual((resultado["status"], resultado["message"]), ("canceled", NAO_CONFIRMADA))
                self.assertEqual(self.prompts(recebidas), brutos([confirmacao(DESFEITA)]))
                erros = [json.loads(m)["message"] for m in recebidas if json.loads(m)["type"] == "error"]
                self.assertEqual(erros, erros_pagina)
                self.assertEqual(self.finalizacoes(), [0])
                self.assertIn("] Erro ao registrar transação na API: " + motivo + "\r\n", self.log())
                if avisada:
                    self.assertAvisoDeCancelamento(pedidos[0], pedidos[1])
                    self.esperar_log("API de vendas avisada do cancelamento do pagamento (201)")

    def test_redirecionamento_e_seguido(self):
        self.api.redirecionar_para = "/novo"
        recebidas = self.conversar({"type": "transaction", "operation": 2, "transaction_value": "12,50",
                                    "payer_name": "Ana"})
        primeiro, segundo = self.api.recebidos()
        self.assertEqual(segundo.caminho, "/novo" + primeiro.caminho)
        self.assertEqual((segundo.metodo, segundo.corpo), (primeiro.metodo, primeiro.corpo))
        self.assertRegistro(recebidas[-1], 123, primeiro)
        self.assertEqual(json.loads(recebidas[-1])["status"], "approved")
        self.assertEqual(self.finalizacoes(), [1])

    def test_falhas_de_transporte_desfazem(self):
        """A redirect from https to http is not followed; an answer over 1 MiB is not read. Both undo."""
        casos = [
            ("redirecionamento para http",
             lambda: self.api.responder_uma_vez(redirecionar_para=f"http://127.0.0.1:{porta_fechada()}/novo"),
             '"http" not supported'),
            ("resposta grande demais", lambda: self.api.responder_uma_vez(201, b"1" * ((1 << 20) + 1)),
             "Request Error the answer is larger than 1048576 bytes"),
        ]
        for nome, preparar, falha in casos:
            with self.subTest(caso=nome):
                self.api.pedidos.clear()
                preparar()
                self.marca_journal = len(self.svc.chamadas())
                recebidas = self.conversar({"type": "transaction", "operation": 2, "transaction_value": "12,50",
                                            "payer_name": "Ana"})
                erros = [m for m in map(json.loads, recebidas) if m["type"] == "error"]
                self.assertEqual(len(erros), 1, recebidas)
                self.assertTrue(erros[0]["message"].startswith("Erro ao registrar transação: Request Error "), erros)
                self.assertIn(falha, erros[0]["message"])
                self.assertEqual(json.loads(recebidas[-1])["status"], "canceled")
                self.assertEqual(self.finalizacoes(), [0])
                # Whatever the API did with it, it is told that the payment did not happen.
                registro, aviso = self.esperar_pedidos(2)
                self.assertAvisoDeCancelamento(registro, aviso)

    def test_api_fora_do_ar(self):
        self.uuid = self.cli.sessao(self.claims(callback_url=f"https://localhost:{porta_fechada()}/api"))
        recebidas = self.conversar({"type": "transaction", "operation": 2, "transaction_value": "12,50",
                                    "payer_name": "Ana"})
        mensagens = [json.loads(m) for m in recebidas]
        erros = [m for m in mensagens if m["type"] == "error"]
        self.assertEqual(len(erros), 1, recebidas)
        self.assertTrue(erros[0]["message"].startswith("Erro ao registrar transação: Request Error "), erros[0])
        falha = erros[0]["message"][len("Erro ao registrar transação: "):]
        self.assertGreater(len(falha), len("Request Error "))
        # The error, then the undo notice, then the result.
        self.assertEqual(recebidas[-3:-1], brutos([erros[0], confirmacao(DESFEITA)]))
        resultado = mensagens[-1]
        self.assertEqual(list(resultado), ["type", "transaction_data", "status", "message"])
        self.assertEqual((resultado["status"], resultado["message"]), ("canceled", NAO_CONFIRMADA))
        self.assertEqual(self.finalizacoes(), [0])
        self.assertEqual(self.api.recebidos(), [])
        # The log keeps the failure and the result as it stood, payment 0 and the company added.
        registrado = {"type": "result", "status": "approved", "message": SUCESSO,
                      "transaction_data": resultado["transaction_data"]}
        self.assertEqual(resultado["transaction_data"][0]["payment_id"], 0)
        self.assertEqual(resultado["transaction_data"][0]["company_id"], EMPRESA)
        log = self.log()
        self.assertIn("] Erro ao registrar transação na API: " + falha + "\r\n", log)
        self.assertIn("] " + json_do_servico(registrado) + "\r\n", log)


# ---------------------------------------------------------------------------------------------
class TlsDaApiTest(unittest.TestCase):
    """The sales API's certificate is checked unless the INI says otherwise: one service per case."""

    AVISO = "callback_verify_tls=0"

    def test_certificados(self):
        casos = [
            # API certificate, callback_verify_tls, accepted
            ("autoassinado", None, False),
            ("api_outro_nome", None, False),
            ("autoassinado", "1", False),
            ("autoassinado", "0", True),
            ("api_outro_nome", "0", True),
        ]
        for certificado, verificar, aceito in casos:
            with self.subTest(certificado=certificado, callback_verify_tls=verificar):
                with self.servico(certificado, verificar) as (svc, api, cli, uuid):
                    cli.enviar({"route": "/transaction", "session_uuid": uuid, "type": "transaction", "operation": 2,
                                "transaction_value": "12,50", "payer_name": "Ana"})
                    recebidas = []
                    while not recebidas or json.loads(recebidas[-1])["type"] != "result":
                        recebidas.append(cli.receber())
                        if json.loads(recebidas[-1])["type"] == "confirmation":
                            cli.enviar({"route": "/transaction", "type": "confirmation"})
                    resultado = json.loads(recebidas[-1])
                    finalizacoes = [c["args"][0] for c in svc.chamadas("FinalizaFuncaoSiTefInterativo")]
                    avisos = svc.log_servico().count(self.AVISO)
                    if aceito:
                        self.assertEqual(resultado["status"], "approved")
                        self.assertEqual(len(api.recebidos()), 1)
                        self.assertEqual(finalizacoes, [1])
                        self.assertEqual(avisos, 1)
                    else:
                        self.assertEqual(resultado["status"], "canceled")
                        self.assertEqual(api.recebidos(), [])
                        self.assertEqual(finalizacoes, [0])
                        self.assertEqual(avisos, 0)
                        erros = [json.loads(m) for m in recebidas if json.loads(m)["type"] == "error"]
                        self.assertEqual(len(erros), 1, recebidas)
                        self.assertTrue(erros[0]["message"].startswith("Erro ao registrar transação: Request Error "))

    @contextlib.contextmanager
    def servico(self, certificado, verificar):
        api = ApiVendas(certificado)
        svc = Servico(ini={} if verificar is None else {"callback_verify_tls": verificar},
                      antes=Certificados.instalar_no_servico)
        try:
            cli = svc.conectar()
            try:
                uuid = cli.sessao(claims_padrao(callback_url=api.url(), company_id=EMPRESA))
                yield svc, api, cli, uuid
            finally:
                cli.fechar()
        except BaseException:
            svc.parar()
            print(f"pasta do serviço mantida: {svc.pasta}", file=sys.stderr)
            raise
        finally:
            api.fechar()
        verificar_parada(svc)


# ---------------------------------------------------------------------------------------------
class InterrupcaoTest(Transacoes):
    """The client cancels, or stops answering; the answer wait is shortened by the INI."""

    ESPERA_MS = 2000
    INI = {"client_answer_timeout_ms": ESPERA_MS, "callback_timeout_ms": 3000}
    # Long enough that only a cancellation can end the authoriser's wait before the guard of the client.
    ENV = {"CLISITEF_SIM_WAIT_MS": "20000"}

    def test_cancelamento_pelo_cliente(self):
        pedidos = [
            lambda uuid: {"route": "/transaction/cancel", "type": "cancellation", "session_uuid": uuid},
            lambda uuid: {"route": "/transaction", "type": "cancellation"},
            lambda uuid: {"type": "cancellation"},
        ]
        for pedido in pedidos:
            cancelamento = pedido(self.uuid)
            with self.subTest(cancelamento=cancelamento):
                self.marca_journal = len(self.svc.chamadas())
                recebidas = self.conversar({"type": "transaction", "operation": 2, "transaction_value": "12,52",
                                            "payer_name": "Ana"}, ao_poder_cancelar=cancelamento)
                pode = json_do_servico({"type": "can_cancel", "can_cancel": True})
                self.assertIn(pode, recebidas)
                self.assertEqual(recebidas[recebidas.index(pode) + 1:], brutos([
                    aviso(""), confirmacao(CANCELADA_PELO_OPERADOR, erro=True), negativo("canceled")]))
                # The library's wait was interrupted, not run out.
                self.assertEqual(self.respostas_dadas()[-1][0], -1)
                self.assertEqual(self.finalizacoes(), [])
                self.assertEqual(self.api.recebidos(), [])

    def test_api_que_nao_responde(self):
        self.api.segurar()
        try:
            recebidas = self.conversar({"type": "transaction", "operation": 2, "transaction_value": "12,50",
                                        "payer_name": "Ana"})
        finally:
            self.api.soltar()
        mensagens = [json.loads(m) for m in recebidas]
        self.assertEqual([m["type"] for m in mensagens[-3:]], ["error", "confirmation", "result"])
        self.assertTrue(mensagens[-3]["message"].startswith("Erro ao registrar transação: Request Error "),
                        mensagens[-3])
        self.assertEqual(mensagens[-2], confirmacao(DESFEITA))
        self.assertEqual((mensagens[-1]["status"], mensagens[-1]["message"]), ("canceled", NAO_CONFIRMADA))
        self.assertEqual(self.finalizacoes(), [0])
        # An API too slow to answer may still save the sale: it is told that the payment did not happen.
        registro, aviso = self.esperar_pedidos(2)
        self.assertAvisoDeCancelamento(registro, aviso)

    def test_cancelamento_antes_de_poder_cancelar(self):
        # At a menu nothing may be cancelled yet: the request is only logged, and the menu is left unanswered.
        cancelamento = {"route": "/transaction/cancel", "type": "cancellation", "session_uuid": self.uuid}
        recebidas = self.conversar({"type": "transaction", "operation": 0, "transaction_value": "12,50",
                                    "payer_name": "Ana"}, responder(menu_padrao=cancelamento))
        self.assertEqual(recebidas, brutos([
            menu("Forma de pagamento", MENU_PAGAMENTO), aviso(""),
            confirmacao(CANCELADA_PELO_OPERADOR, erro=True), negativo("canceled")]))
        log = self.log()
        self.assertIn("] Entrou no cancelamento.\r\n", log)
        self.assertIn("] Não pode cancelar\r\n", log)
        self.assertNotIn("Setou no cancelamento", log)
        self.assertNotIn(TIMEOUT_LOG, log)
        self.assertEqual(self.respostas_dadas()[-1][0], -1)

    def test_silencio_no_menu(self):
        recebidas = self.conversar({"type": "transaction", "operation": 0, "transaction_value": "12,50",
                                    "payer_name": "Ana"}, responder(menu_padrao=SILENCIO,
                                                                    perguntas={PERGUNTA_CANCELAR: SILENCIO}))
        self.assertEqual(recebidas, brutos([
            menu("Forma de pagamento", MENU_PAGAMENTO), pergunta(PERGUNTA_CANCELAR), aviso(""),
            confirmacao(CANCELADA_PELO_OPERADOR, erro=True), negativo("canceled")]))
        self.assertEqual(self.log().count(TIMEOUT_LOG), 2)
        self.assertEqual(self.respostas_dadas()[-1][0], -1)
        self.assertEqual(self.finalizacoes(), [])

    def test_resposta_a_pergunta_de_cancelamento(self):
        # The card number is left without typing, which asks whether to cancel; it is typed on the second ask.
        titulo_cartao = "Forneça o número do cartão"
        casos = [
            # answer to the cancellation question, whether the sale survives
            ("Não", True),
            ("Sim", False),
            ("sim", False),
            ("Reimprimir", False),
            ({"type": "confirmation"}, False),
            (SILENCIO, False),
        ]
        for resposta, sobrevive in casos:
            with self.subTest(resposta="silêncio" if resposta is SILENCIO else resposta):
                self.api.pedidos.clear()
                self.marca_journal = len(self.svc.chamadas())
                vezes = []

                def cartao(msg, base=responder(
                        ["2:Credito", "2:Digitado", "1:A Vista"],
                        campos={"Forneça a data de vencimento (MMAA)": "1299", "Forneça o código de segurança": "123"},
                        perguntas={PERGUNTA_CANCELAR: resposta})):
                    if msg["type"] == "collect" and msg["title"] == titulo_cartao:
                        vezes.append(msg)
                        if len(vezes) == 1:
                            return {"type": "collect", "typed": False, "back_menu": False}
                        return {"type": "collect", "typed": True, "response": CARTAO_DIGITADO}
                    return base(msg)

                recebidas = self.conversar({"type": "transaction", "operation": 0, "transaction_value": "40,00",
                                            "payer_name": "Ana"}, cartao, resultados=1 if sobrevive else 2)
                self.assertEqual(len(vezes), 2)
                perguntas = self.prompts(recebidas).count(json_do_servico(pergunta(PERGUNTA_CANCELAR)))
                if sobrevive:
                    self.assertEqual(perguntas, 1)
                    resultado = json.loads(recebidas[-1])
                    self.assertEqual(resultado["status"], "approved", recebidas[-1])
                    self.assertEqual(resultado["transaction_data"][0]["card_number"], mascarado(CARTAO_DIGITADO))
                    self.assertRegistro(recebidas[-1], 123)
                    self.assertEqual(self.finalizacoes(), [1])
                else:
                    # The mark stays, so every later prompt asks again; the approval that still comes is undone
                    # and never registered, and both the result handler and the route report it.
                    self.assertGreater(perguntas, 1)
                    self.assertEqual(recebidas[-3:], brutos([confirmacao(DESFEITA), negativo("unauthorized"),
                                                             negativo("canceled")]))
                    self.assertEqual(self.api.recebidos(), [])
                    self.assertEqual(self.finalizacoes(), [0])


# ---------------------------------------------------------------------------------------------
class ConcorrenciaTest(Transacoes):
    """Only one transaction runs in the service."""

    def test_segunda_transacao_de_outra_sessao(self):
        outra = self.svc.conectar()
        self.addCleanup(outra.fechar)
        uuid_outra = outra.sessao(self.claims(sale_id=222))
        self.cli.enviar({"route": "/transaction", "session_uuid": self.uuid, "type": "transaction", "operation": 0,
                         "transaction_value": "12,50", "payer_name": "Primeira"})
        self.assertEqual(self.cli.receber(), json_do_servico(menu("Forma de pagamento", MENU_PAGAMENTO)))
        # Another page's payment is told the service is busy; its cancel and pin-pad question are ignored while this
        # one runs; a request that needs no payment library is answered at once.
        self.assertEqual(outra.pedir({"session_uuid": uuid_outra, "route": "/transaction", "type": "transaction",
                                      "operation": 2, "transaction_value": "99,00", "payer_name": "Segunda"}),
                         json_do_servico(erro("Há uma operação TEF em andamento. Tente novamente em instantes.")))
        for pedido in ({"route": "/transaction/cancel", "type": "cancellation"},
                       {"route": "/pinpad/status", "type": "status"}):
            outra.enviar({"session_uuid": uuid_outra, **pedido})
        depois = json.loads(outra.pedir({"route": "/version", "type": "version", "category": "service_exe"}))
        self.assertEqual(depois["type"], "version", depois)
        # The first one goes on undisturbed.
        self.cli.enviar({"route": "/transaction", "type": "menu", "response": "1:Debito"})
        self.assertEqual(self.cli.receber(), json_do_servico(menu("Forma de entrada do cartão", MENU_ENTRADA)))
        self.cli.enviar({"route": "/transaction", "type": "menu", "response": "1:Magnetico/Chip"})
        recebidas = [self.cli.receber()]
        while json.loads(recebidas[-1])["type"] != "result":
            recebidas.append(self.cli.receber())
        self.assertEqual(self.prompts(recebidas), [])
        resultado = json.loads(recebidas[-1])
        self.assertEqual(resultado["status"], "approved", recebidas[-1])
        self.assertEqual(resultado["transaction_data"][0]["payer_name"], "Primeira")
        self.assertEqual(resultado["transaction_data"][0]["transaction_value"], 12.5)
        self.assertEqual([i[:2] for i in self.inicios()], [[0, "12,50"]])
        self.assertEqual(self.finalizacoes(), [1])
        self.assertRegistro(recebidas[-1], 123)
        self.assertSemResposta()
        # Nothing was sent to the other connection meanwhile.
        self.assertSemResposta(outra)


    def test_sessao_aberta_em_conexao_ja_fechada(self):
        # The front end reconnects and goes on with its session: the prompts follow the new connection.
        self.cli.fechar()
        self.cli = self.svc.conectar()
        recebidas = self.conversar({"type": "transaction", "operation": 0, "transaction_value": "12,50",
                                    "payer_name": "Ana"}, responder(["1:Debito", "1:Magnetico/Chip"]))
        self.assertEqual(len(self.prompts(recebidas)), 2)
        self.assertEqual(json.loads(recebidas[-1])["status"], "approved")
        self.assertEqual(self.finalizacoes(), [1])


# ---------------------------------------------------------------------------------------------
class ValidacaoTest(Transacoes):
    """Requests refused before anything starts."""

    def test_pedidos_recusados(self):
        dia = hoje()
        venda = {"type": "transaction", "operation": 2, "transaction_value": "12,50", "payer_name": "Ana"}
        cancelamento = {"type": "cancellation", "operation": 200, "transaction_value": "12,50",
                        "cancellation_nsu": "123456", "transaction_date": dia}
        sem = lambda base, campo: {k: v for k, v in base.items() if k != campo}  # noqa: E731
        casos = [
            # request, the error text (None: no reply at all), or a text the error must contain (a 1-tuple)
            (dict(venda, type="Transaction"), "O campo type diferente de transaction"),
            (dict(venda, type="sale"), "O campo type diferente de transaction"),
            (dict(venda, type="confirmation"), None),
            (sem(venda, "operation"), "Campo operation nao encontrado."),
            (sem(venda, "payer_name"), "Campo payer_name nao encontrado."),
            (dict(venda, operation="dois"), ("dois",)),
            (dict(venda, transaction_value="1.234,56"), ("1.234,56",)),
            (dict(venda, transaction_value="12,50 reais"), ("12,50 reais",)),
            (dict(venda, transaction_value="R$ 12,50"), ("R$ 12,50",)),
            # A third decimal or grouping is refused, never read as another amount: "1.234" is a thousand.
            (dict(venda, transaction_value="1.234"), ("1.234",)),
            (dict(venda, transaction_value="0,004"), ("0,004",)),
            (dict(venda, transaction_value="1,234.56"), ("1,234.56",)),
            (dict(venda, transaction_value="12-"), ("12-",)),
            (dict(venda, transaction_value="12-50"), ("12-50",)),  # a sign only leads
            (dict(venda, transaction_value="12+50"), ("12+50",)),
            (dict(venda, number_of_installments="três"), ("três",)),
            (dict(venda, sale_id="12a"), ("12a",)),
            (sem(cancelamento, "cancellation_nsu"), "Campo cancellation_nsu nao encontrado."),
            (dict(cancelamento, cancellation_nsu="   "), 'O campo "cancellation_nsu" não foi preenchido.'),
            # The NSU is looked at before the date.
            (dict(cancelamento, cancellation_nsu="", transaction_date="x"),
             'O campo "cancellation_nsu" não foi preenchido.'),
            (sem(cancelamento, "transaction_date"), "Campo transaction_date nao encontrado."),
            (dict(cancelamento, transaction_date="  "), 'O campo "transaction_date" não foi preenchido.'),
            (dict(cancelamento, transaction_date="26/11/2025"), ERRO_DATA),
            (dict(cancelamento, transaction_date="2025-11-26 15:48"), ERRO_DATA),
            (dict(cancelamento, transaction_date="2025-02-30"), ERRO_DATA),
            (dict(cancelamento, transaction_date="2025-11-26  15:48:41"), ERRO_DATA),
            (dict(cancelamento, transaction_date="2025-11-26 25:00:00"), ERRO_DATA),
            # Amounts the TEF layer refuses before the library is called.
            (sem(venda, "transaction_value"), "Valor inválido"),
            (dict(venda, transaction_value="0"), "Valor inválido"),
        ]
        for pedido, esperado in casos:
            with self.subTest(pedido=pedido):
                self.cli.enviar({"route": "/transaction", "session_uuid": self.uuid, **pedido})
                if esperado is None:
                    self.assertSemResposta()
                    continue
                bruto = self.cli.receber()
                if isinstance(esperado, tuple):
                    resposta = json.loads(bruto)
                    self.assertEqual(list(resposta), ["type", "message"], bruto)
                    self.assertEqual(resposta["type"], "error")
                    self.assertIn(esperado[0], resposta["message"])
                else:
                    self.assertEqual(bruto, json_do_servico(erro(esperado)))
                self.assertSemResposta()
        self.assertEqual(self.inicios(), [])
        # No refusal left a transaction marked as running.
        self.venda_de_debito()
        self.assertEqual(self.finalizacoes(), [1])

    def test_confirmacao_sem_sessao(self):
        for extra in ({}, {"session_uuid": "00000000-0000-0000-0000-000000000000"}):
            with self.subTest(extra=extra):
                self.cli.enviar({"route": "/transaction", "type": "confirmation", **extra})
                self.assertSemResposta()
        self.assertEqual(self.inicios(), [])


def main():
    servico.executar(com_versao=False)


if __name__ == "__main__":
    main()
