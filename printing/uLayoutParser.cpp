// The layout language on pugixml: block elements, inline content, attribute rules.
#include "printing/uLayoutParser.h"

#include <pugixml.hpp>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <utility>
#include <sys/stat.h>
#include <vector>

#include "platform/AnsiString.h"
#include "platform/Exception.h"

namespace {

// Comments and processing instructions are kept as nodes: inside a qrcode or image they are
// content that is not a single text.
constexpr unsigned kParseOptions = pugi::parse_default | pugi::parse_comments | pugi::parse_pi;

// ASCII letters only; bytes of other UTF-8 characters pass unchanged.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Every byte up to space counts as blank, including tabs and control bytes.
bool IsBlank(char c) { return static_cast<unsigned char>(c) <= ' '; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Decimal with an optional sign (leading blanks allowed); def when it does not convert.
int ToIntDef(std::string_view s, int def) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // Only leading spaces and tabs are skipped. " 12" gives 12, while "12 ", "+", "1e3" and values
  // outside int give def.
  const std::string text(s);
  if (text.empty()) return def;
  std::size_t i = (text[0] == '+' || text[0] == '-') ? 1 : 0;
  if (i == text.size()) return def;
  for (std::size_t k = i; k < text.size(); ++k)
    if (text[k] < '0' || text[k] > '9') return def;
  errno = 0;
  const long long v = std::strtoll(text.c_str(), nullptr, 10);
  if (errno == ERANGE || v < INT_MIN || v > INT_MAX) return def;
  return static_cast<int>(v);
}

// Case is ignored. "double" maps to fsLarge, "large" to fsDblHeight, and any other value to
// fsNormal.
TFontSize SizeOf(const std::string& value) {
  const std::string v = Lower(value);
  if (v == "double") return fsLarge;
  if (v == "large") return fsDblHeight;
  return fsNormal;
}

// Text of a qrcode or image: nothing, or one text or CDATA child, trimmed.
std::string ImageData(const pugi::xml_node& node) {
  // An empty element gives an empty string. Because comments and instructions are kept as nodes, a
  // second child of any kind, or a child that is not text, throws.
  const pugi::xml_node first = node.first_child();
  if (!first) return {};
  if (first.next_sibling() || (first.type() != pugi::node_pcdata && first.type() != pugi::node_cdata))
    throw Exception(std::string("Element \"") + node.name() + "\" does not contain a single text node");
  return std::string(Trim(first.value()));
}

// The text of the XML declaration's encoding ("" when there is none), lower case.
std::string DeclaredEncoding(std::string_view buffer) {
  // Looks only at a declaration that opens the buffer exactly, within its first 200 bytes or up to
  // "?>". For example, encoding = 'ISO-8859-1' gives "iso-8859-1". A missing '=' or opening quote,
  // or an unclosed quote, gives an empty name.
  if (buffer.substr(0, 5) != "<?xml") return {};
  const std::string_view decl = buffer.substr(0, std::min(buffer.find("?>"), std::size_t{200}));
  std::size_t at = decl.find("encoding");
  if (at == std::string_view::npos) return {};
  at += 8;
  while (at < decl.size() && IsBlank(decl[at])) ++at;
  if (at >= decl.size() || decl[at] != '=') return {};
  ++at;
  while (at < decl.size() && IsBlank(decl[at])) ++at;
  if (at >= decl.size() || (decl[at] != '"' && decl[at] != '\'')) return {};
  const std::size_t end = decl.find(decl[at], at + 1);
  if (end == std::string_view::npos) return {};
  return Lower(decl.substr(at + 1, end - at - 1));
}

// ISO-8859-15 differs from ISO-8859-1 in eight places.
char32_t FromLatin9(unsigned char b) {
  switch (b) {
    case 0xA4: return 0x20AC;  // €
    case 0xA6: return 0x0160;  // Š
    case 0xA8: return 0x0161;  // š
    case 0xB4: return 0x017D;  // Ž
    case 0xB8: return 0x017E;  // ž
    case 0xBC: return 0x0152;  // Œ
    case 0xBD: return 0x0153;  // œ
    case 0xBE: return 0x0178;  // Ÿ
    default: return b;
  }
}

// The document as UTF-8 in the code page its declaration names (UTF-8 when it names none); a
// document that starts with a UTF-16 or UTF-32 byte-order mark is left to the XML parser. Fails
// for a code page other than UTF-8, windows-1252, ISO-8859-1 and ISO-8859-15.
std::optional<std::string> ToUtf8(std::string_view buffer) {
  // A UTF-8 byte-order mark is dropped. Returning nullopt for the UTF-16 marks makes Load let the
  // parser detect the encoding.
  if (buffer.substr(0, 3) == "\xEF\xBB\xBF") buffer.remove_prefix(3);
  else if (buffer.substr(0, 2) == "\xFF\xFE" || buffer.substr(0, 2) == "\xFE\xFF") return std::nullopt;
  const std::string name = DeclaredEncoding(buffer);
  enum TKind { Utf8, Cp1252, Latin1, Latin9 };
  static constexpr std::pair<const char*, TKind> kNames[] = {
      {"", Utf8},           {"utf-8", Utf8},        {"utf8", Utf8},         {"us-ascii", Utf8},
      {"ascii", Utf8},      {"windows-1252", Cp1252}, {"cp1252", Cp1252},   {"iso-8859-1", Latin1},
      {"iso8859-1", Latin1}, {"iso_8859-1", Latin1}, {"latin1", Latin1},    {"latin-1", Latin1},
      {"iso-8859-15", Latin9}, {"iso8859-15", Latin9}, {"iso_8859-15", Latin9}, {"latin-9", Latin9},
      {"latin9", Latin9}};
  // Names match exactly after lower-casing; an unlisted name throws before any conversion.
  const auto found = std::find_if(std::begin(kNames), std::end(kNames), [&](const auto& n) { return name == n.first; });
  if (found == std::end(kNames))
    throw Exception("Codificação do leiaute não suportada: \"" + name +
                    "\" (use UTF-8, windows-1252, ISO-8859-1 ou ISO-8859-15).");
  const TKind kind = found->second;
  // UTF-8 and ASCII text is passed on without being checked.
  if (kind == Utf8) return std::string(buffer);
  if (kind == Cp1252) return FromAnsi(AnsiFromBytes(buffer));
  std::string out;
  // Each byte above 0x7F grows to two or three bytes, so an eighth more is reserved.
  out.reserve(buffer.size() + buffer.size() / 8);
  for (char c : buffer) {
    const auto b = static_cast<unsigned char>(c);
    AppendUtf8(out, kind == Latin9 ? FromLatin9(b) : b);
  }
  return out;
}

// Gathers the inline pieces of a centred line; style changes go straight to the renderer, so
// each piece takes the style in force when it came.
class TPieceCollector final : public IReceiptRenderer {
 public:
  // Style setters and getters go straight to the target, so each recorded piece takes the target's
  // style at that moment.
  explicit TPieceCollector(IReceiptRenderer& target) : fTarget(target) {}

