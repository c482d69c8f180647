// The receipt renderer on preview bitmaps at a thermal printer's 203 dpi: margins, font, rows,
// rules, feeds, wrapping, inverse video, pictures and QR codes, checked dot by dot; and the page
// as a PDF whose text stays text.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <png.h>
#include <qrencode.h>

#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>

#include "QrPng.h"
#include "platform/Base64.h"
#include "platform/Files.h"
#include "printing/uGDIPrinter.h"

using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

constexpr int kDpi = 203;

bool Dark(Canvas::Color c) {
  const int r = (c >> 16) & 0xFF, g = (c >> 8) & 0xFF, b = c & 0xFF;
  return r + g + b < 3 * 128;
}

struct Box {
  int x0 = INT_MAX, y0 = INT_MAX, x1 = -1, y1 = -1;  // inclusive
  bool Empty() const { return x1 < 0; }
  int Width() const { return x1 - x0 + 1; }
  int Height() const { return y1 - y0 + 1; }
};

// The dark dots inside [x0, x1) x [y0, y1).
Box Ink(const Canvas::TBitmap& bmp, int x0, int y0, int x1, int y1) {
  Box b;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x)
      if (Dark(bmp.Pixel(x, y))) {
        b.x0 = std::min(b.x0, x);
        b.y0 = std::min(b.y0, y);
        b.x1 = std::max(b.x1, x);
        b.y1 = std::max(b.y1, y);
      }
  return b;
}

Box Ink(const Canvas::TBitmap& bmp) { return Ink(bmp, 0, 0, bmp.Width(), bmp.Height()); }

bool SameBitmaps(const Canvas::TBitmap& a, const Canvas::TBitmap& b) {
  if (a.Width() != b.Width() || a.Height() != b.Height()) return false;
  for (int y = 0; y < a.Height(); ++y)
    for (int x = 0; x < a.Width(); ++x)
      if (a.Pixel(x, y) != b.Pixel(x, y)) return false;
  return true;
}

// A renderer previewing at 203 dpi, initialised.
struct Preview {
  TGDIPrinter p{"Termica"};
  explicit Preview(int width = 640, int dpi = kDpi) {
    p.BeginPreview(width, dpi);
    p.Initialize();
  }
  std::unique_ptr<Canvas::TBitmap> End() { return p.EndPreview(); }
};

std::string SolidPng(int w, int h, Canvas::Color color) {
  Canvas::TBitmap bmp(w, h, color);
  return Base64::Encode(bmp.PngBytes());
}

std::string Output(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  ::pclose(f);
  return out;
}

}  // namespace

TEST(GDIPrinter, ThermalPrinterMetrics) {
  Preview v;
  EXPECT_EQ(v.p.LeftEdge(), 8);
  EXPECT_EQ(v.p.RightEdge(), 640 - 32);
  EXPECT_EQ(v.p.PrintableWidth(), 600);
  EXPECT_EQ(v.p.PtToPx(9), 25);   // 25.375 rounded
  EXPECT_EQ(v.p.PtToPx(10), 28);  // 28.19
  EXPECT_EQ(v.p.PtToPx(-9), -25);
  EXPECT_EQ(v.p.MmToPx(35), 280);
  EXPECT_EQ(v.p.FontFamily(), "Liberation Sans");
  // Ascent and descent of a 25-dot Liberation Sans, each rounded: 23 + 5.
  EXPECT_EQ(v.p.LineHeight(), 28);
  v.p.SetFontSize(fsLarge);
  EXPECT_EQ(v.p.LineHeight(), 31);  // 28-dot font: 25 + 6
  // The drawn capital H is as tall as a 25-dot face's capitals (0.73 em).
  Preview h;
  h.p.PrintLine("H");
  const Box ink = Ink(*h.End());
  EXPECT_EQ(ink.Height(), 18);
  EXPECT_EQ(ink.y1, 22);  // sits on the baseline, 23 dots below the top of the cell
  EXPECT_GE(ink.x0, 8);
  EXPECT_LE(ink.x0, 10);
}

