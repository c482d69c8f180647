// The receipt renderer: metrics, word wrapping and drawing of every receipt element.
#include "printing/uGDIPrinter.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>

#include "platform/Base64.h"
#include "platform/Exception.h"

namespace {

// Margins are in millimetres; SetMargins turns them into dots at FDpiY, so they follow the
// resolution of each job or preview.
constexpr double kLeftMarginMm = 1;
constexpr double kRightMarginMm = 4;
constexpr double kTopMarginMm = 0;
constexpr double kPreviewBottomMm = 8;
// Side of the square a QR code is drawn on. PrintQRCode converts it with MmToPx; at 203 dpi, 35 mm
// gives 280 dots.
constexpr double kQrSizeMm = 35;

// Byte offset of the n-th character of valid UTF-8 text.
std::size_t Utf8Offset(const std::string& s, int n) {
  // Each step passes one lead byte and then every continuation byte (10xxxxxx). A count past the
  // end stops at the text's size. For example, "ação" with n = 2 steps over 'a' (1 byte) and 'ç'
  // (2 bytes), giving offset 3.
  std::size_t i = 0;
  for (int k = 0; k < n && i < s.size(); ++k) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  }
  return i;
}

// Image data as the client sends it: line breaks and blanks anywhere, white space around.
std::string CleanImageData(const std::string& data) {
  // Removes CR, LF and space wherever they occur. Then it trims any other byte up to space (tabs,
  // control bytes) from both ends only, so a tab in the middle is kept.
  std::string out;
  out.reserve(data.size());
  for (char c : data)
    if (c != '\r' && c != '\n' && c != ' ') out += c;
  const auto notSpace = [](unsigned char c) { return c > ' '; };
  const auto first = std::find_if(out.begin(), out.end(), notSpace);
  const auto last = std::find_if(out.rbegin(), out.rend(), notSpace).base();
  // When every byte is blank, first is the end and last is the beginning, so the result is empty.
  return first < last ? std::string(first, last) : std::string();
}

// Saturates a 64-bit result at the int limits instead of letting the cast wrap.
int ClampToInt(long long v) { return static_cast<int>(std::clamp<long long>(v, INT_MIN, INT_MAX)); }

}  // namespace

TGDIPrinter::TGDIPrinter(std::string APrinterName) : FPrinterName(std::move(APrinterName)) {}

TGDIPrinter::~TGDIPrinter() { CancelPrint(); }

// ---- Measures ----

int TGDIPrinter::PtToPx(int pt) const {
  // MulDiv(pt, dpi, 72): rounded to the nearest, halves away from zero.
  const long long p = static_cast<long long>(pt) * FDpiY;
  // Rounds the magnitude and then restores the sign, so -9 and 9 round alike. At 203 dpi, 9 pt
  // gives p = 1827 and (1827 + 36) / 72 = 25.
  const long long q = (std::llabs(p) + 36) / 72;
  return ClampToInt(p < 0 ? -q : q);
}

int TGDIPrinter::MmToPx(double mm) const {
  // At 203 dpi, 35 mm gives 279.72, which becomes 280.
  const double v = std::nearbyint(FDpiY * mm / 25.4);  // ties to even
  // The comparisons are negated so that a NaN also falls to INT_MIN.
  if (!(v > INT_MIN)) return INT_MIN;
  if (!(v < INT_MAX)) return INT_MAX;
  return static_cast<int>(v);
}

// Depends on FDpiY, so StartPage and BeginPreview call it only after setting the resolution.
void TGDIPrinter::SetMargins() {
  FMarginLeft = MmToPx(kLeftMarginMm);
  FMarginRight = MmToPx(kRightMarginMm);
  FMarginTop = MmToPx(kTopMarginMm);
}

// Called before every measurement and drawing, so widths and heights always match the current bold
// and size. Bold text gets weight 900 and other text 700.
void TGDIPrinter::ApplyFont() {
  if (!FCanvas) return;
  Canvas::FontSpec font;
  font.face = kFace;
  font.pixelSize = PtToPx(FCurrentSize == fsNormal ? FNormalPt : FLargePt);
  font.weight = FCurrentBold ? 900 : 700;
  font.antialias = !FIsPrinting;  // non-antialiased on the printer
  FCanvas->SetFont(font);
}

int TGDIPrinter::LineHeight() {
  // Without a canvas it returns a fixed 20 dots.
  if (!FCanvas) return 20;
  ApplyFont();
  return FCanvas->TextHeight();
}

