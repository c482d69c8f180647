// JSON tree built from RapidJSON's SAX reader, and the system's compact ASCII writer.
#include "routes/Json.h"

#include "platform/AnsiString.h"

// Strings and blanks are scanned 16 bytes at a time (ParseJson pads its copy for the reads past
// the end that this does).
#if defined(__SSE4_2__)
#define RAPIDJSON_SSE42
#elif defined(__SSE2__)
#define RAPIDJSON_SSE2
#endif
#include <rapidjson/reader.h>

#include <cstring>
#include <stdexcept>

namespace {

constexpr char32_t kReplacement = 0xFFFD;
// Deeper trees would make the recursive writer and destructor a stack risk.
constexpr std::size_t kMaxDepth = 512;

// Next code point of s at i, advancing i. An ill-formed sequence gives U+FFFD and consumes only its
// maximal well-formed prefix, so the byte that broke it starts the next read.
char32_t NextCodePoint(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i++]);
  if (b0 < 0x80) return b0;
  int need = 0;
  char32_t cp = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;       // overlong
    else if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;       // overlong
    else if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return kReplacement;
  }
  for (int k = 0; k < need; ++k) {
    if (i >= s.size()) return kReplacement;
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < lo || b > hi) return kReplacement;
    lo = 0x80;
    hi = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
    ++i;
  }
  return cp;
}

bool WellFormedUtf8(std::string_view s) {
  constexpr std::string_view kLiteralReplacement = "\xEF\xBF\xBD";
  std::size_t i = 0;
  while (i < s.size()) {
    // Runs of ASCII, eight bytes at a time.
    while (s.size() - i >= 8) {
      std::uint64_t word;
      std::memcpy(&word, s.data() + i, 8);
      if ((word & 0x8080808080808080ULL) != 0) break;
      i += 8;
    }
    if (i == s.size()) break;
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    if (NextCodePoint(s, i) == kReplacement && s.substr(start, i - start) != kLiteralReplacement) return false;
  }
  return true;
}

// The client's bytes as the protocol sees them: well-formed UTF-8, bad sequences as U+FFFD.
std::string SanitizeUtf8(const char* data, std::size_t length) {
  const std::string_view s(data, length);
  if (WellFormedUtf8(s)) return std::string(s);
  std::string out;
  out.reserve(length);
  for (std::size_t i = 0; i < s.size();) AppendUtf8(out, NextCodePoint(s, i));
  return out;
}

void AppendUnicodeEscape(std::string& out, char32_t unit) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(unit >> shift) & 0xF];
}

void WriteString(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const char32_t cp = NextCodePoint(s, i);
    switch (cp) {
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '/': out += "\\/"; break;
      case '\\': out += "\\\\"; break;
      default:
        if (cp < 0x20 || (cp > 0x7F && cp < 0x10000)) {
          AppendUnicodeEscape(out, cp);
        } else if (cp >= 0x10000) {
          const char32_t v = cp - 0x10000;
          AppendUnicodeEscape(out, 0xD800 + (v >> 10));
          AppendUnicodeEscape(out, 0xDC00 + (v & 0x3FF));
        } else {
          out += static_cast<char>(cp);
        }
    }
  }
  out += '"';
}

void Write(std::string& out, const TJsonValue& value) {
  switch (value.GetKind()) {
    case TJsonValue::Kind::Null: out += "null"; break;
    case TJsonValue::Kind::Bool: out += value.AsBool() ? "true" : "false"; break;
    case TJsonValue::Kind::Number: out += value.AsText(); break;
    case TJsonValue::Kind::String: WriteString(out, value.AsText()); break;
    case TJsonValue::Kind::Array: {
      out += '[';
      bool first = true;
      for (const auto& e : value.Elements()) {
        if (!first) out += ',';
        first = false;
        Write(out, e);
      }
      out += ']';
      break;
    }
    case TJsonValue::Kind::Object: {
      out += '{';
      bool first = true;
      for (const auto& [name, member] : value.Members()) {
        if (!first) out += ',';
        first = false;
        WriteString(out, name);
        out += ':';
        Write(out, member);
      }
      out += '}';
      break;
    }
  }
}

// Builds the tree from SAX events; containers in progress sit on a stack until they close.
class TreeBuilder : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, TreeBuilder> {
 public:
  bool Null() { return Complete(TJsonValue()); }
  bool Bool(bool b) { return Complete(TJsonValue::Bool(b)); }
  bool RawNumber(const char* str, rapidjson::SizeType length, bool) {
    return Complete(TJsonValue::Number(std::string(str, length)));
  }
  bool String(const char* str, rapidjson::SizeType length, bool) {
    return Complete(TJsonValue::String(SanitizeUtf8(str, length)));
  }
  bool Key(const char* str, rapidjson::SizeType length, bool) {
    fStack.back().pendingKey = SanitizeUtf8(str, length);
    return true;
  }
  bool StartObject() { return Open(TJsonValue::Object()); }
  bool EndObject(rapidjson::SizeType) { return Close(); }
  bool StartArray() { return Open(TJsonValue::Array()); }
  bool EndArray(rapidjson::SizeType) { return Close(); }
  // Only RawNumber is expected with numbers read as strings; anything else is a fault.
  bool Default() { return false; }

  std::optional<TJsonValue> TakeRoot() { return std::move(fRoot); }

