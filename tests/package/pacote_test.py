#!/usr/bin/python3
# The Debian package as scripts/package-deb.sh makes it from a clean Release build: lintian's verdict, stripped
# programs without sanitizers, its file list and modes, control fields, changelog, the maintainer scripts run on a
# root of their own (DPKG_ROOT), the tools inside finding the package's INI, links of its README, a unit that is
# the one the program itself would install; and cpack refusing any other build folder.
import argparse
import base64
import hashlib
import hmac
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

ARGS = None
PASTA = "./opt/solvero-tef/"
DOC = "./usr/share/doc/solvero-tef/"
# The only tag lintian may report, one per file or folder under /opt: the package keeps the program and the
# folders it writes beside itself together there (packaging/lintian-overrides says why).
TAGS_DE_OPT = {"dir-or-file-in-opt"}


def executar(*cmd, aceitar_falha=False, **kw):
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=840, **kw)
    if r.returncode != 0 and not aceitar_falha:
        raise AssertionError(f"{' '.join(cmd)} falhou ({r.returncode}):\n{r.stdout[-4000:]}\n{r.stderr[-4000:]}")
    return r


class PacoteDebTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="pacote-deb-")
        feito = executar(os.path.join(ARGS.raiz, "scripts", "package-deb.sh"),
                         env=dict(os.environ, OUT=cls.tmp, BUILD_DEB_DIR=os.path.join(cls.tmp, "construcao")))
        cls.saida = feito.stdout
        [cls.deb] = [os.path.join(cls.tmp, n) for n in os.listdir(cls.tmp) if n.endswith(".deb")]
        cls.entradas = {}
        for linha in executar("dpkg-deb", "-c", cls.deb).stdout.splitlines():
            campos = linha.split()
            cls.entradas[campos[5]] = campos[0]
        cls.controle = os.path.join(cls.tmp, "DEBIAN")
        executar("dpkg-deb", "-e", cls.deb, cls.controle)
        cls.raiz = os.path.join(cls.tmp, "raiz")
        executar("dpkg-deb", "-x", cls.deb, cls.raiz)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def caminho(self, nome):
        return os.path.join(self.raiz, nome.lstrip("./"))

    def test_lintian_so_com_as_tags_de_opt(self):
        limpo = executar("lintian", "--info", "--pedantic", self.deb, aceitar_falha=True)
        self.assertEqual((limpo.returncode, limpo.stdout), (0, ""), limpo.stderr)
        # With the overrides shown (lintian then exits 2): every one is an /opt tag, on what lies under /opt.
        todas = executar("lintian", "--info", "--pedantic", "--show-overrides", "--tag-display-limit", "0",
                         self.deb, aceitar_falha=True).stdout.splitlines()
        tags = [re.fullmatch(r"O: solvero-tef: (\S+) \[(.+)\]", l) for l in todas if not l.startswith("N:")]
        self.assertTrue(tags and all(tags), todas)
        self.assertEqual({t.group(1) for t in tags}, TAGS_DE_OPT)
        self.assertTrue({t.group(2) for t in tags} <= {k[2:] for k in self.entradas if k.startswith("./opt/")})
        with open(self.caminho("./usr/share/lintian/overrides/solvero-tef")) as f:
            declaradas = {l.split()[1] for l in f if l.startswith("solvero-tef:")}
        self.assertEqual(declaradas, TAGS_DE_OPT)

    def test_programas_sem_simbolos_nem_sanitizers(self):
        elfs = []
        for pasta, _, nomes in os.walk(self.raiz):
            for nome in nomes:
                caminho = os.path.join(pasta, nome)
                if not os.path.islink(caminho):
                    with open(caminho, "rb") as f:
                        if f.read(4) == b"\x7fELF":
                            elfs.append(caminho)
        nomes = sorted(os.path.basename(e) for e in elfs)
        esperados = ["SvcSolveroSiTef", "libclisitef.so"] + (["SolveroPdfPrint"] if ARGS.pdf == "1" else [])
        self.assertEqual(nomes, sorted(esperados))
        for elf in elfs:
            with self.subTest(elf=os.path.basename(elf)):
                secoes = executar("readelf", "-S", "-W", elf).stdout
                self.assertNotIn(".symtab", secoes)
                self.assertNotRegex(secoes, r"\.debug_")
                dinamica = executar("readelf", "-d", "-W", elf).stdout
                self.assertNotRegex(dinamica, r"lib(asan|ubsan|tsan)")
                self.assertIn("BIND_NOW", dinamica)
        self.assertNotIn("libasan", executar("dpkg-deb", "-f", self.deb, "Depends").stdout)

    def test_lista_de_arquivos(self):
        esperados = {
            "SvcSolveroSiTef": "-rwxr-xr-x",
            "SvcSolveroSiTef.ini.default": "-rw-r--r--",
            "README.md": "-rw-r--r--",
            "SECURITY.md": "-rw-r--r--",
            "Log/": "drwxr-xr-x",
            "Certificado/": "drwxr-xr-x",
            "dll/": "drwxr-xr-x",
            "docs/protocol.md": "-rw-r--r--",
            "docs/cupom-exemplo.png": "-rw-r--r--",
            "docs/pos-demo-resultado.png": "-rw-r--r--",
            "examples/cupom-exemplo.xml": "-rw-r--r--",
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
        esperados[DOC + "copyright"] = "-rw-r--r--"
        esperados[DOC + "changelog.gz"] = "-rw-r--r--"
        esperados["./usr/share/lintian/overrides/solvero-tef"] = "-rw-r--r--"
        # Files and the service's own folders; the folders above them come along.
        obtidos = {k: v for k, v in self.entradas.items()
                   if not v.startswith("d") or k.rstrip("/").rsplit("/", 1)[-1] in ("Log", "Certificado", "dll")}
        self.assertEqual(obtidos, esperados)
        # The demo's link reaches the library installed beside it.
        demo = self.caminho(PASTA + "examples/pos-demo/solvero-tef/index.js")
        self.assertTrue(os.path.isfile(demo), demo)
        # The stand-in is an example: nothing is installed as the live library.
        self.assertEqual([k for k in self.entradas if k.startswith(PASTA + "dll/") and k != PASTA + "dll/"], [])

    def test_links_da_documentacao_chegam_ao_que_o_pacote_instala(self):
        for documento in ("README.md", "SECURITY.md", "docs/protocol.md", "examples/pos-demo/README.md",
                          "clients/js/README.md"):
            caminho = self.caminho(PASTA + documento)
            with open(caminho, encoding="utf-8") as f:
                texto = f.read()
            for alvo in re.findall(r"\]\(([^)#\s]+)(?:#[^)]*)?\)", texto):
                if re.match(r"^[a-z]+:", alvo):
                    continue  # a web address
                with self.subTest(documento=documento, link=alvo):
                    self.assertTrue(os.path.exists(os.path.join(os.path.dirname(caminho), alvo)))

    def test_controle_e_changelog(self):
        campos = executar("dpkg-deb", "-f", self.deb, "Package", "Version", "Architecture", "Depends", "Maintainer",
                          "Description").stdout
        self.assertIn("Package: solvero-tef\n", campos)
        self.assertIn(f"Version: {ARGS.version}\n", campos)
        self.assertIn("adduser", campos)
        self.assertIn("ca-certificates", campos)  # update-ca-certificates for the machine's root
        self.assertIn("libssl3", campos)  # found from the program's own links
        self.assertEqual(executar("dpkg-deb", "-f", self.deb, "Recommends").stdout, "libnss3-tools\n")
        self.assertRegex(campos, r"Maintainer: [^<\n]+ <[^@>\s]+@[^>\s]+>\n")
        descricao = campos.split("Description: ", 1)[1].splitlines()
        self.assertGreater(len(descricao), 3, "an extended description")
        executar("gzip", "-t", self.caminho(DOC + "changelog.gz"))
        topo = executar("sh", "-c", f"zcat '{self.caminho(DOC + 'changelog.gz')}' | head -1").stdout
        self.assertTrue(topo.startswith(f"solvero-tef ({ARGS.version}) "), topo)

    def test_scripts_do_mantenedor(self):
        for script in ("postinst", "prerm", "postrm"):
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

    def test_prerm_desabilita_na_remocao(self):
        link = "etc/systemd/system/multi-user.target.wants/SolveroSiTefService.service"
        for acao, fica in (("upgrade", True), ("remove", False)):
            with self.subTest(acao=acao), tempfile.TemporaryDirectory() as raiz:
                # Enabled as systemctl enable or /INSTALL leave it.
                os.makedirs(os.path.dirname(os.path.join(raiz, link)))
                os.symlink("/lib/systemd/system/SolveroSiTefService.service", os.path.join(raiz, link))
                executar("sh", os.path.join(self.controle, "prerm"), acao, env=dict(os.environ, DPKG_ROOT=raiz))
                self.assertEqual(os.path.lexists(os.path.join(raiz, link)), fica)
        with tempfile.TemporaryDirectory() as raiz:
            executar("sh", os.path.join(self.controle, "prerm"), "remove", env=dict(os.environ, DPKG_ROOT=raiz))

    def test_postrm_purga_segredos_e_logs_e_guarda_o_que_e_da_loja(self):
        arquivos = {
            "SvcSolveroSiTef.ini": False, "Log/Dezembro-2026/SolveroSiTefService 13-12-2026.log": False,
            "Log/SolveroSiTefService.porta": False, "dll/CONFITLS.INI": False,
            "dll/libclisitef.so": True, "dll/NaoExcluirControleCliSiTef/estado": True,
            "Certificado/server_key.pem": True, "TEF/Pagamentos/Concluidos/1.tef": True,
        }
        for acao in ("remove", "purge"):
            with self.subTest(acao=acao), tempfile.TemporaryDirectory() as raiz:
                pasta = os.path.join(raiz, "opt", "solvero-tef")
                for nome in arquivos:
                    os.makedirs(os.path.dirname(os.path.join(pasta, nome)), exist_ok=True)
                    with open(os.path.join(pasta, nome), "w") as f:
                        f.write("x")
                saida = executar("sh", os.path.join(self.controle, "postrm"), acao,
                                 env=dict(os.environ, DPKG_ROOT=raiz)).stdout
                for nome, fica in arquivos.items():
                    self.assertEqual(os.path.exists(os.path.join(pasta, nome)), fica or acao == "remove", nome)
                if acao == "purge":
                    self.assertFalse(os.path.exists(os.path.join(pasta, "Log")))
                    for guardada in ("Certificado", "dll", "TEF"):
                        self.assertIn(f"{pasta}/{guardada}/", saida)
        with tempfile.TemporaryDirectory() as raiz:
            os.makedirs(os.path.join(raiz, "opt", "solvero-tef"))
            executar("sh", os.path.join(self.controle, "postrm"), "purge", env=dict(os.environ, DPKG_ROOT=raiz))
            self.assertFalse(os.path.exists(os.path.join(raiz, "opt", "solvero-tef")), "nothing left: folder gone")

    def test_ferramentas_acham_o_ini_do_pacote(self):
        pasta = self.caminho(PASTA)
        ini = os.path.join(pasta, "SvcSolveroSiTef.ini")
        segredo = "segredo-do-teste-do-pacote-0123456"
        with open(ini, "w") as f:
            f.write(f"[sitef]\nserver_port=48970\njwt_secret={segredo}\n")
        try:
            for ferramenta in ("session_token.py", "tef_client.py", "sales_api_dev.py"):
                with self.subTest(ferramenta=ferramenta):
                    ajuda = executar("/usr/bin/python3", os.path.join(pasta, "tools", ferramenta), "--help").stdout
                    # Compared without blanks: the help wraps long paths.
                    self.assertIn(f"(default{ini})", re.sub(r"\s", "", ajuda))
            exemplo = executar("/usr/bin/python3", os.path.join(pasta, "tools", "session_token.py"), "--example").stdout
            with tempfile.NamedTemporaryFile("w", suffix=".json") as claims:
                claims.write(exemplo)
                claims.flush()
                feito = executar("/usr/bin/python3", os.path.join(pasta, "tools", "session_token.py"), claims.name)
            self.assertEqual(feito.stderr, "", "no warning of the built-in secret")
            cabecalho, carga, assinatura = feito.stdout.strip().split(".")
            esperada = hmac.new(segredo.encode(), f"{cabecalho}.{carga}".encode(), hashlib.sha256).digest()
            self.assertEqual(base64.urlsafe_b64decode(assinatura + "=" * (-len(assinatura) % 4)), esperada)
            self.assertEqual(json.loads(base64.urlsafe_b64decode(carga + "=" * (-len(carga) % 4)))["store_code"],
                             json.loads(exemplo)["store_code"])
        finally:
            os.remove(ini)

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
        with open(self.caminho("./lib/systemd/system/SolveroSiTefService.service")) as f:
            self.assertEqual(f.read(), esperada)

    def test_o_programa_do_pacote_gera_a_cadeia_na_sua_pasta(self):
        # The step postinst runs, by the packaged program in its own layout, against a system store of the
        # test's own.
        with tempfile.TemporaryDirectory() as pasta:
            raiz = os.path.join(pasta, "raiz")
            shutil.copytree(os.path.join(self.raiz, "opt"), os.path.join(pasta, "opt"), symlinks=True)
            programa = os.path.join(pasta, "opt", "solvero-tef", "SvcSolveroSiTef")
            saida = executar(programa, "/CERT", "INSTALL", env=dict(os.environ, SOLVERO_TRUST_ROOT=raiz)).stdout
            self.assertIn("Cadeia gerada em " + os.path.join(pasta, "opt", "solvero-tef", "Certificado") + "/", saida)
            certificados = sorted(os.listdir(os.path.join(pasta, "opt", "solvero-tef", "Certificado")))
            self.assertEqual(certificados, ["ca_cert.pem", "intermediate_cert.pem", "intermediate_key.pem",
                                            "server_cert.pem", "server_key.pem"])
            locais = os.listdir(os.path.join(raiz, "usr", "local", "share", "ca-certificates"))
            self.assertEqual(len(locais), 1)
            self.assertRegex(locais[0], r"^solvero-tef-[0-9A-F]{16}\.crt$")

    def test_configuracao_padrao(self):
        with open(self.caminho(PASTA + "SvcSolveroSiTef.ini.default")) as f:
            ini = f.read()
        for linha in ("[sitef]\n", "server_port=443\n", "jwt_secret=\n"):
            self.assertIn(linha, ini)

    def test_cpack_em_outra_pasta_de_construcao_e_recusado(self):
        # The folder a newcomer has: a Debug build with AddressSanitizer.
        with tempfile.TemporaryDirectory() as saida:
            r = executar("cpack", "-G", "DEB", "-B", saida, "--config", os.path.join(ARGS.build, "CPackConfig.cmake"),
                         cwd=ARGS.build, aceitar_falha=True)
            self.assertNotEqual(r.returncode, 0)
            self.assertIn("Use scripts/package-deb.sh", r.stdout + r.stderr)
            self.assertEqual([n for n in os.listdir(saida) if n.endswith(".deb")], [])


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--raiz", required=True, help="the source tree")
    parser.add_argument("--build", required=True, help="another build folder (the tests' own)")
    parser.add_argument("--exe", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--pdf", required=True, help="1 when the PDF program is built")
    ARGS, resto = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + resto, verbosity=2)
