// SvcSolveroSiTef: the service program. Runs the service in the foreground (as systemd starts
// it), or registers / removes it with the INSTALL and UNINSTALL switches, or draws a receipt
// layout into a PNG with PREVIEW.
#include <cctype>
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ExePath.h"
#include "platform/Memory.h"
#include "platform/ServiceControl.h"
#include "platform/ServiceRegistration.h"
#include "printing/uReceiptPreview.h"
#include "routes/ntDmSitef.h"
#include "service/uServiceControl.h"
#include "service/uSolveroSiTefService.h"

namespace {

// "/NAME" or "-NAME" in any letter case.
bool HasSwitch(const std::vector<std::string>& args, std::string_view name) {
  for (const std::string& a : args) {
    if (a.size() != name.size() + 1 || (a[0] != '/' && a[0] != '-')) continue;
    bool same = true;
    for (std::size_t i = 0; i < name.size() && same; ++i)
      same = std::toupper(static_cast<unsigned char>(a[i + 1])) == name[i];
    if (same) return true;
  }
  return false;
}

int Register(TSolveroSiTefService& service, bool install, bool silent) {
  try {
    if (install) {
      ServiceRegistration::Install({kServiceName, kServiceName, ExeName()});
      service.ServiceAfterInstall();
    } else {
      ServiceRegistration::Uninstall(kServiceName);
    }
  } catch (const std::exception& e) {
    std::cerr << (install ? "Erro ao instalar o serviço: " : "Erro ao remover o serviço: ") << e.what() << '\n';
    return 1;
  }
  if (!silent)
    std::cout << "Serviço " << kServiceName << (install ? " instalado" : " desinstalado") << " com sucesso.\n";
  return 0;
}

// PREVIEW layout.xml out.png [width-dots [dpi]]: the values follow the switch (paths may start
// with "/").
int Preview(const std::vector<std::string>& args) {
  std::vector<std::string> values;
  bool after = false;
  for (const std::string& a : args) {
    if (after) values.push_back(a);
    else after = HasSwitch({a}, "PREVIEW");
  }
  if (values.size() < 2 || values.size() > 4) {
    std::cerr << "Uso: SvcSolveroSiTef /PREVIEW leiaute.xml saida.png [largura-em-pontos [dpi]]\n";
    return 2;
  }
  try {
    const int width = values.size() > 2 ? std::stoi(values[2]) : ReceiptPreview::DefaultWidthDots();
    const int dpi = values.size() > 3 ? std::stoi(values[3]) : ReceiptPreview::kDefaultDpi;
    if (width < 1 || width > 20000 || dpi < 1 || dpi > 2400) throw std::out_of_range("largura ou dpi");
    ReceiptPreview::Render(values[0], values[1], width, dpi);
  } catch (const std::logic_error&) {
    std::cerr << "Largura (1 a 20000 pontos) ou dpi (1 a 2400) inválidos.\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << e.what() << '\n';
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Memory::TuneForLargeMessages();
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (HasSwitch(args, "PREVIEW")) return Preview(args);
  const bool install = HasSwitch(args, "INSTALL");
  const bool uninstall = !install && HasSwitch(args, "UNINSTALL");

  // Before any thread exists, so that every thread inherits the blocked signals.
  std::string controlError;
  const auto controlSource = install || uninstall ? nullptr : ServiceControl::Open(kServiceName, controlError);
  if (!install && !uninstall && !controlSource) {
    std::cerr << controlError << '\n';
    return 1;
  }

  // Registering needs no data module (it would create the log folders and load nothing useful).
  TSolveroSiTefService::DataModuleFactory dataModule;
  if (!install && !uninstall)
    dataModule = [](TSolveroSiTefService& host) { return std::make_unique<TDmSitef>(host); };
  TSolveroSiTefService service(ExeFolder(), ChangeFileExt(ExeName(), ".ini"), std::move(dataModule));
  if (install || uninstall) return Register(service, install, HasSwitch(args, "SILENT"));

  TServiceControl control(service, *controlSource);
  if (!control.Start()) return 1;
  service.ServiceExecute(control);
  return 0;
}