 private:
  struct Frame {
    TJsonValue container;
    std::string pendingKey;  // name of the member whose value is being read
  };

  bool Open(TJsonValue container) {
    if (fStack.size() >= kMaxDepth) return false;
    fStack.push_back(Frame{std::move(container), {}});
    return true;
  }
  bool Close() {
    TJsonValue done = std::move(fStack.back().container);
    fStack.pop_back();
    return Complete(std::move(done));
  }
  bool Complete(TJsonValue value) {
    if (fStack.empty()) {
      fRoot = std::move(value);
    } else if (Frame& top = fStack.back(); top.container.IsObject()) {
      top.container.Add(std::move(top.pendingKey), std::move(value));
    } else {
      top.container.Push(std::move(value));
    }
    return true;
  }

  std::vector<Frame> fStack;
  std::optional<TJsonValue> fRoot;
};

}  // namespace

TJsonValue::TJsonValue() = default;
TJsonValue::TJsonValue(Kind kind) : fKind(kind) {}

TJsonValue TJsonValue::Bool(bool v) {
  TJsonValue r(Kind::Bool);
  r.fBool = v;
  return r;
}

TJsonValue TJsonValue::Number(std::string literal) {
  TJsonValue r(Kind::Number);
  r.fText = std::move(literal);
  return r;
}

TJsonValue TJsonValue::Integer(std::int64_t v) { return Number(std::to_string(v)); }

TJsonValue TJsonValue::String(std::string utf8) {
  TJsonValue r(Kind::String);
  r.fText = std::move(utf8);
  return r;
}

TJsonValue TJsonValue::Array() { return TJsonValue(Kind::Array); }
TJsonValue TJsonValue::Object() { return TJsonValue(Kind::Object); }

TJsonValue::Kind TJsonValue::GetKind() const { return fKind; }
bool TJsonValue::IsObject() const { return fKind == Kind::Object; }

std::string TJsonValue::AsText() const {
  switch (fKind) {
    case Kind::Null: return "";
    case Kind::Bool: return fBool ? "true" : "false";
    case Kind::Number:
    case Kind::String: return fText;
    case Kind::Array:
    case Kind::Object: return WriteJson(*this);
  }
  return "";
}

std::string TJsonValue::TakeText() {
  if (fKind != Kind::String && fKind != Kind::Number) return AsText();
  std::string text = std::move(fText);
  fText.clear();
  return text;
}

bool TJsonValue::AsBool() const { return fKind == Kind::Bool && fBool; }

const TJsonValue* TJsonValue::Find(std::string_view name) const {
  for (const auto& [n, v] : fMembers)
    if (n == name) return &v;
  return nullptr;
}

TJsonValue* TJsonValue::Find(std::string_view name) {
  return const_cast<TJsonValue*>(std::as_const(*this).Find(name));
}

TJsonValue& TJsonValue::Add(std::string name, TJsonValue value) {
  if (fKind != Kind::Object) throw std::logic_error("TJsonValue::Add on a value that is not an object");
  fMembers.emplace_back(std::move(name), std::move(value));
  return *this;
}

TJsonValue& TJsonValue::Add(std::string name, const char* text) {
  return Add(std::move(name), String(text ? text : ""));
}

TJsonValue& TJsonValue::Add(std::string name, const std::string& text) {
  return Add(std::move(name), String(text));
}

TJsonValue& TJsonValue::Add(std::string name, bool v) { return Add(std::move(name), Bool(v)); }

bool TJsonValue::Remove(std::string_view name) {
  for (auto it = fMembers.begin(); it != fMembers.end(); ++it) {
    if (it->first == name) {
      fMembers.erase(it);
      return true;
    }
  }
  return false;
}

TJsonValue& TJsonValue::Push(TJsonValue value) {
  if (fKind != Kind::Array) throw std::logic_error("TJsonValue::Push on a value that is not an array");
  fElements.push_back(std::move(value));
  return *this;
}

const std::vector<std::pair<std::string, TJsonValue>>& TJsonValue::Members() const { return fMembers; }
const std::vector<TJsonValue>& TJsonValue::Elements() const { return fElements; }
std::vector<TJsonValue>& TJsonValue::Elements() { return fElements; }

std::optional<TJsonValue> ParseJson(std::string_view utf8) {
  // A raw NUL is never valid JSON, and the reader would take it for the end of the text.
  if (utf8.find('\0') != std::string_view::npos) return std::nullopt;
  // Parsed in place and recursively so that the reader never uses its own stack: RapidJSON 1.1.0
  // adds to that stack's null pointer before its first allocation (undefined behaviour, fixed
  // upstream later). The recursion is bounded by the builder's depth limit. Strings are unescaped
  // inside this copy, which the tree then copies once.
  std::string text;
  text.reserve(utf8.size() + 16);  // the vector scan may read up to 15 bytes past the NUL
  text.assign(utf8);
  rapidjson::InsituStringStream stream(text.data());
  rapidjson::Reader reader;
  TreeBuilder builder;
  constexpr unsigned kFlags = rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseInsituFlag;
  if (reader.Parse<kFlags>(stream, builder).IsError()) return std::nullopt;
  return builder.TakeRoot();
}

std::string WriteJson(const TJsonValue& value) {
  std::string out;
  Write(out, value);
  return out;
}
