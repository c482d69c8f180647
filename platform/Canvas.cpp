// cairo canvases: image surfaces for bitmaps, a recording surface replayed into a PDF surface
// for documents; fonts through fontconfig and FreeType.
#include "Canvas.h"

#include <cairo-ft.h>
#include <cairo-pdf.h>
#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <png.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

namespace Canvas {

namespace {

// Color is packed as 0xRRGGBB and each byte becomes a 0..1 channel: for example 0x336699 gives red
// 0x33/255 = 0.2, green 0.4 and blue 0.6.
void SetColor(cairo_t* cr, Color c) {
  cairo_set_source_rgb(cr, ((c >> 16) & 0xFF) / 255.0, ((c >> 8) & 0xFF) / 255.0, (c & 0xFF) / 255.0);
}

// Result of one font lookup, kept in the cache. The cache owns face and releases it. family stays
// empty when fontconfig reports none. weight starts as the requested weight and is replaced by the
// matched font's weight when fontconfig gives one.
struct FontFace {
  cairo_font_face_t* face;
  std::string family;
  int weight;  // OpenType weight of the face found
};

// The single process-wide store behind MatchFont, keyed by (face name, requested weight). The
// mutex guards every lookup and insert. Entries are never erased and std::map nodes do not move,
// so references handed out stay valid until the destructor releases each face at exit.
struct FontCache {
  std::mutex mutex;
  std::map<std::pair<std::string, int>, FontFace> faces;
  ~FontCache() {
    for (auto& [key, entry] : faces) cairo_font_face_destroy(entry.face);
  }
};

// fontconfig's match for a face name and weight; kept for the life of the process (a handful).
const FontFace& MatchFont(const std::string& face, int weight) {
  // A function-local static is built once, and that first initialisation is thread-safe, so the
  // first caller creates the cache.
  static FontCache fonts;
  std::lock_guard<std::mutex> lock(fonts.mutex);
  auto& cache = fonts.faces;
  const auto key = std::make_pair(face, weight);
  // A hit skips fontconfig entirely, so each name and weight pair, fallback faces included, is
  // resolved only once.
  if (auto it = cache.find(key); it != cache.end()) return it->second;

  FcPattern* pattern = FcPatternCreate();
  FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(face.c_str()));
  // The weight is requested on the OpenType scale (e.g. 400 or 700) and converted to fontconfig's
  // own scale; slant is fixed to roman.
  FcPatternAddInteger(pattern, FC_WEIGHT, FcWeightFromOpenType(weight));
  FcPatternAddInteger(pattern, FC_SLANT, FC_SLANT_ROMAN);
  // Configuration substitutions and then defaults are applied before matching, the order
  // FcFontMatch expects of a pattern.
  FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result = FcResultNoMatch;
  FcPattern* match = FcFontMatch(nullptr, pattern, &result);
  FcPatternDestroy(pattern);
  FontFace entry{nullptr, "", weight};
  if (match) {
    FcChar8* family = nullptr;
    if (FcPatternGetString(match, FC_FAMILY, 0, &family) == FcResultMatch && family)
      entry.family = reinterpret_cast<const char*>(family);
    int found = 0;
    if (FcPatternGetInteger(match, FC_WEIGHT, 0, &found) == FcResultMatch) entry.weight = FcWeightToOpenType(found);
    entry.face = cairo_ft_font_face_create_for_pattern(match);
    FcPatternDestroy(match);
  }
  // A missing match or a face in error status falls back to cairo's toy face. Weight 600 or more
  // picks bold (600 is bold, 500 is normal). family keeps whatever the match gave, or stays empty.
  if (!entry.face || cairo_font_face_status(entry.face) != CAIRO_STATUS_SUCCESS) {
    // No fontconfig match: cairo's own choice for the name.
    if (entry.face) cairo_font_face_destroy(entry.face);
    entry.face = cairo_toy_font_face_create(face.c_str(), CAIRO_FONT_SLANT_NORMAL,
                                            weight >= 600 ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
  }
  // The entry is stored even for a fallback, and the returned reference points into the map node.
  return cache.emplace(key, entry).first->second;
}

// cairo write callback: closure must be a std::string, which each chunk is appended to. It never
// reports an error.
cairo_status_t AppendToString(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

// Read cursor over borrowed bytes; the bytes must outlive every read made through it.
struct PngSource {
  std::string_view bytes;
  std::size_t offset = 0;
};

cairo_status_t ReadPng(void* closure, unsigned char* data, unsigned int length) {
  auto* src = static_cast<PngSource*>(closure);
  // A request for more bytes than remain fails without copying anything. offset only moves after a
  // full copy, so it never passes size and the subtraction cannot wrap.
  if (src->bytes.size() - src->offset < length) return CAIRO_STATUS_READ_ERROR;
  std::memcpy(data, src->bytes.data() + src->offset, length);
  src->offset += length;
  return CAIRO_STATUS_SUCCESS;
}

}  // namespace

// Gives the family fontconfig actually chose, which may differ from face, or an empty string when
// none was reported.
std::string ResolveFamily(const std::string& face, int weight) { return MatchFont(face, weight).family; }

void SurfaceDeleter::operator()(cairo_surface_t* s) const {
  if (s) cairo_surface_destroy(s);
}

// ---- TImage ----

namespace {

// Interlaced pictures arrive in passes and are decoded whole; only up to this size.
constexpr std::int64_t kMaxWholeDecodeBytes = 16 << 20;

// Owns the libpng read and info structs for one decode and releases them on every exit path. error
// holds the last libpng message and starts empty.
struct PngReader {
  png_structp png = nullptr;
  png_infop info = nullptr;
  PngSource source;
  char error[200] = {};
  ~PngReader() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
};

// Bridges libpng's reads to ReadPng. Running out of input raises png_error, which lands in
// PngError and jumps back to DecodeScaled.
void PngRead(png_structp png, png_bytep data, png_size_t length) {
  auto* reader = static_cast<PngReader*>(png_get_io_ptr(png));
  if (ReadPng(&reader->source, data, static_cast<unsigned int>(length)) != CAIRO_STATUS_SUCCESS)
    png_error(png, "error while reading from input stream");
}

// Keeps at most 199 characters of the message in the reader, then longjmps to the setjmp in
// DecodeScaled; it must not return normally.
void PngError(png_structp png, png_const_charp message) {
  auto* reader = static_cast<PngReader*>(png_get_error_ptr(png));
  std::snprintf(reader->error, sizeof reader->error, "%s", message);
  png_longjmp(png, 1);
}

void PngWarning(png_structp, png_const_charp) {}

// Averages source rows into output rows: each output dot is the mean of the source dots it covers.
class TBoxScaler {
 public:
  // Maps each source column to an output column by integer division. With srcWidth 5 and width 2,
  // x*2/5 gives 0,0,0,1,1, so fColumns is {3,2}. This relies on width <= srcWidth, which FromPng
  // guarantees, so every output column gets at least one source column.
  TBoxScaler(int srcWidth, int srcHeight, int width, int height, unsigned char* out, int outStride)
      : fSrcW(srcWidth), fSrcH(srcHeight), fW(width), fH(height), fOut(out), fStride(outStride),
        fSum(static_cast<std::size_t>(width) * 3), fColumnOf(static_cast<std::size_t>(srcWidth)),
        fColumns(static_cast<std::size_t>(width)) {
    for (int x = 0; x < srcWidth; ++x) {
      fColumnOf[x] = static_cast<int>(static_cast<std::int64_t>(x) * width / srcWidth);
      ++fColumns[fColumnOf[x]];
    }
  }
  // One source row of RGBA dots, top to bottom.
  void AddRow(const unsigned char* rgba) {
    // Output row of the current source row: with 5 source rows and 2 output rows, rows 0..4 map to
    // 0,0,0,1,1.
    const int row = static_cast<int>(static_cast<std::int64_t>(fSrcY) * fH / fSrcH);
    for (int x = 0; x < fSrcW; ++x) {
      const unsigned a = rgba[x * 4 + 3];
      std::uint32_t* sum = &fSum[static_cast<std::size_t>(fColumnOf[x]) * 3];
      // Each channel is composited over white with rounding. Alpha 255 keeps the channel, alpha 0
      // gives 255, and channel 0 with alpha 128 gives (0 + 255*127 + 127)/255 = 127.
      for (int c = 0; c < 3; ++c) sum[c] += (rgba[x * 4 + c] * a + 255 * (255 - a) + 127) / 255;  // on white
    }
    ++fRows;
    ++fSrcY;
    // After the last source row, next is fH, so the final output row is always emitted. In the
    // 5-to-2 example rows are emitted after source rows 2 and 4.
    const int next = fSrcY < fSrcH ? static_cast<int>(static_cast<std::int64_t>(fSrcY) * fH / fSrcH) : fH;
    if (next != row) Emit(row);
  }

