#!/usr/bin/python3
# End-to-end tests of the client protocol, sessions and small routes on the built service over TLS WebSocket.
import calendar
import contextlib
import hashlib
import json
import os
import re
import shutil
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import servico  # noqa: E402
from servico import (Artefatos, Servico, claims_padrao, claims_tls, segredo_no_log, token,  # noqa: E402
                     verificar_parada)

UUID_NULO = "00000000-0000-0000-0000-000000000000"
AVISO_INICIALIZANDO = '{"type":"message","message":"Inicializando TEF...","options":[],"can_cancel":false}'
AVISO_LIMPO = '{"type":"message","message":"","options":[],"can_cancel":false}'
CONFIGURA = "ConfiguraIntSiTefInterativoEx"
URL_PADRAO = "https://atualizacoes.example.test/solvero/pacote.zip"


def escapar(texto):
    """A JSON string as the service writes it: pure ASCII, \\/ for solidus, upper-case \\u escapes."""
    curtos = {"\b": "\\b", "\t": "\\t", "\n": "\\n", "\f": "\\f", "\r": "\\r", '"': '\\"', "/": "\\/", "\\": "\\\\"}
    saida = []
    for c in texto:
        n = ord(c)
        if c in curtos:
            saida.append(curtos[c])
        elif n < 0x20 or 0x7F < n < 0x10000:
            saida.append("\\u%04X" % n)
        elif n >= 0x10000:
            v = n - 0x10000
            saida.append("\\u%04X\\u%04X" % (0xD800 + (v >> 10), 0xDC00 + (v & 0x3FF)))
        else:
            saida.append(c)
    return '"' + "".join(saida) + '"'


def erro(texto):
    return '{"type":"error","message":' + escapar(texto) + "}"


def resposta_versao(categoria, versao, atualizando, pdv):
    return (
        '{"type":"version","category":' + escapar(categoria) + ',"version":' + escapar(versao)
        + ',"updating":' + ("true" if atualizando else "false") + ',"pdv_number":' + escapar(pdv) + "}"
    )


def pedido_versao(categoria="service_exe", **extra):
    msg = {"route": "/version", "type": "version", "category": categoria}
    msg.update(extra)
    return msg


class EscaparTest(unittest.TestCase):
    """The oracle above against escapes written out by hand, so it cannot drift with the service."""

    def test_escapes_conhecidos(self):
        casos = [
            ("Sessão inválida.", r'"Sess\u00E3o inv\u00E1lida."'),
            ("Rota /print", r'"Rota \/print"'),
            ('a"b\\c', r'"a\"b\\c"'),
            ("\t\n\x01\x7f", '"\\t\\n\\u0001\x7f"'),
            ("€😀", r'"\u20AC\uD83D\uDE00"'),
        ]
        for texto, esperado in casos:
            with self.subTest(texto=texto):
                self.assertEqual(escapar(texto), esperado)


class ComServico(servico.ComServico, unittest.TestCase):
    """One service for the class, one fresh connection per test; the service must stop cleanly."""

    def assertSemResposta(self):
        """Nothing was sent for what came before: the next reply is the answer to a version request."""
        resposta = self.cli.pedir_json(pedido_versao())
        self.assertEqual(resposta.get("type"), "version", f"resposta inesperada: {resposta}")




@contextlib.contextmanager
def com_servico(ini=None, env=None, antes=None):
    """A service and a connection to it for one case; the service is stopped and checked at the end."""
    svc = Servico(ini=ini, env=env, antes=antes)
    try:
        cli = svc.conectar()
        try:
            yield svc, cli
        finally:
            cli.fechar()
    except BaseException:
        svc.parar()
        print(f"pasta do serviço mantida: {svc.pasta}", file=sys.stderr)
        raise
    verificar_parada(svc)


# ---------------------------------------------------------------------------------------------
class HttpSemUpgradeTest(ComServico):
    """Plain HTTPS on the service's port: a monitoring probe and a mistaken browser tab."""

    def http(self, pedido):
        return servico.pedido_https(self.svc.porta, self.svc.ca(), pedido)

    def test_health_e_426(self):
        cabecalho, corpo = self.http("GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n")
        self.assertEqual(cabecalho[0], "HTTP/1.1 200 OK")
        self.assertIn("Content-Type: application/json", cabecalho)
        self.assertEqual(json.loads(corpo), {"status": "running", "version": Artefatos.versao})
        for pedido in ("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n",
                       "POST /health HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n",
                       "GET /favicon.ico HTTP/1.1\r\n\r\n"):
            with self.subTest(pedido=pedido.split("\r\n")[0]):
                cabecalho, _ = self.http(pedido)
                self.assertEqual(cabecalho[0], "HTTP/1.1 426 Upgrade Required")
                self.assertIn("Upgrade: websocket", cabecalho)
        self.assertIn("respondido 426", self.svc.log_servico())
        # The WebSocket clients are served as before.
        self.assertSemResposta()


