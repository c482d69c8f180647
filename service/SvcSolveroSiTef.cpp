// SvcSolveroSiTef: the service program. Runs the service in the foreground (as systemd starts
// it), registers / removes it with the INSTALL and UNINSTALL switches, tells its version and how
// to use it, or draws a receipt layout into a PNG with PREVIEW.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ExePath.h"
#include "platform/FileVersion.h"
#include "platform/Files.h"
#include "platform/Memory.h"
#include "platform/ServiceControl.h"
#include "platform/ServiceRegistration.h"
#include "printing/uReceiptPreview.h"
#include "routes/ntDmSitef.h"
#include "service/IniKeys.h"
#include "service/uCertificadoComando.h"
#include "service/uServiceControl.h"
#include "service/uSolveroSiTefService.h"

namespace {

// The exit code for a wrong command line, also stated in the help text. Preview returns the same
// code as a literal.
constexpr int kExitUsage = 2;

// Only records what was written. Parse accepts any combination, and main rejects the invalid ones.
struct Switches {
  bool install = false, uninstall = false, silent = false, help = false, version = false;
  // Repeated /USER= switches are joined with commas, in order.
  std::optional<std::string> user;
  // Set only when /CERT is followed by a known action. The remaining fields are filled in by
  // Certificate.
  std::optional<TComandoCertificado> cert;
  std::vector<std::string> nssdbs;
  // Every argument that was not recognised, in order. Only the first is reported.
  std::vector<std::string> unknown;
};

std::string Upper(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char keeps bytes above 127 from being passed to toupper as negative
  // values.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// "/NAME" or "-NAME" in any letter case; "--help" as GNU programs write it; "/USER=name";
// "/CERT ACTION".
Switches Parse(const std::vector<std::string>& args) {
  Switches s;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Compared exactly and before the prefix is stripped. Otherwise "--help" would be looked up as
    // "-HELP" and fall to unknown.
    if (a == "--help") {
      s.help = true;
      continue;
    }
    // A lone "/" or "-", or an argument without a prefix, is unknown. Only PREVIEW, handled in
    // main, takes positional values.
    if (a.size() < 2 || (a[0] != '/' && a[0] != '-')) {
      s.unknown.push_back(a);
      continue;
    }
    // Only the comparison uses the uppercased name. Values are cut from the original a, so
    // "/user=Ana" gives "Ana".
    const std::string name = Upper(std::string_view(a).substr(1));
    if (name == "INSTALL") s.install = true;
    else if (name == "UNINSTALL") s.uninstall = true;
    else if (name == "SILENT") s.silent = true;
    else if (name == "HELP" || name == "H" || name == "?") s.help = true;
    else if (name == "VERSION") s.version = true;
    else if (name.starts_with("USER=") && a.size() > 6) s.user = s.user ? *s.user + "," + a.substr(6) : a.substr(6);
    else if (name.starts_with("NSSDB=") && a.size() > 7) s.nssdbs.push_back(a.substr(7));
    else if (name == "CERT" && i + 1 < args.size() &&
             std::ranges::find(kAcoesCertificado, Upper(args[i + 1])) != std::end(kAcoesCertificado))
      s.cert = TComandoCertificado{Upper(args[++i]), {}, {}, false};
    else s.unknown.push_back(a);
  }
  return s;
}

// Accepts "/PREVIEW" or "-preview" in any case. The rest of the command line is left to Preview.
bool IsPreview(const std::string& a) { return a.size() > 1 && (a[0] == '/' || a[0] == '-') && Upper(a.substr(1)) == "PREVIEW"; }

// The version is read from the executable file itself.
std::string Version() { return FileVersion::Text(ExeName()); }

// The usage line shows the executable's base name, the part after the last '/'. The folder line
// shows where the service looks for its files.
std::string HelpText() {
  std::string exe = ExeName();
  const std::size_t slash = exe.rfind('/');
  const std::string name = slash == std::string::npos ? exe : exe.substr(slash + 1);
  const std::string folder = ExeFolder();
  return std::string(kServiceTitle) + " " + Version() + " - serviço " + kServiceName + "\n"
         "\n"
         "Uso: " + name + " [opção]\n"
         "  (sem opção)                executa o serviço em primeiro plano, como o systemd o inicia\n"
         "  /INSTALL /USER=nome        registra o serviço no systemd e o habilita; ele roda como esse usuário,\n"
         "                             que já deve existir (/USER=root para rodar como root)\n"
         "  /UNINSTALL                 desabilita e remove o serviço\n"
         "  /SILENT                    com /INSTALL ou /UNINSTALL: sem a linha de confirmação\n"
         "  /CERT INSTALL [/USER=nome[,nome...]] [/NSSDB=pasta]\n"
         "                             gera em Certificado/ a cadeia desta máquina (raiz com a chave descartada,\n"
         "                             intermediária restrita a localhost, 127.0.0.1 e ::1, certificado do servidor)\n"
         "                             e torna a raiz confiável no sistema e nos bancos NSS (Chromium, Firefox) dos\n"
         "                             usuários ou pastas indicados; um certificado que não foi gerado pelo serviço\n"
         "                             (PKI da loja) não é substituído\n"
         "  /CERT RENEW                emite agora um novo certificado do servidor pela intermediária\n"
         "  /CERT STATUS               mostra a cadeia, validades, restrições e onde a raiz é confiável\n"
         "  /CERT REMOVE               tira a raiz do sistema e dos bancos NSS onde foi instalada\n"
         "  /VERSION                   mostra a versão\n"
         "  /PREVIEW leiaute.xml saida.png [largura-em-pontos [dpi]]\n"
         "                             desenha um leiaute de cupom num PNG, como seria impresso\n"
         "  /HELP, -h, --help, /?      mostra esta ajuda\n"
         "  As opções começam com / ou - e valem em qualquer caixa.\n"
         "\n"
         "Sinais:\n"
         "  SIGTERM, SIGINT            para o serviço (código de saída 0)\n"
         "  SIGUSR1                    pausa: fecha a porta; as sessões continuam abertas\n"
         "  SIGUSR2                    retoma: abre a porta lida de novo da configuração\n"
         "\n"
         "Códigos de saída: 0 parado normalmente; 1 não iniciou (porta ocupada, certificado ou chave ilegível:\n"
         "o motivo vai para o log e para a saída de erro); 2 opção desconhecida.\n"
         "\n"
         "Arquivos, na pasta do executável (" + folder + "):\n"
         "  " + IniKeys::HelpColumn(ChangeFileExt(name, ".ini")) + "configuração, seção [sitef]\n"
         "  Certificado/               server_cert.pem (certificado), server_key.pem (chave), ca_cert.pem (CA);\n"
         "                             da cadeia gerada por /CERT: intermediate_cert.pem, intermediate_key.pem\n"
         "  dll/                       libclisitef.so (biblioteca CliSiTef), CONFITLS.INI, NaoExcluirControleCliSiTef/\n"
         "  Log/                       <Mês-aaaa>/" + kServiceName + " dd-mm-aaaa.log: log do serviço (também\n"
         "                             na saída de erro); <mm-aaaa>/TEF-dd-mm-aaaa.log: log da biblioteca TEF\n"
         "\n"
         "Chaves da seção [sitef] (cada início e retomada avisa no log de um valor que não serve e do valor\n"
         "usado no lugar, e de uma chave desconhecida):\n" +
         IniKeys::Help();
}

// Installs or uninstalls; Switches guarantees these are exclusive. ServiceAfterInstall runs only
// if Install did not throw. Items Install reports as refused are warnings only, and the exit code
// is still 0. Any exception from either path gives exit code 1.
int Register(TSolveroSiTefService& service, const Switches& s) {
  try {
    if (s.install) {
      const auto refused =
          ServiceRegistration::Install({kServiceName, kServiceName, ExeName(), s.user.value_or(""), ExeFolder()});
      service.ServiceAfterInstall();
      for (const std::string& r : refused) std::cerr << "Atenção: não configurado (" << r << ").\n";
    } else {
      ServiceRegistration::Uninstall(kServiceName);
    }
  } catch (const std::exception& e) {
    std::cerr << (s.install ? "Erro ao instalar o serviço: " : "Erro ao remover o serviço: ") << e.what() << '\n';
    return 1;
  }
  // /SILENT removes only the confirmation line; the warnings and errors above are still written.
  if (!s.silent)
    std::cout << "Serviço " << kServiceName << (s.install ? " instalado" : " desinstalado") << " com sucesso.\n";
  return 0;
}

// CERT ACTION: on the Certificado folder next to the executable.
int Certificate(Switches& s) {
  // Called only when s.cert is set.
  TComandoCertificado& c = *s.cert;
  c.Silencioso = s.silent;
  c.Bancos = s.nssdbs;
  if (s.user) {
    // The trailing comma lets the loop find the last name. Empty pieces are skipped, so "a,,b,"
    // gives a and b.
    std::string lista = *s.user + ",";
    for (std::size_t start = 0, comma; (comma = lista.find(',', start)) != std::string::npos; start = comma + 1)
      if (comma > start) c.Usuarios.push_back(lista.substr(start, comma - start));
  }
  return ExecutarComandoCertificado(ExeFolder() + "Certificado" + Files::kPathSeparator, c, std::cout, std::cerr);
}

// PREVIEW layout.xml out.png [width-dots [dpi]]: the values follow the switch (paths may start
// with "/").
int Preview(const std::vector<std::string>& args) {
  // Takes every argument after the first PREVIEW switch, prefixed or not, as a value.
  std::vector<std::string> values;
  bool after = false;
  for (const std::string& a : args) {
    if (after) values.push_back(a);
    else after = IsPreview(a);
  }
  // Needs a layout and an output file, and allows at most width and dpi after them.
  if (values.size() < 2 || values.size() > 4) {
    std::cerr << "Uso: SvcSolveroSiTef /PREVIEW leiaute.xml saida.png [largura-em-pontos [dpi]]\n";
    return 2;
  }
  try {
    // stoi throws invalid_argument or out_of_range, and both derive from logic_error. The range
    // check below throws out_of_range too, so all three cases reach the same message and exit code
    // 2.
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
  // Runs first, before anything else is allocated.
  Memory::TuneForLargeMessages();
  const std::vector<std::string> args(argv + 1, argv + argc);
  // PREVIEW's values follow it and may start with "/": they are not switches.
  if (!args.empty() && IsPreview(args[0])) return Preview(args);
  // The combinations are checked only after parsing the whole line. Each message below names the
  // first rule broken, in this order.
  Switches s = Parse(args);
  if (!s.unknown.empty() || (s.user && !s.install && !s.cert) || (s.install && s.uninstall) ||
      (!s.nssdbs.empty() && !s.cert) || (s.cert && (s.install || s.uninstall))) {
    if (!s.unknown.empty()) std::cerr << "Opção desconhecida: " << s.unknown.front() << "\n\n";
    else if (s.cert) std::cerr << "/CERT não vale junto com /INSTALL ou /UNINSTALL.\n\n";
    else if (!s.nssdbs.empty()) std::cerr << "/NSSDB só vale com /CERT.\n\n";
    else if (s.user) std::cerr << "/USER só vale com /INSTALL ou /CERT.\n\n";
    else std::cerr << "/INSTALL e /UNINSTALL não valem juntas.\n\n";
    std::cerr << HelpText();
    return kExitUsage;
  }
  // UserRequired decides per platform whether an install without /USER= is refused.
  if (s.install && !s.user && ServiceRegistration::UserRequired()) {
    // A unit without User= runs the service as root: that must be asked for, not fallen into.
    std::cerr << "/INSTALL precisa de /USER=nome: o usuário (já existente, sem privilégios, por exemplo criado com\n"
                 "adduser --system --group solvero-tef) com que o serviço roda. Para rodar como root, escreva\n"
                 "/USER=root.\n";
    return kExitUsage;
  }
  // Help and version are answered only after the combinations pass, and help wins over version and
  // /CERT.
  if (s.help) {
    std::cout << HelpText();
    return 0;
  }
  if (s.version) {
    std::cout << kServiceTitle << ' ' << Version() << '\n';
    return 0;
  }
  // /CERT never opens the service control or builds the service.
  if (s.cert) return Certificate(s);
  const bool registering = s.install || s.uninstall;

  // Before any thread exists, so that every thread inherits the blocked signals.
  std::string controlError;
  const auto controlSource = registering ? nullptr : ServiceControl::Open(kServiceName, controlError);
  // When the control source cannot be opened, the service is not started and its reason is written
  // to standard error.
  if (!registering && !controlSource) {
    std::cerr << controlError << '\n';
    return 1;
  }

  // Registering needs no data module (it would create the log folders and load nothing useful).
  TSolveroSiTefService::DataModuleFactory dataModule;
  if (!registering) dataModule = [](TSolveroSiTefService& host) { return std::make_unique<TDmSitef>(host); };
  // The configuration file is the executable's path with the extension replaced by .ini.
  TSolveroSiTefService service(ExeFolder(), ChangeFileExt(ExeName(), ".ini"), std::move(dataModule));
  if (registering) return Register(service, s);

  TServiceControl control(service, *controlSource);
  // The reason of a failed start is already in the log, and so on standard error.
  if (!control.Start()) return 1;
  // Returns when the service has been stopped, and the exit code is then 0.
  service.ServiceExecute(control);
  return 0;
}