 private:
  // Writes one output row as RGB24 words 0xRRGGBB, each channel the rounded mean over n = columns
  // covered times rows gathered, then clears the sums for the next row. n is never zero because
  // each output column has a source column and fRows is at least 1.
  void Emit(int row) {
    auto* dots = reinterpret_cast<std::uint32_t*>(fOut + static_cast<std::ptrdiff_t>(row) * fStride);
    for (int x = 0; x < fW; ++x) {
      const std::uint64_t n = static_cast<std::uint64_t>(fColumns[x]) * fRows;
      std::uint32_t px = 0;
      for (int c = 0; c < 3; ++c) px = (px << 8) | static_cast<std::uint32_t>((fSum[x * 3 + c] + n / 2) / n);
      dots[x] = px;
    }
    std::fill(fSum.begin(), fSum.end(), 0);
    fRows = 0;
  }

  int fSrcW, fSrcH, fW, fH;
  unsigned char* fOut;
  int fStride;
  int fSrcY = 0;
  int fRows = 0;
  std::vector<std::uint32_t> fSum;
  std::vector<int> fColumnOf;   // output column of each source column
  std::vector<int> fColumns;    // source columns of each output column
};

// What a decode needs, allocated before libpng runs: nothing with a destructor may be skipped by
// its longjmp.
struct DecodeBuffers {
  std::vector<unsigned char> row;      // one RGBA row
  std::vector<unsigned char> whole;    // interlaced pictures: all rows
  // One pointer per source row into whole, set before decoding so png_read_image can fill the
  // picture in place.
  std::vector<png_bytep> rows;
};

// Decodes the PNG row by row through the scaler. Returns false with reader.error set when libpng
// fails.
bool DecodeScaled(PngReader& reader, DecodeBuffers& buffers, TBoxScaler& scaler, int srcH, bool interlaced) {
  png_structp png = reader.png;
  png_infop info = reader.info;
  // PngError jumps back here, so a decode error returns false. Everything with a destructor was
  // created by the caller before this point.
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_read_fn(png, &reader, PngRead);
  png_read_info(png, info);
  // These transforms turn every colour type and bit depth into 8-bit RGBA, four bytes a pixel,
  // which matches the srcW*4 row buffers and what AddRow reads.
  png_set_expand(png);
  png_set_strip_16(png);
  png_set_gray_to_rgb(png);
  png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
  // Lets libpng merge the interlace passes. png_read_image then delivers finished rows, and only
  // after that are they fed to the scaler in order.
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  if (interlaced) {
    png_read_image(png, buffers.rows.data());
    for (int y = 0; y < srcH; ++y) scaler.AddRow(buffers.rows[y]);
  } else {
    for (int y = 0; y < srcH; ++y) {
      png_read_row(png, buffers.row.data(), nullptr);
      scaler.AddRow(buffers.row.data());
    }
  }
  return true;
}

}  // namespace

// Each axis is capped on its own, without keeping proportions: an 800x600 picture with maxWidth
// 384 and maxHeight 0 becomes 384x600, box-averaged. Zero dimensions from PngSize are refused
// before any allocation.
TImage TImage::FromPng(std::string_view bytes, int maxWidth, int maxHeight) {
  int srcW = 0, srcH = 0;
  PngSize(bytes, srcW, srcH, kMaxPixels);
  if (srcW == 0 || srcH == 0) throw std::runtime_error("Imagem PNG ilegível: dimensões nulas");
  TImage image;
  image.fWidth = maxWidth > 0 ? std::min(srcW, maxWidth) : srcW;
  image.fHeight = maxHeight > 0 ? std::min(srcH, maxHeight) : srcH;
  image.fSurface.reset(cairo_image_surface_create(CAIRO_FORMAT_RGB24, image.fWidth, image.fHeight));
  if (cairo_surface_status(image.fSurface.get()) != CAIRO_STATUS_SUCCESS)
    throw std::runtime_error(cairo_status_to_string(cairo_surface_status(image.fSurface.get())));

  // Interlaced pictures arrive in passes and are decoded whole first.
  const bool interlaced = bytes.size() > 28 && bytes[28] != 0;
  const std::size_t rowBytes = static_cast<std::size_t>(srcW) * 4;
  DecodeBuffers buffers;
  if (interlaced) {
    // The whole-picture buffer is limited to 16 MiB: 2048x2048 RGBA is exactly 16 MiB and allowed,
    // while one more row is refused.
    if (static_cast<std::int64_t>(rowBytes) * srcH > kMaxWholeDecodeBytes)
      throw std::runtime_error("Imagem PNG entrelaçada grande demais.");
    buffers.whole.resize(rowBytes * static_cast<std::size_t>(srcH));
    buffers.rows.resize(static_cast<std::size_t>(srcH));
    for (int y = 0; y < srcH; ++y) buffers.rows[y] = buffers.whole.data() + rowBytes * y;
  } else {
    buffers.row.resize(rowBytes);
  }
  // Pending cairo drawing is flushed before the scaler writes into the surface memory directly,
  // and mark_dirty afterwards tells cairo the pixels changed.
  cairo_surface_flush(image.fSurface.get());
  TBoxScaler scaler(srcW, srcH, image.fWidth, image.fHeight, cairo_image_surface_get_data(image.fSurface.get()),
                    cairo_image_surface_get_stride(image.fSurface.get()));

  PngReader reader;
  reader.source = PngSource{bytes};
  // The reader's address is the error pointer PngError reads back. Buffers and scaler are made
  // before this, so the longjmp skips no destructor.
  reader.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &reader, PngError, PngWarning);
  if (reader.png) reader.info = png_create_info_struct(reader.png);
  if (!reader.png || !reader.info) throw std::bad_alloc();
  if (!DecodeScaled(reader, buffers, scaler, srcH, interlaced))
    throw std::runtime_error(std::string("Imagem PNG ilegível: ") + reader.error);
  cairo_surface_mark_dirty(image.fSurface.get());
  return image;
}

// ---- TBitmap ----

TBitmap::TBitmap(int width, int height, Color fill)
    : fSurface(cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height)), fWidth(width), fHeight(height) {
  // An invalid size leaves the surface in an error status, which is thrown as its cairo message.
  if (cairo_surface_status(fSurface.get()) != CAIRO_STATUS_SUCCESS)
    throw std::runtime_error(cairo_status_to_string(cairo_surface_status(fSurface.get())));
  cairo_t* cr = cairo_create(fSurface.get());
  SetColor(cr, fill);
  cairo_paint(cr);
  cairo_destroy(cr);
}

