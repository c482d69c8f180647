#!/usr/bin/python3
# The Debian package built by cpack from the build folder: its file list, modes, control fields, maintainer
# scripts, and a unit that is the one the program itself would install.
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

ARGS = None
PASTA = "./opt/solvero-tef/"


def executar(*cmd, **kw):
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=240, **kw)
    if r.returncode != 0:
        raise AssertionError(f"{' '.join(cmd)} falhou ({r.returncode}):\n{r.stdout}\n{r.stderr}")
    return r.stdout


class PacoteDebTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="pacote-deb-")
        executar("cpack", "-G", "DEB", "-B", cls.tmp, "--config", os.path.join(ARGS.build, "CPackConfig.cmake"),
                 cwd=ARGS.build)
        [cls.deb] = [os.path.join(cls.tmp, n) for n in os.listdir(cls.tmp) if n.endswith(".deb")]
        cls.entradas = {}
        for linha in executar("dpkg-deb", "-c", cls.deb).splitlines():
            campos = linha.split()
            cls.entradas[campos[5]] = campos[0]
        cls.controle = os.path.join(cls.tmp, "DEBIAN")
        executar("dpkg-deb", "-e", cls.deb, cls.controle)
        cls.raiz = os.path.join(cls.tmp, "raiz")
        executar("dpkg-deb", "-x", cls.deb, cls.raiz)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_lista_de_arquivos(self):
        esperados = {
            "SvcSolveroSiTef": "-rwxr-xr-x",
            "SvcSolveroSiTef.ini.default": "-rw-r--r--",
            "Log/": "drwxr-xr-x",
            "Certificado/": "drwxr-xr-x",
            "dll/": "drwxr-xr-x",
            "docs/protocol.md": "-rw-r--r--",
            "docs/README.md": "-rw-r--r--",
            "examples/clisitef-stand-in/libclisitef.so": "-rw-r--r--",
            "examples/clisitef-stand-in/README.md": "-rw-r--r--",
            "examples/pos-demo/index.html": "-rw-r--r--",
            "examples/pos-demo/demo.js": "-rw-r--r--",
            "examples/pos-demo/demo.css": "-rw-r--r--",
            "examples/pos-demo/README.md": "-rw-r--r--",
            "examples/pos-demo/vendor/qrcode-generator/qrcode.js": "-rw-r--r--",
            "examples/pos-demo/vendor/qrcode-generator/LICENSE": "-rw-r--r--",
            "examples/pos-demo/vendor/qrcode-generator/README.md": "-rw-r--r--",
            # The client library the demo loads through its link.
            "examples/pos-demo/solvero-tef": "lrwxrwxrwx",
            "clients/js/package.json": "-rw-r--r--",
            "clients/js/index.d.ts": "-rw-r--r--",
            "clients/js/README.md": "-rw-r--r--",
            "clients/js/src/index.js": "-rw-r--r--",
            "clients/js/src/client.js": "-rw-r--r--",
            "clients/js/src/errors.js": "-rw-r--r--",
            "clients/js/src/format.js": "-rw-r--r--",
            "clients/js/src/prompts.js": "-rw-r--r--",
            "clients/js/src/store.js": "-rw-r--r--",
            "tools/session_token.py": "-rwxr-xr-x",
            "tools/tef_client.py": "-rwxr-xr-x",
            "tools/sales_api_dev.py": "-rwxr-xr-x",
            "tools/solvero_tools.py": "-rw-r--r--",
        }
        if ARGS.pdf == "1":
            esperados["SolveroPdfPrint"] = "-rwxr-xr-x"
        esperados = {PASTA + k: v for k, v in esperados.items()}
        esperados["./lib/systemd/system/SolveroSiTefService.service"] = "-rw-r--r--"
        # Files and the service's own folders; the folders above them come along.
        obtidos = {k: v for k, v in self.entradas.items()
                   if not v.startswith("d") or k.rstrip("/").rsplit("/", 1)[-1] in ("Log", "Certificado", "dll")}
        self.assertEqual(obtidos, esperados)
        # The demo's link reaches the library installed beside it.
        demo = os.path.join(self.raiz, PASTA.lstrip("./"), "examples", "pos-demo", "solvero-tef", "index.js")
        self.assertTrue(os.path.isfile(demo), demo)
        # The stand-in is an example: nothing is installed as the live library.
        self.assertEqual([k for k in self.entradas if k.startswith(PASTA + "dll/") and k != PASTA + "dll/"], [])

    def test_controle_e_scripts(self):
        campos = executar("dpkg-deb", "-f", self.deb, "Package", "Version", "Architecture", "Depends")
        self.assertIn("Package: solvero-tef\n", campos)
        self.assertIn(f"Version: {ARGS.version}\n", campos)
        self.assertIn("adduser", campos)
        self.assertIn("ca-certificates", campos)  # update-ca-certificates for the machine's root
        self.assertIn("libssl3", campos)  # found from the program's own links
        self.assertEqual(executar("dpkg-deb", "-f", self.deb, "Recommends"), "libnss3-tools\n")
        for script in ("postinst", "prerm"):
            caminho = os.path.join(self.controle, script)
            self.assertTrue(os.access(caminho, os.X_OK), script)
            executar("sh", "-n", caminho)
        with open(os.path.join(self.controle, "postinst")) as f:
            postinst = f.read()
        self.assertIn("adduser --system --group", postinst)
        self.assertIn("solvero-tef", postinst)
        # The machine's chain is made and trusted at install; its root leaves the stores with the package.
        self.assertIn('"$DIR/SvcSolveroSiTef" /CERT INSTALL', postinst)
        with open(os.path.join(self.controle, "prerm")) as f:
            self.assertIn("/opt/solvero-tef/SvcSolveroSiTef /CERT REMOVE", f.read())
        # It enables and starts nothing by itself (the text it prints tells the administrator how to).
        comandos = re.sub(r"<<MSG\n.*?\nMSG\n", "", postinst, flags=re.S)
        self.assertIn("adduser", comandos)
        for proibido in ("systemctl enable", "systemctl start", "systemctl restart", "deb-systemd-helper"):
            self.assertNotIn(proibido, comandos)

    def test_unidade_e_a_que_o_programa_instalaria(self):
        with tempfile.TemporaryDirectory() as pasta:
            exe = os.path.join(pasta, "SvcSolveroSiTef")
            shutil.copy2(ARGS.exe, exe)
            unidades = os.path.join(pasta, "unidades")
            os.mkdir(unidades)
            executar(exe, "/INSTALL", "/SILENT", "/USER=nobody", env=dict(os.environ, SOLVERO_SYSTEMD_DIR=unidades))
            with open(os.path.join(unidades, "SolveroSiTefService.service")) as f:
                instalada = f.read()
        esperada = instalada.replace(pasta + "/", "/opt/solvero-tef/").replace("User=nobody\n", "User=solvero-tef\n")
        with open(os.path.join(self.raiz, "lib", "systemd", "system", "SolveroSiTefService.service")) as f:
            self.assertEqual(f.read(), esperada)

    def test_o_programa_do_pacote_gera_a_cadeia_na_sua_pasta(self):
        # The step postinst runs, by the packaged program in its own layout, against a system store of the
        # test's own.
        with tempfile.TemporaryDirectory() as pasta:
            raiz = os.path.join(pasta, "raiz")
            shutil.copytree(os.path.join(self.raiz, "opt"), os.path.join(pasta, "opt"), symlinks=True)
            programa = os.path.join(pasta, "opt", "solvero-tef", "SvcSolveroSiTef")
            saida = executar(programa, "/CERT", "INSTALL", env=dict(os.environ, SOLVERO_TRUST_ROOT=raiz))
            self.assertIn("Cadeia gerada em " + os.path.join(pasta, "opt", "solvero-tef", "Certificado") + "/", saida)
            certificados = sorted(os.listdir(os.path.join(pasta, "opt", "solvero-tef", "Certificado")))
            self.assertEqual(certificados, ["ca_cert.pem", "intermediate_cert.pem", "intermediate_key.pem",
                                            "server_cert.pem", "server_key.pem"])
            locais = os.listdir(os.path.join(raiz, "usr", "local", "share", "ca-certificates"))
            self.assertEqual(len(locais), 1)
            self.assertRegex(locais[0], r"^solvero-tef-[0-9A-F]{16}\.crt$")

    def test_configuracao_padrao(self):
        with open(os.path.join(self.raiz, "opt", "solvero-tef", "SvcSolveroSiTef.ini.default")) as f:
            ini = f.read()
        for linha in ("[sitef]\n", "server_port=443\n", "jwt_secret=\n"):
            self.assertIn(linha, ini)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--exe", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--pdf", required=True, help="1 when the PDF program is built")
    ARGS, resto = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + resto, verbosity=2)