  void SetAlignment(TTextAlign a) override { fTarget.SetAlignment(a); }
  void SetBold(bool on) override { fTarget.SetBold(on); }
  void SetFontSize(TFontSize s) override { fTarget.SetFontSize(s); }
  void SetInverse(bool on) override { fTarget.SetInverse(on); }
  TFontSize CurrentFontSize() const override { return fTarget.CurrentFontSize(); }
  bool CurrentBold() const override { return fTarget.CurrentBold(); }

  // Only text is held back; bold and size are captured now, not when the pieces are drawn.
  void PrintText(const std::string& t) override { fPieces.push_back({t, fTarget.CurrentBold(), fTarget.CurrentFontSize()}); }
  void PrintLine(const std::string& t) override {
    // An empty line ends the pieces' line, as it ends a line of inline text.
    if (t.empty() && !fPieces.empty()) {
      Flush();
      return;
    }
    // Every other output flushes pending pieces first, so the output order stays the same as the
    // call order.
    Flush();
    fTarget.PrintLine(t);
  }
  void PrintPieces(const std::vector<TTextPiece>& p) override {
    Flush();
    fTarget.PrintPieces(p);
  }
  void PrintLineFeed(int n) override {
    Flush();
    fTarget.PrintLineFeed(n);
  }
  void PrintHRule() override {
    Flush();
    fTarget.PrintHRule();
  }
  void PrintRow(const std::string& l, const std::string& r, bool b) override {
    Flush();
    fTarget.PrintRow(l, r, b);
  }
  void PrintQRCode(const std::string& d, const std::string& t) override {
    Flush();
    fTarget.PrintQRCode(d, t);
  }
  void PrintImage(const std::string& d, int w, int h) override {
    Flush();
    fTarget.PrintImage(d, w, h);
  }
  void Cut(bool p) override {
    Flush();
    fTarget.Cut(p);
  }

