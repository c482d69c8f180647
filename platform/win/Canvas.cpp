// GDI canvases: DIB sections for bitmaps, a printer's device context for printed pages; PNG
// pictures read and written through the Windows Imaging Component.
#include "platform/Canvas.h"

#include <objbase.h>
#include <wincodec.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <stdexcept>

#include "WinText.h"

// The canvas has a TextOut of its own.
#undef TextOut

namespace Canvas {

// Pixels shared by pictures and bitmaps through shared_ptr. A bitmap's dots point into its DIB
// section's memory; a picture's dots point into own.
struct TDib {
  int width = 0;
  int height = 0;
  HBITMAP bitmap = nullptr;         // bitmaps: the DIB section that owns the dots
  std::uint32_t* dots = nullptr;    // top row first, 0x00RRGGBB
  std::vector<std::uint32_t> own;   // pictures: the dots themselves
  TDib() = default;
  TDib(const TDib&) = delete;
  TDib& operator=(const TDib&) = delete;
  ~TDib() {
    if (bitmap) DeleteObject(bitmap);
  }
  BITMAPINFO Info() const {
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof bi.bmiHeader;
    bi.bmiHeader.biWidth = width;
    // With a negative height, row 0 is the top. That matches dots, so pixel (x, y) is at y * width
    // + x with no flipping.
    bi.bmiHeader.biHeight = -height;  // top-down
    bi.bmiHeader.biPlanes = 1;
    // 32 bits with BI_RGB: one uint32 per pixel, and the top byte is unused.
    bi.bmiHeader.biBitCount = 32;
    bi.bmiHeader.biCompression = BI_RGB;
    return bi;
  }
};

namespace {

// COM for the imaging component on the calling thread (the print queue's, the preview's).
class ComScope {
 public:
  // The result is kept so that only a successful initialisation is paired with CoUninitialize.
  // S_FALSE (already initialised on this thread) counts as success and is balanced too.
  ComScope() : fHr(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
  ~ComScope() {
    if (SUCCEEDED(fHr)) CoUninitialize();
  }
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;

 private:
  HRESULT fHr;
};

// Owns one COM interface pointer and releases it on destruction. It cannot be copied. operator&
// hands out the slot for creation calls, so use it only while p is still null.
template <class T>
struct ComPtr {
  T* p = nullptr;
  ComPtr() = default;
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;
  ~ComPtr() {
    if (p) p->Release();
  }
  T* operator->() const { return p; }
  T** operator&() { return &p; }
};

// The caller's phrase, followed by the system's text for the HRESULT.
std::runtime_error ImagingError(const std::string& what, HRESULT hr) {
  return std::runtime_error(what + ": " + WinText::ErrorText(static_cast<DWORD>(hr)));
}

void Check(HRESULT hr, const char* what) {
  if (FAILED(hr)) throw ImagingError(what, hr);
}

// GDI allocates the pixel memory, and dots points into it for as long as bitmap lives. Throws when
// the section cannot be created.
std::shared_ptr<TDib> NewDibSection(int width, int height) {
  auto dib = std::make_shared<TDib>();
  dib->width = width;
  dib->height = height;
  const BITMAPINFO bi = dib->Info();
  void* bits = nullptr;
  dib->bitmap = CreateDIBSection(nullptr, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (!dib->bitmap) throw std::runtime_error("Não foi possível criar o bitmap: " + WinText::LastErrorText());
  dib->dots = static_cast<std::uint32_t*>(bits);
  return dib;
}

// Color holds 0xRRGGBB, but COLORREF keeps red in its low byte. So 0x102030 becomes RGB(0x10,
// 0x20, 0x30).
COLORREF Ref(Color c) { return RGB((c >> 16) & 0xFF, (c >> 8) & 0xFF, c & 0xFF); }

std::wstring WideText(std::string_view utf8) { return WinText::Wide(ValidUtf8(utf8)); }

// Code points in the first n UTF-16 units.
int CodePoints(const std::wstring& text, int units) {
  int count = 0;
  // Low surrogates are skipped so that a pair counts once. "A" followed by a surrogate pair is 3
  // units but 2 code points.
  for (int i = 0; i < units; ++i)
    if (!(text[i] >= 0xDC00 && text[i] <= 0xDFFF)) ++count;
  return count;
}

// A negative height asks for that character height rather than a cell height, never below 1 pixel.
HFONT MakeFont(const FontSpec& font) {
  // The receipt font: ANSI character set, TrueType output, fixed pitch and modern family (49),
  // no antialiasing on the printer.
  return CreateFontW(-std::max(1, font.pixelSize), 0, 0, 0, font.weight, FALSE, FALSE, FALSE, ANSI_CHARSET,
                     OUT_TT_PRECIS, CLIP_DEFAULT_PRECIS, font.antialias ? DEFAULT_QUALITY : NONANTIALIASED_QUALITY,
                     FIXED_PITCH | FF_MODERN, WinText::Wide(font.face).c_str());
}

// The weight class the selected face declares (its OS/2 table), else what the font mapper reports.
int FaceWeight(HDC dc) {
  unsigned char weight[2] = {};
  constexpr DWORD kOs2 = 0x322F534F;  // "OS/2", as GetFontData wants the tag
  // Reads usWeightClass, the 2 bytes at offset 4 of the OS/2 table, which are big-endian. The
  // bytes 02 BC give 700.
  if (GetFontData(dc, kOs2, 4, weight, 2) == 2) return (weight[0] << 8) | weight[1];
  TEXTMETRICW tm{};
  // When even the metrics fail, 400 is assumed.
  return GetTextMetricsW(dc, &tm) ? static_cast<int>(tm.tmWeight) : 400;
}

}  // namespace

std::string ResolveFamily(const std::string& face, int weight) {
  FontSpec spec;
  spec.face = face;
  spec.weight = weight;
  // A memory DC exists here only so the font mapper can be asked which face it picks.
  HDC dc = CreateCompatibleDC(nullptr);
  HFONT font = MakeFont(spec);
  HGDIOBJ old = SelectObject(dc, font);
  wchar_t name[LF_FACESIZE] = {};
  const int n = GetTextFaceW(dc, LF_FACESIZE, name);
  // The font is deselected before it is deleted, and the DC goes afterwards.
  SelectObject(dc, old);
  DeleteObject(font);
  DeleteDC(dc);
  // GetTextFaceW counts the terminating null, so n - 1 characters are kept. A failure gives an
  // empty string.
  return n > 0 ? WinText::Utf8(std::wstring_view(name, static_cast<std::size_t>(n - 1 > 0 ? n - 1 : 0)))
               : std::string();
}

// ---- TImage ----

TImage TImage::FromPng(std::string_view bytes, int maxWidth, int maxHeight) {
  // The header tells the size before anything is allocated for it.
  int srcW = 0, srcH = 0;
  PngSize(bytes, srcW, srcH, kMaxPixels);

  // Declared before the COM pointers, so they are released before CoUninitialize runs.
  ComScope com;
  ComPtr<IWICImagingFactory> factory;
  Check(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                         reinterpret_cast<void**>(&factory)),
        "Imagem PNG ilegível");
  ComPtr<IWICStream> stream;
  Check(factory->CreateStream(&stream), "Imagem PNG ilegível");
  // The stream reads the caller's bytes in place. They stay alive because all decoding finishes
  // inside this call.
  Check(stream->InitializeFromMemory(reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data())),
                                     static_cast<DWORD>(bytes.size())),
        "Imagem PNG ilegível");
  ComPtr<IWICBitmapDecoder> decoder;
  Check(factory->CreateDecoderFromStream(stream.p, nullptr, WICDecodeMetadataCacheOnDemand, &decoder),
        "Imagem PNG ilegível");
  ComPtr<IWICBitmapFrameDecode> frame;
  // Only the first frame is decoded.
  Check(decoder->GetFrame(0, &frame), "Imagem PNG ilegível");
  // Premultiplied, so that scaling does not bleed the colour of transparent dots.
  ComPtr<IWICFormatConverter> converter;
  Check(factory->CreateFormatConverter(&converter), "Imagem PNG ilegível");
  Check(converter->Initialize(frame.p, GUID_WICPixelFormat32bppPBGRA, WICBitmapDitherTypeNone, nullptr, 0,
                              WICBitmapPaletteTypeCustom),
        "Imagem PNG ilegível");
  UINT width = 0, height = 0;
  Check(converter->GetSize(&width, &height), "Imagem PNG ilegível");
  // Scaled down to the dots it is printed on while it is decoded.
  const UINT targetW = maxWidth > 0 ? std::min<UINT>(width, static_cast<UINT>(maxWidth)) : width;
  const UINT targetH = maxHeight > 0 ? std::min<UINT>(height, static_cast<UINT>(maxHeight)) : height;
  IWICBitmapSource* source = converter.p;
  ComPtr<IWICBitmapScaler> scaler;
  // The scaler is added only when a side changes. Otherwise the pixels come straight from the
  // converter.
  if (targetW != width || targetH != height) {
    Check(factory->CreateBitmapScaler(&scaler), "Imagem PNG ilegível");
    Check(scaler->Initialize(converter.p, targetW, targetH, WICBitmapInterpolationModeFant), "Imagem PNG ilegível");
    source = scaler.p;
  }
  auto dib = std::make_shared<TDib>();
  dib->width = static_cast<int>(targetW);
  dib->height = static_cast<int>(targetH);
  // The product is taken in size_t. Empty pictures skip CopyPixels below.
  dib->own.resize(static_cast<std::size_t>(targetW) * targetH);
  if (!dib->own.empty())
    Check(source->CopyPixels(nullptr, targetW * 4, static_cast<UINT>(dib->own.size() * 4),
                             reinterpret_cast<BYTE*>(dib->own.data())),
          "Imagem PNG ilegível");
  // Transparent parts are laid on white.
  for (std::uint32_t& px : dib->own) {
    // On white, a premultiplied channel c with alpha a becomes c + 255 - a, capped at 255.
    // Half-transparent red (128, 0, 0, a = 128) gives 255, 127, 127. The top byte ends up 0,
    // matching 0x00RRGGBB.
    const std::uint32_t a = px >> 24;
    std::uint32_t out = 0;
    for (int shift = 0; shift < 24; shift += 8)
      out |= std::min<std::uint32_t>(255, ((px >> shift) & 0xFF) + 255 - a) << shift;  // premultiplied
    px = out;
  }
  // dots is set only after own has its final size, because resizing could move the vector's
  // storage.
  dib->dots = dib->own.data();
  TImage image;
  image.fWidth = dib->width;
  image.fHeight = dib->height;
  image.fDib = std::move(dib);
  return image;
}