TEST(GDIPrinter, NoCanvasDrawsNothing) {
  TGDIPrinter p("x");
  p.Initialize();
  EXPECT_EQ(p.LineHeight(), 20);
  p.PrintLine("a");
  p.PrintText("b");
  p.PrintLineFeed(3);
  p.PrintHRule();
  p.PrintQRCode("", "t");
  EXPECT_EQ(p.CurrentY(), 0);
  EXPECT_EQ(p.EndPreview(), nullptr);
}

TEST(GDIPrinter, LineFeedsMoveThirtyDotsAndMarkTheLeftEdge) {
  Preview v;
  v.p.PrintLineFeed(3);
  EXPECT_EQ(v.p.CurrentY(), 90);
  v.p.PrintLineFeed(0);
  v.p.PrintLineFeed(-4);
  EXPECT_EQ(v.p.CurrentY(), 90);
  const auto bmp = v.End();
  for (int y = 0; y < 90; ++y) EXPECT_EQ(Dark(bmp->Pixel(0, y)), y == 29 || y == 59 || y == 89) << y;
  EXPECT_TRUE(Ink(*bmp, 1, 0, bmp->Width(), bmp->Height()).Empty());
}

TEST(GDIPrinter, HorizontalRuleIsThreeDotsAcrossThePrintableWidth) {
  Preview v;
  v.p.PrintLineFeed(1);
  v.p.PrintHRule();
  EXPECT_EQ(v.p.CurrentY(), 30 + 28);
  const Box ink = Ink(*v.End(), 1, 0, 640, 200);
  EXPECT_EQ(ink.x0, 8);
  EXPECT_EQ(ink.x1, 607);
  EXPECT_EQ(ink.y0, 30 + 14 - 1);
  EXPECT_EQ(ink.Height(), 3);
}

TEST(GDIPrinter, AlignmentPlacesEachLine) {
  const std::string text = "Cupom";
  int width = 0;
  std::vector<Box> boxes;
  for (TTextAlign a : {taLeft, taCenter, taRight}) {
    Preview v;
    width = v.p.TextWidth(text);
    v.p.SetAlignment(a);
    v.p.PrintLine(text);
    EXPECT_EQ(v.p.CurrentY(), 28);
    boxes.push_back(Ink(*v.End()));
  }
  ASSERT_GT(width, 50);
  // The same glyphs shifted: left edge, centred (integer division), ending at the right edge.
  const int centreShift = (600 - width) / 2, rightShift = 600 - width;
  EXPECT_EQ(boxes[1].x0 - boxes[0].x0, centreShift);
  EXPECT_EQ(boxes[2].x0 - boxes[0].x0, rightShift);
  EXPECT_LE(boxes[2].x1, 608);
  EXPECT_GE(boxes[2].x1, 604);
  for (const Box& b : boxes) {
    EXPECT_GE(b.y0, 0);
    EXPECT_LT(b.y1, 28);
  }
}

TEST(GDIPrinter, WordWrapping) {
  Preview v;
  // A text that fits is not split, blanks included.
  EXPECT_THAT(v.p.WrapText("a  b"), ElementsAre("a  b"));
  EXPECT_TRUE(v.p.WrapText("").empty());
  std::string longText;
  for (int i = 0; i < 30; ++i) longText += "palavra ";
  const auto lines = v.p.WrapText(longText);
  ASSERT_GT(lines.size(), 2u);
  for (const std::string& l : lines) EXPECT_LE(v.p.TextWidth(l), 600) << l;
  // Greedy: the next word would not have fitted on the line.
  EXPECT_GT(v.p.TextWidth(lines[0] + " palavra"), 600);
  // Two blanks in a row give an empty word, kept as two blanks inside a line.
  const auto spacedLines = v.p.WrapText("x  y " + longText);
  EXPECT_EQ(spacedLines[0].substr(0, 13), "x  y palavra ");
  // A quoted word keeps its blanks and loses its quotes; "" inside stands for one quote.
  const auto quoted = v.p.WrapText("\"R$ 10,00 \"\"ok\"\"\" " + longText);
  EXPECT_EQ(quoted[0].substr(0, 22), "R$ 10,00 \"ok\" palavra ");
  // One word wider than the page stays one line, drawn from the left edge even when centred.
  const std::string word(80, 'W');
  EXPECT_THAT(v.p.WrapText(word), ElementsAre(word));
  v.p.SetAlignment(taCenter);
  v.p.PrintLine(word);
  const Box ink = Ink(*v.End());
  EXPECT_LE(ink.x0, 10);
  EXPECT_EQ(ink.x1, 639);  // cut at the bitmap's edge
}

