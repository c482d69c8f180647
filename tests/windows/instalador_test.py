# The Windows installer under wine: a silent install into Program Files (service registered, the
# machine's certificate chain made and its root read back from the machine's Root store, the service
# started), the stand-in library put in place as a shop would, a sale, an upgrade over the running
# service that keeps the INI and the chain, and a silent uninstall that removes the service and the
# program, takes the root out of the Root store and keeps the INI, certificates and journal. Run by
# scripts/test-windows.sh in its prefix.
import argparse
import hashlib
import json
import os
import shutil
import ssl
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))

from api_vendas import ApiVendas  # noqa: E402
from servico import Cliente, claims_padrao, porta_escutando, porta_livre  # noqa: E402
from servico_windows_test import NOME, esperar, wine  # noqa: E402


class Args:
    instalador = None
    build = None
    prefixo = None


def controle(acao):
    r = wine(os.path.join(Args.build, "tests", "windows", "ControleServico.exe"), acao, NOME, "30000", check=False)
    return r.stdout.strip()


def registrado():
    return wine("reg", "query", f"HKLM\\System\\CurrentControlSet\\Services\\{NOME}", check=False).returncode == 0


def raiz_confiavel(pem):
    """Whether the machine's Root store holds the certificate: wine keeps the store where Windows keeps its
    registry-backed one, under the certificate's SHA-1 thumbprint."""
    with open(pem, encoding="ascii") as f:
        impressao = hashlib.sha1(ssl.PEM_cert_to_DER_cert(f.read())).hexdigest().upper()
    chave = f"HKLM\\Software\\Microsoft\\SystemCertificates\\Root\\Certificates\\{impressao}"
    return wine("reg", "query", chave, check=False).returncode == 0


def arquivos(pasta):
    """Every file under a folder with its bytes, to compare before and after."""
    tudo = {}
    for raiz, _, nomes in os.walk(pasta):
        for n in nomes:
            caminho = os.path.join(raiz, n)
            with open(caminho, "rb") as f:
                tudo[os.path.relpath(caminho, pasta)] = f.read()
    return tudo