# ---------------------------------------------------------------------------------------------
class ProtocoloTest(ComServico):
    """Envelope, dispatch and the session check."""

    ROTAS_COM_SESSAO = [
        {"route": "/session/finish", "type": "session"},
        {"route": "/initialize", "type": "initialize"},
        {"route": "/pinpad/status", "type": "status"},
        {"route": "/transaction", "type": "transaction"},
        {"route": "/transaction/cancel", "type": "cancellation"},
        {"route": "/rota/desconhecida", "type": "x"},
        {"route": "/Version", "type": "version", "category": "service_exe"},  # route names are case-sensitive
    ]

    def test_mensagem_sem_route(self):
        for msg in ({"type": "session"}, {}, {"Route": "/version", "type": "version", "category": "service_exe"}):
            with self.subTest(msg=msg):
                self.assertEqual(self.cli.pedir(msg), erro("Campo route nao encontrado."))

    def test_session_uuid_ausente(self):
        for msg in self.ROTAS_COM_SESSAO:
            with self.subTest(route=msg["route"]):
                marca = len(self.svc.log_servico())
                self.assertEqual(self.cli.pedir(msg), erro("Campo session_uuid nao encontrado."))
                # The page's text is the session check's; the log names a route that does not exist.
                desconhecida = f'] Rota desconhecida "{msg["route"]}" ignorada (as rotas são /session/start, '
                self.assertEqual(desconhecida in self.svc.log_servico()[marca:],
                                 msg["route"] in ("/rota/desconhecida", "/Version"))

    def test_sessao_desconhecida(self):
        uuid = self.cli.sessao()
        # Look-ups are exact: the lower-case form of a live identifier is another session.
        for desconhecida in (UUID_NULO, uuid.lower(), "", uuid + " "):
            for msg in self.ROTAS_COM_SESSAO:
                with self.subTest(uuid=desconhecida, route=msg["route"]):
                    bruto = self.cli.pedir(dict(msg, session_uuid=desconhecida))
                    self.assertEqual(bruto, r'{"type":"error","message":"Sess\u00E3o inv\u00E1lida."}')

    def test_rota_fora_da_tabela_com_sessao_valida_fica_sem_resposta(self):
        uuid = self.cli.sessao()
        for route in ("/rota/desconhecida", "/Initialize", "/session/start/"):
            with self.subTest(route=route):
                marca = len(self.svc.log_servico())
                self.cli.enviar({"route": route, "type": "initialize", "session_uuid": uuid})
                self.assertSemResposta()
                self.assertIn(f'] Rota desconhecida "{route}" ignorada (as rotas são /session/start, /session/finish, '
                              "/initialize, /pinpad/status, /version, /transaction, /transaction/status, "
                              "/transaction/cancel, /print, com maiúsculas e minúsculas como escritas); sem "
                              "session_uuid válido, a resposta é o erro da verificação de sessão.\r\n",
                              self.svc.log_servico()[marca:])

    def test_transaction_sem_type(self):
        self.assertEqual(self.cli.pedir({"route": "/transaction"}), erro("Campo type nao encontrado."))

    def test_transaction_passa_pela_verificacao_de_sessao(self):
        uuid = self.cli.sessao()
        # With a session the handler answers; a confirmation needs none, and an unknown one is not looked at.
        self.assertEqual(self.cli.pedir({"route": "/transaction", "type": "Transaction", "session_uuid": uuid}),
                         erro("O campo type diferente de transaction"))
        for extra in ({}, {"session_uuid": UUID_NULO}):
            with self.subTest(extra=extra):
                self.cli.enviar(dict({"route": "/transaction", "type": "confirmation"}, **extra))
                self.assertSemResposta()

    def test_print_sem_sessao(self):
        # "/print" needs no session: an unknown one is not looked at (printing itself: impressao_test).
        for extra in ({}, {"session_uuid": UUID_NULO}):
            with self.subTest(extra=extra):
                self.assertEqual(
                    self.cli.pedir(dict({"route": "/print", "type": "print"}, **extra)),
                    r'{"type":"error","message":"Campo data nao encontrado."}',
                )

    def test_cancelamento_sem_transacao_em_curso(self):
        uuid = self.cli.sessao()
        log_antes = self.svc.log_servico()
        # Nothing runs, so nothing may be cancelled: no reply, only the log says so.
        self.cli.enviar({"route": "/transaction/cancel", "type": "cancellation", "session_uuid": uuid})
        self.assertSemResposta()
        log = self.svc.log_servico()[len(log_antes):]
        self.assertIn("] Entrou no cancelamento.\r\n", log)
        self.assertIn("] Não pode cancelar\r\n", log)
        self.assertNotIn("Setou no cancelamento", log)
        # Another type does nothing at all; a missing one is the missing-field error.
        log_antes = self.svc.log_servico()
        self.cli.enviar({"route": "/transaction/cancel", "type": "menu", "session_uuid": uuid})
        self.assertSemResposta()
        self.assertEqual(self.svc.log_servico()[len(log_antes):].count("cancelamento"), 0)
        self.assertEqual(self.cli.pedir({"route": "/transaction/cancel", "session_uuid": uuid}),
                         erro("Campo type nao encontrado."))

    def test_mensagens_ignoradas_mantem_a_conexao(self):
        casos = ["isto não é JSON", "", "{", '{"route":"/version"', "[1,2]", "42", '"texto"', "null", "true", "[]", " "]
        for texto in casos:
            with self.subTest(texto=texto):
                self.cli.enviar(texto)
                self.assertSemResposta()

    def test_type_ausente_ou_errado(self):
        uuid = self.cli.sessao()
        casos = [
            ("/session/finish", "initialize", "Campo type diferente de session."),
            ("/initialize", "session", "Campo type diferente de initialize."),
            ("/initialize", "Initialize", "Campo type diferente de initialize."),
            ("/pinpad/status", "pinpad", "Campo type diferente de pinpad."),
            ("/version", "versao", "Campo type diferente de version."),
            ("/session/finish", None, "Campo type nao encontrado."),
            ("/initialize", None, "Campo type nao encontrado."),
            ("/pinpad/status", None, "Campo type nao encontrado."),
            ("/version", None, "Campo type nao encontrado."),
        ]
        for rota, tipo, esperado in casos:
            with self.subTest(route=rota, type=tipo):
                msg = {"route": rota, "session_uuid": uuid, "category": "service_exe"}
                if tipo is not None:
                    msg["type"] = tipo
                self.assertEqual(self.cli.pedir(msg), erro(esperado))
        # The session check comes before the handler's own checks.
        self.assertEqual(self.cli.pedir({"route": "/session/finish", "type": "x", "session_uuid": UUID_NULO}),
                         erro("Sessão inválida."))
        # None of the refused finishes closed the session.
        resposta = self.cli.pedir_json({"route": "/initialize", "type": "initialize", "session_uuid": uuid})
        self.assertEqual(resposta["type"], "initialize")

    def test_finish_e_reuso(self):
        uuid = self.cli.sessao()
        fim = {"route": "/session/finish", "type": "session", "session_uuid": uuid}
        self.assertEqual(
            self.cli.pedir(fim),
            r'{"type":"session","status":"finished","message":"Sess\u00E3o finalizada com sucesso."}',
        )
        for msg in (fim, {"route": "/initialize", "type": "initialize", "session_uuid": uuid},
                    {"route": "/pinpad/status", "type": "status", "session_uuid": uuid}):
            with self.subTest(route=msg["route"]):
                self.assertEqual(self.cli.pedir(msg), erro("Sessão inválida."))

    def test_sessoes_sao_independentes(self):
        primeira = self.cli.sessao()
        segunda = self.cli.sessao()
        self.assertNotEqual(primeira, segunda)
        for uuid in (primeira, segunda):
            with self.subTest(uuid=uuid):
                resposta = self.cli.pedir_json({"route": "/initialize", "type": "initialize", "session_uuid": uuid})
                self.assertEqual(resposta["type"], "initialize")
        self.assertEqual(
            self.cli.pedir_json({"route": "/session/finish", "type": "session", "session_uuid": primeira})["status"],
            "finished",
        )
        resposta = self.cli.pedir_json({"route": "/initialize", "type": "initialize", "session_uuid": segunda})
        self.assertEqual(resposta["type"], "initialize")

    def test_sessao_vale_em_outra_conexao(self):
        uuid = self.cli.sessao()
        self.cli.fechar()
        self.cli = self.svc.conectar()
        resposta = self.cli.pedir({"route": "/initialize", "type": "initialize", "session_uuid": uuid})
        self.assertEqual(resposta, '{"type":"initialize","message":"Inicializado com sucesso."}')

    def test_initialize(self):
        uuid = self.cli.sessao()
        for _ in range(2):  # an initialized library is left as it is
            self.assertEqual(
                self.cli.pedir({"route": "/initialize", "type": "initialize", "session_uuid": uuid}),
                '{"type":"initialize","message":"Inicializado com sucesso."}',
            )

    def test_campos_repetidos_vale_o_primeiro(self):
        bruto = self.cli.pedir('{"route":"/version","type":"version","category":"service_exe","category":"x"}')
        self.assertEqual(json.loads(bruto)["type"], "version")


