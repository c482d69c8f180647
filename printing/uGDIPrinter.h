// TGDIPrinter: draws a receipt as one column growing downwards, in the printer's dots, on the
// named printer's page (a PDF job of the scheduler here, GDI on Windows) or on a preview bitmap.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Canvas.h"
#include "platform/Exception.h"
#include "platform/Printers.h"
#include "printing/uReceiptRenderer.h"

class TGDIPrinter : public IReceiptRenderer {
 public:
  static constexpr const char* kFace = "Arial";
  static constexpr const char* kDocumentTitle = "Cupom Fiscal";
  static constexpr int kPreviewDpi = 96;
  static constexpr int kPreviewHeight = 6000;
  static constexpr int kLineFeedDots = 30;
  // No receipt is longer than this; past it the job fails instead of feeding paper for ever.
  static constexpr int kMaxLengthInches = 200;
  // The decoded pictures of one receipt, all together (each is kept at its printed size); a
  // receipt that needs more fails.
  static constexpr std::int64_t kPictureBudgetBytes = 32 << 20;

  // The failure of a receipt whose pictures pass the budget: it ends the job (it is not printed
  // as an error line in place of the picture).
  class EPictureBudget : public Exception {
   public:
    using Exception::Exception;
  };

  explicit TGDIPrinter(std::string APrinterName);
  ~TGDIPrinter() override;  // an open job is cancelled
  TGDIPrinter(const TGDIPrinter&) = delete;
  TGDIPrinter& operator=(const TGDIPrinter&) = delete;

  // Opens a document titled "Cupom Fiscal" on the installed printer whose name matches
  // PrinterName ignoring letter case, at its resolution and paper width.
  virtual void BeginPrint();
  // Closes the page and sends the document to the printer.
  virtual void EndPrint();
  // The job the last EndPrint handed to the printing system, when it can be followed.
  const std::optional<Printers::TJobRef>& SubmittedJob() const { return FSubmitted; }
  void CancelPrint();
  // Pages in memory for a given paper set-up, without a printer; EndDocument gives their PDF.
  void BeginDocument(const Printers::PageSetup& setup);
  std::string EndDocument();

  // Draws into a white bitmap AWidthPx wide and 6000 high at ADpi (96 unless asked otherwise).
  void BeginPreview(int AWidthPx, int ADpi = kPreviewDpi);
  // The drawn part of the preview (down to the position plus 8 mm), owned by the caller.
  std::unique_ptr<Canvas::TBitmap> EndPreview();

  void Initialize();
  void SetAlignment(TTextAlign AAlign) override { FCurrentAlign = AAlign; }
  void SetBold(bool AOn) override { FCurrentBold = AOn; }
  void SetFontSize(TFontSize ASize) override { FCurrentSize = ASize; }
  void SetInverse(bool AOn) override { FCurrentInv = AOn; }
  TFontSize CurrentFontSize() const override { return FCurrentSize; }
  bool CurrentBold() const override { return FCurrentBold; }

  void PrintText(const std::string& AText) override;
  void PrintLine(const std::string& AText) override;
  void PrintPieces(const std::vector<TTextPiece>& APieces) override;
  void PrintLineFeed(int ALines) override;
  void PrintHRule() override;
  void PrintRow(const std::string& ALeft, const std::string& ARight, bool ABold) override;
  void PrintQRCode(const std::string& ABase64Data, const std::string& ATitle) override;
  void PrintImage(const std::string& ABase64Data, int AWidthMm, int AHeightMm) override;
  void Cut(bool APartial) override {}
  bool SendToPrinter();

  // Properties.
  const std::string& PrinterName() const { return FPrinterName; }
  void SetPrinterName(std::string v) { FPrinterName = std::move(v); }
  int NormalFontPt() const { return FNormalPt; }
  void SetNormalFontPt(int v) { FNormalPt = v; }
  int LargeFontPt() const { return FLargePt; }
  void SetLargeFontPt(int v) { FLargePt = v; }
  int CurrentY() const { return FCurY; }
  TTextAlign CurrentAlign() const { return FCurrentAlign; }
  bool CurrentInverse() const { return FCurrentInv; }

  // Measures.
  int PtToPx(int pt) const;
  int MmToPx(double mm) const;
  int LeftEdge() const { return FMarginLeft; }
  int RightEdge() const { return FPageWidth - FMarginRight; }
  int PrintableWidth() const { return FPageWidth - FMarginLeft - FMarginRight; }
  int PageWidth() const { return FPageWidth; }
  int DpiY() const { return FDpiY; }
  // Length of a page in dots; 0 when the receipt is one page as long as itself.
  int PageLength() const { return FPageLength; }
  std::int64_t PictureBytes() const { return FPictureBytes; }
  int LineHeight();
  // The family the text font resolves to (for "Arial": Liberation Sans).
  std::string FontFamily();
  // Word wrapping of PrintLine, and the characters of a text that fit in a width.
  std::vector<std::string> WrapText(const std::string& AText);
  int FitChars(const std::string& AText, int AWidth);
  int TextWidth(const std::string& AText);

 private:
  void ApplyFont();
  void SetMargins();
  void StartPage(const Printers::PageSetup& setup, std::unique_ptr<Canvas::TCanvas> canvas);
  void DrawPiece(int x, int y, const std::string& text, int width, int height);
  // Moves the position down, failing past the longest receipt.
  void AdvanceY(long long dots);
  // On paper cut in pages: moves to the top of the next page when something h dots tall would
  // not fit on this one (something taller than a page starts where it is).
  void FitOnPage(long long h);
  // The picture decoded at no more than the dots it is printed on, counted against the budget.
  Canvas::TImage DecodeImage(const std::string& png, const char* invalidText, int maxWidth, int maxHeight);
  static void ImageSize(const std::string& ABase64Data, const char* invalidText, std::string& png, int& w, int& h);
  int AlignedX(int width) const;

  std::unique_ptr<Printers::TPrintJob> FJob;  // the printer's document BeginPrint opened
  std::unique_ptr<Canvas::TCanvas> FCanvas;   // after FJob: released before the job it draws on
  int FCurY = 0;
  int FCurX = 0;
  int FPageWidth = 0;
  int FMarginLeft = 0, FMarginRight = 0, FMarginTop = 0;
  int FDpiX = Printers::kDefaultDpi, FDpiY = Printers::kDefaultDpi;
  std::unique_ptr<Canvas::TBitmap> FPreviewBmp;
  bool FIsPrinting = false;
  std::string FPrinterName;
  bool FCurrentBold = false;
  TFontSize FCurrentSize = fsNormal;
  TTextAlign FCurrentAlign = taLeft;
  bool FCurrentInv = false;
  int FNormalPt = 9;
  int FLargePt = 10;

  int FPaperWidthDots = 0;
  int FPageLength = 0;
  std::int64_t FPictureBytes = 0;
  std::optional<Printers::TJobRef> FSubmitted;
};
