// Drawing surfaces in device dots: a bitmap in memory, or a page kept as a list of drawing
// operations that becomes a PDF.
// Text is laid out with fractional metrics (no hinting of advances), so a page measures the
// same on both and the PDF keeps its text as text. Stands in for the GDI canvas; the Windows
// build draws with GDI itself (win/Canvas.cpp), on bitmaps and on a printer's device context.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Utf8.h"

#ifndef _WIN32
using cairo_surface_t = struct _cairo_surface;
using cairo_t = struct _cairo;
#endif

namespace Canvas {

using Color = std::uint32_t;  // 0xRRGGBB
inline constexpr Color kBlack = 0x000000;
inline constexpr Color kWhite = 0xFFFFFF;

// A font as fontconfig resolves it (a face name such as "Arial" finds its metric-compatible
// stand-in). pixelSize is the em size in dots; weight is the OpenType weight (400, 700, 900).
// A weight heavier than any face of the family is drawn emboldened (see OverstrikeDots).
struct FontSpec {
  std::string face;
  int pixelSize = 12;
  int weight = 400;
  bool antialias = true;
};

// How far text is drawn a second time to the right when the weight asked for is heavier than the
// face found (Liberation Sans and Arial stop at 700): a dot per 24 dots of em, so that bold stays
// visibly heavier than 700 at any resolution. 0 when the face is heavy enough.
inline int OverstrikeDots(const FontSpec& font, int faceWeight) {
  if (font.weight - faceWeight < 150) return 0;
  return std::max(1, (font.pixelSize + 12) / 24);
}

// The size a PNG's header states; throws std::runtime_error when the bytes are no PNG or the
// picture is larger than maxPixels.
void PngSize(std::string_view bytes, int& width, int& height, std::int64_t maxPixels);

// Text as valid UTF-8: every byte that does not start a well-formed character (and NUL) becomes
// U+FFFD. Text drawn or measured is cleaned this way first.
inline std::string ValidUtf8(std::string_view text) { return Utf8::ReplaceInvalid(text); }

// The family fontconfig chooses for a face name and weight ("Liberation Sans" for "Arial").
std::string ResolveFamily(const std::string& face, int weight);

#ifdef _WIN32
struct TDib;  // a device-independent bitmap and its dots
#else
struct SurfaceDeleter {
  void operator()(cairo_surface_t* s) const;
};
using SurfacePtr = std::unique_ptr<cairo_surface_t, SurfaceDeleter>;
#endif

// A picture decoded from PNG bytes, its transparent parts laid on white.
class TImage {
 public:
  // Throws std::runtime_error when the bytes are not a PNG picture that can be loaded, or when it
  // is larger than kMaxPixels. A picture wider or taller than maxWidth x maxHeight (when above 0)
  // is scaled down to it while it is decoded (averaging), so that a large picture printed small
  // never exists at its full size in memory.
  static TImage FromPng(std::string_view bytes, int maxWidth = 0, int maxHeight = 0);
  static constexpr std::int64_t kMaxPixels = 25'000'000;
  // Bytes the decoded dots take.
  std::int64_t Bytes() const { return static_cast<std::int64_t>(fWidth) * fHeight * 4; }

  int Width() const { return fWidth; }
  int Height() const { return fHeight; }
#ifdef _WIN32
  const std::shared_ptr<const TDib>& Dib() const { return fDib; }

 private:
  std::shared_ptr<const TDib> fDib;
#else
  cairo_surface_t* Surface() const { return fSurface.get(); }

 private:
  SurfacePtr fSurface;
#endif
  int fWidth = 0;
  int fHeight = 0;
};

// 32 bits per dot, no transparency.
class TBitmap {
 public:
  TBitmap(int width, int height, Color fill);
  int Width() const { return fWidth; }
  int Height() const { return fHeight; }
  Color Pixel(int x, int y) const;  // kWhite outside the bitmap
  // A new bitmap holding the top rows of this one.
  TBitmap Top(int height) const;
  std::string PngBytes() const;
  void SavePng(const std::string& path) const;  // throws std::runtime_error
#ifdef _WIN32
  TDib& Dib() const { return *fDib; }