# ---------------------------------------------------------------------------------------------
class InicioSessaoTest(ComServico):
    """The session start: token checks, claims, the reply."""

    RE_RESPOSTA = re.compile(
        r'\{"type":"session","status":"created","message":"Sess\\u00E3o criada com sucesso\.",'
        r'"expiration":"(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)\.(\d{3})Z",'
        r'"session_uuid":"([0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12})",'
        r'"store_code":"([^"]*)","terminal_number":"([^"]*)"\}'
    )

    def test_resposta_de_sessao_criada(self):
        antes = time.time()
        _, bruto = self.cli.iniciar_sessao(claims_padrao(store_code="12345678"))
        depois = time.time()
        m = self.RE_RESPOSTA.fullmatch(bruto)
        self.assertIsNotNone(m, bruto)
        ano, mes, dia, hora, minuto, seg, ms = (int(x) for x in m.groups()[:7])
        expira = calendar.timegm((ano, mes, dia, hora, minuto, seg)) + ms / 1000
        # UTC, 1800 s ahead: a local-time value would be hours off in America/Sao_Paulo.
        self.assertGreaterEqual(expira, antes + 1800 - 1.0)
        self.assertLessEqual(expira, depois + 1800 + 1.0)
        self.assertEqual(m.group(9), "12345678")
        self.assertEqual(m.group(10), "AG100100")

    def test_claims_sao_lidos_como_texto(self):
        casos = [
            {"sale_id": "123", "company_id": "7"},
            {"sale_id": 123, "company_id": 7},
            {"sale_id": "042", "company_id": 0},
            {"secctional_code": 1001, "store_code": "00000000"},
            {"sale_id": 1, "company_id": -1},
        ]
        for mudancas in casos:
            with self.subTest(mudancas=mudancas):
                _, bruto = self.cli.iniciar_sessao(claims_padrao(**mudancas))
                self.assertIsNotNone(self.RE_RESPOSTA.fullmatch(bruto), bruto)

    def test_numero_do_terminal(self):
        casos = [("1001", "AG100100"), ("7", "AG000700"), ("123456", "AG123400"), ("0042", "AG004200")]
        for codigo, terminal in casos:
            with self.subTest(secctional_code=codigo):
                _, bruto = self.cli.iniciar_sessao(claims_padrao(secctional_code=codigo))
                self.assertEqual(json.loads(bruto).get("terminal_number"), terminal, bruto)

    def test_pedido_de_inicio_invalido(self):
        casos = [
            ({"route": "/session/start", "type": "sessao", "token": token(claims_padrao())},
             'Configuração de entrada inválida: type diferente de "session".'),
            ({"route": "/session/start", "token": token(claims_padrao())}, "Campo type nao encontrado."),
            ({"route": "/session/start", "type": "session"}, "Campo token nao encontrado."),
        ]
        for msg, esperado in casos:
            with self.subTest(msg=msg):
                self.assertEqual(self.cli.pedir(msg), erro(esperado))
        self.assertEqual(
            self.cli.pedir(casos[0][0]),
            r'{"type":"error","message":"Configura\u00E7\u00E3o de entrada inv\u00E1lida: type diferente de \"session\"."}',
        )

    def assertRecusaRegistrada(self, marca, resposta, motivo, tok, *segredos):
        """One log line since the mark says why the start was refused, without the token or any secret."""
        novo = self.svc.log_servico()[marca:]
        linhas = [l for l in novo.splitlines() if "] Início de sessão recusado com " in l]
        self.assertEqual(len(linhas), 1, novo)
        self.assertIn(f'] Início de sessão recusado com "{resposta}": {motivo}', linhas[0])
        for segredo in (servico.SEGREDO_PADRAO,) + segredos:
            self.assertNotIn(segredo, novo)
        # Not the token, nor its signature (its header and claims may be repeated by the reason).
        for parte in (tok, tok.rsplit(".", 1)[-1]):
            if len(parte) > 8:
                self.assertNotIn(parte, novo)

    def test_token_invalido(self):
        c = claims_padrao()
        bom = token(c)
        cab, carga, assinatura = bom.split(".")
        malformado = "Malformed Compact Serialization"
        negado = "Acesso não autorizado."
        invalido = "Dados de sessão inválidos."
        outro_segredo = "outro-segredo-qualquer-de-teste!"
        nao_confere = ("a assinatura do token não confere: foi assinado com outro segredo que não o jwt_secret deste "
                       "serviço, ou alterado depois de assinado")
        casos = [
            # name, token, answer, reason in the log
            ("uma parte", "abc", malformado, "o token tem 1 parte; um JWS tem 3, separadas por ponto"),
            ("vazio", "", malformado, "o token tem 1 parte; "),
            ("duas partes", cab + "." + carga, malformado, "o token tem 2 partes; "),
            ("quatro partes", bom + ".x", malformado, "o token tem 4 partes; "),
            ("seis partes", bom + ".x.y.z", malformado, "o token tem 6 partes; "),
            ("cinco partes", bom + ".x.y", "Compact Serialization appears to be a JWE Token wich is not (yet) supported",
             "o token tem 5 partes (um JWE, cifrado); o serviço aceita um JWS de 3 partes assinado com HS256"),
            ("assinatura de outro segredo", token(c, segredo=outro_segredo), negado, nao_confere),
            ("carga trocada", cab + "." + servico.b64url(json.dumps(claims_padrao(sale_id=999))) + "." + assinatura,
             negado, nao_confere),
            ("assinatura vazia", cab + "." + carga + ".", negado, nao_confere),
            ("alg none", token(c, cabecalho={"alg": "none", "typ": "JWT"}).rsplit(".", 1)[0] + ".", negado,
             'o algoritmo do token é "none"; só HS256 é aceito'),
            ("alg none assinado", token(c, cabecalho={"alg": "none", "typ": "JWT"}), negado,
             'o algoritmo do token é "none"'),
            ("HS384", token(c, cabecalho={"alg": "HS384", "typ": "JWT"}, hash_=hashlib.sha384), negado,
             'o algoritmo do token é "HS384"'),
            ("HS512", token(c, cabecalho={"alg": "HS512", "typ": "JWT"}, hash_=hashlib.sha512), negado,
             'o algoritmo do token é "HS512"'),
            ("HS384 com HMAC-SHA256", token(c, cabecalho={"alg": "HS384", "typ": "JWT"}), negado,
             'o algoritmo do token é "HS384"'),
            ("sem alg", token(c, cabecalho={"typ": "JWT"}), negado, "o token não diz seu algoritmo; só HS256 é aceito"),
            ("alg em minúsculas", token(c, cabecalho={"alg": "hs256", "typ": "JWT"}), negado,
             'o algoritmo do token é "hs256"'),
            ("base64url malformado", "*" + cab + "." + carga + "." + assinatura, negado,
             "a parte 1 (cabeçalho) do token não está em base64url sem preenchimento"),
            ("assinatura malformada", cab + "." + carga + ".%%%", negado, "a parte 3 (assinatura) do token não está"),
            ("cabeçalho não JSON", token(c, cabecalho="isto não é JSON"), invalido,
             "o cabeçalho do token não é um objeto JSON"),
            ("carga não JSON", token("isto não é JSON"), invalido, "o conteúdo do token não é um objeto JSON"),
            ("carga JSON sem ser objeto", token("[1,2,3]"), invalido, "o conteúdo do token não é um objeto JSON"),
        ]
        for nome, tok, esperado, motivo in casos:
            with self.subTest(caso=nome):
                msg = {"route": "/session/start", "type": "session", "token": tok}
                marca = len(self.svc.log_servico())
                self.assertEqual(self.cli.pedir(msg), erro(esperado))
                self.assertRecusaRegistrada(marca, esperado, motivo, tok, outro_segredo)
        self.assertEqual(
            self.cli.pedir({"route": "/session/start", "type": "session", "token": casos[6][1]}),
            r'{"type":"error","message":"Acesso n\u00E3o autorizado."}',
        )

    def test_token_aceito(self):
        c = claims_padrao()
        casos = [
            ("cabeçalho sem typ", token(c, cabecalho={"alg": "HS256"})),
            ("membros extras", token(dict(c, extra={"a": [1, 2]}), cabecalho={"typ": "JWT", "alg": "HS256", "kid": "1"})),
        ]
        for nome, tok in casos:
            with self.subTest(caso=nome):
                _, bruto = self.cli.iniciar_sessao(token=tok)
                self.assertIsNotNone(self.RE_RESPOSTA.fullmatch(bruto), bruto)

    def test_prazo_do_token(self):
        """"exp" past or "nbf" ahead by more than 60 s refuses the token; within the leeway it passes."""
        agora = int(time.time())
        quando = lambda s: time.strftime("%d/%m/%Y %H:%M:%S", time.localtime(s))  # noqa: E731
        recusados = [
            ("expirado há uma hora", claims_padrao(exp=agora - 3600),
             f"o token venceu em {quando(agora - 3600)} (exp {agora - 3600}) (tolerância de 60 s); agora são "),
            ("expirado além da folga", claims_padrao(exp=agora - 120), f"o token venceu em {quando(agora - 120)} "),
            ("válido só daqui a uma hora", claims_padrao(nbf=agora + 3600),
             f"o token só vale a partir de {quando(agora + 3600)} (nbf {agora + 3600}) (tolerância de 60 s); "),
            ("exp ilegível", claims_padrao(exp="amanhã"),
             'exp "amanhã" não é um instante em segundos desde 1970'),
        ]
        for nome, c, motivo in recusados:
            with self.subTest(caso=nome):
                msg = {"route": "/session/start", "type": "session", "token": token(c)}
                marca = len(self.svc.log_servico())
                self.assertEqual(self.cli.pedir(msg), erro("Acesso não autorizado."))
                self.assertRecusaRegistrada(marca, "Acesso não autorizado.", motivo, msg["token"])
        aceitos = [
            ("exp adiante", claims_padrao(exp=agora + 3600)),
            ("exp dentro da folga", claims_padrao(exp=agora - 10)),
            ("nbf passado", claims_padrao(nbf=agora - 3600, iat=agora - 3600)),
            ("nbf dentro da folga", claims_padrao(nbf=agora + 10)),
        ]
        for nome, c in aceitos:
            with self.subTest(caso=nome):
                _, bruto = self.cli.iniciar_sessao(c)
                self.assertIsNotNone(self.RE_RESPOSTA.fullmatch(bruto), bruto)

    def test_claim_obrigatorio_ausente(self):
        obrigatorios = ["secctional_code", "ip_address", "store_code", "additional_parameters", "operator",
                        "sale_id", "company_id", "callback_url"]
        casos = [(nome, claims_padrao(**{nome: None})) for nome in obrigatorios]
        casos += [(nome, claims_tls("TOKEN-REG", **{nome: None}))
                  for nome in ("store_cnpj", "tef_cnpj", "registration_token")]
        for nome, claims in casos:
            with self.subTest(claim=nome):
                _, bruto = self.cli.iniciar_sessao(claims)
                texto = f"Campo {nome} nao encontrado."
                self.assertEqual(bruto, erro(texto))
                self.assertIn(f"] Erro ao iniciar sessão: {texto}\r\n", self.svc.log_servico())

    def test_venda_e_callback(self):
        casos = [
            ({"sale_id": 0}, "ID de venda não informado."),
            ({"sale_id": -3}, "ID de venda não informado."),
            ({"sale_id": "0"}, "ID de venda não informado."),
            ({"callback_url": ""}, "URL de callback não informada."),
            ({"callback_url": "   "}, "URL de callback não informada."),
            ({"callback_url": "\t\r\n "}, "URL de callback não informada."),
        ]
        for mudancas, esperado in casos:
            with self.subTest(mudancas=mudancas):
                _, bruto = self.cli.iniciar_sessao(claims_padrao(**mudancas))
                self.assertEqual(bruto, erro(esperado))
        self.assertNotIn("Erro ao iniciar sessão: ID de venda", self.svc.log_servico())
        self.assertNotIn("Erro ao iniciar sessão: URL de callback", self.svc.log_servico())

    def test_numero_nao_inteiro(self):
        casos = [
            ({"sale_id": "abc"}, "abc"),
            ({"sale_id": "12.5"}, "12.5"),
            ({"company_id": "1x"}, "1x"),
            ({"sale_id": 99999999999}, "99999999999"),
        ]
        for mudancas, valor in casos:
            with self.subTest(mudancas=mudancas):
                _, bruto = self.cli.iniciar_sessao(claims_padrao(**mudancas))
                resposta = json.loads(bruto)
                self.assertEqual(resposta.get("type"), "error", bruto)
                self.assertEqual(list(resposta), ["type", "message"])
                self.assertIn(valor, resposta["message"])
                # The same text goes to the client and, prefixed, to the service log.
                self.assertIn("] Erro ao iniciar sessão: " + resposta["message"] + "\r\n", self.svc.log_servico())

    def test_biblioteca_recusa_a_configuracao(self):
        # The component reports its own text to the page; the log adds the library's reason and what it was given.
        falha = "Erro ao conectar com servidor TEF"
        casos = [
            # claims, reason, (ip_address, store_code, terminal) the library got
            ({"secctional_code": "0009"}, "Código de terminal inválido", ("127.0.0.1", "00000000", "AG000900")),
            ({"store_code": ""}, "Código da loja inválido", ("127.0.0.1", "", "AG100100")),
            ({"store_code": "123456789"}, "Código da loja inválido", ("127.0.0.1", "123456789", "AG100100")),
            ({"ip_address": ""}, "Endereço IP inválido ou não resolvido", ("", "00000000", "AG100100")),
            # Parameters alone do not re-initialize: a new store makes the library read them.
            ({"additional_parameters": "[ParmA=1", "store_code": "00000005"}, "Dados inválidos passados pela automação.",
             ("127.0.0.1", "00000005", "AG100100")),
        ]
        for mudancas, motivo, (ip, loja, terminal) in casos:
            with self.subTest(mudancas=mudancas):
                self.cli.sessao()  # an initialized library, so the failure is in the re-initialization
                avisos, bruto = self.cli.iniciar_sessao(claims_padrao(**mudancas))
                self.assertEqual(bruto, erro(falha))
                self.assertEqual(avisos, [AVISO_INICIALIZANDO, AVISO_LIMPO])
                self.assertIn(f'] Erro ao iniciar sessão: {falha}. Motivo: {motivo} (a biblioteca recebeu ip_address '
                              f'"{ip}", store_code "{loja}", terminal "{terminal}")\r\n', self.svc.log_servico())
                # A good configuration afterwards initializes again and opens the session.
                avisos, bruto = self.cli.iniciar_sessao(claims_padrao())
                self.assertEqual(json.loads(bruto).get("status"), "created", bruto)
                self.assertEqual(avisos, [AVISO_INICIALIZANDO, AVISO_LIMPO])
                resposta = self.cli.pedir_json({"route": "/initialize", "type": "initialize",
                                                "session_uuid": json.loads(bruto)["session_uuid"]})
                self.assertEqual(resposta.get("type"), "initialize", resposta)


    def test_rotas_com_a_biblioteca_recusando_a_configuracao(self):
        uuid = self.cli.sessao()
        # A refused start leaves its settings behind and the library de-initialized.
        _, bruto = self.cli.iniciar_sessao(claims_padrao(store_code=""))
        self.assertEqual(bruto, erro("Erro ao conectar com servidor TEF"))
        casos = [
            ({"route": "/initialize", "type": "initialize", "session_uuid": uuid},
             "Erro ao conectar com servidor TEF: Erro ao conectar com servidor TEF"),
            ({"route": "/pinpad/status", "type": "status", "session_uuid": uuid},
             "Erro ao verificar pinpad: Erro ao conectar com servidor TEF"),
        ]
        motivo = ('. Motivo: Código da loja inválido (a biblioteca recebeu ip_address "127.0.0.1", store_code "", '
                  'terminal "AG100100")')
        for msg, esperado in casos:
            with self.subTest(route=msg["route"]):
                self.assertEqual(self.cli.pedir(msg), erro(esperado))
                self.assertIn(f"] {esperado}{motivo}\r\n", self.svc.log_servico())
        # The failed question left no operation marked in progress: the pin pad answers again.
        uuid = self.cli.sessao()
        resposta = self.cli.pedir_json({"route": "/pinpad/status", "type": "status", "session_uuid": uuid})
        self.assertEqual(resposta, {"type": "status", "status": "connected", "message": "PinPad conectado"})


