// The receipt renderer on GDI (under wine in CI): the metrics of the receipt font at the printer's
// resolution, drawing into a DIB, PNG pictures through the imaging component, and the refusal of
// an unknown printer.
#include <gtest/gtest.h>

#include "platform/Canvas.h"
#include "platform/Printers.h"
#include "printing/uGDIPrinter.h"

namespace {

bool Escuro(Canvas::Color c) { return ((c >> 16) & 0xFF) < 128 && ((c >> 8) & 0xFF) < 128 && (c & 0xFF) < 128; }

int LinhasComTinta(const Canvas::TBitmap& bmp) {
  int linhas = 0;
  for (int y = 0; y < bmp.Height(); ++y)
    for (int x = 0; x < bmp.Width(); ++x)
      if (Escuro(bmp.Pixel(x, y))) {
        ++linhas;
        break;
      }
  return linhas;
}

}  // namespace

TEST(GdiWin, MedidasA203Dpi) {
  TGDIPrinter p("nenhuma");
  p.BeginPreview(576, 203);
  p.Initialize();
  EXPECT_EQ(p.PtToPx(9), 25);
  EXPECT_EQ(p.LeftEdge(), 8);
  EXPECT_EQ(p.RightEdge(), 576 - 32);
  // The cell of a 25-dot character height is at least that tall.
  const int h = p.LineHeight();
  EXPECT_GE(h, 25);
  EXPECT_LT(h, 40);
  const int largura = p.TextWidth("MMMMMMMMMM");
  EXPECT_GT(largura, p.TextWidth("iiiiiiiiii") / 2);
  EXPECT_EQ(p.FitChars("MMMMMMMMMM", largura), 10);
  EXPECT_LT(p.FitChars("MMMMMMMMMM", largura - 1), 10);
  EXPECT_EQ(p.WrapText("PALAVRA " + std::string(200, 'X')).size(), 2u);
}

TEST(GdiWin, DesenhaNoBitmapEAvanca) {
  TGDIPrinter p("nenhuma");
  p.BeginPreview(576, 203);
  p.Initialize();
  p.PrintLine("CUPOM DE TESTE ÇÃO");
  p.PrintHRule();
  p.SetInverse(true);
  p.PrintLine("INVERSO");
  p.SetInverse(false);
  p.PrintLineFeed(3);
  const int y = p.CurrentY();
  auto bmp = p.EndPreview();
  ASSERT_TRUE(bmp);
  EXPECT_GE(LinhasComTinta(*bmp), p.PtToPx(9));
  // The inverse band is black across the printable width.
  const int faixa = y - 90 - p.PtToPx(9) / 2;  // inside the inverse line, above the feeds
  int pretos = 0;
  for (int x = 8; x < 576 - 32; ++x) pretos += Escuro(bmp->Pixel(x, faixa));
  EXPECT_GT(pretos, (576 - 40) / 2);
}

TEST(GdiWin, PngIdaEVoltaEEsticado) {
  Canvas::TBitmap origem(20, 10, 0xCC0000);
  const std::string png = origem.PngBytes();
  ASSERT_GT(png.size(), 8u);
  EXPECT_EQ(png.substr(1, 3), "PNG");
  const Canvas::TImage imagem = Canvas::TImage::FromPng(png);
  EXPECT_EQ(imagem.Width(), 20);
  EXPECT_EQ(imagem.Height(), 10);
  Canvas::TBitmap destino(100, 100, Canvas::kWhite);
  auto canvas = Canvas::TCanvas::OnBitmap(destino);
  canvas->StretchDraw(imagem, 10, 10, 40, 20);
  canvas.reset();
  EXPECT_EQ(destino.Pixel(30, 20), 0xCC0000u);
  EXPECT_EQ(destino.Pixel(60, 20), Canvas::kWhite);
  EXPECT_THROW(Canvas::TImage::FromPng("nao e png"), std::runtime_error);
  std::string cortado = png.substr(0, png.size() / 2);
  EXPECT_THROW(Canvas::TImage::FromPng(cortado), std::runtime_error);
}

TEST(GdiWin, ImpressoraDesconhecida) {
  EXPECT_EQ(Printers::Find("Impressora Que Nao Existe"), std::nullopt);
  TGDIPrinter p("Impressora Que Nao Existe");
  try {
    p.BeginPrint();
    FAIL() << "sem exceção";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()),
              "Impressora nao encontrada: \"Impressora Que Nao Existe\"\r\nVerifique se ela esta instalada e online.");
  }
  EXPECT_STREQ(Printers::kPdfProgramFile, "SumatraPDF.exe");
  EXPECT_STREQ(Printers::kPdfProgramLibrary, "libmupdf.dll");
}