 private:
  std::shared_ptr<TDib> fDib;
#else
  cairo_surface_t* Surface() const { return fSurface.get(); }

 private:
  SurfacePtr fSurface;
#endif
  int fWidth = 0;
  int fHeight = 0;
};

class TCanvas final {
 public:
  // Draws into the bitmap (which must outlive the canvas).
  static std::unique_ptr<TCanvas> OnBitmap(TBitmap& bitmap);
  // Keeps an unbounded page that ToPdf turns into a document (not in the Windows build, which
  // prints through OnDevice).
  static std::unique_ptr<TCanvas> ForDocument();
#ifdef _WIN32
  // Draws on a device context (a printer's pages) that must outlive the canvas. With pageDots
  // above 0, y counts down through the pages: drawing below the current page first calls
  // newPage (which ends it and starts the next) as often as needed.
  static std::unique_ptr<TCanvas> OnDevice(void* hdc, bool printing, int pageDots = 0,
                                           std::function<void()> newPage = {});
#endif
  ~TCanvas();
  TCanvas(const TCanvas&) = delete;
  TCanvas& operator=(const TCanvas&) = delete;

  void SetFont(const FontSpec& font);
  // The family the current font resolved to.
  std::string FontFamily() const;
  // Advance width of the text, rounded to whole dots.
  int TextWidth(std::string_view utf8);
  // Ascent plus descent of the current font, each rounded to whole dots (the cell height).
  int TextHeight();
  // How many leading characters (code points) of the text fit in width dots.
  int FitChars(std::string_view utf8, int width);
  // The text with its cell's top-left corner at (x, y).
  void TextOut(int x, int y, std::string_view utf8, Color color);
  void FillRect(int x, int y, int width, int height, Color color);
  // The picture stretched to width x height at (x, y): averaged when it shrinks, each source dot
  // kept square and sharp when it grows (QR codes stay crisp).
  void StretchDraw(const TImage& image, int x, int y, int width, int height);

  // Document (and device) canvases: the lowest row drawn on so far, plus one (0 when nothing was drawn).
  int InkBottom() const;
  // Document canvases: a PDF at dpi dots per inch, widthDots wide, holding what was drawn down to
  // heightDots: one page, or pages pageDots long each (page n shows rows n*pageDots onwards).
  std::string ToPdf(int widthDots, int heightDots, int dpi, int pageDots = 0) const;

 private:
#ifdef _WIN32
  TCanvas(void* hdc, bool ownDc, bool printing);
  void ApplyFont();
  void Ink(long long bottom);
  // y on the current page, after moving to the page that holds it.
  int OnPage(int y);
  int Overstrike();

  void* fDc;
  bool fOwnDc;
  bool fPrinting;
  void* fOldBitmap = nullptr;
  void* fOldFont = nullptr;
  void* fGdiFont = nullptr;
  FontSpec fFont;
  bool fFontApplied = false;
  int fInkBottom = 0;
  int fFaceWeight = 0;  // of the font selected (its OS/2 weight class)
  int fPageDots = 0;
  long long fPage = 0;
  std::function<void()> fNewPage;
  std::shared_ptr<TDib> fTarget;  // the bitmap drawn on, kept alive with the canvas
#else
  // One drawing of a document page, replayed onto the PDF.
  struct TOperation {
    enum class Kind { Text, Rect, Image } kind = Kind::Rect;
    int x = 0, y = 0, width = 0, height = 0;
    Color color = kBlack;
    std::string text;
    FontSpec font;
    SurfacePtr image;
  };

  TCanvas(SurfacePtr ownSurface, bool document);
  void ApplyFont();
  void Draw(cairo_t* cr, const TOperation& op) const;

  SurfacePtr fSurface;  // the bitmap's (borrowed) or a small one to measure on
  cairo_t* fCr;
  bool fDocument;
  FontSpec fFont;
  bool fFontApplied = false;
  std::vector<TOperation> fOperations;
#endif
};

}  // namespace Canvas
