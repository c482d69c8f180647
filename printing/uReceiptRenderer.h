// What the layout parser drives: the style setters and drawing operations of a receipt renderer.
// TGDIPrinter draws them; tests and the fuzzer record them.
#pragma once

#include <string>
#include <vector>

enum TTextAlign { taLeft, taCenter, taRight };
enum TFontSize { fsNormal, fsLarge, fsDblHeight, fsDblWidth };

// A piece of text of one line that keeps its own style (a centred line with bold pieces).
struct TTextPiece {
  std::string Text;
  bool Bold = false;
  TFontSize Size = fsNormal;
  bool operator==(const TTextPiece&) const = default;
};

class IReceiptRenderer {
 public:
  virtual ~IReceiptRenderer() = default;

  virtual void SetAlignment(TTextAlign AAlign) = 0;
  virtual void SetBold(bool AOn) = 0;
  virtual void SetFontSize(TFontSize ASize) = 0;
  virtual void SetInverse(bool AOn) = 0;
  virtual TFontSize CurrentFontSize() const = 0;
  virtual bool CurrentBold() const = 0;

  virtual void PrintText(const std::string& AText) = 0;
  virtual void PrintLine(const std::string& AText) = 0;
  // One line made of pieces in their own styles, placed by the current alignment, then a new line.
  virtual void PrintPieces(const std::vector<TTextPiece>& APieces) = 0;
  virtual void PrintLineFeed(int ALines) = 0;
  virtual void PrintHRule() = 0;
  virtual void PrintRow(const std::string& ALeft, const std::string& ARight, bool ABold) = 0;
  virtual void PrintQRCode(const std::string& ABase64Data, const std::string& ATitle) = 0;
  virtual void PrintImage(const std::string& ABase64Data, int AWidthMm, int AHeightMm) = 0;
  virtual void Cut(bool APartial) = 0;
};
