#!/usr/bin/python3
# The machine's own certificate chain end to end: /CERT INSTALL into the service's private folder, a system
# store under a folder of the test's own (SOLVERO_TRUST_ROOT) and a private NSS database; OpenSSL and Debian's
# Chromium accept the service through it and refuse a certificate for another name signed by the intermediate;
# a server certificate ten days from its end is renewed by the running service (new connections get the new
# one, an open one keeps working); REMOVE untrusts; a shop's own certificates are left alone.
import argparse
import glob
import json
import os
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import servico  # noqa: E402
from servico import GUARDA, DesdeAMarca, Servico, verificar_parada  # noqa: E402

MODULOS = None
ROTEIRO = os.path.join(os.path.dirname(os.path.abspath(__file__)), "certificado", "confianca.cjs")
SERVIDOR_CERT = "server_cert.pem"


def executar(cmd, env=None, cwd=None):
    return subprocess.run(cmd, capture_output=True, text=True, timeout=GUARDA * 4, env=env, cwd=cwd)


def openssl(*args, cwd=None):
    r = executar(["openssl", *args], cwd=cwd)
    if r.returncode != 0:
        raise AssertionError(f"openssl {' '.join(args)}: {r.stderr}")
    return r.stdout


def blocos_pem(caminho):
    with open(caminho) as f:
        texto = f.read()
    fim = "-----END CERTIFICATE-----"
    return [b.strip() + "\n" + fim + "\n" for b in texto.split(fim) if "BEGIN CERTIFICATE" in b]


def validade(pem_texto):
    """notAfter in seconds since the epoch."""
    r = subprocess.run(["openssl", "x509", "-noout", "-enddate"], input=pem_texto, capture_output=True, text=True,
                       check=True)
    return ssl.cert_time_to_seconds(r.stdout.strip().split("=", 1)[1])


def validade_do_par(cliente):
    """notAfter of the certificate the service showed this connection."""
    return ssl.cert_time_to_seconds(cliente._ws.transport.get_extra_info("ssl_object").getpeercert()["notAfter"])


def emitir(pasta, nome, nomes_alternativos, dias, chave=None):
    """A leaf for the names signed with the intermediate's key (whoever can read that file could do this);
    returns its PEM file."""
    chave = chave or os.path.join(pasta, f"{nome}_key.pem")
    if not os.path.exists(chave):
        openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", chave)
    ext = os.path.join(pasta, f"{nome}.ext")
    with open(ext, "w") as f:
        f.write(f"subjectAltName={nomes_alternativos}\nbasicConstraints=critical,CA:FALSE\nextendedKeyUsage=serverAuth\n")
    csr = os.path.join(pasta, f"{nome}.csr")
    saida = os.path.join(pasta, f"{nome}_cert.pem")
    openssl("req", "-new", "-key", chave, "-subj", "/CN=" + nome, "-out", csr)
    openssl("x509", "-req", "-in", csr, "-CA", os.path.join(pasta, "intermediate_cert.pem"),
            "-CAkey", os.path.join(pasta, "intermediate_key.pem"), "-set_serial", str(int(time.time() * 1000)),
            "-days", str(dias), "-extfile", ext, "-out", saida)
    return saida


class ServidorTls:
    """A TLS server on loopback that shows a certificate chain to whoever connects and answers one HTTP line."""

    def __init__(self, cadeia, chave):
        self._ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self._ctx.load_cert_chain(cadeia, chave)
        self._sock = socket.create_server(("127.0.0.1", 0))
        self.porta = self._sock.getsockname()[1]
        self._parar = False
        threading.Thread(target=self._servir, daemon=True).start()

    def _servir(self):
        while not self._parar:
            try:
                conexao, _ = self._sock.accept()
            except OSError:
                return
            # Browsers open connections ahead of need: each one is served on its own.
            threading.Thread(target=self._responder, args=(conexao,), daemon=True).start()

    def _responder(self, conexao):
        try:
            conexao.settimeout(GUARDA)
            with self._ctx.wrap_socket(conexao, server_side=True) as tls:
                tls.recv(4096)
                tls.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n"
                            b"Connection: close\r\n\r\nok")
        except (OSError, ssl.SSLError):
            pass  # the browser refused the certificate

    def fechar(self):
        self._parar = True
        self._sock.close()


