// A receipt layout drawn into a PNG picture, as the printer would print it: for shop developers
// who design receipts (SvcSolveroSiTef /PREVIEW).
#pragma once

#include <string>

#include "platform/Printers.h"

namespace ReceiptPreview {

// 80 mm paper at 203 dpi, as the service prints when the printer tells nothing.
inline constexpr int kDefaultDpi = Printers::kDefaultDpi;
int DefaultWidthDots();

// Draws the layout file through the renderer's preview and writes the picture. Throws with the
// layout's or the file system's failure text.
void Render(const std::string& layoutFile, const std::string& pngFile, int widthDots, int dpi);

}  // namespace ReceiptPreview