# ---------------------------------------------------------------------------------------------
class BibliotecaDeOutroTamanhoTest(unittest.TestCase):
    def test_biblioteca_de_32_bits_e_nomeada_no_inicio_e_na_sessao(self):
        # The header of a 32-bit ELF library in place of the stand-in: this 64-bit service cannot load it.
        def elf32(svc):
            with open(svc.dll("libclisitef.so"), "wb") as f:
                f.write(b"\x7fELF\x01" + bytes(59))

        texto = "libclisitef.so é uma biblioteca de 32 bits; use o serviço de 32 bits."
        with com_servico(antes=elf32) as (svc, cli):
            self.assertIn("Atenção: " + texto, svc.log_servico())
            _, bruto = cli.iniciar_sessao(claims_padrao())
            self.assertEqual(bruto, erro(texto))
            self.assertEqual(svc.chamadas(), [], "nothing of a library was called")


class ReinicializacaoTest(ComServico):
    """The library is reconfigured only when server, store or terminal change."""

    def test_reinicializa_so_quando_a_configuracao_muda(self):
        linhas = "ParmA=1\r\nNome=Padaria São João\nParmC=3"
        # Configuration calls per start: the component's initialization configures the library and
        # the driver's own initialization configures it again; a fresh service also initializes the
        # component before finding the configuration new.
        passos = [
            ("primeiro início", claims_padrao(), 3, None),
            ("mesma configuração", claims_padrao(), 0, None),
            ("só operador, parâmetros e venda", claims_padrao(operator="Outra Pessoa", additional_parameters="{X=1}",
                                                            sale_id=77, company_id=3,
                                                            callback_url="https://outro.example.test/cb"), 0, None),
            # Texts reach the library in its 8-bit code page (the journal shows them decoded again).
            ("loja", claims_padrao(store_code="00000001", additional_parameters=linhas), 2, None),
            ("loja de novo", claims_padrao(store_code="00000001"), 0, None),
            ("servidor", claims_padrao(store_code="00000001", ip_address="localhost"), 2, None),
            ("terminal", claims_padrao(store_code="00000001", ip_address="localhost", secctional_code="1002"), 2, None),
            # A start refused after the library was set up leaves the library as it set it up.
            ("loja com venda 0", claims_padrao(store_code="00000002", sale_id=0), 2, "ID de venda não informado."),
            ("a mesma loja com venda", claims_padrao(store_code="00000002"), 0, None),
        ]
        reinicios = 0
        for nome, claims, chamadas, falha in passos:
            with self.subTest(passo=nome):
                antes = len(self.svc.chamadas(CONFIGURA))
                avisos, bruto = self.cli.iniciar_sessao(claims)
                if falha:
                    self.assertEqual(bruto, erro(falha))
                else:
                    self.assertEqual(json.loads(bruto).get("status"), "created", bruto)
                novas = self.svc.chamadas(CONFIGURA)[antes:]
                self.assertEqual(len(novas), chamadas, novas)
                if chamadas:
                    reinicios += 1
                    self.assertEqual(avisos, [AVISO_INICIALIZANDO, AVISO_LIMPO])
                    terminal = "AG" + claims["secctional_code"].rjust(4, "0")[:4] + "00"
                    partes = re.split(r"\r\n|\n", claims["additional_parameters"]) if claims["additional_parameters"] else []
                    parametros = "[" + ";".join(partes) + "];{ValorIncluiTaxa=0;};"
                    esperado = [claims["ip_address"], claims["store_code"], terminal, 0, parametros]
                    self.assertEqual([c["args"] for c in novas], [esperado] * chamadas)
                else:
                    self.assertEqual(avisos, [])
        log = self.svc.log_servico()
        self.assertEqual(log.count("] Inicializando CliSiTef...\r\n"), reinicios)
        self.assertEqual(log.count("] CliSiTef inicializado.\r\n"), reinicios)


