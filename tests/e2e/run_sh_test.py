#!/usr/bin/python3
# ./run.sh with a service already running from the same folder: the new files are installed beside the ones
# the running service uses (it goes on working with them), and no second service is started on the busy port.
import argparse
import base64
import filecmp
import json
import os
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import servico  # noqa: E402
from servico import Artefatos, Cliente, claims_padrao, porta_escutando, porta_livre  # noqa: E402

RAIZ = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SEM_PINPAD = None


class RunShTest(unittest.TestCase):
    def setUp(self):
        self.pasta = tempfile.mkdtemp(prefix="e2e-runsh-")
        # A build folder of run.sh's layout holding the programs under test.
        self.build = os.path.join(self.pasta, "build")
        os.makedirs(os.path.join(self.build, "service"))
        os.makedirs(os.path.join(self.build, "simulator"))
        shutil.copy2(Artefatos.exe, os.path.join(self.build, "service", "SvcSolveroSiTef"))
        shutil.copy2(Artefatos.clisitef, os.path.join(self.build, "simulator", "libclisitef.so"))
        self.runtime = os.path.join(self.pasta, "runtime")
        os.makedirs(self.runtime)
        self.porta = porta_livre()
        with open(os.path.join(self.runtime, "SvcSolveroSiTef.ini"), "w") as f:
            f.write(f"[sitef]\nserver_port={self.porta}\n")
        # Certificates already there: make-dev-cert.sh keeps them (making new ones is slow).
        shutil.copytree(Artefatos.certificados(), os.path.join(self.runtime, "Certificado"))
        self.ambiente = dict(os.environ, SOLVERO_NO_BUILD="1", BUILD_DIR=self.build, RUNTIME=self.runtime)
        for var in ("CLISITEF_SIM_PINPAD", "CLISITEF_SIM_WAIT_MS", "CLISITEF_SIM_JOURNAL"):
            self.ambiente.pop(var, None)
        self.primeiro = None

    def tearDown(self):
        self.parar_run_sh()
        shutil.rmtree(self.pasta, ignore_errors=True)

    def parar_run_sh(self):
        if self.primeiro and self.primeiro.poll() is None:
            # TERM first: run.sh then stops its printer too.
            self.primeiro.terminate()
            try:
                self.primeiro.wait(servico.GUARDA)
            except subprocess.TimeoutExpired:
                self.primeiro.kill()
                self.primeiro.wait()
        # The service is run.sh's child: one that outlived a run.sh killed outright goes too.
        exe = os.path.join(self.runtime, "SvcSolveroSiTef").encode()
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    if f.read().split(b"\0")[0] == exe:
                        os.kill(int(pid), signal.SIGKILL)
            except OSError:
                continue
        # Nothing of a development printer outlives the case, even when run.sh did not end well.
        fila, pasta = self.impressora_em_uso()
        if fila:
            subprocess.run([os.path.join(RAIZ, "scripts", "cupsd-privado.sh"), "stop", pasta, fila],
                           capture_output=True)
            shutil.rmtree(pasta, ignore_errors=True)

    def impressora_em_uso(self):
        """(queue, scheduler folder) of the development printer run.sh runs, as it notes them; (None, None)."""
        try:
            with open(os.path.join(self.runtime, "impressora", "fila")) as f:
                fila, pasta = f.read().split("\n")[:2]
            return fila, pasta
        except (OSError, ValueError):
            return None, None

    def esperar_porta(self, processo, nome):
        limite = time.monotonic() + servico.GUARDA
        while not porta_escutando(self.porta):
            self.assertIsNone(processo.poll(), self.ler(nome + ".err"))
            self.assertLess(time.monotonic(), limite, "o serviço de run.sh não abriu a porta")
            time.sleep(0.05)

    @staticmethod
    def cupsd_rodando(pasta):
        """Whether a scheduler of that folder runs, found by its configuration file."""
        conf = os.path.join(pasta, "etc", "cupsd.conf")
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    if conf.encode() in f.read():
                        return True
            except OSError:
                continue
        return False

    def run_sh(self, nome, *opcoes):
        """run.sh in the background, its output in files of the test folder (a pipe nobody reads would fill)."""
        saida = open(os.path.join(self.pasta, nome + ".out"), "wb")
        erros = open(os.path.join(self.pasta, nome + ".err"), "wb")
        with saida, erros:
            return subprocess.Popen(["/bin/bash", os.path.join(RAIZ, "run.sh"), *opcoes], env=self.ambiente,
                                    cwd=self.pasta, stdout=saida, stderr=erros)

    def ler(self, nome):
        with open(os.path.join(self.pasta, nome), "rb") as f:
            return f.read().decode(errors="replace")

    def status_do_pinpad(self):
        cli = Cliente(self.porta, os.path.join(self.runtime, "Certificado", "ca_cert.pem"))
        try:
            cli.enviar({"route": "/session/start", "type": "session", "token": servico.token(claims_padrao())})
            while (r := json.loads(cli.receber()))["type"] == "message":
                pass
            self.assertEqual(r["type"], "session", r)
            return json.loads(cli.pedir({"route": "/pinpad/status", "type": "status", "session_uuid": r["session_uuid"]}))
        finally:
            cli.fechar()

    def versoes(self):
        """The running service's version as "/version" and GET /health report it."""
        ca = os.path.join(self.runtime, "Certificado", "ca_cert.pem")
        cli = Cliente(self.porta, ca)
        try:
            versao = json.loads(cli.pedir({"route": "/version", "type": "version", "category": "service_exe"}))
        finally:
            cli.fechar()
        cabecalho, corpo = servico.pedido_https(self.porta, ca, "GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n")
        self.assertEqual(cabecalho[0], "HTTP/1.1 200 OK")
        return versao["version"], json.loads(corpo)["version"]

    def test_segundo_run_sh_instala_sem_derrubar_o_servico_e_recusa_a_porta_ocupada(self):
        self.primeiro = self.run_sh("primeiro")
        self.esperar_porta(self.primeiro, "primeiro")
        instalada = os.path.join(self.runtime, "dll", "libclisitef.so")
        self.assertTrue(filecmp.cmp(instalada, Artefatos.clisitef, shallow=False))
        self.assertEqual(self.status_do_pinpad()["status"], "connected")
        self.assertEqual(self.versoes(), (Artefatos.versao, Artefatos.versao))

        # A new build brings another library and an executable of another version (here: none); the running
        # service keeps the library it loaded and goes on reporting its own version.
        shutil.copy2(SEM_PINPAD, os.path.join(self.build, "simulator", "libclisitef.so"))
        servico.apagar_versao(os.path.join(self.build, "service", "SvcSolveroSiTef"))
        segundo = self.run_sh("segundo")
        segundo.wait(servico.GUARDA)
        saida, erros = self.ler("segundo.out"), self.ler("segundo.err")
        self.assertEqual(segundo.returncode, 1, saida + erros)
        self.assertIn(f"A porta {self.porta} já está em uso", erros)
        self.assertNotIn("Solvero TEF Server em wss://", saida)
        self.assertTrue(filecmp.cmp(instalada, SEM_PINPAD, shallow=False), "a nova biblioteca não foi instalada")
        self.assertEqual([n for n in os.listdir(os.path.dirname(instalada)) if ".novo-" in n], [])

        # Overwritten in place, the library under the running service would have changed beneath it.
        self.assertEqual(self.status_do_pinpad()["status"], "connected")
        novo = subprocess.run([os.path.join(self.runtime, "SvcSolveroSiTef"), "/VERSION"], capture_output=True,
                              text=True, timeout=servico.GUARDA)
        self.assertEqual(novo.stdout, "Solvero TEF Server Versão não encontrada\n", "o novo executável foi instalado")
        self.assertEqual(self.versoes(), (Artefatos.versao, Artefatos.versao))
        self.assertIsNone(self.primeiro.poll())
        self.primeiro.send_signal(signal.SIGTERM)
        self.assertEqual(self.primeiro.wait(servico.GUARDA), 0)
        erros_primeiro = self.ler("primeiro.err")
        self.assertNotIn("Sanitizer", erros_primeiro)
        # The service's log lines reach the terminal run.sh was started from.
        self.assertIn("] O serviço foi inciado.\n", erros_primeiro)
        texto = self.ler("primeiro.out")
        for parte in (f"Solvero TEF Server em wss://localhost:{self.porta}", "tools/session_token.py",
                      "examples/pos-demo", "tools/tef_client.py", "docs/protocol.md"):
            self.assertIn(parte, texto)


    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("cupsd"), "a private cupsd with cups-pdf needs root")
    def test_impressora_de_desenvolvimento_imprime_um_cupom_em_pdf(self):
        """run.sh starts a CUPS of its own with a cups-pdf queue, names it in the INI, says where the PDFs land, and
        takes it all away when it ends; a printer of the INI's own, or --sem-impressora, leaves it out."""
        ini = os.path.join(self.runtime, "SvcSolveroSiTef.ini")
        fila = f"SolveroPDF-dev-{self.porta}"
        saida = os.path.join(self.runtime, "impressora", "saida")
        conf = f"/etc/cups/cups-pdf-{fila}.conf"
        casos = [
            # name, printer in the INI before, options, printer after, what run.sh says of it
            ("sem printer", None, (), fila,
             f'Impressora:   fila "{fila}" (cups-pdf num CUPS só desta execução); os PDFs ficam em {saida}/'),
            ("a de antes", fila, (), fila, f'Impressora:   fila "{fila}"'),
            ("outra impressora", "HP_LaserJet", (), "HP_LaserJet", 'Impressora:   printer="HP_LaserJet" do INI mantida'),
            ("sem impressora", None, ("--sem-impressora",), None, "Impressora:   não iniciada (--sem-impressora)"),
        ]
        for nome, antes, opcoes, depois, dito in casos:
            with self.subTest(nome):
                with open(ini, "w") as f:
                    f.write(f"[sitef]\nserver_port={self.porta}\n" + (f"printer={antes}\n" if antes else "") +
                            "[outra]\nprinter=x\n")
                os.chmod(ini, 0o600)
                self.primeiro = self.run_sh(nome, *opcoes)
                self.nome_atual = nome
                try:
                    self.esperar_porta(self.primeiro, nome)
                    self.assertIn(dito, self.ler(nome + ".out"))
                    self.assertEqual(servico.ler_ini(ini)["sitef"].get("printer"), depois)
                    self.assertEqual(servico.ler_ini(ini)["outra"]["printer"], "x")
                    self.assertEqual(stat.S_IMODE(os.stat(ini).st_mode), 0o600)
                    self.assertEqual(os.path.exists(conf), depois == fila)
                    em_uso, pasta = self.impressora_em_uso()
                    self.assertEqual(em_uso, fila if depois == fila else None)
                    if depois == fila:
                        self.assertTrue(pasta.startswith("/tmp/solvero-impressora-"), pasta)
                        self.assertTrue(self.cupsd_rodando(pasta))
                        self.imprimir_e_ler(saida, f"Caso {nome}")
                    self.primeiro.send_signal(signal.SIGTERM)
                    self.assertEqual(self.primeiro.wait(servico.GUARDA), 0, self.ler(nome + ".err"))
                finally:
                    self.parar_run_sh()  # the next case needs the port, whatever became of this one
                # Nothing of the printer outlives run.sh but the PDFs and the INI's line.
                self.assertFalse(os.path.exists(conf))
                if pasta:
                    self.assertFalse(self.cupsd_rodando(pasta))
                    self.assertFalse(os.path.exists(pasta))
                self.assertEqual(self.impressora_em_uso(), (None, None))

    def log_da_fila(self):
        """The end of the run's scheduler's error log, for a job that never came out."""
        _, pasta = self.impressora_em_uso()
        try:
            with open(os.path.join(pasta or "", "log", "error_log"), errors="replace") as f:
                return f.read()[-3000:]
        except OSError as e:
            return f"(sem log do CUPS: {e})"

    def imprimir_e_ler(self, saida, texto):
        """A receipt layout sent to "/print"; its PDF must come out of the queue with the text."""
        antes = set(os.listdir(saida))
        cli = Cliente(self.porta, os.path.join(self.runtime, "Certificado", "ca_cert.pem"))
        try:
            leiaute = f"<receipt><title>Cupom de desenvolvimento</title><line>{texto}</line></receipt>"
            cli.enviar({"route": "/print", "type": "print", "file_type": "gdi",
                        "data": base64.b64encode(leiaute.encode()).decode()})
            limite = time.monotonic() + 60
            while True:
                novos = [n for n in os.listdir(saida) if n.endswith(".pdf") and n not in antes]
                lido = novos and subprocess.run(["pdftotext", os.path.join(saida, novos[0]), "-"], capture_output=True,
                                                text=True).stdout
                if lido and texto in lido:
                    break
                self.assertLess(time.monotonic(), limite, f"nenhum PDF com o cupom em {saida}: {novos} {lido!r}\n"
                                f"{self.ler(self.nome_atual + '.err')[-3000:]}\n{self.log_da_fila()}")
                # A print that is taken is not answered: any answer is the refusal.
                resposta = cli.receber_em(0.1)
                self.assertIsNone(resposta, "a impressão foi recusada")
            self.assertIn("Cupom de desenvolvimento", lido)
        finally:
            cli.fechar()

    def test_ini_com_o_segredo_so_do_dono(self):
        """run.sh makes the INI with a jwt_secret of its own readable by its owner only, and narrows one an older
        run.sh left readable by everyone; it stops there when the port is busy."""
        ini = os.path.join(self.runtime, "SvcSolveroSiTef.ini")
        casos = [
            # name, INI before (None: none), port run.sh finds busy
            ("novo", None, 8443),
            ("antigo legível por todos", 0o644, self.porta),
        ]
        for nome, modo_antes, porta in casos:
            with self.subTest(nome):
                if os.path.exists(ini):
                    os.remove(ini)
                if modo_antes is not None:
                    with open(ini, "w") as f:
                        f.write(f"[sitef]\nserver_port={porta}\njwt_secret=antigo\n")
                    os.chmod(ini, modo_antes)
                ocupante = socket.socket(socket.AF_INET6)
                try:
                    try:
                        ocupante.bind(("::", porta))
                        ocupante.listen(1)
                    except OSError:
                        pass  # another program has it: busy all the same
                    processo = self.run_sh(nome)
                    processo.wait(servico.GUARDA)
                finally:
                    ocupante.close()
                self.assertEqual(processo.returncode, 1, self.ler(nome + ".err"))
                self.assertIn(f"A porta {porta} já está em uso", self.ler(nome + ".err"))
                self.assertEqual(stat.S_IMODE(os.stat(ini).st_mode), 0o600)
                segredo = servico.ler_ini(ini)["sitef"]["jwt_secret"]
                if modo_antes is None:
                    self.assertRegex(segredo, r"^[0-9a-f]{32}$")
                else:
                    self.assertEqual(segredo, "antigo")


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--sem-pinpad", required=True, help="the stand-in library without VerificaPresencaPinPad")
    args, resto = parser.parse_known_args()
    SEM_PINPAD = args.sem_pinpad
    sys.argv = [sys.argv[0]] + resto
    servico.executar(com_versao=True)