// ---- TBitmap ----

TBitmap::TBitmap(int width, int height, Color fill)
    : fDib(NewDibSection(width, height)), fWidth(width), fHeight(height) {
  // The top byte is masked off, so every dot keeps the 0x00RRGGBB form.
  std::fill(fDib->dots, fDib->dots + static_cast<std::size_t>(width) * height, fill & 0xFFFFFF);
}

Color TBitmap::Pixel(int x, int y) const {
  // Reads outside the bitmap give white instead of failing.
  if (x < 0 || y < 0 || x >= fWidth || y >= fHeight) return kWhite;
  // GDI may batch drawing into the DIB. Flushing first makes that drawing visible in the memory
  // read directly here.
  GdiFlush();
  return fDib->dots[static_cast<std::size_t>(y) * fWidth + x] & 0xFFFFFF;
}

TBitmap TBitmap::Top(int height) const {
  TBitmap top(fWidth, height, kWhite);
  GdiFlush();
  const int rows = std::min(height, fHeight);
  // Whole rows are contiguous, so one copy takes the first rows. Rows past the source's height
  // keep the white fill.
  std::memcpy(top.fDib->dots, fDib->dots, static_cast<std::size_t>(rows) * fWidth * 4);
  return top;
}

std::string TBitmap::PngBytes() const {
  GdiFlush();
  ComScope com;
  ComPtr<IWICImagingFactory> factory;
  Check(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                         reinterpret_cast<void**>(&factory)),
        "PNG");
  ComPtr<IStream> stream;
  // A growing memory stream. TRUE frees its memory when the stream is released.
  Check(CreateStreamOnHGlobal(nullptr, TRUE, &stream), "PNG");
  ComPtr<IWICBitmapEncoder> encoder;
  Check(factory->CreateEncoder(GUID_ContainerFormatPng, nullptr, &encoder), "PNG");
  Check(encoder->Initialize(stream.p, WICBitmapEncoderNoCache), "PNG");
  ComPtr<IWICBitmapFrameEncode> frame;
  Check(encoder->CreateNewFrame(&frame, nullptr), "PNG");
  Check(frame->Initialize(nullptr), "PNG");
  Check(frame->SetSize(static_cast<UINT>(fWidth), static_cast<UINT>(fHeight)), "PNG");
  // The encoder may answer with another format it prefers. It writes that format back here.
  WICPixelFormatGUID format = GUID_WICPixelFormat32bppBGR;
  Check(frame->SetPixelFormat(&format), "PNG");
  if (format != GUID_WICPixelFormat32bppBGR) {
    // The encoder wants 24-bit dots: convert row by row.
    std::vector<BYTE> row(static_cast<std::size_t>(fWidth) * 3);
    for (int y = 0; y < fHeight; ++y) {
      for (int x = 0; x < fWidth; ++x) {
        const std::uint32_t px = fDib->dots[static_cast<std::size_t>(y) * fWidth + x];
        // Bytes go blue, green, red, taking the low byte of a dot first.
        row[x * 3] = static_cast<BYTE>(px & 0xFF);
        row[x * 3 + 1] = static_cast<BYTE>((px >> 8) & 0xFF);
        row[x * 3 + 2] = static_cast<BYTE>((px >> 16) & 0xFF);
      }
      Check(frame->WritePixels(1, static_cast<UINT>(row.size()), static_cast<UINT>(row.size()), row.data()), "PNG");
    }
  } else {
    // The stride is width * 4, because dots has no padding between rows.
    Check(frame->WritePixels(static_cast<UINT>(fHeight), static_cast<UINT>(fWidth) * 4,
                             static_cast<UINT>(fWidth) * 4 * static_cast<UINT>(fHeight),
                             reinterpret_cast<BYTE*>(fDib->dots)),
          "PNG");
  }
  Check(frame->Commit(), "PNG");
  Check(encoder->Commit(), "PNG");
  HGLOBAL memory = nullptr;
  Check(GetHGlobalFromStream(stream.p, &memory), "PNG");
  STATSTG stat{};
  // The stream's own size gives the number of bytes written. The HGLOBAL block can be larger.
  Check(stream->Stat(&stat, STATFLAG_NONAME), "PNG");
  const void* data = GlobalLock(memory);
  std::string out(static_cast<const char*>(data), static_cast<std::size_t>(stat.cbSize.QuadPart));
  GlobalUnlock(memory);
  return out;
}