TEST(GDIPrinter, InlineTextContinuesAndWrapsByCharacters) {
  Preview v;
  v.p.PrintText("abc ");
  const int afterText = v.p.TextWidth("abc ");
  // A line after inline text draws on the same row at its own position.
  v.p.SetAlignment(taRight);
  v.p.PrintLine("xyz");
  EXPECT_EQ(v.p.CurrentY(), 28);
  auto bmp = v.End();
  const Box right = Ink(*bmp, 300, 0, 640, 28);
  EXPECT_GE(right.x1, 604);
  EXPECT_TRUE(Ink(*bmp, 8 + afterText + 2, 0, 300, 28).Empty());

  Preview w;
  const std::string longText(40, 'm');
  w.p.PrintText(longText);
  // Filled to the right edge, then on at the left edge of the next row; no new line at the end.
  const int first = w.p.FitChars(longText, 600);
  ASSERT_GT(first, 10);
  ASSERT_LT(first, 40);
  EXPECT_EQ(w.p.CurrentY(), 28);
  w.p.PrintText("!");
  EXPECT_EQ(w.p.CurrentY(), 28);
  const int restWidth = w.p.TextWidth(std::string(40 - first, 'm') + "!");
  bmp = w.End();
  const Box row1 = Ink(*bmp, 0, 0, 640, 28), row2 = Ink(*bmp, 0, 28, 640, 56);
  EXPECT_LE(row1.x1, 608);
  EXPECT_GT(row1.x1, 590);
  EXPECT_LE(row2.x0, 10);
  EXPECT_NEAR(row2.x1 - row2.x0, restWidth, 6);  // ink lies inside the side bearings
}

TEST(GDIPrinter, FitChars) {
  Preview v;
  const int wa = v.p.TextWidth("a"), wab = v.p.TextWidth("ab");
  EXPECT_EQ(v.p.FitChars("abc", 0), 0);
  EXPECT_EQ(v.p.FitChars("abc", -3), 0);
  EXPECT_EQ(v.p.FitChars("abc", wa - 1), 0);
  EXPECT_EQ(v.p.FitChars("abc", wa), 1);
  EXPECT_EQ(v.p.FitChars("abc", wab), 2);
  EXPECT_EQ(v.p.FitChars("abc", 10000), 3);
  // Characters, not bytes.
  EXPECT_EQ(v.p.FitChars("ããã", 10000), 3);
}

TEST(GDIPrinter, InverseVideoIsWhiteOnABlackBand) {
  Preview v;
  v.p.SetInverse(true);
  v.p.SetAlignment(taCenter);
  v.p.PrintLine("OBRIGADO");
  auto bmp = v.End();
  // The band covers the printable width and the line's height; the text shows through in white.
  int white = 0;
  for (int y = 0; y < 28; ++y)
    for (int x = 8; x < 608; ++x) white += !Dark(bmp->Pixel(x, y));
  EXPECT_GT(white, 100);
  EXPECT_LT(white, 600 * 28 / 4);
  for (int x : {8, 100, 607}) {
    EXPECT_TRUE(Dark(bmp->Pixel(x, 0)));
    EXPECT_TRUE(Dark(bmp->Pixel(x, 27)));
  }
  EXPECT_FALSE(Dark(bmp->Pixel(7, 10)));
  EXPECT_FALSE(Dark(bmp->Pixel(608, 10)));
  EXPECT_FALSE(Dark(bmp->Pixel(100, 28)));

  // Inline pieces get a band of their own size only.
  Preview w;
  w.p.SetInverse(true);
  w.p.PrintText("ab");
  const int width = w.p.TextWidth("ab");
  bmp = w.End();
  EXPECT_TRUE(Dark(bmp->Pixel(8, 0)));
  EXPECT_TRUE(Dark(bmp->Pixel(8 + width - 1, 27)));
  EXPECT_FALSE(Dark(bmp->Pixel(8 + width, 5)));
}

