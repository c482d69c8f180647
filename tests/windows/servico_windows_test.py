# The Windows build under wine, end to end: the service registered and started through the service
# control manager, a TLS WebSocket client, a sale with the stand-in CliSiTef32I.dll registered with a
# sales API over WinHTTP, a receipt layout printed through GDI to a cups-pdf queue, the version
# resources, pause, continue, stop and removal. Run by scripts/test-windows.sh, which prepares the
# wine prefix (its environment carries CUPS_SERVER and CLISITEF_SIM_JOURNAL to the service).
import argparse
import base64
import glob
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))

import servico  # noqa: E402
from api_vendas import ApiVendas, Certificados, verificar_token  # noqa: E402
from servico import Cliente, GUARDA, SEGREDO_PADRAO, claims_padrao, porta_escutando, porta_livre  # noqa: E402

NOME = "SolveroSiTefService"
PROMPTS = ("menu", "collect", "question", "confirmation")


class Args:
    build = None
    pasta = None
    cups = None
    impressora = None
    rolo = None
    journal = None
    exemplo = None
    versao = None


def janela(caminho):
    """The Windows name of a Unix path under wine (drive Z: is the root)."""
    return "Z:" + os.path.abspath(caminho).replace("/", "\\")


def wine(*args, cwd=None, check=True):
    r = subprocess.run(["wine", *args], cwd=cwd, capture_output=True, text=True, errors="replace",
                       stdin=subprocess.DEVNULL, timeout=120)
    if check and r.returncode != 0:
        raise AssertionError(f"wine {' '.join(args)} saiu com {r.returncode}: {r.stdout} {r.stderr}")
    return r


def controle(acao, limite_ms=30000):
    """Sends a control through ControlService and returns the state reached."""
    r = wine(os.path.join(Args.build, "tests", "windows", "ControleServico.exe"), acao, NOME, str(limite_ms),
             check=False)
    if r.stderr.strip():
        print(f"ControleServico {acao}: {r.stderr.strip()}", file=sys.stderr)
    return r.stdout.strip()


def iniciar_servico():
    """net start, then the wait for RUNNING: wine's net start returns while the service is still starting, when
    a pause or stop would be refused (ERROR_SERVICE_CANNOT_ACCEPT_CTRL)."""
    wine("net", "start", NOME)
    if not esperar(lambda: controle("state") == "RUNNING"):
        raise AssertionError(f"o serviço não chegou a RUNNING ({controle('state')}):\n" + log_servico())


def esperar(condicao, guarda=GUARDA):
    limite = time.monotonic() + guarda
    while time.monotonic() < limite:
        valor = condicao()
        if valor:
            return valor
        time.sleep(0.1)
    return condicao()


def log_servico():
    texto = ""
    for nome in sorted(glob.glob(os.path.join(Args.pasta, "Log", "*", "SolveroSiTefService *.log"))):
        with open(nome, "rb") as f:
            texto += f.read().decode("utf-8", errors="replace")
    return texto


def chamadas(nome):
    if not os.path.exists(Args.journal):
        return []
    with open(Args.journal, encoding="utf-8") as f:
        return [e for e in (json.loads(l) for l in f if l.strip()) if e["call"] == nome]


