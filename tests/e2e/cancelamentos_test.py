#!/usr/bin/python3
# End-to-end tests of cancelling an earlier sale (the CliSiTef stand-in checks every cancellation against the
# payments it approved, also after a restart), of reprints, and of PIX payments that take their time or never come.
import datetime
import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from api_vendas import json_do_servico  # noqa: E402
import servico  # noqa: E402
from servico import data_local  # noqa: E402
from transacoes_test import (EMPRESA, MENU_CANCELAMENTO, REEMBOLSO, SUCESSO, Transacoes, aviso, brutos,  # noqa: E402
                             confirmacao, menu, negativo, nsu_host, pergunta, responder, vias)

NEGADA = "Negada pelo autorizador (5)"
CANCELADA_PELO_OPERADOR = "Operação cancelada pelo operador"
DEBITO, CREDITO = MENU_CANCELAMENTO
PODE_CANCELAR = json_do_servico({"type": "can_cancel", "can_cancel": True})


def cancelamento_de(dados, data=None, **mudancas):
    """The cancellation of a sale with the documented values: its nsu_code, local date and amount as the result gave
    them; a PIX by operation 123, a card by 200."""
    pedido = {"type": "cancellation", "operation": 123 if dados["operation"] == "pix" else 200,
              "cancellation_nsu": dados["nsu_code"], "transaction_date": data or data_local(dados),
              "transaction_value": dados["transaction_value"]}
    pedido.update(mudancas)
    return pedido


def cancelar_como(opcao=None):
    """Answers the card-kind menu with the option and the stand-in's "Confirma o cancelamento ...?" with yes."""
    base = responder([opcao] if opcao else [])

    def resposta(msg):
        if msg["type"] == "question" and msg["message"].startswith("Confirma o cancelamento da transação NSU "):
            return {"type": "question", "response": "Sim"}
        return base(msg)

    return resposta


def recusa(texto):
    """How the page sees a cancellation the network refuses: the reason as a notice (twice: the operator's and the
    customer's display), the library's error, the negative result."""
    negado = aviso("Cancelamento negado\r\n" + texto)
    return brutos([negado, negado, confirmacao(NEGADA, erro=True), negativo("unauthorized")])


class Cancelamentos(Transacoes):
    def cancelar(self, pedido, opcao=DEBITO):
        self.api.pedidos.clear()
        self.marca_journal = len(self.svc.chamadas())
        return self.conversar(pedido, cancelar_como(opcao))

    def assertRecusado(self, recebidas, texto):
        self.assertEqual(recebidas[-4:], recusa(texto))
        self.assertEqual(self.api.recebidos(), [], "nothing to register")
        self.assertEqual(self.finalizacoes(), [], "nothing to confirm")

    def assertCancelado(self, recebidas, dados):
        resultado = json.loads(recebidas[-1])
        self.assertEqual(resultado["status"], "approved", recebidas[-1])
        self.assertEqual(resultado["transaction_data"][0]["canceled_nsu"], dados["nsu_code"])
        self.assertRegistro(recebidas[-1], 123)
        self.assertEqual(self.finalizacoes(), [1])