TEST(GDIPrinter, RowsAndTheLargeSizes) {
  Preview v;
  v.p.PrintRow("TOTAL", "R$ 10,00", true);
  EXPECT_FALSE(v.p.CurrentBold());  // restored after the row
  const Box ink = Ink(*v.End());
  EXPECT_LE(ink.x0, 10);
  EXPECT_GE(ink.x1, 604);
  EXPECT_LE(ink.x1, 607);

  // The three large sizes draw alike, larger than the normal size.
  std::vector<std::unique_ptr<Canvas::TBitmap>> bitmaps;
  for (TFontSize s : {fsLarge, fsDblHeight, fsDblWidth, fsNormal}) {
    Preview w;
    w.p.SetFontSize(s);
    w.p.PrintLine("Tamanho 123");
    bitmaps.push_back(w.End());
  }
  EXPECT_TRUE(SameBitmaps(*bitmaps[0], *bitmaps[1]));
  EXPECT_TRUE(SameBitmaps(*bitmaps[0], *bitmaps[2]));
  EXPECT_FALSE(SameBitmaps(*bitmaps[0], *bitmaps[3]));
}

TEST(GDIPrinter, CentredPiecesMakeOneLine) {
  Preview v;
  v.p.SetAlignment(taCenter);
  v.p.PrintPieces({{"Total ", false, fsNormal}, {"R$ 10,00 ", true, fsLarge}});
  EXPECT_EQ(v.p.CurrentY(), 31);  // the tallest piece
  EXPECT_EQ(v.p.CurrentFontSize(), fsNormal);
  const int normal = v.p.TextWidth("Total ");
  v.p.SetFontSize(fsLarge);
  const int large = v.p.TextWidth("R$ 10,00");
  const Box ink = Ink(*v.End());
  EXPECT_NEAR(ink.x0, 8 + (600 - normal - large) / 2, 3);
  EXPECT_NEAR(ink.x1, 8 + (600 - normal - large) / 2 + normal + large, 3);
}

TEST(GDIPrinter, ImageStretchedToThePrintableWidth) {
  Preview v(590);
  ASSERT_EQ(v.p.PrintableWidth(), 550);
  v.p.PrintImage(SolidPng(200, 100, 0xFF0000), 0, 0);
  EXPECT_EQ(v.p.CurrentY(), 28 / 2 + 275);
  const auto bmp = v.End();
  EXPECT_EQ(bmp->Pixel(8, 0), 0xFF0000u);
  EXPECT_EQ(bmp->Pixel(557, 274), 0xFF0000u);
  EXPECT_EQ(bmp->Pixel(7, 10), 0xFFFFFFu);
  EXPECT_EQ(bmp->Pixel(558, 10), 0xFFFFFFu);
  EXPECT_EQ(bmp->Pixel(100, 275), 0xFFFFFFu);

  // Millimetres, centred; a transparent PNG lies on white.
  Preview w(590);
  w.p.SetAlignment(taCenter);
  w.p.PrintImage(SolidPng(10, 10, 0x0000FF), 20, 10);
  EXPECT_EQ(w.p.CurrentY(), 14 + 80);
  const auto bmp2 = w.End();
  const int x = 8 + (550 - 160) / 2;
  EXPECT_EQ(bmp2->Pixel(x, 0), 0x0000FFu);
  EXPECT_EQ(bmp2->Pixel(x + 159, 79), 0x0000FFu);
  EXPECT_EQ(bmp2->Pixel(x - 1, 40), 0xFFFFFFu);
  EXPECT_EQ(bmp2->Pixel(x + 160, 40), 0xFFFFFFu);
}