// Coordinates outside the bitmap read as white. The word is copied with memcpy, and only its low
// 24 bits, RGB24's colour, are kept.
Color TBitmap::Pixel(int x, int y) const {
  if (x < 0 || y < 0 || x >= fWidth || y >= fHeight) return kWhite;
  cairo_surface_flush(fSurface.get());
  const unsigned char* data = cairo_image_surface_get_data(fSurface.get());
  const int stride = cairo_image_surface_get_stride(fSurface.get());
  std::uint32_t v;
  std::memcpy(&v, data + static_cast<std::ptrdiff_t>(y) * stride + x * 4, 4);
  return v & 0xFFFFFF;
}

// A new white bitmap of the given height with this one painted at the origin. If it is taller than
// the source, the rows below stay white.
TBitmap TBitmap::Top(int height) const {
  TBitmap top(fWidth, height, kWhite);
  cairo_t* cr = cairo_create(top.fSurface.get());
  cairo_set_source_surface(cr, fSurface.get(), 0, 0);
  cairo_paint(cr);
  cairo_destroy(cr);
  return top;
}

std::string TBitmap::PngBytes() const {
  std::string out;
  const cairo_status_t status = cairo_surface_write_to_png_stream(fSurface.get(), AppendToString, &out);
  if (status != CAIRO_STATUS_SUCCESS) throw std::runtime_error(cairo_status_to_string(status));
  return out;
}