  // The last line: its pieces, or an empty line when there were none.
  void Finish() {
    // The last line is drawn as pieces, or as one empty line when none are pending.
    if (fPieces.empty())
      fTarget.PrintLine("");
    else
      Flush();
  }

 private:
  void Flush() {
    if (fPieces.empty()) return;
    // Moved out and cleared before the target draws, so the collector is empty again whatever the
    // target does.
    const std::vector<TTextPiece> pieces = std::move(fPieces);
    fPieces.clear();
    fTarget.PrintPieces(pieces);
  }

  IReceiptRenderer& fTarget;
  std::vector<TTextPiece> fPieces;
};

}  // namespace

// ---- Loading ----

void TLayoutParser::ParseFile(const std::string& AArquivo) {
  // A missing path and a directory give the same not-found error. The file is read in binary so
  // that ToUtf8 sees the raw bytes.
  struct stat st{};
  if (::stat(AArquivo.c_str(), &st) != 0 || S_ISDIR(st.st_mode))
    throw Exception("Arquivo de leiaute nao encontrado: " + AArquivo);
  std::ifstream in(AArquivo, std::ios::binary);
  if (!in) throw Exception("Não foi possível ler o arquivo de leiaute: " + AArquivo);
  const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Load(content);
}

void TLayoutParser::ParseXML(std::string_view AXML) {
  // Input that is empty or only blank bytes is rejected before parsing.
  if (Trim(AXML).empty()) throw Exception("Conteudo XML vazio.");
  Load(AXML);
}

void TLayoutParser::Load(std::string_view buffer) {
  pugi::xml_document doc;
  const std::optional<std::string> utf8 = ToUtf8(buffer);
  // The converted text is given to the parser explicitly as UTF-8, so a declared code page does
  // not change the parse. A reported offset counts bytes of that UTF-8 text, which can differ from
  // the file for other code pages.
  const pugi::xml_parse_result result =
      utf8 ? doc.load_buffer(utf8->data(), utf8->size(), kParseOptions, pugi::encoding_utf8)
           : doc.load_buffer(buffer.data(), buffer.size(), kParseOptions, pugi::encoding_auto);
  if (!result) {
    std::ostringstream text;
    text << "XML inválido: " << result.description() << " (posição " << result.offset << ")";
    throw Exception(text.str());
  }
  // One root element and nothing but comments and instructions around it.
  pugi::xml_node root;
  // Comments, instructions and other non-text nodes may sit beside the root; a second element or
  // any text there fails.
  for (const pugi::xml_node& node : doc.children()) {
    if (node.type() == pugi::node_element) {
      if (root) throw Exception("XML inválido: mais de um elemento raiz");
      root = node;
    } else if (node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata) {
      throw Exception("XML inválido: texto fora do elemento raiz");
    }
  }
  if (!root) throw Exception("XML inválido: nenhum elemento raiz");
  ProcessNode(root, 0);
}

// ---- Attributes and text ----

std::string TLayoutParser::GetAttr(const pugi::xml_node& node, const char* name, const std::string& def) {
  // An attribute that is present but empty yields an empty string, not def.
  const pugi::xml_attribute attr = node.attribute(name);
  return attr ? std::string(attr.value()) : def;
}

