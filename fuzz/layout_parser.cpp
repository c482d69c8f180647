// libFuzzer target: arbitrary bytes as a receipt layout, against a renderer that checks what the
// parser asks of it. Any input must either fail with an exception or leave a sane call sequence.
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "printing/uLayoutParser.h"

namespace {

[[noreturn]] void Broken(const char* what, const std::string& detail = "") {
  std::fprintf(stderr, "layout_parser: %s [%s]\n", what, detail.c_str());
  std::abort();
}

bool IsBlank(char c) { return static_cast<unsigned char>(c) <= ' '; }

// Text the parser normalised: no line breaks, no two blanks in a row, trimmed.
void CheckNormalised(const std::string& t, const char* where) {
  if (t.find('\r') != std::string::npos || t.find('\n') != std::string::npos) Broken(where, t);
  if (t.find("  ") != std::string::npos) Broken(where, t);
  if (!t.empty() && (IsBlank(t.front()) || IsBlank(t.back()))) Broken(where, t);
}

class TCheckingRenderer final : public IReceiptRenderer {
 public:
  std::vector<std::string> calls;

  void SetAlignment(TTextAlign a) override {
    if (a != taLeft && a != taCenter) Broken("alignment");
    align = a;
    calls.push_back("A" + std::to_string(a));
  }
  void SetBold(bool on) override {
    bold = on;
    calls.push_back(on ? "B1" : "B0");
  }
  void SetFontSize(TFontSize s) override {
    if (s != fsNormal && s != fsLarge && s != fsDblHeight) Broken("font size");
    size = s;
    calls.push_back("S" + std::to_string(s));
  }
  void SetInverse(bool on) override {
    inverse = on;
    calls.push_back(on ? "I1" : "I0");
  }
  TFontSize CurrentFontSize() const override { return size; }
  bool CurrentBold() const override { return bold; }

  void PrintText(const std::string& t) override {
    // A normalised, non-empty piece followed by one blank.
    if (t.size() < 2 || t.back() != ' ') Broken("PrintText", t);
    CheckNormalised(t.substr(0, t.size() - 1), "PrintText");
    calls.push_back("T" + t);
  }
  void PrintLine(const std::string& t) override {
    CheckNormalised(t, "PrintLine");
    calls.push_back("L" + t);
  }
  void PrintPieces(const std::vector<TTextPiece>& pieces) override {
    if (pieces.empty()) Broken("PrintPieces without pieces");
    for (const TTextPiece& p : pieces) {
      if (p.Text.size() < 2 || p.Text.back() != ' ') Broken("piece", p.Text);
      if (p.Size != fsNormal && p.Size != fsLarge && p.Size != fsDblHeight) Broken("piece size");
    }
    if (align != taCenter) Broken("pieces outside a centre");
    calls.push_back("P" + std::to_string(pieces.size()));
  }
  void PrintLineFeed(int n) override { calls.push_back("F" + std::to_string(n)); }
  void PrintHRule() override { calls.push_back("H"); }
  void PrintRow(const std::string& l, const std::string& r, bool b) override {
    CheckNormalised(l, "row left");
    CheckNormalised(r, "row right");
    calls.push_back("R" + l + "|" + r + (b ? "1" : "0"));
  }
  void PrintQRCode(const std::string& d, const std::string& t) override {
    if (!d.empty() && (IsBlank(d.front()) || IsBlank(d.back()))) Broken("qr data", d);
    calls.push_back("Q" + d + "|" + t);
  }
  void PrintImage(const std::string& d, int w, int h) override {
    if (!d.empty() && (IsBlank(d.front()) || IsBlank(d.back()))) Broken("image data", d);
    calls.push_back("G" + d + "|" + std::to_string(w) + "|" + std::to_string(h));
  }
  void Cut(bool partial) override {
    if (!partial) Broken("cut");
    calls.push_back("C");
  }

  TTextAlign align = taLeft;
  bool bold = false;
  bool inverse = false;
  TFontSize size = fsNormal;
};

// Parses; true when the layout was accepted.
bool Parse(std::string_view text, TCheckingRenderer& r) {
  try {
    TLayoutParser(r).ParseXML(text);
    return true;
  } catch (const std::exception&) {
    return false;  // refusing bad input is fine; anything but an exception is not
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  TCheckingRenderer first;
  const bool accepted = Parse(text, first);
  if (accepted) {
    // Every element puts the style back: the next one starts from the initial style.
    if (first.bold || first.inverse || first.align != taLeft || first.size != fsNormal) Broken("style left behind");
  }
  // The parser keeps no state: the same text gives the same calls.
  TCheckingRenderer second;
  if (Parse(text, second) != accepted || second.calls != first.calls) Broken("not repeatable");
  // Normalising twice changes nothing.
  const std::string once = TLayoutParser::Normalize(text);
  if (TLayoutParser::Normalize(once) != once) Broken("Normalize not idempotent");
  CheckNormalised(once, "Normalize");
  return 0;
}