std::string TGDIPrinter::FontFamily() { return Canvas::ResolveFamily(kFace, FCurrentBold ? 900 : 700); }

int TGDIPrinter::TextWidth(const std::string& AText) {
  if (!FCanvas) return 0;
  ApplyFont();
  return FCanvas->TextWidth(AText);
}

// The result counts characters, not bytes; PrintText turns it into bytes with Utf8Offset. A
// non-positive width gives 0.
int TGDIPrinter::FitChars(const std::string& AText, int AWidth) {
  if (AWidth <= 0 || !FCanvas) return 0;
  ApplyFont();
  return FCanvas->FitChars(AText, AWidth);
}

// Does nothing on continuous paper (FPageLength 0) or for a block taller than the usable page.
// Example: page 1000, top margin 0, FCurY 1970, h 40. Then pageTop is 1000, and 2010 > 2000, so it
// advances 30 dots to 2000.
void TGDIPrinter::FitOnPage(long long h) {
  if (FPageLength <= 0 || h > FPageLength - FMarginTop) return;
  const long long pageTop = FCurY - FCurY % FPageLength;
  if (FCurY + h > pageTop + FPageLength) AdvanceY(pageTop + FPageLength + FMarginTop - FCurY);
}

// The limit is 200 inches of dots, for example 40600 at 203 dpi. The sum is taken in 64 bits and
// checked before FCurY changes, so the position never passes the limit or wraps.
void TGDIPrinter::AdvanceY(long long dots) {
  const long long limit = static_cast<long long>(kMaxLengthInches) * FDpiY;
  const long long y = static_cast<long long>(FCurY) + dots;
  if (y > limit) throw Exception("Cupom excede o comprimento máximo de impressão.");
  FCurY = static_cast<int>(y);
}

// ---- Job and preview ----

void TGDIPrinter::BeginPrint() {
  // A missing printer fails here, before any open job or preview is discarded.
  const std::optional<std::string> name = Printers::Find(FPrinterName);
  if (!name)
    throw Exception("Impressora nao encontrada: \"" + FPrinterName + "\"\r\nVerifique se ela esta instalada e online.");
  // Only once the printer is found are the previous job and preview dropped. The new job's canvas
  // is created before FJob takes the job, and StartPage then takes the canvas.
  CancelPrint();
  FPreviewBmp.reset();
  std::unique_ptr<Printers::TPrintJob> job = Printers::TPrintJob::Begin(*name, kDocumentTitle);
  const Printers::PageSetup setup = job->Setup();
  std::unique_ptr<Canvas::TCanvas> canvas = job->CreateCanvas();
  FJob = std::move(job);
  StartPage(setup, std::move(canvas));
}

// The same page state as BeginPrint, with a canvas that belongs to no printer job.
void TGDIPrinter::BeginDocument(const Printers::PageSetup& setup) {
  CancelPrint();
  FPreviewBmp.reset();
  StartPage(setup, Canvas::TCanvas::ForDocument());
}

// Sets resolution, widths, paging, margins and the picture budget for a new receipt. The position
// is not reset here; Initialize sets it.
void TGDIPrinter::StartPage(const Printers::PageSetup& setup, std::unique_ptr<Canvas::TCanvas> canvas) {
  FCanvas = std::move(canvas);
  FIsPrinting = true;
  FDpiX = setup.dpiX;
  FDpiY = setup.dpiY;
  FPaperWidthDots = setup.PaperWidthDots();
  // The drawable width is two dots narrower than the paper.
  FPageWidth = FPaperWidthDots - 2;
  // A page length of 0 turns FitOnPage off.
  FPageLength = setup.continuous ? 0 : setup.PaperLengthDots();
  FPictureBytes = 0;
  FSubmitted.reset();
  SetMargins();
}

// Returns an empty string when no document is open. The height is the largest of the position, the
// lowest ink and 1, so ink below the position is kept and an empty document still has one row.
std::string TGDIPrinter::EndDocument() {
  if (!FIsPrinting) return {};
  const int height = std::max({FCurY, FCanvas->InkBottom(), 1});
  std::unique_ptr<Canvas::TCanvas> canvas = std::move(FCanvas);
  FIsPrinting = false;
  return canvas->ToPdf(FPaperWidthDots, height, FDpiY, FPageLength);
}