void TBitmap::SavePng(const std::string& path) const {
  try {
    const std::string bytes = PngBytes();
    // CREATE_ALWAYS replaces an existing file. Share mode 0 keeps other openers out while it is
    // written.
    WinText::THandle h(CreateFileW(WinText::Wide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                   FILE_ATTRIBUTE_NORMAL, nullptr));
    DWORD written = 0;
    // A short write is also a failure.
    if (!h.Valid() || !WriteFile(h.Get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) ||
        written != bytes.size())
      throw std::runtime_error(WinText::LastErrorText());
  } catch (const std::exception& e) {
    // Every failure, encoding included, is rethrown with the path in its message.
    throw std::runtime_error("Não foi possível gravar \"" + path + "\": " + e.what());
  }
}

// ---- TCanvas ----

TCanvas::TCanvas(void* hdc, bool ownDc, bool printing) : fDc(hdc), fOwnDc(ownDc), fPrinting(printing) {
  // Transparent background, so text paints no box. Top-left alignment, so y is the top of the
  // text. MM_TEXT, so one unit is one device dot.
  HDC dc = static_cast<HDC>(fDc);
  SetBkMode(dc, TRANSPARENT);
  SetTextAlign(dc, TA_TOP | TA_LEFT | TA_NOUPDATECP);
  SetMapMode(dc, MM_TEXT);
}

