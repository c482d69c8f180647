// The receipt renderer on GDI (under wine in CI): the metrics of the receipt font at the printer's
// resolution, drawing into a DIB, bold heavier than normal, PNG pictures through the imaging
// component (scaled to their printed size), the refusal of an unknown printer, and the print
// queue's bounds and turns.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/Canvas.h"
#include "platform/Printers.h"
#include "printing/ntPrintQueue.h"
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

namespace {

long Tinta(const Canvas::TBitmap& bmp) {
  long n = 0;
  for (int y = 0; y < bmp.Height(); ++y)
    for (int x = 0; x < bmp.Width(); ++x) n += Escuro(bmp.Pixel(x, y));
  return n;
}

// A renderer that draws each job on a preview and records the printer it named.
struct ImpressoraDeTeste : TGDIPrinter {
  using TGDIPrinter::TGDIPrinter;
  static inline std::mutex trava;
  static inline std::vector<std::string> impressos;
  void BeginPrint() override { BeginPreview(576, 203); }
  void EndPrint() override {
    EndPreview();
    std::lock_guard<std::mutex> lock(trava);
    impressos.push_back(PrinterName());
  }
};

}  // namespace

TEST(GdiWin, NegritoMaisPesadoQueONormal) {
  // Arial has no face above 700, the weight of normal text: bold is drawn emboldened.
  for (TFontSize tamanho : {fsNormal, fsLarge}) {
    long tinta[2] = {};
    for (bool negrito : {false, true}) {
      TGDIPrinter p("nenhuma");
      p.BeginPreview(576, 203);
      p.Initialize();
      p.SetFontSize(tamanho);
      p.SetBold(negrito);
      p.PrintLine("TOTAL R$ 21,20");
      tinta[negrito] = Tinta(*p.EndPreview());
    }
    EXPECT_GE(tinta[1], tinta[0] * 115 / 100) << tamanho;
  }
}

TEST(GdiWin, ImagemDecodificadaNoTamanhoImpresso) {
  // Left half black, right half white, 400 x 300: scaled to 4 x 3 while decoded.
  Canvas::TBitmap origem(400, 300, Canvas::kWhite);
  {
    auto c = Canvas::TCanvas::OnBitmap(origem);
    c->FillRect(0, 0, 200, 300, Canvas::kBlack);
  }
  const Canvas::TImage pequena = Canvas::TImage::FromPng(origem.PngBytes(), 4, 3);
  EXPECT_EQ(pequena.Width(), 4);
  EXPECT_EQ(pequena.Height(), 3);
  const Canvas::TImage igual = Canvas::TImage::FromPng(origem.PngBytes(), 1000, 1000);
  EXPECT_EQ(igual.Width(), 400);
  Canvas::TBitmap destino(4, 3, 0x123456);
  Canvas::TCanvas::OnBitmap(destino)->StretchDraw(pequena, 0, 0, 4, 3);
  EXPECT_TRUE(Escuro(destino.Pixel(0, 1)));
  EXPECT_FALSE(Escuro(destino.Pixel(3, 1)));
}

TEST(GdiWin, FilaLimitadaPorConexaoEComVez) {
  ImpressoraDeTeste::impressos.clear();
  const std::string pasta = "fila-win-teste";
  std::filesystem::remove_all(pasta);
  std::filesystem::create_directories(pasta);
  std::vector<std::string> log;
  std::mutex travaLog;
  {
    TPrintQueue fila("SumatraPDF.exe", "Padrao", [&](const std::string& m) {
      std::lock_guard<std::mutex> lock(travaLog);
      log.push_back(m);
    });
    fila.SetRendererFactory([](const std::string& n) { return std::make_unique<ImpressoraDeTeste>(n); });
    fila.SetBounds({10, 1 << 20, 3, 1 << 20});
    const auto documento = [&](const std::string& nome) {
      const std::string caminho = pasta + "/" + nome + "_Temp.gdi";
      std::ofstream(caminho) << "<receipt><line>" << nome << "</line></receipt>";
      return caminho;
    };
    using R = TPrintQueue::TAddResult;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(fila.AddToQueue(documento("a" + std::to_string(i)), "Enxurrada", 1), R::Queued);
    EXPECT_EQ(fila.AddToQueue(documento("a3"), "Enxurrada", 1), R::Full);
    EXPECT_EQ(fila.AddToQueue(documento("b0"), "Caixa", 2), R::Queued);
    fila.Start();
    const auto guarda = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < guarda) {
      {
        std::lock_guard<std::mutex> lock(ImpressoraDeTeste::trava);
        if (ImpressoraDeTeste::impressos.size() >= 4) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // The other connection's receipt goes second, on its own printer.
  EXPECT_EQ(ImpressoraDeTeste::impressos,
            (std::vector<std::string>{"Enxurrada", "Caixa", "Enxurrada", "Enxurrada"}));
  std::filesystem::remove_all(pasta);
}
