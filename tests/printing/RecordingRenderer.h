// A receipt renderer that writes down every call it receives, one text per call, and keeps the
// style as the real renderer does (the parser asks it for the current size and bold).
#pragma once

#include <string>
#include <vector>

#include "printing/uReceiptRenderer.h"

// Records each IReceiptRenderer call as one string in calls, in the order received, so a test can
// compare the whole sequence with an expected list. The bold and font-size setters also store
// their value, and CurrentBold and CurrentFontSize return it, so code that reads the style back
// sees what it last set. Alignment and inverse are only recorded. Text arguments go in square
// brackets and flags or numbers in parentheses; for example PrintRow("A","1",true) is recorded as
// PrintRow[A][1](true).
class TRecordingRenderer : public IReceiptRenderer {
 public:
  std::vector<std::string> calls;

  // Any value other than taLeft and taCenter is recorded as taRight.
  static std::string Align(TTextAlign a) { return a == taLeft ? "taLeft" : a == taCenter ? "taCenter" : "taRight"; }
  static std::string Size(TFontSize s) {
    switch (s) {
      case fsNormal: return "fsNormal";
      case fsLarge: return "fsLarge";
      case fsDblHeight: return "fsDblHeight";
      case fsDblWidth: return "fsDblWidth";
    }
    // Reached only for a value outside the four listed sizes; "?" then appears in the recorded
    // text.
    return "?";
  }

  void SetAlignment(TTextAlign a) override { calls.push_back("SetAlignment(" + Align(a) + ")"); }
  void SetBold(bool on) override {
    fBold = on;
    calls.push_back(std::string("SetBold(") + (on ? "true" : "false") + ")");
  }
  void SetFontSize(TFontSize s) override {
    fSize = s;
    calls.push_back("SetFontSize(" + Size(s) + ")");
  }
  void SetInverse(bool on) override { calls.push_back(std::string("SetInverse(") + (on ? "true" : "false") + ")"); }
  TFontSize CurrentFontSize() const override { return fSize; }
  bool CurrentBold() const override { return fBold; }

  void PrintText(const std::string& t) override { calls.push_back("PrintText[" + t + "]"); }
  void PrintLine(const std::string& t) override { calls.push_back("PrintLine[" + t + "]"); }
  void PrintPieces(const std::vector<TTextPiece>& pieces) override {
    std::string s = "PrintPieces";
    // Each piece becomes [text|bold|size] or [text|normal|size]; a bold large "X" records as
    // [X|bold|fsLarge].
    for (const TTextPiece& p : pieces) s += "[" + p.Text + (p.Bold ? "|bold|" : "|normal|") + Size(p.Size) + "]";
    calls.push_back(s);
  }
  void PrintLineFeed(int n) override { calls.push_back("PrintLineFeed(" + std::to_string(n) + ")"); }
  void PrintHRule() override { calls.push_back("PrintHRule"); }
  void PrintRow(const std::string& l, const std::string& r, bool b) override {
    calls.push_back("PrintRow[" + l + "][" + r + "](" + (b ? "true" : "false") + ")");
  }
  void PrintQRCode(const std::string& d, const std::string& t) override { calls.push_back("PrintQRCode[" + d + "][" + t + "]"); }
  void PrintImage(const std::string& d, int w, int h) override {
    calls.push_back("PrintImage[" + d + "](" + std::to_string(w) + "," + std::to_string(h) + ")");
  }
  void Cut(bool partial) override { calls.push_back(std::string("Cut(") + (partial ? "true" : "false") + ")"); }

 private:
  // Both start as normal weight and fsNormal, and change only when SetBold or SetFontSize runs.
  bool fBold = false;
  TFontSize fSize = fsNormal;
};