# ---------------------------------------------------------------------------------------------
class TlsTest(ComServico):
    """The TLS gateway file and the library's control folder."""

    def controle(self):
        return self.svc.dll("NaoExcluirControleCliSiTef")

    def renomeadas(self):
        return sorted(n for n in os.listdir(self.svc.dll()) if n.startswith("NaoExcluirControleCliSiTef-"))

    def conftls(self):
        return servico.ler_ini(self.svc.dll("CONFITLS.INI")).get("configuracaotls", {})

    def test_token_de_registro_e_pasta_de_controle(self):
        passos = [
            # name, registration token, whether the control folder is renamed (and the library re-initialized)
            ("primeiro token", "REG-AAA-0001", True),
            ("mesmo token", "REG-AAA-0001", False),
            ("outro token", "REG-BBB-0002", True),
            ("outro token de novo", "REG-BBB-0002", False),
        ]
        # Without the file the previous token is empty.
        if os.path.exists(self.svc.dll("CONFITLS.INI")):
            os.remove(self.svc.dll("CONFITLS.INI"))
        anterior = ""
        alteracoes_antes = self.svc.log_servico().count("] Alterou Token de Registro SiTef")
        for nome, tok, muda in passos:
            with self.subTest(passo=nome):
                os.makedirs(self.controle(), exist_ok=True)
                with open(os.path.join(self.controle(), "estado.dat"), "w") as f:
                    f.write(nome)
                antes = len(self.svc.chamadas(CONFIGURA))
                avisos, bruto = self.cli.iniciar_sessao(claims_tls(tok))
                self.assertEqual(json.loads(bruto).get("status"), "created", bruto)
                self.assertEqual(self.conftls(),
                                 {"tipocomunicacaoexterna": "TLSGWP", "urltls": "tls-prod.fiservapp.com",
                                  "tokenregistro": tok})
                log = self.svc.log_servico()
                renomeadas = self.renomeadas()
                conteudos = []
                for nome_pasta in renomeadas:
                    with open(self.svc.dll(nome_pasta, "estado.dat")) as f:
                        conteudos.append(f.read())
                    # Rename targets carry the second: clear them so the next step starts alike.
                    shutil.rmtree(self.svc.dll(nome_pasta))
                configuracoes = len(self.svc.chamadas(CONFIGURA)) - antes
                if muda:
                    self.assertFalse(os.path.exists(self.controle()))
                    self.assertEqual(len(renomeadas), 1, renomeadas)
                    self.assertRegex(renomeadas[0], r"^NaoExcluirControleCliSiTef-\d{14}$")
                    # ddmmyyyyhhnnss of the local clock.
                    carimbo = time.mktime(time.strptime(renomeadas[0][-14:], "%d%m%Y%H%M%S"))
                    self.assertLess(abs(carimbo - time.time()), 60)
                    self.assertEqual(conteudos, [nome])
                    self.assertIn(f'] Alterou Token de Registro SiTef de "{segredo_no_log(anterior)}" para '
                                  f'"{segredo_no_log(tok)}"\r\n', log)
                    self.assertNotIn(tok, log, "the registration token is a secret")
                    self.assertIn("] Pasta de controle do SiTef renomeada para: " + self.svc.dll(renomeadas[0])
                                  + "\r\n", log)
                    self.assertEqual(avisos, [AVISO_INICIALIZANDO, AVISO_LIMPO])
                    self.assertEqual(configuracoes, 2)
                else:
                    self.assertTrue(os.path.isdir(self.controle()))
                    self.assertEqual(renomeadas, [])
                    self.assertEqual(avisos, [])
                    self.assertEqual(configuracoes, 0)
                anterior = tok
        self.assertEqual(self.svc.log_servico().count("] Alterou Token de Registro SiTef") - alteracoes_antes, 2)

    def test_cnpjs_somente_digitos_na_configuracao(self):
        _, bruto = self.cli.iniciar_sessao(claims_tls("REG-CNPJ", store_code="00000077"))
        self.assertEqual(json.loads(bruto).get("status"), "created", bruto)
        parametros = self.svc.chamadas(CONFIGURA)[-1]["args"][4]
        self.assertEqual(parametros, "[];{ValorIncluiTaxa=0;};[ParmsClient=1=12345678000190;2=98765432000110];")
        # Back to a direct connection the company numbers are gone from the next configuration.
        _, bruto = self.cli.iniciar_sessao(claims_padrao(store_code="00000078"))
        self.assertEqual(json.loads(bruto).get("status"), "created", bruto)
        self.assertEqual(self.svc.chamadas(CONFIGURA)[-1]["args"][4], "[];{ValorIncluiTaxa=0;};")
        # A new token without a control folder: nothing to rename.
        self.assertEqual(self.renomeadas(), [])
        self.assertNotIn("Pasta de controle do SiTef renomeada", self.svc.log_servico())

    def test_conexao_direta_apaga_o_arquivo_tls(self):
        variantes = [None, "tls", "TCP", ""]
        for tipo in variantes:
            with self.subTest(connection_type=tipo):
                _, bruto = self.cli.iniciar_sessao(claims_tls("REG-DIRETO"))
                self.assertEqual(json.loads(bruto).get("status"), "created", bruto)
                self.assertTrue(os.path.exists(self.svc.dll("CONFITLS.INI")))
                direta = claims_padrao() if tipo is None else claims_padrao(connection_type=tipo)
                _, bruto = self.cli.iniciar_sessao(direta)
                self.assertEqual(json.loads(bruto).get("status"), "created", bruto)
                self.assertFalse(os.path.exists(self.svc.dll("CONFITLS.INI")))
        # No file to delete is no error either.
        _, bruto = self.cli.iniciar_sessao(claims_padrao())
        self.assertEqual(json.loads(bruto).get("status"), "created", bruto)