TEST(GDIPrinter, QrCodeIsDrawnModuleByModule) {
  const std::string text = "00020126580014BR.GOV.BCB.PIX0136solvero-teste";
  std::unique_ptr<QRcode, void (*)(QRcode*)> qr(QRcode_encodeString8bit(text.c_str(), 0, QR_ECLEVEL_M), QRcode_free);
  const std::string png = QrPng(text);
  Preview v;
  v.p.PrintQRCode(" \r\n" + Base64::Encode(png) + "\n ", "");
  EXPECT_EQ(v.p.CurrentY(), 28 + 280);
  const auto bmp = v.End();
  const int x0 = 8 + (600 - 280) / 2;
  const int side = qr->width + 8;
  int checked = 0;
  for (int my = 0; my < qr->width; ++my)
    for (int mx = 0; mx < qr->width; ++mx) {
      const int px = x0 + static_cast<int>((mx + 4 + 0.5) * 280 / side);
      const int py = static_cast<int>((my + 4 + 0.5) * 280 / side);
      ASSERT_EQ(Dark(bmp->Pixel(px, py)), (qr->data[my * qr->width + mx] & 1) != 0) << mx << "," << my;
      ++checked;
    }
  EXPECT_EQ(checked, qr->width * qr->width);
  // Enlarged without smoothing: every dot is black or white.
  for (int y = 0; y < 280; ++y)
    for (int x = x0; x < x0 + 280; ++x) {
      const Canvas::Color c = bmp->Pixel(x, y);
      ASSERT_TRUE(c == 0 || c == 0xFFFFFF) << x << "," << y;
    }
}

TEST(GDIPrinter, BadPicturesPrintBracketedErrorLines) {
  // The error line is exactly what a centred PrintLine of that text draws.
  auto expectLines = [](const std::function<void(TGDIPrinter&)>& draw, const std::vector<std::string>& lines,
                        bool titleBold) {
    Preview a;
    draw(a.p);
    EXPECT_EQ(a.p.CurrentAlign(), taLeft);
    EXPECT_FALSE(a.p.CurrentBold());
    Preview b;
    b.p.SetAlignment(taCenter);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      b.p.SetBold(titleBold && i == 0);
      b.p.PrintLine(lines[i]);
    }
    const auto ba = a.End(), bb = b.End();
    EXPECT_TRUE(SameBitmaps(*ba, *bb)) << lines.back();
  };
  expectLines([](TGDIPrinter& p) { p.PrintQRCode(" \n ", "PIX"); }, {"PIX", "[SEM DADOS DE QR CODE]"}, true);
  expectLines([](TGDIPrinter& p) { p.PrintQRCode("", ""); }, {"[SEM DADOS DE QR CODE]"}, false);
  expectLines([](TGDIPrinter& p) { p.PrintQRCode("não é base64!", ""); },
              {"[QR CODE \xE2\x80\x94 ERRO: Conteúdo base64 inválido.]"}, false);
  expectLines([](TGDIPrinter& p) { p.PrintQRCode(Base64::Encode("texto"), ""); },
              {"[QR CODE \xE2\x80\x94 ERRO: Os dados não são uma imagem PNG.]"}, false);
  expectLines([](TGDIPrinter& p) { p.PrintImage("%%%", 10, 10); },
              {"[IMAGEM \xE2\x80\x94 ERRO: Conteúdo base64 inválido.]"}, false);
  // A PNG cut short.
  const std::string png = Canvas::TBitmap(20, 20, 0x123456).PngBytes();
  expectLines([&](TGDIPrinter& p) { p.PrintImage(Base64::Encode(png.substr(0, 40)), 0, 0); },
              {"[IMAGEM \xE2\x80\x94 ERRO: Imagem PNG ilegível: error while reading from input stream]"}, false);

  // Empty image data prints nothing at all.
  Preview v;
  v.p.PrintImage(" \r\n ", 10, 10);
  EXPECT_EQ(v.p.CurrentY(), 0);
}

TEST(GDIPrinter, HugePicturesAndFeedsAreRefusedNotDrawn) {
  // A PNG header claiming 100000 x 100000 dots is refused before anything is allocated.
  std::string png = Canvas::TBitmap(2, 2, 0).PngBytes();
  png.replace(16, 8, std::string("\x00\x01\x86\xA0\x00\x01\x86\xA0", 8));
  EXPECT_THROW(Canvas::TImage::FromPng(png), std::runtime_error);
  // A feed of two billion lines fails at once instead of feeding paper for ever.
  Preview v;
  EXPECT_THROW(v.p.PrintLineFeed(INT_MAX), std::exception);
  Preview w;
  w.p.PrintImage(SolidPng(1, 1000, 0), 0, 0);  // 600 x 600000 dots
  EXPECT_LT(w.p.CurrentY(), 100);               // the error line instead
}

