#!/usr/bin/python3
# End-to-end tests of printing: the built service with its PDF program, a private cupsd with a
# virtual PDF printer, "/print" requests over TLS WebSocket, and the receipt preview command.
import base64
import glob
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import servico  # noqa: E402
from servico import Servico  # noqa: E402


class Impressao:
    """Paths given on the command line besides the service's own."""

    pdf_program = None
    cupsd = None
    exemplo = None
    imagem = None


def pdf_simples(texto):
    """A one-page PDF with a line of Helvetica text, written by hand."""
    conteudo = f"BT /F1 18 Tf 40 100 Td ({texto}) Tj ET".encode()
    objetos = [
        b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] /Contents 4 0 R "
        b"/Resources << /Font << /F1 5 0 R >> >> >>",
        b"<< /Length " + str(len(conteudo)).encode() + b" >>\nstream\n" + conteudo + b"\nendstream",
        b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
    ]
    saida = b"%PDF-1.4\n"
    posicoes = []
    for i, corpo in enumerate(objetos, 1):
        posicoes.append(len(saida))
        saida += f"{i} 0 obj\n".encode() + corpo + b"\nendobj\n"
    xref = len(saida)
    saida += f"xref\n0 {len(objetos) + 1}\n0000000000 65535 f \n".encode()
    for p in posicoes:
        saida += f"{p:010d} 00000 n \n".encode()
    saida += f"trailer\n<< /Size {len(objetos) + 1} /Root 1 0 R >>\nstartxref\n{xref}\n%%EOF\n".encode()
    return saida


def pixels_png(caminho):
    """Size and decompressed picture data of a PNG (same libraries make the same filtered rows)."""
    with open(caminho, "rb") as f:
        dados = f.read()
    assert dados[:8] == b"\x89PNG\r\n\x1a\n"
    pos, idat, ihdr = 8, b"", None
    while pos < len(dados):
        n = int.from_bytes(dados[pos:pos + 4], "big")
        tipo = dados[pos + 4:pos + 8]
        corpo = dados[pos + 8:pos + 8 + n]
        if tipo == b"IHDR":
            ihdr = corpo
        elif tipo == b"IDAT":
            idat += corpo
        pos += 12 + n
    return ihdr, zlib.decompress(idat)


def esperar(condicao, guarda=60.0):
    limite = time.monotonic() + guarda
    while time.monotonic() < limite:
        valor = condicao()
        if valor:
            return valor
        time.sleep(0.05)
    return condicao()


