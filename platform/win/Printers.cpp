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

// The printer's device context on its default paper (the spooler's, as the shop set up the
// printer), upright: a receipt is never turned to landscape.
HDC PrinterDc(const std::string& printer) {
  const std::wstring name = WinText::Wide(printer);
  HANDLE handle = nullptr;
  std::vector<BYTE> buffer;
  DEVMODEW* mode = nullptr;
  if (OpenPrinterW(const_cast<wchar_t*>(name.c_str()), &handle, nullptr)) {
    const LONG size = DocumentPropertiesW(nullptr, handle, const_cast<wchar_t*>(name.c_str()), nullptr, nullptr, 0);
    if (size > 0) {
      buffer.resize(static_cast<std::size_t>(size));
      mode = reinterpret_cast<DEVMODEW*>(buffer.data());
      if (DocumentPropertiesW(nullptr, handle, const_cast<wchar_t*>(name.c_str()), mode, nullptr, DM_OUT_BUFFER) ==
          IDOK) {
        mode->dmOrientation = DMORIENT_PORTRAIT;
        mode->dmFields |= DM_ORIENTATION;
      } else {
        mode = nullptr;
      }
    }
    ClosePrinter(handle);
  }
  return CreateDCW(L"WINSPOOL", name.c_str(), nullptr, mode);
}

PageSetup SetupOf(HDC dc) {
  PageSetup setup;
  const int x = GetDeviceCaps(dc, LOGPIXELSX), y = GetDeviceCaps(dc, LOGPIXELSY);
  const int width = GetDeviceCaps(dc, HORZRES), length = GetDeviceCaps(dc, VERTRES);
  if (x > 0 && y > 0) {
    setup.dpiX = x;
    setup.dpiY = y;
  }
  const auto hundredths = [&](int dots) {
    return static_cast<int>(std::lround(static_cast<double>(dots) * 2540.0 / setup.dpiY));
  };
  if (width > 0) setup.paperWidthHundredthsMm = hundredths(width);
  // The driver's page: a receipt longer than it goes on over more pages (a roll driver cuts or
  // feeds between them as it was set up to).
  if (length > 0) setup.paperLengthHundredthsMm = hundredths(length);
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
  void NextPage() {
    if (EndPage(fDc) <= 0 || StartPage(fDc) <= 0)
      throw std::runtime_error("Não foi possível passar à página seguinte: " + WinText::LastErrorText());
  }
  ~TGdiJob() override {
    if (!fEnded) AbortDoc(fDc);
    DeleteDC(fDc);
  }
  TGdiJob(const TGdiJob&) = delete;
  TGdiJob& operator=(const TGdiJob&) = delete;

  PageSetup Setup() const override { return fSetup; }
  std::unique_ptr<Canvas::TCanvas> CreateCanvas() override {
    return Canvas::TCanvas::OnDevice(fDc, true, fSetup.PaperLengthDots(), [this] { NextPage(); });
  }
  // The page is the driver's: a roll printer's driver cuts it after what was drawn. The spooler's
  // jobs are not followed here.
  std::optional<TJobRef> End(Canvas::TCanvas&, int) override {
    fEnded = true;
    if (EndPage(fDc) <= 0) {
      const std::string reason = WinText::LastErrorText();
      AbortDoc(fDc);
      throw std::runtime_error("Não foi possível terminar a página: " + reason);
    }
    if (EndDoc(fDc) <= 0) throw std::runtime_error("Não foi possível enviar o documento: " + WinText::LastErrorText());
    return std::nullopt;
  }

 private:
  HDC fDc;
  PageSetup fSetup;
  bool fEnded = false;
};

}  // namespace

TJobOutcome JobState(const TJobRef& job) {
  // Never reached: no job of this build is handed over to be followed (End answers none).
  return {TJobEnd::Failed, "o trabalho " + std::to_string(job.id) + " não pode ser acompanhado nesta plataforma"};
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