TEST(GDIPrinter, PreviewHeightIsThePositionPlusEightMillimetres) {
  Preview v(300, 96);
  EXPECT_EQ(v.End()->Height(), 30);
  Preview w(300, kDpi);
  w.p.PrintLineFeed(2);
  const auto bmp = w.End();
  EXPECT_EQ(bmp->Height(), 60 + 64);
  EXPECT_EQ(bmp->Width(), 300);
  Preview x(300, kDpi);
  x.p.PrintLineFeed(400);  // past the 6000-dot bitmap
  EXPECT_EQ(x.End()->Height(), 6000);
}

TEST(GDIPrinter, PageBecomesAPdfWithItsText) {
  TGDIPrinter p("Termica");
  p.BeginDocument(Printers::PageSetup{});
  p.Initialize();
  p.SetAlignment(taCenter);
  p.PrintLine("LOJA EXEMPLO LTDA");
  p.SetAlignment(taLeft);
  p.PrintRow("Produto", "R$ 12,34", false);
  p.PrintText("Pão de queijo ");
  p.PrintLine("");
  p.PrintLineFeed(3);
  const std::string pdf = p.EndDocument();
  ASSERT_EQ(pdf.substr(0, 5), "%PDF-");
  const std::string dir = std::filesystem::temp_directory_path() / ("pdf-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  Files::WriteAll(dir + "/c.pdf", pdf);
  const std::string text = Output("pdftotext -layout '" + dir + "/c.pdf' -");
  EXPECT_THAT(text, HasSubstr("LOJA EXEMPLO LTDA"));
  EXPECT_THAT(text, HasSubstr("Produto"));
  EXPECT_THAT(text, HasSubstr("R$ 12,34"));
  EXPECT_THAT(text, HasSubstr("Pão de queijo"));
  // As wide as 80 mm paper (639 dots), as tall as the content (3 lines of 28 dots, 3 feeds of 30).
  const std::string info = Output("pdfinfo '" + dir + "/c.pdf'");
  EXPECT_THAT(info, HasSubstr("Page size:       226.64 x 61.7143 pts"));
  std::filesystem::remove_all(dir);
}

namespace {

// A PNG written by libpng: RGBA dots from a function, in the colour type and interlacing asked for.
std::string MakePng(int w, int h, int colorType, bool interlaced, const std::function<std::uint32_t(int, int)>& rgba) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, png_size_t n) {
        static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<const char*>(data), n);
      },
      nullptr);
  png_set_IHDR(png, info, w, h, 8, colorType, interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  const int channels = colorType == PNG_COLOR_TYPE_RGBA ? 4 : colorType == PNG_COLOR_TYPE_GRAY_ALPHA ? 2 : 3;
  std::vector<std::vector<png_byte>> rows(h, std::vector<png_byte>(static_cast<std::size_t>(w) * channels));
  std::vector<png_bytep> pointers;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const std::uint32_t v = rgba(x, y);
      png_byte* px = &rows[y][static_cast<std::size_t>(x) * channels];
      if (colorType == PNG_COLOR_TYPE_GRAY_ALPHA) {
        px[0] = static_cast<png_byte>(v >> 24);
        px[1] = static_cast<png_byte>(v);
      } else {
        for (int c = 0; c < channels; ++c) px[c] = static_cast<png_byte>(v >> (24 - 8 * c));
      }
    }
    pointers.push_back(rows[y].data());
  }
  png_write_image(png, pointers.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

long InkCount(const Canvas::TBitmap& bmp) {
  long n = 0;
  for (int y = 0; y < bmp.Height(); ++y)
    for (int x = 0; x < bmp.Width(); ++x) n += Dark(bmp.Pixel(x, y));
  return n;
}

}  // namespace