void TBitmap::SavePng(const std::string& path) const {
  const cairo_status_t status = cairo_surface_write_to_png(fSurface.get(), path.c_str());
  if (status != CAIRO_STATUS_SUCCESS)
    throw std::runtime_error("Não foi possível gravar \"" + path + "\": " + cairo_status_to_string(status));
}

// ---- TCanvas ----

namespace {

// Pixel sizes below 1 are drawn at 1. The options are destroyed right after being set because the
// context keeps its own copy.
void SelectFont(cairo_t* cr, const FontSpec& font) {
  cairo_set_font_face(cr, MatchFont(font.face, font.weight).face);
  cairo_set_font_size(cr, font.pixelSize < 1 ? 1 : font.pixelSize);
  cairo_font_options_t* options = cairo_font_options_create();
  // Advances are not rounded to the grid: the bitmap and the PDF measure alike.
  cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
  cairo_font_options_set_antialias(options, font.antialias ? CAIRO_ANTIALIAS_GRAY : CAIRO_ANTIALIAS_NONE);
  cairo_set_font_options(cr, options);
  cairo_font_options_destroy(options);
}

// Extra dots drawn for weight, from the requested spec and the weight the matched font really has.
int Overstrike(const FontSpec& font) { return OverstrikeDots(font, MatchFont(font.face, font.weight).weight); }

}  // namespace