TCanvas::~TCanvas() {
  HDC dc = static_cast<HDC>(fDc);
  // The DC's original objects are restored before our font is deleted. The DC is deleted only when
  // this canvas created it.
  if (fOldFont) SelectObject(dc, fOldFont);
  if (fGdiFont) DeleteObject(fGdiFont);
  if (fOldBitmap) SelectObject(dc, fOldBitmap);
  if (fOwnDc) DeleteDC(dc);
}

std::unique_ptr<TCanvas> TCanvas::OnBitmap(TBitmap& bitmap) {
  HDC dc = CreateCompatibleDC(nullptr);
  if (!dc) throw std::runtime_error("CreateCompatibleDC: " + WinText::LastErrorText());
  std::unique_ptr<TCanvas> canvas(new TCanvas(dc, true, false));
  // Selecting the bitmap's DIB section sends drawing into its dots. The previous object is kept so
  // the destructor can restore it.
  canvas->fOldBitmap = SelectObject(dc, bitmap.Dib().bitmap);
  return canvas;
}

std::unique_ptr<TCanvas> TCanvas::ForDocument() {
  // Measures like a screen; drawings go nowhere but into InkBottom. Printing uses OnDevice.
  HDC dc = CreateCompatibleDC(nullptr);
  if (!dc) throw std::runtime_error("CreateCompatibleDC: " + WinText::LastErrorText());
  auto target = NewDibSection(1, 1);
  std::unique_ptr<TCanvas> canvas(new TCanvas(dc, true, true));
  canvas->fOldBitmap = SelectObject(dc, target->bitmap);
  // fTarget keeps the 1×1 section alive while it is selected into the DC.
  canvas->fTarget = std::move(target);
  return canvas;
}