# ---------------------------------------------------------------------------------------------
class VersaoTest(ComServico):
    """"/version": file versions, the comparison rule and the INI keys. Asking needs no session;
    announcing an update (version and download_url) does."""

    def versao_atual(self):
        return [int(x) for x in Artefatos.versao.split(".")]

    def atualizacao(self, versao, url, categoria="service_exe"):
        """An update announced within a session of this connection."""
        if not hasattr(self, "_sessao"):
            self._sessao = self.cli.sessao()
        return pedido_versao(categoria, version=versao, download_url=url, session_uuid=self._sessao)

    def test_versao_do_servico(self):
        # No session needed, and an unknown one is not looked at.
        for extra in ({}, {"session_uuid": UUID_NULO}):
            with self.subTest(extra=extra):
                bruto = self.cli.pedir(pedido_versao(**extra))
                self.assertEqual(bruto, resposta_versao("service_exe", Artefatos.versao, False, "00"))

    def test_versao_da_biblioteca_antes_e_depois_de_uma_sessao(self):
        # A service of its own: the other cases here open sessions.
        with com_servico() as (svc, cli):
            self.assertEqual(cli.pedir(pedido_versao("clisitef_dll")),
                             r'{"type":"version","category":"clisitef_dll","version":"Vers\u00E3o n\u00E3o encontrada",'
                             r'"updating":false,"pdv_number":"00"}')
            cli.sessao()
            self.assertEqual(cli.pedir(pedido_versao("clisitef_dll")),
                             resposta_versao("clisitef_dll", Artefatos.versao, False, "00"))

    def test_categoria_invalida_ou_ausente(self):
        casos = [
            ("SERVICE_EXE", "Categoria inválida. Valores permitidos [service_exe, clisitef_dll]"),
            ("", "Categoria inválida. Valores permitidos [service_exe, clisitef_dll]"),
            ("dll", "Categoria inválida. Valores permitidos [service_exe, clisitef_dll]"),
            (None, "Campo category nao encontrado."),
        ]
        for categoria, esperado in casos:
            with self.subTest(category=categoria):
                msg = {"route": "/version", "type": "version"}
                if categoria is not None:
                    msg["category"] = categoria
                self.assertEqual(self.cli.pedir(msg), erro(esperado))

    def test_comparacao_de_versoes(self):
        a, b, c, d = self.versao_atual()
        atual = Artefatos.versao
        casos = [
            (f"{a}.{b}.{c}.{d + 1}", True),
            (atual, False),
            (f"{a}.{b + 5}.{c}.{d + 6}", True),
            (f"{a}.9.0.0", False),  # a larger second number does not count
            (f"{a + 1}.0.0.{d}", False),  # nor does a larger first one without a larger fourth
            (f"{a}.{b}.{c}.{d + 2}", True),
            (f"{a}.{b}.{c}.{d + 65536}", False),  # 16-bit numbers: wraps to the current fourth
            (f"{a + 3}.0.0.{d + 1}", True),
            (f"{a}", False),
        ]
        if a > 0:
            casos += [(f"{a}.{b}.{c}.{d + 4}", True), (f"{a - 1}.{b}.{c}.{d + 9}", False)]
        for pedida, nova in casos:
            with self.subTest(version=pedida):
                url = f"https://downloads.example.test/{len(pedida)}/pacote.zip"
                bruto = self.cli.pedir(self.atualizacao(pedida, url))
                self.assertEqual(bruto, resposta_versao("service_exe", atual, nova, "00"))
                ini = self.svc.ini_valores()
                if nova:
                    esperado = {"need_update": "1", "download_url": url, "version": pedida}
                else:
                    esperado = {"need_update": "0", "download_url": "", "version": ""}
                self.assertEqual({k: ini.get(k) for k in esperado}, esperado)
                log = self.svc.log_servico()
                self.assertIn("] Validando versão..\r\n", log)
                if nova:
                    self.assertIn(f"] Nova versão encontrada: {pedida}\r\n", log)
                else:
                    self.assertIn(f"] Nenhuma versão nova encontrada, versão atual: {atual}\r\n", log)
        self.assertEqual(self.svc.ini_valores().get("server_port"), self.svc.porta_configurada)

    def test_sem_pedido_de_atualizacao_o_ini_fica_intacto(self):
        a, b, c, d = self.versao_atual()
        # Leave a recorded update behind so that touching the INI would show.
        self.cli.pedir(self.atualizacao(f"{a}.{b}.{c}.{d + 1}", URL_PADRAO))
        casos = [
            {"version": f"{a}.{b}.{c}.{d + 7}"},
            {"download_url": URL_PADRAO},
            {},
        ]
        for extra in casos:
            with self.subTest(extra=extra):
                antes = self.svc.ini_bytes()
                self.assertEqual(self.cli.pedir(pedido_versao(**extra)),
                                 resposta_versao("service_exe", Artefatos.versao, False, "00"))
                self.assertEqual(self.svc.ini_bytes(), antes)

    def test_url_de_download_que_nao_e_https(self):
        a, b, c, d = self.versao_atual()
        self.cli.pedir(self.atualizacao(f"{a}.{b}.{c}.{d + 1}", URL_PADRAO))
        for url in ("http://downloads.example.test/pacote.zip", "ftp://downloads.example.test/pacote.zip", "",
                    "downloads.example.test/pacote.zip", "file:///tmp/pacote.zip"):
            with self.subTest(url=url):
                antes = self.svc.ini_bytes()
                bruto = self.cli.pedir(self.atualizacao(f"{a}.{b}.{c}.{d + 5}", url))
                self.assertEqual(bruto, erro("URL de download inválida: use um endereço https."))
                self.assertEqual(self.svc.ini_bytes(), antes)