TCanvas::TCanvas(SurfacePtr surface, bool document)
    : fSurface(std::move(surface)), fCr(cairo_create(fSurface.get())), fDocument(document) {}

TCanvas::~TCanvas() { cairo_destroy(fCr); }

std::unique_ptr<TCanvas> TCanvas::OnBitmap(TBitmap& bitmap) {
  // Takes an extra reference, so canvas and bitmap each release their own while drawing goes
  // straight into the bitmap's pixels.
  return std::unique_ptr<TCanvas>(new TCanvas(SurfacePtr(cairo_surface_reference(bitmap.Surface())), false));
}

// A document canvas draws nothing itself: the one-dot surface only serves measurement, and every
// operation is recorded for ToPdf.
std::unique_ptr<TCanvas> TCanvas::ForDocument() {
  // Text is measured on a one-dot image; the drawings are kept and replayed onto the PDF (a
  // recording surface painted into a PDF leaks memory in cairo 1.16).
  return std::unique_ptr<TCanvas>(new TCanvas(SurfacePtr(cairo_image_surface_create(CAIRO_FORMAT_RGB24, 1, 1)), true));
}

// The font is only stored; ApplyFont selects it lazily before the next measurement.
void TCanvas::SetFont(const FontSpec& font) {
  fFont = font;
  fFontApplied = false;
}

void TCanvas::ApplyFont() {
  if (fFontApplied) return;
  SelectFont(fCr, fFont);
  fFontApplied = true;
}

std::string TCanvas::FontFamily() const { return MatchFont(fFont.face, fFont.weight).family; }

int TCanvas::TextWidth(std::string_view utf8) {
  if (utf8.empty()) return 0;
  ApplyFont();
  const std::string text = ValidUtf8(utf8);
  cairo_text_extents_t ext;
  cairo_text_extents(fCr, text.c_str(), &ext);
  // Rounded advance plus the overstrike dots: an advance of 41.6 with overstrike 1 gives 43.
  return static_cast<int>(std::lround(ext.x_advance)) + Overstrike(fFont);
}

int TCanvas::TextHeight() {
  ApplyFont();
  cairo_font_extents_t ext;
  cairo_font_extents(fCr, &ext);
  // Ascent and descent are rounded separately, then added.
  return static_cast<int>(std::lround(ext.ascent) + std::lround(ext.descent));
}

