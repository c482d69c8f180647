// Windows printers: the spooler's list, and documents drawn on a printer's device context.
#include "platform/Printers.h"

#include <cmath>
#include <stdexcept>
#include <vector>

#include <windows.h>
#include <winspool.h>

#include "WinText.h"
#undef TextOut
#include "platform/Canvas.h"

namespace Printers {

namespace {

HDC PrinterDc(const std::string& printer) {
  return CreateDCW(L"WINSPOOL", WinText::Wide(printer).c_str(), nullptr, nullptr);
}

PageSetup SetupOf(HDC dc) {
  PageSetup setup;
  const int x = GetDeviceCaps(dc, LOGPIXELSX), y = GetDeviceCaps(dc, LOGPIXELSY);
  const int width = GetDeviceCaps(dc, HORZRES);
  if (x > 0 && y > 0) {
    setup.dpiX = x;
    setup.dpiY = y;
  }
  if (width > 0)
    setup.paperWidthHundredthsMm = static_cast<int>(std::lround(static_cast<double>(width) * 2540.0 / setup.dpiY));
  return setup;
}

class TGdiJob final : public TPrintJob {
 public:
  TGdiJob(const std::string& printer, const std::string& title) : fDc(PrinterDc(printer)) {
    if (!fDc)
      throw std::runtime_error("Não foi possível abrir a impressora \"" + printer + "\": " + WinText::LastErrorText());
    const std::wstring wideTitle = WinText::Wide(title);
    DOCINFOW doc{};
    doc.cbSize = sizeof doc;
    doc.lpszDocName = wideTitle.c_str();
    if (StartDocW(fDc, &doc) <= 0) {
      const std::string reason = WinText::LastErrorText();
      DeleteDC(fDc);
      throw std::runtime_error("Não foi possível iniciar o documento em \"" + printer + "\": " + reason);
    }
    if (StartPage(fDc) <= 0) {
      const std::string reason = WinText::LastErrorText();
      AbortDoc(fDc);
      DeleteDC(fDc);
      throw std::runtime_error("Não foi possível iniciar a página em \"" + printer + "\": " + reason);
    }
    fSetup = SetupOf(fDc);
  }
  ~TGdiJob() override {
    if (!fEnded) AbortDoc(fDc);
    DeleteDC(fDc);
  }
  TGdiJob(const TGdiJob&) = delete;
  TGdiJob& operator=(const TGdiJob&) = delete;

  PageSetup Setup() const override { return fSetup; }
  std::unique_ptr<Canvas::TCanvas> CreateCanvas() override { return Canvas::TCanvas::OnDevice(fDc, true); }
  // The page is the driver's: a roll printer's driver cuts it after what was drawn.
  void End(Canvas::TCanvas&, int) override {
    fEnded = true;
    if (EndPage(fDc) <= 0) {
      const std::string reason = WinText::LastErrorText();
      AbortDoc(fDc);
      throw std::runtime_error("Não foi possível terminar a página: " + reason);
    }
    if (EndDoc(fDc) <= 0) throw std::runtime_error("Não foi possível enviar o documento: " + WinText::LastErrorText());
  }

 private:
  HDC fDc;
  PageSetup fSetup;
  bool fEnded = false;
};

}  // namespace

int PageSetup::PaperWidthDots() const {
  return static_cast<int>(std::lround(static_cast<double>(paperWidthHundredthsMm) * dpiY / 2540.0));
}

std::vector<std::string> Names() {
  const DWORD flags = PRINTER_ENUM_LOCAL | PRINTER_ENUM_CONNECTIONS;
  DWORD needed = 0, count = 0;
  EnumPrintersW(flags, nullptr, 4, nullptr, 0, &needed, &count);
  std::vector<std::string> names;
  if (needed == 0) return names;
  std::vector<BYTE> buffer(needed);
  if (!EnumPrintersW(flags, nullptr, 4, buffer.data(), needed, &needed, &count)) return names;
  const auto* info = reinterpret_cast<const PRINTER_INFO_4W*>(buffer.data());
  for (DWORD i = 0; i < count; ++i)
    if (info[i].pPrinterName) names.push_back(WinText::Utf8(info[i].pPrinterName));
  return names;
}

PageSetup DefaultPageSetup(const std::string& printer) {
  HDC dc = PrinterDc(printer);
  if (!dc) return PageSetup{};
  const PageSetup setup = SetupOf(dc);
  DeleteDC(dc);
  return setup;
}

std::unique_ptr<TPrintJob> TPrintJob::Begin(const std::string& printer, const std::string& title) {
  return std::make_unique<TGdiJob>(printer, title);
}

}  // namespace Printers
