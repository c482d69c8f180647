// Layout preview: parser and renderer on a bitmap.
#include "printing/uReceiptPreview.h"

#include "printing/uGDIPrinter.h"
#include "printing/uLayoutParser.h"

namespace ReceiptPreview {

// The default page setup's paper width in dots, less two.
int DefaultWidthDots() { return Printers::PageSetup{}.PaperWidthDots() - 2; }

void Render(const std::string& layoutFile, const std::string& pngFile, int widthDots, int dpi) {
  TGDIPrinter printer("");
  // The printer enters preview mode before Initialize and the parse, so all later drawing calls go
  // to the preview bitmap.
  printer.BeginPreview(widthDots, dpi);
  printer.Initialize();
  TLayoutParser parser(printer);
  parser.ParseFile(layoutFile);
  // If ParseFile throws, this line is never reached and no PNG is written.
  printer.EndPreview()->SavePng(pngFile);
}

}  // namespace ReceiptPreview