def navegador(home, verificacoes):
    """Runs Chromium with that home folder through the checks; one result per check."""
    entrada = {"modules": MODULOS, "home": home, "checks": verificacoes}
    r = executar(["node", ROTEIRO, json.dumps(entrada)])
    if r.returncode != 0:
        raise AssertionError(f"o navegador falhou: {r.stderr[-3000:]}")
    return json.loads(r.stdout.strip().splitlines()[-1])


class CadeiaDaMaquinaTest(DesdeAMarca, unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="e2e-cadeia-")
        # Stands for "/" of the system store: the machine's own is never touched.
        self.raiz = os.path.join(self.tmp, "raiz")
        self.home = os.path.join(self.tmp, "home")
        self.nssdb = os.path.join(self.home, ".pki", "nssdb")
        self.env = dict(os.environ, SOLVERO_TRUST_ROOT=self.raiz)
        # A store is never empty: another authority is there before ours.
        locais = os.path.join(self.raiz, "usr", "local", "share", "ca-certificates")
        os.makedirs(locais)
        openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
                "-subj", "/CN=Outra Autoridade", "-keyout", os.path.join(self.tmp, "outra_key.pem"),
                "-out", os.path.join(locais, "outra.crt"))

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def cert(self, svc, *acao):
        return executar([svc.exe, "/CERT", *acao], env=self.env)

    def certificados(self, svc):
        return os.path.join(svc.pasta, "Certificado")

    def instalar(self, svc):
        """Replaces the development certificates copied by the fixture with the machine's chain, then leaves a
        server certificate ten days from its end whose renewal cannot happen yet (the intermediate's key is
        set aside)."""
        pasta = self.certificados(svc)
        shutil.rmtree(pasta)
        r = self.cert(svc, "INSTALL", "/NSSDB=" + self.nssdb)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("Cadeia gerada em " + pasta + "/", r.stdout)
        self.assertIn("intermediária restrita a DNS:localhost, IP:127.0.0.1, IP:::1", r.stdout)
        self.instalacao = r.stdout
        curto = emitir(pasta, "curto", "DNS:localhost,IP:127.0.0.1,IP:::1", 10,
                       chave=os.path.join(pasta, "server_key.pem"))
        with open(curto) as f, open(os.path.join(pasta, "intermediate_cert.pem")) as g:
            cadeia = f.read() + g.read()
        for sobra in glob.glob(os.path.join(pasta, "curto*")):
            os.remove(sobra)
        with open(os.path.join(pasta, SERVIDOR_CERT), "w") as f:
            f.write(cadeia)
        os.rename(os.path.join(pasta, "intermediate_key.pem"), os.path.join(self.tmp, "intermediate_key.pem"))

    def test_instalar_confiar_renovar_e_remover(self):
        svc = Servico(ini={"cert_check_interval_ms": 100}, antes=self.instalar)
        pasta = self.certificados(svc)
        ca = os.path.join(pasta, "ca_cert.pem")
        intermediaria = os.path.join(pasta, "intermediate_cert.pem")
        try:
            # The root's key is nowhere: no key in the folder belongs to the root; the keys are the owner's only.
            publica_da_raiz = openssl("x509", "-in", ca, "-noout", "-pubkey")
            chaves = []
            for caminho in [os.path.join(pasta, n) for n in sorted(os.listdir(pasta))] + [
                    os.path.join(self.tmp, "intermediate_key.pem")]:
                r = executar(["openssl", "pkey", "-in", caminho, "-pubout"])
                if r.returncode == 0:
                    chaves.append(caminho)
                    self.assertNotEqual(r.stdout, publica_da_raiz, caminho)
                    self.assertEqual(os.stat(caminho).st_mode & 0o777, 0o600, caminho)
            self.assertEqual(len(chaves), 2, chaves)

            # Started on the ten-day certificate: renewal failed (logged once), the start line warns.
            a = svc.conectar()
            curto = validade(blocos_pem(os.path.join(pasta, SERVIDOR_CERT))[0])
            self.assertEqual(validade_do_par(a), curto)
            self.assertLess(curto - time.time(), 10 * 86400 + 60)
            self.assertEqual(json.loads(a.pedir({"route": "/version", "type": "version", "category": "service_exe"}))
                             ["type"], "version")
            status = self.cert(svc, "STATUS").stdout
            self.assertIn("(9 dias); o serviço o renova na próxima verificação", status)

            # The key back: the next look renews; new handshakes get the new certificate.
            os.rename(os.path.join(self.tmp, "intermediate_key.pem"), os.path.join(pasta, "intermediate_key.pem"))
            self.svc, self.marca_log = svc, 0
            self.esperar_log("Certificado TLS carregado para as novas conexões")
            b = svc.conectar()
            novo = validade(blocos_pem(os.path.join(pasta, SERVIDOR_CERT))[0])
            self.assertEqual(validade_do_par(b), novo)
            self.assertGreater(novo - time.time(), 364 * 86400)
            # The open connection goes on with the certificate it was made with.
            self.assertEqual(json.loads(a.pedir({"route": "/version", "type": "version", "category": "service_exe"}))
                             ["type"], "version")
            self.assertEqual(validade_do_par(a), curto)
            a.fechar()
            b.fechar()
            log = svc.log_servico()
            self.assertEqual(log.count("Não foi possível renovar o certificado TLS: "), 1, log)
            self.assertIn("intermediate_key.pem", log)
            self.assertEqual(log.count("Certificado TLS renovado: \"CN=localhost,O=Solvero\""), 1, log)
            self.assertIn("Atenção: o certificado TLS vence em 9 dias", log)

            # OpenSSL: the server certificate through the chain, by name and by address, from the folder and from
            # the system store update-ca-certificates made; another name from the same intermediate is refused.
            folha = os.path.join(self.tmp, "folha.pem")
            with open(folha, "w") as f:
                f.write(blocos_pem(os.path.join(pasta, SERVIDOR_CERT))[0])
            for verificacao in (["-verify_hostname", "localhost"], ["-verify_ip", "127.0.0.1"], ["-verify_ip", "::1"]):
                self.assertIn(": OK", openssl("verify", "-CAfile", ca, "-untrusted", intermediaria, *verificacao, folha))
            loja = os.path.join(self.raiz, "etc", "ssl", "certs")
            self.assertIn(": OK", openssl("verify", "-no-CAfile", "-CApath", loja, "-untrusted", intermediaria, folha))
            alheio = emitir(pasta, "alheio", "DNS:example.com", 30)
            r = executar(["openssl", "verify", "-CAfile", ca, "-untrusted", intermediaria, alheio])
            self.assertNotEqual(r.returncode, 0)
            self.assertIn("permitted subtree violation", r.stdout + r.stderr)

            # Chromium: trusted through the NSS database alone, the WebSocket opens and answers; example.com from
            # the same intermediate is refused (a localhost certificate made the same way, beside it, is taken: the
            # name is what differs); a home without the database trusts nothing.
            servidores = {}
            for nome, nomes in (("alheio", None), ("controle", "DNS:localhost")):
                folha_nome = alheio if nomes is None else emitir(pasta, nome, nomes, 30)
                with open(folha_nome) as f, open(intermediaria) as g, open(folha_nome + ".cadeia", "w") as h:
                    h.write(f.read() + g.read())
                servidores[nome] = ServidorTls(folha_nome + ".cadeia", os.path.join(pasta, f"{nome}_key.pem"))
            try:
                saude = f"https://localhost:{svc.porta}/health"
                visto = navegador(self.home, [
                    {"kind": "page", "url": saude},
                    {"kind": "websocket", "url": f"wss://localhost:{svc.porta}/"},
                    {"kind": "page", "url": f"https://example.com:{servidores['alheio'].porta}/"},
                    {"kind": "page", "url": f"https://localhost:{servidores['controle'].porta}/"},
                ])
                vazio = os.path.join(self.tmp, "home-vazio")
                os.makedirs(vazio)
                sem_banco = navegador(vazio, [{"kind": "page", "url": saude}])
            finally:
                for s in servidores.values():
                    s.fechar()
            self.assertEqual(visto[0]["status"], 200, visto)
            self.assertEqual(json.loads(visto[0]["text"])["status"], "running")
            self.assertTrue(visto[1]["opened"], visto)
            self.assertEqual(json.loads(visto[1]["message"])["type"], "version")
            self.assertEqual(visto[2], {"error": "net::ERR_CERT_INVALID"}, visto)
            self.assertEqual(visto[3], {"status": 200, "text": "ok"}, visto)
            self.assertEqual(sem_banco, [{"error": "net::ERR_CERT_AUTHORITY_INVALID"}])
            for sobra in glob.glob(os.path.join(pasta, "alheio*")) + glob.glob(os.path.join(pasta, "controle*")):
                os.remove(sobra)

            status = self.cert(svc, "STATUS")
            self.assertEqual(status.returncode, 0, status.stderr)
            for linha in ("Cadeia gerada por este serviço; a chave da raiz foi descartada ao assinar a intermediária.",
                          "restrições de nome (críticas): permitidos DNS:localhost, IP:127.0.0.1, IP:::1",
                          "Servidor:      CN=localhost,O=Solvero, nomes DNS:localhost, IP:127.0.0.1, IP:::1",
                          "(update-ca-certificates): sim",
                          f"banco NSS {self.nssdb}: sim"):
                self.assertIn(linha, status.stdout)

            # REMOVE: out of the store OpenSSL reads, out of the database Chromium reads.
            r = self.cert(svc, "REMOVE")
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            self.assertIn(f"Raiz removida do banco NSS {self.nssdb}.", r.stdout)
            status = self.cert(svc, "STATUS").stdout
            self.assertIn("(update-ca-certificates): não", status)
            self.assertNotIn(f"banco NSS {self.nssdb}", status)
            self.assertIn(f"banco NSS {self.nssdb}: não", self.cert(svc, "STATUS", "/NSSDB=" + self.nssdb).stdout)
            r = executar(["openssl", "verify", "-no-CAfile", "-CApath", loja, "-untrusted", intermediaria, folha])
            self.assertNotEqual(r.returncode, 0, r.stdout)
            self.assertEqual(navegador(self.home, [{"kind": "page", "url": f"https://localhost:{svc.porta}/health"}]),
                             [{"error": "net::ERR_CERT_AUTHORITY_INVALID"}])

            # A till switched on with ten days left starts on a renewed certificate.
            self.assertEqual(svc.parar(), 0, svc.erros()[-3000:])
            curto = emitir(pasta, "curto", "DNS:localhost,IP:127.0.0.1,IP:::1", 10,
                           chave=os.path.join(pasta, "server_key.pem"))
            with open(curto) as f, open(intermediaria) as g, open(os.path.join(pasta, SERVIDOR_CERT), "w") as h:
                h.write(f.read() + g.read())
            for sobra in glob.glob(os.path.join(pasta, "curto*")):
                os.remove(sobra)
            svc.reiniciar()
            c = svc.conectar()
            self.assertGreater(validade_do_par(c) - time.time(), 364 * 86400)
            c.fechar()
            self.assertEqual(svc.log_servico().count("Certificado TLS renovado: \"CN=localhost,O=Solvero\""), 2)
        finally:
            verificar_parada(svc)

    def test_certificado_da_loja_fica_como_esta(self):
        svc = Servico()  # the fixture's certificates: a CA of someone else's and its server certificate
        pasta = self.certificados(svc)
        try:
            antes = {n: open(os.path.join(pasta, n), "rb").read() for n in os.listdir(pasta)}
            r = self.cert(svc, "INSTALL", "/NSSDB=" + self.nssdb)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn("não foi gerado por este serviço", r.stdout)
            self.assertIn("nada é gerado nem substituído", r.stdout)
            depois = {n: open(os.path.join(pasta, n), "rb").read() for n in os.listdir(pasta)}
            self.assertEqual(depois, antes)
            self.assertEqual(os.listdir(os.path.join(self.raiz, "usr", "local", "share", "ca-certificates")),
                             ["outra.crt"])
            self.assertFalse(os.path.exists(self.nssdb))
            status = self.cert(svc, "STATUS").stdout
            self.assertIn("não foi gerado por este serviço", status)
            self.assertIn("Servidor:      CN=localhost,O=Solvero", status)
            self.assertEqual(self.cert(svc, "RENEW").returncode, 1)
            self.assertIn("nada a remover", self.cert(svc, "REMOVE").stdout)
            # The service serves it as before.
            cli = svc.conectar()
            cli.fechar()
            self.assertNotIn("renovar", svc.log_servico())
        finally:
            verificar_parada(svc)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--modules", required=True, help="node_modules folder holding playwright-core")
    args, resto = parser.parse_known_args()
    MODULOS = args.modules
    sys.argv = [sys.argv[0]] + resto
    servico.executar()