@unittest.skipUnless(os.geteuid() == 0, "um cupsd privado com cups-pdf precisa de root")
class ImpressaoReal(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pasta_cups = tempfile.mkdtemp(prefix="e2e-cups-")
        cls.impressora = f"TermicaE2E{os.getpid()}"
        soquete = subprocess.run([Impressao.cupsd, "start", cls.pasta_cups, cls.impressora], check=True,
                                 capture_output=True, text=True).stdout.strip()
        cls.ambiente = {"CUPS_SERVER": soquete}

    @classmethod
    def tearDownClass(cls):
        subprocess.run([Impressao.cupsd, "stop", cls.pasta_cups, cls.impressora], check=False)
        shutil.rmtree(cls.pasta_cups, ignore_errors=True)

    def servico(self, com_programa=True, impressora=None):
        def antes(s):
            if com_programa:
                shutil.copy2(Impressao.pdf_program, os.path.join(s.pasta, "SolveroPdfPrint"))
        # The printer named in other letter case: CUPS names are matched ignoring it.
        nome = self.impressora.lower() if impressora is None else impressora
        s = Servico(ini={"printer": nome} if nome else {}, env=self.ambiente, antes=antes)
        self.addCleanup(s.apagar)
        self.addCleanup(s.parar)
        return s

    def setUp(self):
        # Each case reads only what it printed.
        for a in glob.glob(os.path.join(self.pasta_cups, "saida", "*.pdf")):
            os.remove(a)

    def impressos(self, n):
        """The text of the first n documents printed, in the scheduler's order (job numbers)."""
        saida = os.path.join(self.pasta_cups, "saida")

        def numero(a):
            return int(re.search(r"job_(\d+)", a).group(1))
        arquivos = esperar(lambda: sorted(glob.glob(os.path.join(saida, "*.pdf")), key=numero)[:n]
                           if len(glob.glob(os.path.join(saida, "*.pdf"))) >= n else None)
        self.assertIsNotNone(arquivos, "a impressora não recebeu os trabalhos")
        textos = []
        for a in arquivos:
            self.assertTrue(os.path.basename(a).startswith("Cupom_Fiscal"), a)
            texto = esperar(lambda: subprocess.run(["pdftotext", "-layout", a, "-"], capture_output=True,
                                                   text=True).stdout.strip(), guarda=5)
            textos.append(texto)
        return textos

    def test_leiaute_e_pdf_chegam_a_impressora(self):
        s = self.servico()
        c = s.conectar()
        try:
            with open(Impressao.exemplo, "rb") as f:
                leiaute = base64.b64encode(f.read()).decode()
            pdf = base64.b64encode(pdf_simples("PDF DO CLIENTE 55")).decode()
            # Line breaks every 76 characters, as many encoders write them.
            pdf_quebrado = "\r\n".join(pdf[i:i + 76] for i in range(0, len(pdf), 76))
            c.enviar({"route": "/print", "type": "print", "data": leiaute, "file_type": "gdi"})
            c.enviar({"route": "/print", "type": "print", "data": "data:application/pdf;base64," + pdf_quebrado,
                      "file_type": "pdf"})
            # Nothing answers a print request: the next reply is the version's.
            resposta = c.pedir_json({"route": "/version", "type": "version", "category": "service_exe"})
            self.assertEqual(resposta["type"], "version")
            textos = self.impressos(2)
            self.assertIn("PADARIA PÃO QUENTE", textos[0])
            self.assertIn("R$ 21,20", textos[0])
            self.assertIn("PDF DO CLIENTE 55", textos[1])
        finally:
            c.fechar()
        # The temporary documents are gone once printed, and printed means the scheduler completed
        # the job (followed a moment after its output appears).
        self.assertTrue(esperar(lambda: not glob.glob(os.path.join(s.pasta, "*_Temp.*")), guarda=10))
        self.assertTrue(esperar(lambda: s.log_servico().count("[Impressora] Impressão concluída: ") == 2))
        self.assertEqual(s.parar(), 0)
        log = s.log_servico()
        self.assertIn(f"[Impressora] Impresso com sucesso em: {self.impressora.lower()}", log)
        self.assertEqual(log.count("[Impressora] Impressão concluída: "), 2)
        self.assertNotIn("[Impressora] Erro", log)
        self.assertNotIn("[Impressora] Processo encerrado com erro", log)
        self.assertIn("[Impressora] Thread de impressão finalizada", log)

    def test_recusas_pela_rota(self):
        s = self.servico(com_programa=False)
        c = s.conectar()
        try:
            pdf = base64.b64encode(pdf_simples("x")).decode()
            casos = [
                ({"route": "/print", "type": "print", "data": pdf, "file_type": "pdf"},
                 "SolveroPdfPrint não localizado."),
                ({"route": "/print", "type": "print", "data": pdf, "file_type": "PDF"},
                 "Tipo do arquivo inválido. Valor permitido [pdf,gdi]"),
                ({"route": "/print", "type": "print", "data": "!!!", "file_type": "gdi"},
                 "Erro na conversão do arquivo: Conteúdo base64 inválido."),
            ]
            for pedido, texto in casos:
                self.assertEqual(c.pedir_json(pedido), {"type": "error", "message": texto})
            # One answer for the bad base64: the next reply is the version's.
            self.assertEqual(c.pedir_json({"route": "/version", "type": "version", "category": "service_exe"})["type"],
                             "version")
        finally:
            c.fechar()
        self.assertEqual(glob.glob(os.path.join(s.pasta, "*_Temp.*")), [])

    def test_pdf_que_nao_e_pdf_e_recusado(self):
        s = self.servico()
        c = s.conectar()
        try:
            texto = base64.b64encode("16 bytes de texto".encode()).decode()
            self.assertEqual(c.pedir_json({"route": "/print", "type": "print", "data": texto, "file_type": "pdf"}),
                             {"type": "error", "message": "O arquivo enviado não é um PDF."})
        finally:
            c.fechar()
        self.assertEqual(glob.glob(os.path.join(s.pasta, "*_Temp.*")), [])
        self.assertNotIn("[Impressora] Arquivo adicionado na fila", s.log_servico())

    def test_impressora_configurada_com_o_servico_no_ar(self):
        s = self.servico(impressora="")
        c = s.conectar()
        try:
            leiaute = base64.b64encode(b"<receipt><line>CONFIGURADA DEPOIS 9090</line></receipt>").decode()
            pedido = {"route": "/print", "type": "print", "data": leiaute, "file_type": "gdi"}
            self.assertEqual(c.pedir_json(pedido), {"type": "error", "message": "Impressora não definida."})
            # The shop sets the printer in the INI; the service is not restarted.
            with open(s.ini, "a", encoding="utf-8") as f:
                f.write(f"printer={self.impressora}\n")
            c.enviar(pedido)
            self.assertIn("CONFIGURADA DEPOIS 9090", self.impressos(1)[0])
        finally:
            c.fechar()
        self.assertTrue(esperar(lambda: f"[Impressora] Impresso com sucesso em: {self.impressora}" in s.log_servico()))

    def test_enxurrada_de_uma_conexao_nao_segura_o_cupom_de_outra(self):
        s = self.servico()
        enxurrada, caixa = s.conectar(), s.conectar()
        try:
            def leiaute(texto):
                return base64.b64encode(f"<receipt><line>{texto}</line></receipt>".encode()).decode()
            for i in range(40):
                enxurrada.enviar({"route": "/print", "type": "print", "data": leiaute(f"ENXURRADA {i:02d}"),
                                  "file_type": "gdi"})
            caixa.enviar({"route": "/print", "type": "print", "data": leiaute("CUPOM DO CAIXA"), "file_type": "gdi"})
            # Past its share (8 documents) the flood is answered, one answer for each refused document;
            # a version request marks the end of the answers.
            enxurrada.enviar({"route": "/version", "type": "version", "category": "service_exe"})
            respostas = []
            while (resposta := json.loads(enxurrada.receber()))["type"] != "version":
                respostas.append(resposta)
            self.assertGreaterEqual(len(respostas), 20)
            self.assertEqual(respostas, [{"type": "error", "message": "Fila de impressão cheia."}] * len(respostas))
            aceitos = 40 - len(respostas)
            # The other connection's receipt is printed at the next turn, not after the flood.
            textos = self.impressos(aceitos + 1)
            posicao = next(i for i, t in enumerate(textos) if "CUPOM DO CAIXA" in t)
            self.assertLessEqual(posicao, 2, textos)
            self.assertEqual(sum("ENXURRADA" in t for t in textos), aceitos)
            # Nothing else is answered to the cashier's page.
            self.assertEqual(caixa.pedir_json({"route": "/version", "type": "version",
                                               "category": "service_exe"})["type"], "version")
        finally:
            enxurrada.fechar()
            caixa.fechar()

    def test_leiaute_para_impressora_inexistente(self):
        s = self.servico(impressora="NaoExiste")
        c = s.conectar()
        try:
            c.enviar({"route": "/print", "type": "print", "data": base64.b64encode(b"<receipt/>").decode(),
                      "file_type": "gdi"})
            self.assertTrue(esperar(lambda: "Impressora nao encontrada" in s.log_servico(), guarda=20))
        finally:
            c.fechar()
        self.assertTrue(esperar(lambda: not glob.glob(os.path.join(s.pasta, "*_Temp.*")), guarda=10))


class Previa(unittest.TestCase):
    def test_cupom_de_exemplo_do_readme(self):
        pasta = tempfile.mkdtemp(prefix="e2e-previa-")
        self.addCleanup(shutil.rmtree, pasta, True)
        saida = os.path.join(pasta, "cupom.png")
        r = subprocess.run([servico.Artefatos.exe, "/PREVIEW", Impressao.exemplo, saida], capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        # The README shows exactly what the service draws (after a change of the renderer, run
        # SvcSolveroSiTef /PREVIEW examples/cupom-exemplo.xml docs/cupom-exemplo.png).
        ihdr, dados = pixels_png(saida)
        self.assertEqual(int.from_bytes(ihdr[0:4], "big"), 637)  # 80 mm at 203 dpi, less 2 dots
        self.assertEqual((ihdr, dados), pixels_png(Impressao.imagem))

    def test_argumentos(self):
        pasta = tempfile.mkdtemp(prefix="e2e-previa-")
        self.addCleanup(shutil.rmtree, pasta, True)
        leiaute = os.path.join(pasta, "l.xml")
        with open(leiaute, "w") as f:
            f.write("<receipt><feed lines='3'/></receipt>")
        saida = os.path.join(pasta, "p.png")
        r = subprocess.run([servico.Artefatos.exe, "-preview", leiaute, saida, "300", "96"], capture_output=True)
        self.assertEqual(r.returncode, 0)
        ihdr, _ = pixels_png(saida)
        self.assertEqual((int.from_bytes(ihdr[0:4], "big"), int.from_bytes(ihdr[4:8], "big")), (300, 90 + 30))
        r = subprocess.run([servico.Artefatos.exe, "/PREVIEW", leiaute], capture_output=True, text=True)
        self.assertEqual(r.returncode, 2)
        r = subprocess.run([servico.Artefatos.exe, "/PREVIEW", os.path.join(pasta, "nada.xml"), saida],
                           capture_output=True, text=True)
        self.assertEqual(r.returncode, 1)
        self.assertIn("Arquivo de leiaute nao encontrado: ", r.stderr)


if __name__ == "__main__":
    import argparse
    parser = argparse.ArgumentParser(add_help=False, allow_abbrev=False)
    parser.add_argument("--pdf-program", required=True)
    parser.add_argument("--cupsd", required=True)
    parser.add_argument("--exemplo", required=True)
    parser.add_argument("--imagem", required=True)
    proprios, resto = parser.parse_known_args()
    Impressao.pdf_program = proprios.pdf_program
    Impressao.cupsd = proprios.cupsd
    Impressao.exemplo = proprios.exemplo
    Impressao.imagem = proprios.imagem
    sys.argv = [sys.argv[0]] + resto
    servico.executar()