std::unique_ptr<TCanvas> TCanvas::OnDevice(void* hdc, bool printing, int pageDots, std::function<void()> newPage) {
  // The caller's DC is not owned: the destructor leaves it open.
  std::unique_ptr<TCanvas> canvas(new TCanvas(hdc, false, printing));
  canvas->fPageDots = pageDots;
  canvas->fNewPage = std::move(newPage);
  return canvas;
}

// Turns a document y into a y on the current page, calling fNewPage for each boundary crossed.
// With pageDots 1000 at page 0, y 2500 starts two pages and returns 500. Pages only advance, so a
// y on an earlier page comes out negative.
int TCanvas::OnPage(int y) {
  if (fPageDots <= 0) return y;
  while (y >= (fPage + 1) * fPageDots) {
    if (fNewPage) fNewPage();
    ++fPage;
    // The device context's state goes with the page on some drivers: set it again.
    HDC dc = static_cast<HDC>(fDc);
    SetBkMode(dc, TRANSPARENT);
    SetTextAlign(dc, TA_TOP | TA_LEFT | TA_NOUPDATECP);
    SetMapMode(dc, MM_TEXT);
    // The font is selected again on the next use, after the page change.
    fFontApplied = false;
  }
  return static_cast<int>(y - fPage * fPageDots);
}

// Bolder than the face the font mapper chose (Arial has no face above 700): drawn twice.
int TCanvas::Overstrike() {
  ApplyFont();
  // The face weight that ApplyFont found decides the extra dots.
  return OverstrikeDots(fFont, fFaceWeight);
}

void TCanvas::SetFont(const FontSpec& font) {
  // The same font is already selected, so nothing is rebuilt.
  if (fFontApplied && font.face == fFont.face && font.pixelSize == fFont.pixelSize && font.weight == fFont.weight &&
      font.antialias == fFont.antialias)
    return;
  fFont = font;
  fFontApplied = false;
}

void TCanvas::ApplyFont() {
  if (fFontApplied) return;
  HDC dc = static_cast<HDC>(fDc);
  HFONT font = MakeFont(fFont);
  HGDIOBJ old = SelectObject(dc, font);
  // Only the first replaced object is kept: the DC's own font, which the destructor restores.
  if (!fOldFont) fOldFont = old;
  // The previous font of ours is no longer selected once the new one is, so it can be deleted.
  if (fGdiFont) DeleteObject(fGdiFont);
  fGdiFont = font;
  fFontApplied = true;
  fFaceWeight = FaceWeight(dc);
}

std::string TCanvas::FontFamily() const {
  HDC dc = static_cast<HDC>(fDc);
  wchar_t name[LF_FACESIZE] = {};
  // A name of one unit or less (just the terminator) falls back to asking the mapper through
  // ResolveFamily.
  const int n = fFontApplied ? GetTextFaceW(dc, LF_FACESIZE, name) : 0;
  if (n <= 1) return ResolveFamily(fFont.face, fFont.weight);
  return WinText::Utf8(std::wstring_view(name, static_cast<std::size_t>(n - 1)));
}

int TCanvas::TextWidth(std::string_view utf8) {
  if (utf8.empty()) return 0;
  ApplyFont();
  const std::wstring text = WideText(utf8);
  SIZE size{};
  GetTextExtentPoint32W(static_cast<HDC>(fDc), text.c_str(), static_cast<int>(text.size()), &size);
  // The overstrike offset adds to the width.
  return size.cx + Overstrike();
}