class Instalador(unittest.TestCase):
    """The steps run in order (by name): each builds on the one before."""

    @classmethod
    def setUpClass(cls):
        cls.pasta = os.path.join(Args.prefixo, "drive_c", "Program Files", "Solvero TEF Server")
        cls.api = ApiVendas("api")
        cls.porta = porta_livre()
        # wine's icacls does nothing and wine keeps no file permissions: the installer's calls are
        # recorded instead, by a program in icacls' place.
        cls.registro_icacls = os.path.join(Args.prefixo, "icacls.txt")
        shutil.copy2(os.path.join(Args.build, "tests", "windows", "RegistraChamada.exe"),
                     os.path.join(Args.prefixo, "drive_c", "windows", "system32", "icacls.exe"))
        os.environ["SOLVERO_REGISTRO_CHAMADAS"] = "Z:" + cls.registro_icacls.replace("/", "\\")
        os.environ["WINEDLLOVERRIDES"] = os.environ.get("WINEDLLOVERRIDES", "") + ";icacls.exe=n"

    @classmethod
    def tearDownClass(cls):
        cls.api.fechar()
        if registrado():
            controle("stop")
            wine(os.path.join(cls.pasta, "SvcSolveroSiTef.exe"), "/UNINSTALL", "/SILENT", check=False)

    def caminho(self, *partes):
        return os.path.join(self.pasta, *partes)

    def log_instalacao(self):
        with open(self.caminho("Log", "instalacao.log"), "rb") as f:
            return f.read().decode("utf-16")

    def instalar(self):
        r = wine(Args.instalador, "/S")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def test_1_instalacao_silenciosa(self):
        self.assertFalse(os.path.exists(self.pasta))
        self.instalar()
        for pasta in ("Log", "Certificado", "dll", "TEF"):
            self.assertTrue(os.path.isdir(self.caminho(pasta)), pasta)
        self.assertTrue(os.path.isfile(self.caminho("SvcSolveroSiTef.exe")))
        self.assertTrue(os.path.isfile(self.caminho("Desinstalar.exe")))
        with open(self.caminho("SvcSolveroSiTef.ini"), encoding="utf-8") as f:
            self.assertIn("[sitef]", f.read())
        r = wine("reg", "query", f"HKLM\\System\\CurrentControlSet\\Services\\{NOME}")
        self.assertIn("Program Files\\Solvero TEF Server\\SvcSolveroSiTef.exe", r.stdout)
        self.assertRegex(r.stdout, r"Description\s+REG_SZ\s+Solvero TEF Server - Mantenha este servi")
        self.assertRegex(r.stdout, r"Start\s+REG_DWORD\s+0x2")
        log = self.log_instalacao()
        self.assertIn("Serviço SolveroSiTefService registrado.", log)
        # The machine's own chain: the root trusted by the machine, its key gone, the intermediate kept to renew.
        self.assertIn("Certificado instalado.", log)
        certificados = set(arquivos(self.caminho("Certificado")))
        self.assertTrue({"ca_cert.pem", "intermediate_cert.pem", "intermediate_key.pem", "server_cert.pem",
                         "server_key.pem"} <= certificados, certificados)
        self.assertFalse([n for n in certificados if "ca_key" in n or "root" in n.lower()], certificados)
        self.assertTrue(raiz_confiavel(self.caminho("Certificado", "ca_cert.pem")),
                        "a raiz não está no repositório Root da máquina")
        # The shop's files are for SYSTEM and administrators only, nothing inherited from Program Files.
        with open(self.registro_icacls, encoding="utf-8") as f:
            chamadas = [l.strip() for l in f if l.strip()]
        base = "C:\\Program Files\\Solvero TEF Server\\"
        pastas = "/inheritance:r /grant:r *S-1-5-18:(OI)(CI)F *S-1-5-32-544:(OI)(CI)F"
        esperadas = [f'"{base}{p}" {pastas}' for p in ("Certificado", "dll", "TEF", "Log")]
        esperadas.append(f'"{base}SvcSolveroSiTef.ini" /inheritance:r /grant:r *S-1-5-18:F *S-1-5-32-544:F')
        self.assertEqual([c.split(" ", 1)[1] for c in chamadas], esperadas)
        self.assertTrue(all(c.lower().startswith('"c:\\windows\\system32\\icacls.exe"') for c in chamadas), chamadas)
        # With its certificate in place the installer started the service.
        self.assertIn("Serviço iniciado.", log)
        self.assertEqual(controle("state"), "RUNNING")

    def test_2_servico_iniciado_e_uma_venda(self):
        # What the shop does after installing: the vendor's library, its port (and, here, a test sales API
        # signed by a CA of the test's own).
        wine("net", "stop", NOME)
        shutil.copy2(os.path.join(Args.build, "simulator", "clisitef", "CliSiTef32I.dll"), self.caminho("dll"))
        with open(self.caminho("SvcSolveroSiTef.ini"), "w", encoding="utf-8", newline="\r\n") as f:
            f.write(f"[sitef]\nserver_port={self.porta}\npdv_number=7\ncallback_verify_tls=0\n")
        wine("net", "start", NOME)
        self.assertTrue(esperar(lambda: porta_escutando(self.porta)), "o serviço instalado não abriu a porta")
        self.assertEqual(self.vender()["status"], "approved")

    def test_3_atualizacao_mantem_o_ini(self):
        with open(self.caminho("SvcSolveroSiTef.ini"), "rb") as f:
            ini = f.read()
        certificados = arquivos(self.caminho("Certificado"))
        self.instalar()
        with open(self.caminho("SvcSolveroSiTef.ini"), "rb") as f:
            self.assertEqual(f.read(), ini)
        self.assertEqual(arquivos(self.caminho("Certificado")), certificados)
        log = self.log_instalacao()
        self.assertIn("Serviço anterior parado", log)
        # With a certificate in place the installer starts the service itself.
        self.assertIn("Serviço iniciado.", log)
        # Started as wine's net start does: RUNNING once its start is done, a moment later.
        self.assertTrue(esperar(lambda: controle("state") == "RUNNING"), controle("state"))
        self.assertTrue(esperar(lambda: porta_escutando(self.porta)))
        self.assertEqual(self.vender()["status"], "approved")

    def test_4_desinstalacao_silenciosa(self):
        ini = arquivos(self.pasta)["SvcSolveroSiTef.ini"]
        raiz = self.caminho("Certificado", "ca_cert.pem")
        self.assertTrue(raiz_confiavel(raiz))
        certificados = arquivos(self.caminho("Certificado"))
        del certificados["LEIAME.txt"]  # the installer's own note goes with it
        diario = arquivos(self.caminho("TEF"))
        self.assertTrue(diario, "as vendas deixaram algo em TEF")
        # _?= runs the uninstaller in place and waits for it (it cannot remove itself then).
        r = wine(self.caminho("Desinstalar.exe"), "/S", "_?=" + "C:\\Program Files\\Solvero TEF Server")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertFalse(registrado(), "o serviço continuou registrado")
        self.assertFalse(porta_escutando(self.porta))
        self.assertFalse(os.path.exists(self.caminho("SvcSolveroSiTef.exe")))
        self.assertEqual(arquivos(self.pasta)["SvcSolveroSiTef.ini"], ini)
        self.assertEqual(arquivos(self.caminho("Certificado")), certificados)
        self.assertEqual(arquivos(self.caminho("TEF")), diario)
        self.assertFalse(raiz_confiavel(raiz), "a raiz continuou confiável depois da desinstalação")

    def vender(self):
        cli = Cliente(self.porta, self.caminho("Certificado", "ca_cert.pem"))
        self.addCleanup(cli.fechar)
        uuid = cli.sessao(claims_padrao(callback_url=self.api.url(), company_id=7))
        cli.enviar({"route": "/transaction", "session_uuid": uuid, "type": "transaction", "operation": 2,
                    "transaction_value": "3,00", "payer_name": "Maria"})
        while True:
            msg = json.loads(cli.receber())
            if msg["type"] == "confirmation":
                cli.enviar({"route": "/transaction", "type": "confirmation"})
            elif msg["type"] == "result":
                return msg


if __name__ == "__main__":
    p = argparse.ArgumentParser()
    p.add_argument("--instalador", required=True)
    p.add_argument("--build", required=True)
    p.add_argument("--prefixo", required=True)
    opcoes, resto = p.parse_known_args()
    for k, v in vars(opcoes).items():
        setattr(Args, k, v)
    unittest.main(argv=[sys.argv[0], *resto], verbosity=2, failfast=True)