# ---------------------------------------------------------------------------------------------
class CancelamentoEReimpressaoTest(Cancelamentos):
    """Cancelling an earlier sale, and reprinting the last receipt."""

    def test_cancelamento_de_venda(self):
        for com_hora in (True, False):
            with self.subTest(com_hora=com_hora):
                self.marca_journal = len(self.svc.chamadas())
                venda = self.venda_de_debito("12,50")["transaction_data"][0]
                nsu, dia = venda["nsu_code"], data_local(venda)
                recebidas = self.cancelar(cancelamento_de(venda, f"{dia} 15:48:41" if com_hora else dia,
                                                          transaction_value="12,50", sale_id=999))
                self.assertEqual(self.prompts(recebidas), brutos([
                    menu("Cancelamento de transação", MENU_CANCELAMENTO),
                    pergunta(f"Confirma o cancelamento da transação NSU {nsu} de R$ 12,50?"),
                    confirmacao(REEMBOLSO)]))
                # Date, NSU and amount were typed by the driver from the request.
                respostas = [r for _, r in self.respostas_dadas() if r]
                self.assertEqual(respostas, ["1", dia[8:10] + dia[5:7] + dia[0:4], nsu, "12,50", "0"])
                [inicio] = self.inicios()
                self.assertEqual(inicio[:2], [200, "12,50"])
                resultado = json.loads(recebidas[-1])
                dados = resultado["transaction_data"][0]
                self.assertEqual(list(dados)[:4], ["sale_id", "operation", "operator", "canceled_nsu"])
                self.assertEqual({k: dados[k] for k in ("sale_id", "operation", "canceled_nsu", "payer_name",
                                                        "payment_method_code", "payment_method_description",
                                                        "transaction_value", "number_of_installments")},
                                 {"sale_id": 999, "operation": "cancellation", "canceled_nsu": nsu,
                                  "payer_name": "Maria", "payment_method_code": "01000",
                                  "payment_method_description": "Cancelamento de débito", "transaction_value": 12.5,
                                  "number_of_installments": 0})
                self.assertNotIn("card_number", dados)
                self.assertNotEqual(dados["nsu_code"], nsu, "the cancellation has an NSU of its own")
                original = f"TRANSAÇÃO ORIGINAL: NSU {nsu} DE {dia[8:10]}/{dia[5:7]}/{dia[0:4]}"
                self.assertEqual(dados["receipt"], vias("CANCELAMENTO DÉBITO", inicio[3], inicio[4], dados["nsu_code"],
                                                        nsu_host(resultado), dados["authorization_code"], "12,50",
                                                        senha=False, extras=[original]))
                self.assertRegistro(recebidas[-1], 123)
                self.assertEqual(self.finalizacoes(), [1])

    def test_cancelamento_confere_a_venda(self):
        venda = self.venda_de_debito("12,50")
        dados = venda["transaction_data"][0]
        nsu = dados["nsu_code"]
        host = nsu_host(venda)
        vespera = (datetime.date.fromisoformat(data_local(dados)) - datetime.timedelta(days=1)).isoformat()
        transacao = f"A transação NSU {nsu}"
        casos = [
            # what the page got wrong, the cancellation request, the menu answer, the network's reason
            ("an NSU never approved", cancelamento_de(dados, "2001-01-01", cancellation_nsu="999999",
                                                      transaction_value="99,99"), DEBITO,
             "NSU 999999 não encontrado"),
            ("the receipt's host NSU", cancelamento_de(dados, cancellation_nsu=host), DEBITO,
             f"NSU {host} é um NSU HOST: informe o NSU SiTef"),
            ("another date", cancelamento_de(dados, vespera), DEBITO,
             f"{transacao} não é de {vespera[8:10]}/{vespera[5:7]}/{vespera[0:4]}"),
            ("another amount", cancelamento_de(dados, transaction_value="12,49"), DEBITO,
             f"Valor R$ 12,49 difere do da transação NSU {nsu}"),
            ("a credit card", cancelamento_de(dados), CREDITO, f"{transacao} não foi paga com cartão de crédito"),
            ("a PIX", cancelamento_de(dados, operation=123), None, f"{transacao} não foi paga com PIX"),
        ]
        for nome, pedido, opcao, motivo in casos:
            with self.subTest(nome):
                self.assertRecusado(self.cancelar(pedido, opcao), motivo)
        # The documented values cancel it, once.
        self.assertCancelado(self.cancelar(cancelamento_de(dados)), dados)
        self.assertRecusado(self.cancelar(cancelamento_de(dados)), f"{transacao} já foi cancelada")

    def test_cancelamento_de_pix(self):
        recebidas = self.conversar({"type": "transaction", "operation": 122, "transaction_value": "31,00",
                                    "payer_name": "Ana"})
        dados = json.loads(recebidas[-1])["transaction_data"][0]
        self.assertRecusado(self.cancelar(cancelamento_de(dados, operation=200)),
                            f"A transação NSU {dados['nsu_code']} não foi paga com cartão de débito")
        recebidas = self.cancelar(cancelamento_de(dados), None)
        self.assertEqual(self.prompts(recebidas), brutos([
            pergunta(f"Confirma o cancelamento da transação NSU {dados['nsu_code']} de R$ 31,00?"),
            confirmacao(REEMBOLSO)]))
        self.assertCancelado(recebidas, dados)
        self.assertEqual(self.inicios()[0][:2], [123, "31,00"])

    def test_reimpressao_apos_venda(self):
        venda = self.venda_de_debito("45,00", sale_id=555)
        self.api.pedidos.clear()
        self.marca_journal = len(self.svc.chamadas())
        recebidas = self.conversar({"type": "reprint", "operation": 113})
        self.assertEqual(recebidas, brutos([
            aviso("Reimpressão do último comprovante"), aviso("Reimpressão do último comprovante"), aviso(""),
            {"type": "result", "status": "approved", "message": SUCESSO, "transaction_data": [{
                "sale_id": 555, "operation": "reprint",
                "receipt": [{"copy_number": v["copy_number"], "data": ["         *** REIMPRESSÃO ***"] + v["data"]}
                            for v in venda["transaction_data"][0]["receipt"]],
                "payment_id": 123, "company_id": EMPRESA}]}]))
        self.assertEqual(self.inicios()[0][:2], [113, "1,00"])
        self.assertRegistro(recebidas[-1], 123)
        # A reprint leaves nothing to confirm: the library is not told.
        self.assertEqual(self.finalizacoes(), [])
        self.assertEqual(self.chamadas("undo"), [])