int TCanvas::FitChars(std::string_view utf8, int width) {
  // Room for the overstrike is taken off first, so text that would only fit without it yields 0.
  width -= Overstrike(fFont);
  if (width <= 0 || utf8.empty()) return 0;
  ApplyFont();
  const std::string text = ValidUtf8(utf8);
  cairo_scaled_font_t* font = cairo_get_scaled_font(fCr);
  cairo_glyph_t* glyphs = nullptr;
  int count = 0;
  if (cairo_scaled_font_text_to_glyphs(font, 0, 0, text.data(), static_cast<int>(text.size()), &glyphs, &count,
                                       nullptr, nullptr, nullptr) != CAIRO_STATUS_SUCCESS)
    return 0;
  // One glyph per character: a glyph's x is the width of the characters before it.
  int fit = count;
  // The first glyph starting past width ends the fit. With 10-dot characters and width 25, x is
  // 0,10,20,30 and i=3 gives 2.
  for (int i = 1; i < count; ++i) {
    if (std::lround(glyphs[i].x) > width) {
      fit = i - 1;
      break;
    }
  }
  // When every glyph starts inside, the last one may still overflow: three 10-dot characters in 25
  // dots give 30 > 25, so 2.
  if (fit == count) {
    cairo_text_extents_t ext;
    cairo_scaled_font_glyph_extents(font, glyphs, count, &ext);
    if (std::lround(ext.x_advance) > width) fit = count - 1;
  }
  cairo_glyph_free(glyphs);
  return fit;
}

// Renders one operation onto any context: directly on a bitmap canvas, or once per page when ToPdf
// replays the record.
void TCanvas::Draw(cairo_t* cr, const TOperation& op) const {
  switch (op.kind) {
    case TOperation::Kind::Text: {
      SelectFont(cr, op.font);
      cairo_font_extents_t ext;
      cairo_font_extents(cr, &ext);
      SetColor(cr, op.color);
      // Bolder than the face: drawn again a little to the right (readers of the PDF take the
      // second copy for the same text).
      const int overstrike = Overstrike(op.font);
      // Overstrike 0 draws once at dx 0; overstrike 2 draws at dx 0 and 2. So there are never more
      // than two copies.
      for (int dx = 0; dx <= overstrike; dx += std::max(1, overstrike)) {
        // op.y is the top of the text, so the baseline sits the rounded ascent below it.
        cairo_move_to(cr, op.x + dx, op.y + std::lround(ext.ascent));
        cairo_show_text(cr, op.text.c_str());
      }
      cairo_new_path(cr);
      break;
    }
    case TOperation::Kind::Rect:
      SetColor(cr, op.color);
      cairo_rectangle(cr, op.x, op.y, op.width, op.height);
      cairo_fill(cr);
      break;
    // The image is clipped and scaled to fill the target rectangle, without keeping proportions.
    // Nearest filtering keeps dots sharp only when both axes grow, and padding stops the edges
    // fading into transparency.
    case TOperation::Kind::Image: {
      const int iw = cairo_image_surface_get_width(op.image.get());
      const int ih = cairo_image_surface_get_height(op.image.get());
      cairo_save(cr);
      cairo_rectangle(cr, op.x, op.y, op.width, op.height);
      cairo_clip(cr);
      cairo_translate(cr, op.x, op.y);
      cairo_scale(cr, static_cast<double>(op.width) / iw, static_cast<double>(op.height) / ih);
      cairo_set_source_surface(cr, op.image.get(), 0, 0);
      cairo_pattern_t* pattern = cairo_get_source(cr);
      const bool grows = op.width >= iw && op.height >= ih;
      cairo_pattern_set_filter(pattern, grows ? CAIRO_FILTER_NEAREST : CAIRO_FILTER_GOOD);
      cairo_pattern_set_extend(pattern, CAIRO_EXTEND_PAD);
      cairo_paint(cr);
      cairo_restore(cr);
      break;
    }
  }
}

void TCanvas::TextOut(int x, int y, std::string_view utf8, Color color) {
  if (utf8.empty()) return;
  TOperation op;
  op.kind = TOperation::Kind::Text;
  op.x = x;
  op.y = y;
  op.color = color;
  op.text = ValidUtf8(utf8);
  op.font = fFont;
  if (fDocument) {
    ApplyFont();
    // The recorded height lets InkBottom and ToPdf's page selection know how far the text reaches.
    op.height = TextHeight();
    fOperations.push_back(std::move(op));
  } else {
    Draw(fCr, op);
    fFontApplied = false;  // Draw selected the font itself
  }
}