// Does nothing unless a job or document is open. Without a job (after BeginDocument), the canvas
// is discarded and FSubmitted stays empty.
void TGDIPrinter::EndPrint() {
  if (!FIsPrinting) return;
  const int height = std::max({FCurY, FCanvas->InkBottom(), 1});
  std::unique_ptr<Printers::TPrintJob> job = std::move(FJob);
  // Locals are destroyed in reverse order, so the canvas goes before the job even after End.
  std::unique_ptr<Canvas::TCanvas> canvas = std::move(FCanvas);  // released before the job
  FIsPrinting = false;
  if (job) FSubmitted = job->End(*canvas, height);
}

// Releases the canvas before the job, in the same order as EndPrint. It has no effect while a
// preview is open, since FIsPrinting is false then.
void TGDIPrinter::CancelPrint() {
  if (!FIsPrinting) return;
  FCanvas.reset();
  FJob.reset();
  FIsPrinting = false;
}

// Returns true whenever EndPrint returns.
bool TGDIPrinter::SendToPrinter() {
  EndPrint();
  return true;
}

// FIsPrinting stays false, so text is antialiased. The whole bitmap width is the page width, with
// no two-dot trim, and a page length of 0 means no paging.
void TGDIPrinter::BeginPreview(int AWidthPx, int ADpi) {
  CancelPrint();
  FDpiX = FDpiY = ADpi;
  FPreviewBmp.reset();
  FCanvas.reset();
  // The width is at least 1; the height is always kPreviewHeight.
  FPreviewBmp = std::make_unique<Canvas::TBitmap>(std::max(1, AWidthPx), kPreviewHeight, Canvas::kWhite);
  FCanvas = Canvas::TCanvas::OnBitmap(*FPreviewBmp);
  FPageWidth = AWidthPx;
  FPageLength = 0;
  FPictureBytes = 0;
  SetMargins();
}

std::unique_ptr<Canvas::TBitmap> TGDIPrinter::EndPreview() {
  if (!FPreviewBmp) return nullptr;
  // At 96 dpi with FCurY 500: 8 mm is 30 dots, so wanted is 530. Clamping to between 10 and the
  // bitmap height keeps 530 rows.
  const long long wanted = static_cast<long long>(FCurY) + MmToPx(kPreviewBottomMm);
  const int height = static_cast<int>(std::max<long long>(10, std::min<long long>(wanted, FPreviewBmp->Height())));
  auto result = std::make_unique<Canvas::TBitmap>(FPreviewBmp->Top(height));
  FCanvas.reset();
  FPreviewBmp.reset();
  return result;
}

// Reads the margins, so call it after BeginPrint, BeginDocument or BeginPreview.
void TGDIPrinter::Initialize() {
  FCurY = FMarginTop;
  FCurX = FMarginLeft;
  FCurrentBold = false;
  FCurrentSize = fsNormal;
  FCurrentAlign = taLeft;
  FCurrentInv = false;
}

// ---- Text ----