bool TLayoutParser::GetBoolAttr(const pugi::xml_node& node, const char* name) {
  const pugi::xml_attribute attr = node.attribute(name);
  if (!attr) return false;
  // Trimmed and case-insensitive: "true", "1" and "yes" are true. Anything else, or no attribute,
  // is false.
  const std::string v = Lower(Trim(attr.value()));
  return v == "true" || v == "1" || v == "yes";
}

std::string TLayoutParser::Normalize(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // CR, LF and CRLF each become one space, and runs of spaces collapse to one. Tabs stay in the
  // middle but are trimmed at the ends. For example, "a\r\n  b" becomes "a b".
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r') {
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
      c = ' ';
    } else if (c == '\n') {
      c = ' ';
    }
    if (c == ' ' && !out.empty() && out.back() == ' ') continue;
    out += c;
  }
  return std::string(Trim(out));
}

std::string TLayoutParser::GetNodeText(const pugi::xml_node& node) {
  // Walked without recursion: depth is the document's to choose.
  std::string text;
  // Pre-order walk over every descendant; texts are joined without separators, so
  // <a>x<b>y</b>z</a> gives "xyz".
  pugi::xml_node cur = node.first_child();
  while (cur) {
    if (cur.type() == pugi::node_pcdata || cur.type() == pugi::node_cdata) text += cur.value();
    if (cur.first_child()) {
      cur = cur.first_child();
      continue;
    }
    while (cur && cur != node && !cur.next_sibling()) cur = cur.parent();
    if (!cur || cur == node) break;
    cur = cur.next_sibling();
  }
  return Normalize(text);
}

// ---- Block elements ----

void TLayoutParser::ProcessChildren(const pugi::xml_node& node, int depth) {
  // Each nesting level adds one to depth, so kMaxDepth bounds the recursion.
  for (const pugi::xml_node& child : node.children()) ProcessNode(child, depth + 1);
}

void TLayoutParser::ProcessNode(const pugi::xml_node& node, int depth) {
  // Text, comments and unknown element names are ignored, along with their content.
  if (node.type() != pugi::node_element) return;
  if (depth > kMaxDepth) throw Exception("Leiaute com elementos aninhados demais.");
  // Element names match case-insensitively.
  const std::string name = Lower(node.name());
  IReceiptRenderer& r = FBuilder;

  if (name == "receipt" || name == "header" || name == "section") {
    ProcessChildren(node, depth);
  } else if (name == "center") {
    // A direct bold child switches the whole centre to ProcessCenter. Without one, all text is
    // printed as one centred line and inner elements only contribute their text.
    for (const pugi::xml_node& child : node.children()) {
      if (child.type() == pugi::node_element && Lower(child.name()) == "bold") {
        ProcessCenter(node, depth);
        return;
      }
    }
    const bool bold = GetBoolAttr(node, "bold");
    r.SetAlignment(taCenter);
    r.SetFontSize(SizeOf(GetAttr(node, "size", "")));
    if (bold) r.SetBold(true);
    r.PrintLine(GetNodeText(node));
    if (bold) r.SetBold(false);
    // Size returns to normal and alignment to left, not to their earlier values.
    r.SetFontSize(fsNormal);
    r.SetAlignment(taLeft);
  } else if (name == "line") {
    const bool bold = GetBoolAttr(node, "bold");
    r.SetAlignment(taLeft);
    r.SetFontSize(SizeOf(GetAttr(node, "size", "")));
    if (bold) r.SetBold(true);
    // Inline text is passed on as it comes; the empty PrintLine that follows ends the line.
    ProcessInline(node, r, depth);
    r.PrintLine("");
    if (bold) r.SetBold(false);
    r.SetFontSize(fsNormal);
  } else if (name == "row") {
    std::string left, right;
    // When left or right appears more than once, the last one wins; a missing one is empty.
    for (const pugi::xml_node& child : node.children()) {
      if (child.type() != pugi::node_element) continue;
      const std::string childName = Lower(child.name());
      if (childName == "left") left = GetNodeText(child);
      if (childName == "right") right = GetNodeText(child);
    }
    r.SetFontSize(SizeOf(GetAttr(node, "size", "")));
    r.PrintRow(left, right, GetBoolAttr(node, "bold"));
    r.SetFontSize(fsNormal);
  } else if (name == "title") {
    r.SetAlignment(taCenter);
    r.SetFontSize(SizeOf(GetAttr(node, "size", "")));
    r.SetBold(true);
    r.PrintLine(GetNodeText(node));
    r.SetBold(false);
    r.SetFontSize(fsNormal);
    r.SetAlignment(taLeft);
  } else if (name == "inverse") {
    const bool bold = GetBoolAttr(node, "bold");
    r.SetAlignment(taCenter);
    r.SetInverse(true);
    if (bold) r.SetBold(true);
    r.PrintLine(GetNodeText(node));
    if (bold) r.SetBold(false);
    r.SetInverse(false);
    r.SetAlignment(taLeft);
  } else if (name == "qrcode") {
    r.PrintQRCode(ImageData(node), GetAttr(node, "title", ""));
  } else if (name == "image") {
    // Width and height are millimetres, with 0 when absent or not a whole number.
    r.PrintImage(ImageData(node), ToIntDef(GetAttr(node, "width", ""), 0), ToIntDef(GetAttr(node, "height", ""), 0));
  } else if (name == "hr") {
    r.PrintHRule();
  } else if (name == "feed") {
    // Defaults to one line when the attribute is absent or not a number.
    r.PrintLineFeed(ToIntDef(GetAttr(node, "lines", ""), 1));
  } else if (name == "cut") {
    r.Cut(true);
  }
}