class ServicoWindows(unittest.TestCase):
    """One installed service for the class; each test leaves it running."""

    @classmethod
    def setUpClass(cls):
        pasta = Args.pasta
        os.makedirs(os.path.join(pasta, "dll"))
        os.makedirs(os.path.join(pasta, "Certificado"))
        shutil.copy2(os.path.join(Args.build, "service", "SvcSolveroSiTef.exe"), pasta)
        shutil.copy2(os.path.join(Args.build, "simulator", "clisitef", "CliSiTef32I.dll"), os.path.join(pasta, "dll"))
        svc = type("Pasta", (), {"pasta": pasta})()
        Certificados.instalar_no_servico(svc)
        cls.porta = porta_livre()
        cls.gravar_ini()
        cls.api = ApiVendas("api")
        exe = janela(os.path.join(pasta, "SvcSolveroSiTef.exe"))
        wine(exe, "/INSTALL", "/SILENT", cwd=pasta)
        iniciar_servico()
        if not esperar(lambda: porta_escutando(cls.porta)):
            raise AssertionError("o serviço não abriu a porta:\n" + log_servico())

    @classmethod
    def gravar_ini(cls, **extra):
        # The printer named in other letter case: it is found ignoring it.
        linhas = ["[sitef]", f"server_port={cls.porta}", f"printer={Args.impressora.lower()}"]
        linhas += [f"{k}={v}" for k, v in extra.items()]
        with open(os.path.join(Args.pasta, "SvcSolveroSiTef.ini"), "w", encoding="utf-8", newline="\r\n") as f:
            f.write("\n".join(linhas) + "\n")

    @classmethod
    def tearDownClass(cls):
        cls.api.fechar()
        if controle("state") != "STOPPED":
            controle("stop")
        wine(janela(os.path.join(Args.pasta, "SvcSolveroSiTef.exe")), "/UNINSTALL", "/SILENT", cwd=Args.pasta,
             check=False)

    def conectar(self):
        c = Cliente(self.porta, os.path.join(Args.pasta, "Certificado", "ca_cert.pem"))
        self.addCleanup(c.fechar)
        return c

    def vender(self, cli, uuid):
        """A debit sale of 12,50: every message up to the result."""
        cli.enviar({"route": "/transaction", "session_uuid": uuid, "type": "transaction", "operation": 2,
                    "transaction_value": "12,50", "payer_name": "José da Silva"})
        recebidas = []
        while True:
            msg = json.loads(cli.receber())
            recebidas.append(msg)
            if msg["type"] == "confirmation":  # a notice that waits for the operator's OK
                cli.enviar({"route": "/transaction", "type": "confirmation"})
                continue
            self.assertNotIn(msg["type"], PROMPTS, msg)
            if msg["type"] == "result":
                return recebidas

    def test_registro_no_gerenciador_de_servicos(self):
        r = wine("reg", "query", f"HKLM\\System\\CurrentControlSet\\Services\\{NOME}")
        self.assertRegex(r.stdout, r"Description\s+REG_SZ\s+Solvero TEF Server - Mantenha este servi")
        self.assertRegex(r.stdout, r"Start\s+REG_DWORD\s+0x2")  # automatic
        self.assertRegex(r.stdout, r"Type\s+REG_DWORD\s+0x10")  # own process
        self.assertIn("SvcSolveroSiTef.exe", r.stdout)
        self.assertEqual(controle("state"), "RUNNING")

    def test_venda_aprovada_registrada_pelo_winhttp_e_confirmada(self):
        cli = self.conectar()
        uuid = cli.sessao(claims_padrao(callback_url=self.api.url(), company_id=7))
        antes = len(self.api.recebidos())
        recebidas = self.vender(cli, uuid)
        resultado = recebidas[-1]
        self.assertEqual(resultado["status"], "approved", resultado)
        dados = resultado["transaction_data"][0]
        self.assertEqual((dados["payment_id"], dados["company_id"]), (123, 7))
        self.assertEqual(dados["payer_name"], "José da Silva")
        pedidos = self.api.recebidos()[antes:]
        self.assertEqual(len(pedidos), 1)
        pedido = pedidos[0]
        self.assertTrue(pedido.caminho.startswith("/api/v1/sales/tef/callback/"), pedido.caminho)
        verificar_token(pedido.caminho.rsplit("/", 1)[1], SEGREDO_PADRAO)
        self.assertEqual(pedido.cabecalho("Content-Type"), ["application/json"])
        corpo = json.loads(pedido.corpo)
        self.assertEqual(corpo["transaction_data"][0]["nsu_code"], dados["nsu_code"])
        # Accepted by the API: confirmed in the library.
        self.assertEqual([c["args"][0] for c in chamadas("FinalizaFuncaoSiTefInterativo")][-1:], [1])

    def test_api_com_certificado_nao_confiavel_nao_recebe_nada(self):
        estranha = ApiVendas("autoassinado")
        self.addCleanup(estranha.fechar)
        cli = self.conectar()
        uuid = cli.sessao(claims_padrao(callback_url=estranha.url(), company_id=7))
        recebidas = self.vender(cli, uuid)
        erros = [m for m in recebidas if m["type"] == "error"]
        self.assertTrue(erros and erros[0]["message"].startswith("Erro ao registrar transação: Request Error "),
                        recebidas)
        self.assertEqual(recebidas[-1]["status"], "canceled", recebidas[-1])
        # The token in the URL never reached a server that was not verified.
        self.assertEqual(estranha.recebidos(), [])
        self.assertEqual([c["args"][0] for c in chamadas("FinalizaFuncaoSiTefInterativo")][-1:], [0])

    def test_versoes_dos_recursos(self):
        cli = self.conectar()
        exe = cli.pedir_json({"route": "/version", "type": "version", "category": "service_exe"})
        self.assertEqual(exe["version"], Args.versao)
        cli.sessao(claims_padrao(callback_url=self.api.url()))
        dll = cli.pedir_json({"route": "/version", "type": "version", "category": "clisitef_dll"})
        self.assertEqual(dll["version"], Args.versao)

    def test_cupom_impresso_pelo_gdi(self):
        saida = os.path.join(Args.cups, "saida")
        antes = set(glob.glob(os.path.join(saida, "*.pdf")))
        cli = self.conectar()
        with open(Args.exemplo, "rb") as f:
            leiaute = base64.b64encode(f.read()).decode()
        cli.enviar({"route": "/print", "type": "print", "data": leiaute, "file_type": "gdi"})
        novos = esperar(lambda: sorted(set(glob.glob(os.path.join(saida, "*.pdf"))) - antes), guarda=60)
        self.assertTrue(novos, "a impressora não recebeu o cupom:\n" + log_servico())
        texto = esperar(lambda: subprocess.run(["pdftotext", "-layout", novos[0], "-"], capture_output=True,
                                               text=True).stdout, guarda=10)
        self.assertIn("PADARIA PÃO QUENTE", texto, log_servico())
        self.assertIn("R$ 21,20", texto)
        log = esperar(lambda: "[Impressora] Impresso com sucesso em" in log_servico() and log_servico())
        self.assertIn(f"[Impressora] Impresso com sucesso em: {Args.impressora.lower()}", log)

    def test_cupom_no_rolo_configurado_com_o_servico_no_ar(self):
        # The roll queue (its driver defaults to 80 mm roll paper) is set in the INI while the
        # service runs: the next receipt goes there, upright and at the roll's width.
        saida = os.path.join(Args.cups, f"saida-{Args.rolo}")
        ini = os.path.join(Args.pasta, "SvcSolveroSiTef.ini")
        with open(ini, encoding="utf-8") as f:
            original = f.read()

        def escrever(texto):
            with open(ini, "w", encoding="utf-8", newline="\r\n") as f:
                f.write(texto)
        self.addCleanup(escrever, original)
        escrever(original.replace(f"printer={Args.impressora.lower()}", f"printer={Args.rolo}"))
        cli = self.conectar()
        with open(Args.exemplo, "rb") as f:
            leiaute = base64.b64encode(f.read()).decode()
        cli.enviar({"route": "/print", "type": "print", "data": leiaute, "file_type": "gdi"})
        novos = esperar(lambda: glob.glob(os.path.join(saida, "*.pdf")), guarda=60)
        self.assertTrue(novos, "o rolo não recebeu o cupom:\n" + log_servico())
        info = esperar(lambda: subprocess.run(["pdfinfo", novos[0]], capture_output=True, text=True).stdout, guarda=10)
        self.assertIn("Page rot:        0", info)
        largura = float(info.split("Page size:")[1].split("x")[0])
        self.assertAlmostEqual(largura, 80 * 72 / 25.4, delta=2)
        texto = subprocess.run(["pdftotext", "-layout", novos[0], "-"], capture_output=True, text=True).stdout
        self.assertIn("PADARIA PÃO QUENTE", texto)
        self.assertIn("R$ 21,20", texto)
        self.assertIn("Volte sempre", texto)

    def test_pdf_que_nao_e_pdf_e_recusado(self):
        # The PDF program is not shipped here: stand-ins that are never run, as the document is refused.
        for nome in ("SumatraPDF.exe", "libmupdf.dll"):
            caminho = os.path.join(Args.pasta, nome)
            open(caminho, "wb").close()
            self.addCleanup(os.remove, caminho)
        cli = self.conectar()
        texto = base64.b64encode("16 bytes de texto".encode()).decode()
        self.assertEqual(cli.pedir_json({"route": "/print", "type": "print", "data": texto, "file_type": "pdf"}),
                         {"type": "error", "message": "O arquivo enviado não é um PDF."})
        self.assertEqual(glob.glob(os.path.join(Args.pasta, "*_Temp.*")), [])

    def test_pausa_e_retomada(self):
        self.assertEqual(controle("pause"), "PAUSED")
        self.assertTrue(esperar(lambda: not porta_escutando(self.porta)), "a porta continuou aberta na pausa")
        self.assertEqual(controle("continue"), "RUNNING")
        self.assertTrue(esperar(lambda: porta_escutando(self.porta)), "a porta não reabriu")
        cli = self.conectar()
        resposta = cli.pedir_json({"route": "/version", "type": "version", "category": "service_exe"})
        self.assertEqual(resposta["type"], "version")
        log = log_servico()
        self.assertIn("O serviço foi pausado.", log)
        self.assertIn("O serviço foi retomado.", log)

    def test_morto_no_meio_da_venda_e_conciliado_ao_voltar(self):
        # Accepted by the API, then the process dies before the library confirms; started again, the
        # next session settles it from the payment journal: confirmed once, not registered twice.
        # wine's service manager does not notice a service process that died (it stays RUNNING) nor
        # restarts it, so this runs the same executable in the foreground, where a kill is a crash.
        self.assertEqual(controle("stop"), "STOPPED")
        def de_volta():
            # The next case controls the service: it must be running and serving again, not starting.
            if controle("state") != "RUNNING":
                iniciar_servico()
            esperar(lambda: controle("state") == "RUNNING" and porta_escutando(self.porta))
        self.addCleanup(de_volta)
        self.gravar_ini(payment_test_pause="before_confirm:60000")
        self.addCleanup(self.gravar_ini)
        processo = self.primeiro_plano()
        cli = self.conectar()
        uuid = cli.sessao(claims_padrao(callback_url=self.api.url(), company_id=7))
        antes_api = len(self.api.recebidos())
        antes_fin = len(chamadas("FinalizaFuncaoSiTefInterativo"))
        venda = threading.Thread(target=self.vender_ate_cair, args=(cli, uuid), daemon=True)
        venda.start()
        self.assertTrue(esperar(lambda: "Pausa de teste: before_confirm" in log_servico()),
                        "a venda não chegou à pausa:\n" + log_servico())
        self.assertEqual(len(self.api.recebidos()) - antes_api, 1)
        self.assertEqual(len(chamadas("FinalizaFuncaoSiTefInterativo")), antes_fin, "confirmada antes da queda")
        processo.kill()
        processo.wait()
        venda.join(timeout=GUARDA)
        self.gravar_ini()
        processo = self.primeiro_plano()
        cli2 = self.conectar()
        cli2.sessao(claims_padrao(callback_url=self.api.url(), company_id=7))
        self.assertEqual([c["args"][0] for c in chamadas("FinalizaFuncaoSiTefInterativo")][antes_fin:], [1])
        self.assertEqual(len(self.api.recebidos()) - antes_api, 1, "registrada de novo na API")
        self.assertFalse(os.path.exists(os.path.join(Args.pasta, "dll", "NaoExcluirControleCliSiTef",
                                                     "TransacaoPendente.json")), "ficou pendente na biblioteca")
        processo.kill()
        processo.wait()
        self.assertTrue(esperar(lambda: not porta_escutando(self.porta)))

    def primeiro_plano(self):
        """The service's executable started from a console (not by the manager), its port open."""
        env = dict(os.environ, CLISITEF_SIM_JOURNAL=janela(Args.journal))
        processo = subprocess.Popen(["wine", janela(os.path.join(Args.pasta, "SvcSolveroSiTef.exe"))],
                                    cwd=Args.pasta, env=env, stdin=subprocess.DEVNULL,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: processo.poll() is not None or (processo.kill(), processo.wait()))
        if not esperar(lambda: porta_escutando(self.porta)):
            raise AssertionError("o serviço em primeiro plano não abriu a porta:\n" + log_servico())
        return processo

    def vender_ate_cair(self, cli, uuid):
        try:
            self.vender(cli, uuid)
        except Exception:  # noqa: BLE001 - the connection dies with the process
            pass

    def test_zz_parada_e_remocao(self):
        # Last (by name): the service is stopped through the manager and removed.
        self.assertEqual(controle("stop"), "STOPPED")
        self.assertTrue(esperar(lambda: not porta_escutando(self.porta)))
        log = log_servico()
        self.assertIn("O serviço foi parado.", log)
        self.assertIn("[Impressora] Thread de impressão finalizada", log)
        wine(janela(os.path.join(Args.pasta, "SvcSolveroSiTef.exe")), "/UNINSTALL", "/SILENT", cwd=Args.pasta)
        r = wine("reg", "query", f"HKLM\\System\\CurrentControlSet\\Services\\{NOME}", check=False)
        self.assertNotEqual(r.returncode, 0, r.stdout)


if __name__ == "__main__":
    p = argparse.ArgumentParser()
    p.add_argument("--build", required=True)
    p.add_argument("--pasta", required=True)
    p.add_argument("--cups", required=True)
    p.add_argument("--impressora", required=True)
    p.add_argument("--rolo", required=True)
    p.add_argument("--journal", required=True)
    p.add_argument("--exemplo", required=True)
    p.add_argument("--versao", required=True)
    opcoes, resto = p.parse_known_args()
    for k, v in vars(opcoes).items():
        setattr(Args, k, v)
    unittest.main(argv=[sys.argv[0], *resto], verbosity=2)