TEST(GDIPrinter, BoldIsVisiblyHeavierThanNormal) {
  // Normal text is already drawn at weight 700; bold must stand out from it at every size.
  for (int dpi : {203, 300}) {
    for (TFontSize size : {fsNormal, fsLarge}) {
      long ink[2] = {};
      int width[2] = {};
      for (bool bold : {false, true}) {
        Preview v(640, dpi);
        v.p.SetFontSize(size);
        v.p.SetBold(bold);
        width[bold] = v.p.TextWidth("TOTAL R$ 21,20");
        v.p.PrintLine("TOTAL R$ 21,20");
        ink[bold] = InkCount(*v.End());
      }
      EXPECT_GE(ink[1], ink[0] * 115 / 100) << dpi << " dpi, size " << size;
      // Measured as drawn: a right-aligned bold total still ends inside the margin.
      EXPECT_GT(width[1], width[0]) << dpi;
    }
  }
  // Bold right-aligned ends at the right edge, like normal text.
  Preview v;
  v.p.SetBold(true);
  v.p.SetAlignment(taRight);
  v.p.PrintLine("R$ 21,20");
  const Box ink = Ink(*v.End());
  EXPECT_LE(ink.x1, 607);
  EXPECT_GE(ink.x1, 603);
}

TEST(GDIPrinter, PicturesAreDecodedAtThePrintedSize) {
  // Left half black, right half white: scaled down, each output dot is the mean of what it covers.
  const std::string png = MakePng(400, 300, PNG_COLOR_TYPE_RGB, false,
                                  [](int x, int) { return x < 200 ? 0x000000FFu : 0xFFFFFFFFu; });
  const Canvas::TImage small = Canvas::TImage::FromPng(png, 4, 3);
  EXPECT_EQ(small.Width(), 4);
  EXPECT_EQ(small.Height(), 3);
  EXPECT_EQ(small.Bytes(), 4 * 3 * 4);
  // Never enlarged: a picture smaller than its place keeps its own dots.
  const Canvas::TImage same = Canvas::TImage::FromPng(png, 1000, 1000);
  EXPECT_EQ(same.Width(), 400);
  EXPECT_EQ(same.Height(), 300);
  Canvas::TBitmap bmp(4, 3, Canvas::kWhite);
  Canvas::TCanvas::OnBitmap(bmp)->StretchDraw(small, 0, 0, 4, 3);
  for (int y = 0; y < 3; ++y) {
    EXPECT_EQ(bmp.Pixel(0, y), 0x000000u);
    EXPECT_EQ(bmp.Pixel(1, y), 0x000000u);
    EXPECT_EQ(bmp.Pixel(2, y), 0xFFFFFFu);
    EXPECT_EQ(bmp.Pixel(3, y), 0xFFFFFFu);
  }
  // Three dots into two: the middle source column is shared by nothing; averages round.
  const std::string grey = MakePng(3, 1, PNG_COLOR_TYPE_RGB, false,
                                   [](int x, int) { return x == 0 ? 0x000000FFu : x == 1 ? 0x646464FFu : 0xC8C8C8FFu; });
  Canvas::TBitmap two(2, 1, Canvas::kWhite);
  Canvas::TCanvas::OnBitmap(two)->StretchDraw(Canvas::TImage::FromPng(grey, 2, 1), 0, 0, 2, 1);
  EXPECT_EQ(two.Pixel(0, 0), 0x323232u);  // mean of 0x00 and 0x64
  EXPECT_EQ(two.Pixel(1, 0), 0xC8C8C8u);
}