class CancelamentoAposReinicioTest(Cancelamentos):
    """The network keeps what it approved: a sale made before the service (and the library) restarted."""

    def test_venda_de_antes_do_reinicio(self):
        dados = self.venda_de_debito("33,10")["transaction_data"][0]
        self.cli.fechar()
        self.assertEqual(self.svc.parar(), 0)
        self.svc.reiniciar()
        self.cli = self.svc.conectar()
        self.uuid = self.cli.sessao(self.claims())
        self.assertRecusado(self.cancelar(cancelamento_de(dados, transaction_value="33,01")),
                            f"Valor R$ 33,01 difere do da transação NSU {dados['nsu_code']}")
        self.assertCancelado(self.cancelar(cancelamento_de(dados)), dados)


class DataLocalTest(Cancelamentos):
    """A service whose local date is always a day after the UTC one: the date of "transaction_date_time" (UTC) is
    not the sale's date, the local one is."""

    ENV = {"TZ": "XYZ-24"}

    def test_a_data_utc_e_recusada(self):
        dados = self.venda_de_debito("20,00")["transaction_data"][0]
        utc = dados["transaction_date_time"][:10]
        local = (datetime.date.fromisoformat(utc) + datetime.timedelta(days=1)).isoformat()
        recibo = "\n".join(dados["receipt"][0]["data"])
        self.assertIn(f"{local[8:10]}/{local[5:7]}/{local[0:4]} ", recibo, "the receipt shows the local date")
        self.assertRecusado(self.cancelar(cancelamento_de(dados, utc)),
                            f"A transação NSU {dados['nsu_code']} não é de {utc[8:10]}/{utc[5:7]}/{utc[0:4]}")
        self.assertCancelado(self.cancelar(cancelamento_de(dados, local)), dados)


# ---------------------------------------------------------------------------------------------
class PixQueDemoraTest(Transacoes):
    """PIX amounts that keep the QR code on show: ",56" is paid after CLISITEF_SIM_PIX_MS, ",55" never."""

    # Long enough that only the cashier ends the wait for ",55" before the guard of the test.
    ENV = {"CLISITEF_SIM_PIX_MS": "400", "CLISITEF_SIM_WAIT_MS": "60000"}

    def pix(self, valor, **kw):
        return self.conversar({"type": "transaction", "operation": 122, "transaction_value": valor,
                               "payer_name": "Ana"}, **kw)

    def test_pago_depois_de_um_tempo(self):
        recebidas = self.pix("25,56")
        tipos = [json.loads(m)["type"] for m in recebidas]
        self.assertEqual(tipos.count("qrcode"), 1)
        self.assertLess(tipos.index("qrcode"), recebidas.index(PODE_CANCELAR))
        resultado = json.loads(recebidas[-1])
        self.assertEqual(resultado["status"], "approved", recebidas[-1])
        self.assertEqual(resultado["transaction_data"][0]["operation"], "pix")
        # can_cancel was announced once and never withdrawn: a page resets its Cancel button on the result.
        self.assertEqual(recebidas.count(PODE_CANCELAR), 1)
        self.assertNotIn(json_do_servico({"type": "can_cancel", "can_cancel": False}), recebidas)
        self.assertRegistro(recebidas[-1], 123)
        self.assertEqual(self.finalizacoes(), [1])

    def test_nunca_pago_e_cancelado_no_caixa(self):
        cancelar = {"route": "/transaction/cancel", "type": "cancellation", "session_uuid": self.uuid}
        recebidas = self.pix("25,55", ao_poder_cancelar=cancelar)
        self.assertIn('"type":"qrcode"', recebidas[recebidas.index(PODE_CANCELAR) - 1])
        self.assertEqual(recebidas[recebidas.index(PODE_CANCELAR) + 1:], brutos([
            aviso(""), confirmacao(CANCELADA_PELO_OPERADOR, erro=True), negativo("canceled")]))
        self.assertEqual(self.respostas_dadas()[-1][0], -1, "the library's wait was interrupted")
        self.assertEqual(self.api.recebidos(), [])
        self.assertEqual(self.finalizacoes(), [])


class PixExpiradoTest(Transacoes):
    """",55" when nobody cancels: the library's limit (CLISITEF_SIM_WAIT_MS) ends the wait."""

    ENV = {"CLISITEF_SIM_WAIT_MS": "300"}

    def test_qr_code_expira(self):
        recebidas = self.conversar({"type": "transaction", "operation": 122, "transaction_value": "18,55",
                                    "payer_name": "Ana"})
        expirado = aviso("QR Code expirado\r\nPagamento PIX não realizado")
        self.assertEqual(recebidas[-4:], brutos([expirado, expirado, confirmacao(NEGADA, erro=True),
                                                 negativo("unauthorized")]))
        self.assertIn(PODE_CANCELAR, recebidas)
        self.assertEqual(self.api.recebidos(), [])
        self.assertEqual(self.finalizacoes(), [])


def main():
    servico.executar(com_versao=False)


if __name__ == "__main__":
    main()