// A centre holding bold pieces: its inline content as one centred line.
void TLayoutParser::ProcessCenter(const pugi::xml_node& node, int depth) {
  // The size and bold set here are what the collector captures for unstyled text. The closing
  // resets use fixed values, as in the plain centre.
  const bool bold = GetBoolAttr(node, "bold");
  FBuilder.SetAlignment(taCenter);
  FBuilder.SetFontSize(SizeOf(GetAttr(node, "size", "")));
  if (bold) FBuilder.SetBold(true);
  TPieceCollector collector(FBuilder);
  ProcessInline(node, collector, depth);
  collector.Finish();
  if (bold) FBuilder.SetBold(false);
  FBuilder.SetFontSize(fsNormal);
  FBuilder.SetAlignment(taLeft);
}

// ---- Inline content ----

void TLayoutParser::ProcessInline(const pugi::xml_node& node, IReceiptRenderer& target, int depth) {
  // Checked on entry, since nested inline elements recurse with depth + 1.
  if (depth > kMaxDepth) throw Exception("Leiaute com elementos aninhados demais.");
  for (const pugi::xml_node& child : node.children()) {
    if (child.type() == pugi::node_pcdata) {
      const std::string text = Normalize(child.value());
      // Each text gets a trailing blank to separate it from the next piece; PrintPieces trims the
      // last one.
      if (!text.empty()) target.PrintText(text + " ");
    } else if (child.type() == pugi::node_element) {
      const std::string name = Lower(child.name());
      if (name == "bold") {
        // The size is restored to the one remembered here. Bold is switched off afterwards rather
        // than restored.
        const TFontSize remembered = target.CurrentFontSize();
        const std::string size = Lower(GetAttr(child, "size", ""));
        if (size == "double") target.SetFontSize(fsLarge);
        else if (size == "large") target.SetFontSize(fsDblHeight);
        target.SetBold(true);
        ProcessInline(child, target, depth + 1);
        target.SetBold(false);
        target.SetFontSize(remembered);
      } else if (name == "image") {
        // Ends the current inline line first; in a collector this flushes the pending pieces above
        // the picture.
        target.PrintLine("");
        target.PrintImage(ImageData(child), ToIntDef(GetAttr(child, "width", ""), 0),
                          ToIntDef(GetAttr(child, "height", ""), 0));
      } else {
        // Any other element adds its inline content as if its tags were not there.
        ProcessInline(child, target, depth + 1);
      }
    }
  }
}