int TCanvas::TextHeight() {
  ApplyFont();
  SIZE size{};
  GetTextExtentPoint32W(static_cast<HDC>(fDc), L"Mgy", 3, &size);
  return size.cy;
}

int TCanvas::FitChars(std::string_view utf8, int width) {
  if (utf8.empty()) return 0;
  // Overstrike selects the font and reserves its offset before the units that fit are counted.
  width -= Overstrike();
  if (width <= 0) return 0;
  const std::wstring text = WideText(utf8);
  int fit = 0;
  SIZE size{};
  if (!GetTextExtentExPointW(static_cast<HDC>(fDc), text.c_str(), static_cast<int>(text.size()), width, &fit, nullptr,
                             &size))
    return 0;
  // A surrogate pair is not split.
  if (fit > 0 && fit < static_cast<int>(text.size()) && text[fit] >= 0xDC00 && text[fit] <= 0xDFFF) --fit;
  // fit counts UTF-16 units; callers get code points.
  return CodePoints(text, fit);
}

void TCanvas::Ink(long long bottom) {
  // Keeps the lowest point drawn so far in document coordinates, held within 0 to INT_MAX.
  fInkBottom = static_cast<int>(std::clamp<long long>(std::max<long long>(fInkBottom, bottom), 0, INT_MAX));
}

void TCanvas::TextOut(int x, int y, std::string_view utf8, Color color) {
  if (utf8.empty()) return;
  // The document y is taken before OnPage, so InkBottom spans all pages.
  const long long bottom = y;
  y = OnPage(y);
  const int overstrike = Overstrike();
  HDC dc = static_cast<HDC>(fDc);
  const std::wstring text = WideText(utf8);
  SetTextColor(dc, Ref(color));
  SetBkMode(dc, TRANSPARENT);
  // With overstrike 0 the text is drawn once. With 2 it is drawn at dx 0 and dx 2.
  for (int dx = 0; dx <= overstrike; dx += std::max(1, overstrike))
    ::TextOutW(dc, x + dx, y, text.c_str(), static_cast<int>(text.size()));
  SIZE size{};
  GetTextExtentPoint32W(dc, L"Mgy", 3, &size);
  Ink(bottom + size.cy);
}

void TCanvas::FillRect(int x, int y, int width, int height, Color color) {
  if (width <= 0 || height <= 0) return;
  const long long bottom = static_cast<long long>(y) + height;
  y = OnPage(y);
  HDC dc = static_cast<HDC>(fDc);
  HBRUSH brush = CreateSolidBrush(Ref(color));
  // The right and bottom edges stop at INT_MAX instead of overflowing.
  const RECT r{x, y, static_cast<LONG>(std::min<long long>(static_cast<long long>(x) + width, INT_MAX)),
               static_cast<LONG>(std::min<long long>(static_cast<long long>(y) + height, INT_MAX))};
  ::FillRect(dc, &r, brush);
  DeleteObject(brush);
  Ink(bottom);
}

void TCanvas::StretchDraw(const TImage& image, int x, int y, int width, int height) {
  if (width <= 0 || height <= 0 || image.Width() <= 0 || image.Height() <= 0) return;
  const long long bottom = static_cast<long long>(y) + height;
  y = OnPage(y);
  HDC dc = static_cast<HDC>(fDc);
  const TDib& dib = *image.Dib();
  const BITMAPINFO bi = dib.Info();
  // Halftone stretching, then back to the device's plain stretching.
  SetStretchBltMode(dc, HALFTONE);
  // The brush origin is set after HALFTONE is chosen, as that mode needs.
  SetBrushOrgEx(dc, 0, 0, nullptr);
  // The whole picture is stretched onto the rectangle, straight from dots, whichever kind of TDib
  // holds them.
  StretchDIBits(dc, x, y, width, height, 0, 0, dib.width, dib.height, dib.dots, &bi, DIB_RGB_COLORS, SRCCOPY);
  SetStretchBltMode(dc, COLORONCOLOR);
  Ink(bottom);
}

int TCanvas::InkBottom() const { return fInkBottom; }

std::string TCanvas::ToPdf(int, int, int, int) const {
  // Always throws on this platform.
  throw std::logic_error("Documentos PDF em memória não existem nesta plataforma: imprime-se direto na impressora.");
}

}  // namespace Canvas