void TCanvas::FillRect(int x, int y, int width, int height, Color color) {
  if (width <= 0 || height <= 0) return;
  TOperation op;
  op.x = x;
  op.y = y;
  op.width = width;
  op.height = height;
  op.color = color;
  if (fDocument)
    fOperations.push_back(std::move(op));
  else
    Draw(fCr, op);
}

void TCanvas::StretchDraw(const TImage& image, int x, int y, int width, int height) {
  if (width <= 0 || height <= 0 || image.Width() <= 0 || image.Height() <= 0) return;
  TOperation op;
  op.kind = TOperation::Kind::Image;
  op.x = x;
  op.y = y;
  op.width = width;
  op.height = height;
  // The reference keeps the picture alive until the record is replayed, even after the TImage is
  // gone.
  op.image.reset(cairo_surface_reference(image.Surface()));
  if (fDocument)
    fOperations.push_back(std::move(op));
  else
    Draw(fCr, op);
}

// Lowest y+height over the recorded operations, 0 when none (always so on a bitmap canvas). Summed
// as long long, then clamped to INT_MAX.
int TCanvas::InkBottom() const {
  long long bottom = 0;
  for (const TOperation& op : fOperations) bottom = std::max<long long>(bottom, static_cast<long long>(op.y) + op.height);
  return static_cast<int>(std::min<long long>(bottom, INT_MAX));
}

std::string TCanvas::ToPdf(int widthDots, int heightDots, int dpi, int pageDots) const {
  if (!fDocument) throw std::logic_error("ToPdf on a bitmap canvas");
  // Dots become PDF points: at 203 dpi, one dot is 72/203, about 0.355 pt. A dpi of 0 or less is
  // taken as 72.
  const double scale = 72.0 / (dpi > 0 ? dpi : 72);
  const int pageHeight = std::max(1, pageDots > 0 ? pageDots : heightDots);
  // Pages are rounded up: 1000 dots at 400 per page give 3. pageDots 0 gives one page of
  // heightDots, and a height of 0 or less gives one page 1 dot tall.
  const int pages = std::max(1, static_cast<int>((std::max(1LL, static_cast<long long>(heightDots)) + pageHeight - 1) /
                                                 pageHeight));
  std::string pdf;
  SurfacePtr surface(cairo_pdf_surface_create_for_stream(AppendToString, &pdf, std::max(1, widthDots) * scale,
                                                         pageHeight * scale));
  cairo_pdf_surface_set_metadata(surface.get(), CAIRO_PDF_METADATA_CREATOR, "Solvero TEF Server");
  cairo_t* cr = cairo_create(surface.get());
  cairo_scale(cr, scale, scale);
  // Each page clips to its own band and shifts the drawing up by top. An operation overlapping two
  // pages is drawn on both, each time cut by the clip, and zero-height ones count as 1 dot tall.
  for (int page = 0; page < pages; ++page) {
    const long long top = static_cast<long long>(page) * pageHeight;
    cairo_save(cr);
    cairo_rectangle(cr, 0, 0, std::max(1, widthDots), pageHeight);
    cairo_clip(cr);
    cairo_translate(cr, 0, static_cast<double>(-top));
    for (const TOperation& op : fOperations)
      if (op.y < top + pageHeight && static_cast<long long>(op.y) + std::max(op.height, 1) > top) Draw(cr, op);
    cairo_restore(cr);
    cairo_show_page(cr);
  }
  // The context status is read before the context is destroyed. Finishing the surface writes the
  // rest of the PDF into pdf, so the surface status is checked only after that.
  const cairo_status_t status = cairo_status(cr);
  cairo_destroy(cr);
  cairo_surface_finish(surface.get());
  if (status != CAIRO_STATUS_SUCCESS) throw std::runtime_error(cairo_status_to_string(status));
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS)
    throw std::runtime_error(cairo_status_to_string(cairo_surface_status(surface.get())));
  return pdf;
}

}  // namespace Canvas

#if defined(__SANITIZE_ADDRESS__)
// fontconfig keeps part of its configuration unreachable once loaded, for the life of the process.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
#endif