std::vector<std::string> TGDIPrinter::WrapText(const std::string& AText) {
  std::vector<std::string> lines;
  if (AText.empty()) return lines;
  // Text that fits whole stays one line, quotes and all.
  if (TextWidth(AText) <= PrintableWidth()) {
    lines.push_back(AText);
    return lines;
  }
  // Words split at every blank; a word in double quotes keeps its blanks ("" inside is one ").
  std::vector<std::string> words;
  std::size_t i = 0;
  const std::size_t n = AText.size();
  while (i < n) {
    std::string word;
    // The quotes are removed. A quote with no closing quote takes the rest of the text.
    if (AText[i] == '"') {
      ++i;
      while (i < n) {
        if (AText[i] == '"') {
          if (i + 1 < n && AText[i + 1] == '"') {
            word += '"';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        word += AText[i++];
      }
    } else {
      const std::size_t start = i;
      while (i < n && AText[i] != ' ') ++i;
      word = AText.substr(start, i - start);
    }
    words.push_back(std::move(word));
    // Each blank ends a word, so two blanks in a row give an empty word. A blank at the very end
    // adds an empty last word.
    if (i < n && AText[i] == ' ') {
      if (i + 1 == n) words.emplace_back();
      ++i;
    }
  }

  std::string current;
  for (const std::string& word : words) {
    // Greedy filling: a word goes on the current line while the joined text fits. A word wider
    // than the line on its own becomes a line of its own, unbroken.
    const std::string candidate = current.empty() ? word : current + " " + word;
    if (TextWidth(candidate) > PrintableWidth()) {
      // Skipped when empty, so a leading overwide word does not produce an empty first line.
      if (!current.empty()) lines.push_back(current);
      current = word;
    } else {
      current = candidate;
    }
  }
  if (!current.empty()) lines.push_back(current);
  return lines;
}

// Inverse text gets a black box of the piece's own measured size, then white text.
void TGDIPrinter::DrawPiece(int x, int y, const std::string& text, int width, int height) {
  if (FCurrentInv) {
    FCanvas->FillRect(x, y, width, height, Canvas::kBlack);
    FCanvas->TextOut(x, y, text, Canvas::kWhite);
  } else {
    FCanvas->TextOut(x, y, text, Canvas::kBlack);
  }
}

// Example for centring: left edge 8, printable width 500, width 100 gives 8 + 200 = 208. The
// result is never left of the left edge, so an overwide text starts at the margin.
int TGDIPrinter::AlignedX(int width) const {
  long long x = LeftEdge();
  if (FCurrentAlign == taCenter)
    x = LeftEdge() + (static_cast<long long>(PrintableWidth()) - width) / 2;  // truncates toward zero
  else if (FCurrentAlign == taRight)
    x = static_cast<long long>(RightEdge()) - width;
  return ClampToInt(std::max<long long>(x, LeftEdge()));
}

// Continues from FCurX on the current line and leaves FCurX after the text, so consecutive calls
// flow together. It breaks at characters, not at words.
void TGDIPrinter::PrintText(const std::string& AText) {
  if (!FCanvas || AText.empty()) return;
  const std::string text = Canvas::ValidUtf8(AText);
  ApplyFont();
  const int h = FCanvas->TextHeight();
  const int w = FCanvas->TextWidth(text);
  FitOnPage(h);
  if (static_cast<long long>(FCurX) + w <= RightEdge()) {
    DrawPiece(FCurX, FCurY, text, w, h);
    FCurX += w;
    return;
  }
  std::string rest = text;
  while (!rest.empty()) {
    // A count of 0 means no character fits in the rest of the line, so it moves to a fresh line.
    // Taking at least one character makes progress even for a glyph wider than the line.
    int fit = FCanvas->FitChars(rest, RightEdge() - FCurX);
    if (fit == 0) {
      AdvanceY(h);
      FitOnPage(h);
      FCurX = LeftEdge();
      fit = std::max(1, FCanvas->FitChars(rest, PrintableWidth()));
    }
    // Cutting at a character boundary never splits a UTF-8 sequence.
    const std::size_t bytes = Utf8Offset(rest, fit);
    const std::string piece = rest.substr(0, bytes);
    const int pw = FCanvas->TextWidth(piece);
    DrawPiece(FCurX, FCurY, piece, pw, h);
    FCurX += pw;
    rest.erase(0, bytes);
    // After the last piece the position stays on the same line, so the next PrintText continues
    // after it.
    if (!rest.empty()) {
      AdvanceY(h);
      FitOnPage(h);
      FCurX = LeftEdge();
    }
  }
}

// An empty text only moves down one line height; this is how an inline line ends. Inverse lines
// fill the whole printable width.
void TGDIPrinter::PrintLine(const std::string& AText) {
  if (!FCanvas) return;
  ApplyFont();
  const int h = FCanvas->TextHeight();
  if (AText.empty()) {
    AdvanceY(h);
  } else {
    for (const std::string& line : WrapText(Canvas::ValidUtf8(AText))) {
      const int w = FCanvas->TextWidth(line);
      FitOnPage(h);
      if (FCurrentInv) {
        FCanvas->FillRect(LeftEdge(), FCurY, RightEdge() - LeftEdge(), h, Canvas::kBlack);
        FCanvas->TextOut(AlignedX(w), FCurY, line, Canvas::kWhite);
      } else {
        FCanvas->TextOut(AlignedX(w), FCurY, line, Canvas::kBlack);
      }
      AdvanceY(h);
    }
  }
  FCurX = LeftEdge();
}

void TGDIPrinter::PrintPieces(const std::vector<TTextPiece>& APieces) {
  if (!FCanvas) return;
  // Each piece draws in its own style; the renderer's style is back as it was afterwards.
  struct Restore {
    TGDIPrinter& p;
    bool bold;
    TFontSize size;
    ~Restore() {
      p.FCurrentBold = bold;
      p.FCurrentSize = size;
    }
  } restore{*this, FCurrentBold, FCurrentSize};
  struct Measured {
    std::string text;
    bool bold;
    TFontSize size;
    int width;
  };
  std::vector<Measured> pieces;
  ApplyFont();
  // The row height starts at the current style's height and grows to the tallest piece.
  int h = FCanvas->TextHeight();
  long long total = 0;
  for (std::size_t i = 0; i < APieces.size(); ++i) {
    std::string text = Canvas::ValidUtf8(APieces[i].Text);
    // The blank after the last piece would push a centred line off centre.
    if (i + 1 == APieces.size())
      while (!text.empty() && text.back() == ' ') text.pop_back();
    FCurrentBold = APieces[i].Bold;
    FCurrentSize = APieces[i].Size;
    ApplyFont();
    h = std::max(h, FCanvas->TextHeight());
    const int w = FCanvas->TextWidth(text);
    total += w;
    pieces.push_back({std::move(text), APieces[i].Bold, APieces[i].Size, w});
  }
  // When the pieces fit, they are drawn as one aligned group. Each piece's inverse box uses its
  // own height, and the row advances by the tallest.
  if (total <= PrintableWidth()) {
    FitOnPage(h);
    int x = AlignedX(static_cast<int>(total));
    for (const Measured& p : pieces) {
      FCurrentBold = p.bold;
      FCurrentSize = p.size;
      ApplyFont();
      DrawPiece(x, FCurY, p.text, p.width, FCanvas->TextHeight());
      x += p.width;
    }
    AdvanceY(h);
  } else {
    // Too wide for one line: the pieces flow from the left edge as inline text does.
    FCurX = LeftEdge();
    for (const Measured& p : pieces) {
      FCurrentBold = p.bold;
      FCurrentSize = p.size;
      PrintText(p.text);
    }
    // Restored before the closing empty line, so the line ends with a move of the original style's
    // height.
    FCurrentBold = restore.bold;
    FCurrentSize = restore.size;
    PrintLine("");
  }
  FCurX = LeftEdge();
}

// The left text starts at the left edge and the right text ends at the right edge. Bold applies
// only to this row; the size comes from the current style.
void TGDIPrinter::PrintRow(const std::string& ALeft, const std::string& ARight, bool ABold) {
  if (!FCanvas) return;
  const bool saved = FCurrentBold;
  FCurrentBold = ABold;
  ApplyFont();
  const int h = FCanvas->TextHeight();
  const std::string left = Canvas::ValidUtf8(ALeft), right = Canvas::ValidUtf8(ARight);
  const Canvas::Color ink = FCurrentInv ? Canvas::kWhite : Canvas::kBlack;
  FitOnPage(h);
  if (FCurrentInv) FCanvas->FillRect(LeftEdge(), FCurY, RightEdge() - LeftEdge(), h, Canvas::kBlack);
  FCanvas->TextOut(LeftEdge(), FCurY, left, ink);
  FCanvas->TextOut(RightEdge() - FCanvas->TextWidth(right), FCurY, right, ink);
  FCurrentBold = saved;
  AdvanceY(h);
  FCurX = LeftEdge();
}

void TGDIPrinter::PrintHRule() {
  if (!FCanvas) return;
  const int h = LineHeight();
  FitOnPage(h);
  // A 3-dot pen centred on the row.
  FCanvas->FillRect(LeftEdge(), FCurY + h / 2 - 1, RightEdge() - LeftEdge(), 3, Canvas::kBlack);
  AdvanceY(h);
  FCurX = LeftEdge();
}

void TGDIPrinter::PrintLineFeed(int ALines) {
  if (!FCanvas) return;
  // A count of zero or less adds nothing; each line is kLineFeedDots and can hit the length limit.
  for (int i = 0; i < ALines; ++i) {
    AdvanceY(kLineFeedDots);
    // One dot at the very left, so that the blank space belongs to the page.
    FCanvas->FillRect(0, FCurY - 1, 1, 1, Canvas::kBlack);
  }
}

// ---- Pictures ----

void TGDIPrinter::ImageSize(const std::string& ABase64Data, const char* invalidText, std::string& png, int& w, int& h) {
  // Blanks are stripped before Base64 decoding. Dimensions are read within TImage::kMaxPixels, and
  // a zero width or height raises the given text.
  png = Base64::DecodeOrThrow(CleanImageData(ABase64Data));
  Canvas::PngSize(png, w, h, Canvas::TImage::kMaxPixels);
  if (w == 0 || h == 0) throw Exception(invalidText);
}

// The cost is estimated before decoding, using the smaller of the picture and its target, at 4
// bytes per pixel. A 1000×1000 PNG printed at 280×280 counts 313600 bytes. After decoding, the
// image's actual Bytes() is what gets added.
Canvas::TImage TGDIPrinter::DecodeImage(const std::string& png, const char* invalidText, int maxWidth, int maxHeight) {
  int w = 0, h = 0;
  Canvas::PngSize(png, w, h, Canvas::TImage::kMaxPixels);
  const std::int64_t bytes = static_cast<std::int64_t>(std::min(w, std::max(1, maxWidth))) *
                             std::min(h, std::max(1, maxHeight)) * 4;
  if (FPictureBytes + bytes > kPictureBudgetBytes)
    throw EPictureBudget("As imagens do cupom excedem o limite de memória de " +
                         std::to_string(kPictureBudgetBytes >> 20) + " MB.");
  Canvas::TImage image = Canvas::TImage::FromPng(png, maxWidth, maxHeight);
  if (image.Width() == 0 || image.Height() == 0) throw Exception(invalidText);
  FPictureBytes += image.Bytes();
  return image;
}

void TGDIPrinter::PrintQRCode(const std::string& ABase64Data, const std::string& ATitle) {
  if (!FCanvas) return;
  // The title is a bold centred line. Alignment ends at left rather than at its earlier value.
  if (!ATitle.empty()) {
    FCurrentAlign = taCenter;
    FCurrentBold = true;
    PrintLine(ATitle);
    FCurrentBold = false;
    FCurrentAlign = taLeft;
  }
  // Data that is only blanks prints a centred placeholder line instead of a code.
  if (CleanImageData(ABase64Data).empty()) {
    FCurrentAlign = taCenter;
    PrintLine("[SEM DADOS DE QR CODE]");
    FCurrentAlign = taLeft;
    return;
  }
  try {
    static constexpr const char* kInvalid = "PNG inválido ou sem dimensões";
    std::string png;
    int w = 0, h = 0;
    ImageSize(ABase64Data, kInvalid, png, w, h);
    const int size = MmToPx(kQrSizeMm);
    const Canvas::TImage image = DecodeImage(png, kInvalid, size, size);
    // Centred with integer division over the printable width.
    const int x = LeftEdge() + (PrintableWidth() - size) / 2;
    FitOnPage(size);
    FCanvas->StretchDraw(image, x, FCurY, size, size);
    // Leaves one line of space below the code.
    AdvanceY(static_cast<long long>(LineHeight()) + size);
    FCurX = LeftEdge();
  } catch (const EPictureBudget&) {
    throw;
  } catch (const std::exception& e) {
    FCurrentAlign = taCenter;
    PrintLine(std::string("[QR CODE \xE2\x80\x94 ERRO: ") + e.what() + "]");
    FCurrentAlign = taLeft;
  }
}

void TGDIPrinter::PrintImage(const std::string& ABase64Data, int AWidthMm, int AHeightMm) {
  if (!FCanvas) return;
  if (CleanImageData(ABase64Data).empty()) return;
  try {
    // The six characters \u00e1 are part of this text.
    static constexpr const char* kInvalid = "Imagem inv\\u00e1lida ou vazia";
    std::string png;
    int iw = 0, ih = 0;
    ImageSize(ABase64Data, kInvalid, png, iw, ih);
    // A width of 0 mm or less means the full printable width. The height then keeps the aspect
    // ratio: a 640×320 PNG at w = 500 gives 250. ImageSize has already ruled out a zero iw.
    const int w = AWidthMm > 0 ? MmToPx(AWidthMm) : PrintableWidth();
    const double scaled = std::nearbyint(static_cast<double>(w) * ih / iw);
    const int height = AHeightMm > 0 ? MmToPx(AHeightMm) : ClampToInt(static_cast<long long>(scaled));
    // The advance adds half a line below the picture.
    const long long advance = static_cast<long long>(LineHeight() / 2) + height;
    // Checked before decoding, so no budget is spent on a picture that would pass the length
    // limit.
    if (static_cast<long long>(FCurY) + advance > static_cast<long long>(kMaxLengthInches) * FDpiY)
      throw Exception("Cupom excede o comprimento máximo de impressão.");
    const Canvas::TImage image = DecodeImage(png, kInvalid, w, height);
    FitOnPage(height);
    FCanvas->StretchDraw(image, AlignedX(w), FCurY, w, height);
    AdvanceY(advance);
    FCurX = LeftEdge();
  } catch (const EPictureBudget&) {
    throw;
  } catch (const std::exception& e) {
    FCurrentAlign = taCenter;
    PrintLine(std::string("[IMAGEM \xE2\x80\x94 ERRO: ") + e.what() + "]");
    FCurrentAlign = taLeft;
  }
}