# ---------------------------------------------------------------------------------------------
class ConfiguracaoTest(unittest.TestCase):
    """What changes with the INI, the environment or the files: one service per value."""

    def test_numero_do_pdv(self):
        casos = [(None, "AG100100", "00"), ("0", "AG100100", "00"), ("7", "AG100107", "07"), ("123", "AG100112", "12"),
                 ("abc", "AG100100", "00")]
        for pdv, terminal, texto in casos:
            with self.subTest(pdv_number=pdv):
                with com_servico(ini={} if pdv is None else {"pdv_number": pdv}) as (svc, cli):
                    _, bruto = cli.iniciar_sessao()
                    self.assertEqual(json.loads(bruto).get("terminal_number"), terminal, bruto)
                    self.assertEqual(cli.pedir(pedido_versao()),
                                     resposta_versao("service_exe", Artefatos.versao, False, texto))

    def test_estado_do_pinpad(self):
        casos = [
            (None, "connected", "PinPad conectado"),
            ("1", "connected", "PinPad conectado"),
            ("0", "disconnected", "Nenhum PinPad conectado"),
            ("-1", "error", "Erro na dll ou arquivo de configuração do PinPad"),
        ]
        for valor, status, mensagem in casos:
            with self.subTest(CLISITEF_SIM_PINPAD=valor):
                with com_servico(env={} if valor is None else {"CLISITEF_SIM_PINPAD": valor}) as (svc, cli):
                    uuid = cli.sessao()
                    bruto = cli.pedir({"route": "/pinpad/status", "type": "status", "session_uuid": uuid})
                    self.assertEqual(bruto, '{"type":"status","status":' + escapar(status) + ',"message":'
                                     + escapar(mensagem) + "}")
                    self.assertEqual(len(svc.chamadas("VerificaPresencaPinPad")), 1)

    def test_arquivos_sem_versao(self):
        def sem_versao(svc):
            servico.apagar_versao(svc.exe)
            servico.apagar_versao(svc.dll("libclisitef.so"))

        with com_servico(antes=sem_versao) as (svc, cli):
            cli.sessao()
            for categoria in ("service_exe", "clisitef_dll"):
                with self.subTest(category=categoria):
                    self.assertEqual(cli.pedir(pedido_versao(categoria)),
                                     resposta_versao(categoria, "Versão não encontrada", False, "00"))
            # Nothing to compare against: any numbered version is newer than 0.0.0.0.
            self.assertEqual(cli.pedir(pedido_versao(version="0.0.0.1", download_url=URL_PADRAO,
                                                     session_uuid=cli.sessao())),
                             resposta_versao("service_exe", "Versão não encontrada", True, "00"))

    def test_primeira_configuracao_recusada(self):
        # The component's first initialization fails before any notice is sent.
        with com_servico() as (svc, cli):
            avisos, bruto = cli.iniciar_sessao(claims_padrao(store_code=""))
            self.assertEqual(bruto, erro("Erro ao conectar com servidor TEF"))
            self.assertEqual(avisos, [])
            self.assertIn('] Erro ao iniciar sessão: Erro ao conectar com servidor TEF. Motivo: Código da loja inválido '
                          '(a biblioteca recebeu ip_address "127.0.0.1", store_code "", terminal "AG100100")\r\n',
                          svc.log_servico())
            avisos, bruto = cli.iniciar_sessao(claims_padrao())
            self.assertEqual(json.loads(bruto).get("status"), "created", bruto)

    def test_token_igual_ao_do_arquivo_nao_renomeia(self):
        # The first initialization of the library is no reason to rename: only a new token is.
        def preparar(svc):
            os.makedirs(svc.dll("NaoExcluirControleCliSiTef"))
            with open(svc.dll("CONFITLS.INI"), "w") as f:
                f.write("[ConfiguracaoTLS]\nTipoComunicacaoExterna=TLSGWP\nURLTLS=tls-prod.fiservapp.com\n"
                        "TokenRegistro=REG-GUARDADO\n")

        with com_servico(antes=preparar) as (svc, cli):
            avisos, bruto = cli.iniciar_sessao(claims_tls("REG-GUARDADO"))
            self.assertEqual(json.loads(bruto).get("status"), "created", bruto)
            self.assertEqual(avisos, [AVISO_INICIALIZANDO, AVISO_LIMPO])
            self.assertTrue(os.path.isdir(svc.dll("NaoExcluirControleCliSiTef")))
            self.assertEqual([n for n in os.listdir(svc.dll()) if n.startswith("NaoExcluirControleCliSiTef-")], [])
            self.assertNotIn("Alterou Token de Registro", svc.log_servico())

    def test_arquivos_de_log(self):
        with com_servico() as (svc, cli):
            cli.sessao()
            agora = time.localtime()
            meses = ["Janeiro", "Fevereiro", "Março", "Abril", "Maio", "Junho", "Julho", "Agosto", "Setembro",
                     "Outubro", "Novembro", "Dezembro"]
            servico_log = os.path.join(svc.pasta, "Log", f"{meses[agora.tm_mon - 1]}-{agora.tm_year}",
                                       time.strftime("SolveroSiTefService %d-%m-%Y.log", agora))
            tef_log = os.path.join(svc.pasta, "Log", time.strftime("%m-%Y", agora),
                                   time.strftime("TEF-%d-%m-%Y.log", agora))
            self.assertTrue(os.path.isfile(servico_log), os.listdir(os.path.join(svc.pasta, "Log")))
            self.assertTrue(os.path.isfile(tef_log), os.listdir(os.path.join(svc.pasta, "Log")))
            with open(servico_log, "rb") as f:
                linhas = f.read().decode("utf-8").split("\r\n")
            self.assertIn("CliSiTef inicializado.", [l[22:] for l in linhas])
            for linha in filter(None, linhas):
                self.assertRegex(linha, r"^\[\d\d/\d\d/\d{4} \d\d:\d\d:\d\d\] ")
            # Every configuration of the library is in the TEF log.
            self.assertEqual(svc.log_tef().count("*** ConfiguraIntSiTefInterativoEx"), len(svc.chamadas(CONFIGURA)))

    def test_aviso_do_segredo_padrao(self):
        aviso = ("Atenção: jwt_secret não configurado; o segredo padrão dos tokens é público e qualquer um que o "
                 "conheça pode abrir sessões.")
        with com_servico() as (svc, cli):
            self.assertEqual([l[22:] for l in svc.log_servico().split("\r\n")].count(aviso), 1)
        with com_servico(ini={"jwt_secret": "segredo-do-ini-para-os-testes-e2e"}) as (svc, cli):
            self.assertNotIn("jwt_secret", svc.log_servico())

    def test_segredo_e_gateway_do_ini(self):
        segredo = "segredo-do-ini-para-os-testes-e2e"
        with com_servico(ini={"jwt_secret": segredo, "tls_gateway_url": "gw.example.test"}) as (svc, cli):
            msg = {"route": "/session/start", "type": "session", "token": token(claims_padrao())}
            self.assertEqual(cli.pedir(msg), erro("Acesso não autorizado."))
            _, bruto = cli.iniciar_sessao(claims_tls("REG-INI"), token=token(claims_tls("REG-INI"), segredo))
            self.assertEqual(json.loads(bruto).get("status"), "created", bruto)
            conf = servico.ler_ini(svc.dll("CONFITLS.INI")).get("configuracaotls", {})
            self.assertEqual(conf.get("urltls"), "gw.example.test")


def main():
    servico.executar(com_versao=True)


if __name__ == "__main__":
    main()