TEST(GDIPrinter, PngKindsDecodeAlike) {
  // The same picture as RGB, RGBA, grey with alpha and interlaced: transparent parts on white.
  const auto pattern = [](int x, int y) -> std::uint32_t {
    if ((x + y) % 3 == 0) return 0x00000000u;               // transparent
    return (x % 2 ? 0x202020FFu : 0xE0E0E0FFu);
  };
  std::vector<std::string> pngs = {MakePng(9, 7, PNG_COLOR_TYPE_RGBA, false, pattern),
                                   MakePng(9, 7, PNG_COLOR_TYPE_RGBA, true, pattern),
                                   MakePng(9, 7, PNG_COLOR_TYPE_GRAY_ALPHA, false, pattern),
                                   MakePng(9, 7, PNG_COLOR_TYPE_GRAY_ALPHA, true, pattern)};
  for (const std::string& png : pngs) {
    Canvas::TBitmap bmp(9, 7, 0x123456);
    Canvas::TCanvas::OnBitmap(bmp)->StretchDraw(Canvas::TImage::FromPng(png), 0, 0, 9, 7);
    for (int y = 0; y < 7; ++y)
      for (int x = 0; x < 9; ++x) {
        const std::uint32_t want = (x + y) % 3 == 0 ? 0xFFFFFFu : x % 2 ? 0x202020u : 0xE0E0E0u;
        ASSERT_EQ(bmp.Pixel(x, y), want) << x << "," << y;
      }
  }
}

TEST(GDIPrinter, AReceiptWhosePicturesPassTheBudgetFails) {
  // Each picture 10 mm wide at 203 dpi keeps 80 x 80 dots whatever its own size.
  const std::string png = Base64::Encode(MakePng(800, 800, PNG_COLOR_TYPE_RGB, false, [](int, int) { return 0x808080FFu; }));
  TGDIPrinter p("x");
  p.BeginDocument(Printers::PageSetup{});
  p.Initialize();
  for (int i = 0; i < 5; ++i) p.PrintImage(png, 10, 0);
  EXPECT_EQ(p.PictureBytes(), 5 * 80 * 80 * 4);
  // Pictures as wide as the paper and 150 mm tall: a few fit, then the job fails (it is not
  // printed with an error line in place of the picture).
  const std::string big = Base64::Encode(MakePng(1000, 2000, PNG_COLOR_TYPE_RGB, false, [](int, int) { return 0x101010FFu; }));
  EXPECT_THROW(
      {
        for (int i = 0; i < 100; ++i) p.PrintImage(big, 0, 150);
      },
      TGDIPrinter::EPictureBudget);
  EXPECT_LE(p.PictureBytes(), TGDIPrinter::kPictureBudgetBytes);
}

TEST(GDIPrinter, SheetsArePagesOfThePaperAndLinesAreNotSplit) {
  // A4 at 203 dpi: 1678 x 2375 dots. Sixty rows of 28 dots fit on a page, not 85 (2380).
  Printers::PageSetup a4;
  a4.paperWidthHundredthsMm = 21000;
  a4.paperLengthHundredthsMm = 29700;
  TGDIPrinter p("x");
  p.BeginDocument(a4);
  p.Initialize();
  EXPECT_EQ(p.PageLength(), 2374);
  for (int i = 0; i < 85; ++i) p.PrintRow("Linha " + std::to_string(i), "1,00", false);
  // 84 rows fill 2352 dots; the 85th would cross the page's end and starts the next page.
  EXPECT_EQ(p.CurrentY(), 2374 + 28);
  const std::string dir = std::filesystem::temp_directory_path() / ("pag-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  Files::WriteAll(dir + "/p.pdf", p.EndDocument());
  const std::string info = Output("pdfinfo '" + dir + "/p.pdf'");
  EXPECT_THAT(info, HasSubstr("Pages:           2"));
  EXPECT_THAT(info, HasSubstr("Page size:       595.153 x 842.01 pts (A4)"));
  EXPECT_THAT(Output("pdftotext -f 2 -l 2 '" + dir + "/p.pdf' -"), HasSubstr("Linha 84"));
  EXPECT_THAT(Output("pdftotext -f 1 -l 1 '" + dir + "/p.pdf' -"), ::testing::Not(HasSubstr("Linha 84")));
  std::filesystem::remove_all(dir);

  // Continuous paper: one page as long as the receipt.
  Printers::PageSetup roll;
  roll.paperLengthHundredthsMm = 29700;
  roll.continuous = true;
  TGDIPrinter q("x");
  q.BeginDocument(roll);
  q.Initialize();
  EXPECT_EQ(q.PageLength(), 0);
  for (int i = 0; i < 100; ++i) q.PrintLine("x");
  EXPECT_EQ(q.CurrentY(), 2800);
}
