// Service lifecycle, server start and stop, and the service log.
#include "service/uSolveroSiTefService.h"
#include "service/WebSocketCodec.h"
#include "printing/ntPrintQueue.h"

#include <unistd.h>

#include <optional>
#include <stdexcept>

#include "platform/Clock.h"
#include "platform/DateTime.h"
#include "platform/DynLib.h"
#include "platform/ExePath.h"
#include "platform/FileVersion.h"
#include "platform/Files.h"
#include "platform/LogText.h"
#include "platform/Printers.h"
#include "platform/Socket.h"
#include "platform/ServiceRegistration.h"
#include "routes/Json.h"
#include "service/IniKeys.h"
#include "service/uCertificado.h"

namespace {

constexpr const char* kSection = "sitef";

// Stands in for the data module until the route layer provides it: nothing is answered, but
// nothing a client sends goes unnoticed either.
class TNoDataModule final : public IMessageTarget {
 public:
  explicit TNoDataModule(TSolveroSiTefService& service) : fService(service) {}
  void RouteTargeting(IClientConnection&, const std::string& message) override {
    fService.GravaLog("Mensagem recebida sem módulo de dados: " + message);
  }
  void ConnectionClosed(IClientConnection&) override {}

 private:
  TSolveroSiTefService& fService;
};

// Blank as the system's Trim sees it: any control character or space.
bool IsBlankText(const std::string& s) {
  for (unsigned char c : s)
    if (c > ' ') return false;
  return true;
}

// "a", "a e b", "a, b e c".
std::string ListText(const std::vector<std::string>& items) {
  std::string text;
  for (std::size_t i = 0; i < items.size(); ++i)
    text += (i == 0 ? "" : i + 1 == items.size() ? " e " : ", ") + items[i];
  return text;
}

bool AllLoopback(const std::vector<std::string>& enderecos) {
  for (const std::string& e : enderecos) {
    const auto address = Socket::ParseAddress(e);
    if (!address || !Socket::IsLoopback(*address)) return false;
  }
  return true;
}

}  // namespace

TSolveroSiTefService::TSolveroSiTefService(std::string exeFolder, std::string iniFileName,
                                           DataModuleFactory dataModule)
    : fExeFolder(std::move(exeFolder)), fVersao(FileVersion::Text(ExeName())) {
  ServiceCreate(std::move(iniFileName), std::move(dataModule));
}

TSolveroSiTefService::~TSolveroSiTefService() { ServiceDestroy(); }

void TSolveroSiTefService::ServiceCreate(std::string iniFileName, DataModuleFactory dataModule) {
  iniConfig = std::make_unique<TIniFile>(std::move(iniFileName));
  fRenovacao = std::make_unique<CertificadoLocal::TRenovacao>(fExeFolder + "Certificado/",
                                                              [this](const std::string& text) { GravaLog(text); });
  FDmSitef = dataModule ? dataModule(*this) : std::make_unique<TNoDataModule>(*this);
}

void TSolveroSiTefService::ServiceDestroy() {
  StopPrintQueue();
  if (FServerThread) StopServer();
  FDmSitef.reset();
  iniConfig.reset();
}

void TSolveroSiTefService::ServiceStart(bool& Started) {
  try {
    // A service that cannot serve says so and ends, so that systemd and a person at a terminal
    // both see it, instead of running without a listener.
    std::string motivo;
    if (!StartServerChecked(motivo)) throw std::runtime_error(motivo);
    StartPrintQueue();
    Started = true;
    GravaLog("O serviço foi inciado.");
    // The built-in secret is in every copy of the program: tokens signed with it prove nothing.
    if (iniConfig->ReadString(kSection, "jwt_secret", "").empty())
      GravaLog("Atenção: jwt_secret não configurado; o segredo padrão dos tokens é público e qualquer um "
               "que o conheça pode abrir sessões.");
  } catch (const std::exception& e) {
    Started = false;
    GravaLog(std::string("Erro ao iniciar serviço: ") + e.what());
    StopServer();
  }
}

void TSolveroSiTefService::ServiceExecute(IServiceControl& control) {
  while (!control.Terminated()) {
    control.ProcessRequests();
    if (control.Terminated()) break;
    if (std::chrono::steady_clock::now() >= fNextCertificateCheck) CheckCertificate();
    control.WaitForRequest(kExecuteTurn);
  }
}

void TSolveroSiTefService::ServicePause(bool& Paused) {
  StopServer();
  GravaLog("O serviço foi pausado.");  // Paused keeps the caller's default: success
}

void TSolveroSiTefService::ServiceContinue(bool& Continued) {
  std::string motivo;
  if (!StartServerChecked(motivo)) {
    GravaLog("Erro ao retomar serviço: " + motivo + " O serviço continua pausado.");
    Continued = false;
    return;
  }
  GravaLog("O serviço foi retomado.");  // Continued keeps the caller's default: success
}

void TSolveroSiTefService::ServiceStop(bool& Stopped) {
  try {
    StopPrintQueue();
    StopServer();
    GravaLog("O serviço foi parado.");
    Stopped = true;
  } catch (...) {
    Stopped = false;
  }
}

void TSolveroSiTefService::ServiceAfterInstall() {
  ServiceRegistration::SetDescription(kServiceName, kServiceDescription);
}

void TSolveroSiTefService::StartServer() {
  GravaLog("Iniciando servidor socket.");
  try {
    FServerThread = std::make_unique<TServerThread>(ServerOptionsFrom(*iniConfig, fExeFolder, fVersao), *FDmSitef,
                                                    [this](const std::string& text) { GravaLog(text); });
    FServerThread->Start();
  } catch (const std::exception& e) {
    GravaLog(e.what());
  }
}

bool TSolveroSiTefService::StartServerChecked(std::string& motivo) {
  std::vector<std::string> enderecos;
  std::string enderecosInvalidos;
  try {
    enderecos = ListenAddresses(*iniConfig);
    if (enderecos.empty()) enderecos = TServerThread::DefaultListenAddresses();
  } catch (const std::exception& e) {
    enderecosInvalidos = e.what();
  }
  const std::string pasta = fExeFolder + "Certificado/";
  // A till that was off for months starts with a renewed certificate; the server loads what
  // the folder holds after this.
  CheckCertificate();
  std::optional<TCertificadoTLS> cert;
  std::string certificado;
  try {
    cert = LerCertificadoTLS(pasta + "server_cert.pem", pasta + "server_key.pem");
    certificado = "\"" + cert->Subject + "\" válido até " +
                  FormatDateTime("dd/mm/yyyy", ToLocalDateTime(cert->Validade));
  } catch (const std::exception& e) {
    motivo = e.what();
    certificado = "ilegível";
  }
  const std::string escuta = enderecosInvalidos.empty()
                                 ? "escuta em " + ListText(enderecos) +
                                       (AllLoopback(enderecos) ? " (só esta máquina)" : " (também pela rede)")
                                 : "endereço de escuta inválido";
  const int porta = ServerPort(*iniConfig);
  if (!enderecosInvalidos.empty() || !cert) {
    LogStartLine(porta, certificado, escuta);
    if (!enderecosInvalidos.empty()) motivo = enderecosInvalidos;
    return false;
  }
  StartServer();
  const bool ouvindo = FServerThread && FServerThread->Listening();
  // Named after the server listens: with server_port=0 the system has chosen the port by then.
  LogStartLine(ouvindo ? FServerThread->BoundPort() : porta, certificado, escuta);
  WarnOfExposure(enderecos);
  const long dias = DiasAteVencer(*cert, Clock::Now());
  const std::string validade = FormatDateTime("dd/mm/yyyy", ToLocalDateTime(cert->Validade));
  if (dias < 0)
    GravaLog("Atenção: o certificado TLS venceu em " + validade + "; navegadores recusarão a conexão. Renove-o.");
  else if (dias < kDiasAvisoCertificado)
    GravaLog("Atenção: o certificado TLS vence em " + std::to_string(dias) + (dias == 1 ? " dia" : " dias") + " (" +
             validade + "). Renove-o antes disso.");
  if (ouvindo) {
    WritePortFile(FServerThread->BoundPort());
    return true;
  }
  // The server thread has logged why (port in use, permission, certificate).
  motivo = "o servidor não abriu a porta " + std::to_string(porta) + ".";
  StopServer();
  return false;
}

void TSolveroSiTefService::CheckCertificate() {
  const long long interval = iniConfig->ReadInteger(kSection, "cert_check_interval_ms", 0);
  fNextCertificateCheck = std::chrono::steady_clock::now() +
                          (interval > 0 ? std::chrono::milliseconds(interval) : kCertificateCheckInterval);
  if (!fRenovacao->Verificar(Clock::Now()) || !FServerThread) return;
  std::string motivo;
  if (!FServerThread->ReloadCertificate(motivo)) {
    GravaLog("Erro ao carregar certificado TLS: " + motivo + "; as novas conexões continuam com o certificado anterior.");
    return;
  }
  const std::string pasta = fExeFolder + "Certificado/";
  try {
    const TCertificadoTLS cert = LerCertificadoTLS(pasta + "server_cert.pem", pasta + "server_key.pem");
    GravaLog("Certificado TLS carregado para as novas conexões: \"" + cert.Subject + "\" válido até " +
             FormatDateTime("dd/mm/yyyy", ToLocalDateTime(cert.Validade)) + ".");
  } catch (const std::exception& e) {
    GravaLog(std::string("Certificado TLS carregado para as novas conexões: ") + e.what());
  }
}

void TSolveroSiTefService::LogStartLine(int porta, const std::string& certificado, const std::string& enderecos) {
  const std::string ini = iniConfig->FileName();
  const bool escolhida = ServerPort(*iniConfig) == 0;
  GravaLog(std::string(kServiceTitle) + " " + fVersao + ", pid " + std::to_string(::getpid()) +
           ", porta " + std::to_string(porta) + (escolhida ? " (escolhida pelo sistema)" : "") + ", " + enderecos +
           ", certificado " + certificado + ", biblioteca " + fExeFolder + "dll/" + DynLib::kCliSiTefLibrary +
           ", configuração " + ini + (::access(ini.c_str(), F_OK) == 0 ? "" : " (não encontrada: valores padrão)"));
  // A library that can never load here is said at start, before a cashier meets it.
  const std::string outra = DynLib::WrongBitsText(fExeFolder + "dll/" + DynLib::kCliSiTefLibrary);
  if (!outra.empty()) GravaLog("Atenção: " + outra);
  // A mistyped value must not go unnoticed behind the value taken instead, nor a mistyped key.
  for (const std::string& problema : IniKeys::Check(*iniConfig)) GravaLog("Atenção: " + problema);
}

void TSolveroSiTefService::WritePortFile(int porta) {
  try {
    Files::WriteAtomic(fExeFolder + "Log" + Files::kPathSeparator + kPortFile, std::to_string(porta) + "\n");
    fPortaNoArquivo = porta;
  } catch (const std::exception& e) {
    GravaLog(std::string("Atenção: ") + e.what());
  }
}

void TSolveroSiTefService::RemovePortFile() {
  if (fPortaNoArquivo == 0) return;
  const std::string arquivo = fExeFolder + "Log" + Files::kPathSeparator + kPortFile;
  // Another process started from this folder since then may have written its own.
  try {
    if (Files::ReadAll(arquivo) == std::to_string(fPortaNoArquivo) + "\n") Files::RemoveFile(arquivo);
  } catch (const std::exception&) {
  }
  fPortaNoArquivo = 0;
}

void TSolveroSiTefService::WarnOfExposure(const std::vector<std::string>& enderecos) {
  if (AllLoopback(enderecos)) return;
  if (!WebSocketCodec::SplitOriginList(iniConfig->ReadString(kSection, "allowed_origins", "")).empty()) return;
  GravaLog("Atenção: o serviço escuta além desta máquina (" + ListText(enderecos) +
           ") e allowed_origins está vazio: páginas de qualquer origem podem se conectar. Defina allowed_origins "
           "com a origem da página do PDV, ou volte listen_address ao padrão (só esta máquina).");
}

void TSolveroSiTefService::StopServer() {
  if (!FServerThread) return;
  RemovePortFile();
  try {
    FServerThread->Stop();
  } catch (const std::exception& e) {
    GravaLog(std::string("StopServer erro: ") + e.what());
  }
  FServerThread.reset();
}

void TSolveroSiTefService::StartPrintQueue() {
  const std::string printer = iniConfig->ReadString(kSection, "printer", "");
  auto fila = std::make_shared<TPrintQueue>(fExeFolder + Printers::kPdfProgramFile, printer);
  fila->SetOnLog([this](const std::string& m) { PrintQueueLog(m); });
  fila->Start();
  std::lock_guard<std::mutex> lock(fPrintQueueLock);
  FPrintQueue = std::move(fila);
}

void TSolveroSiTefService::StopPrintQueue() {
  std::shared_ptr<TPrintQueue> fila;
  {
    std::lock_guard<std::mutex> lock(fPrintQueueLock);
    fila = std::move(FPrintQueue);
  }
  fila.reset();  // ends the thread after its current job
}

std::shared_ptr<TPrintQueue> TSolveroSiTefService::PrintQueue() {
  std::lock_guard<std::mutex> lock(fPrintQueueLock);
  return FPrintQueue;
}

int TSolveroSiTefService::ServerPort(const TIniFile& ini) {
  int port = 0;
  if (!TIniFile::TryParseInteger(ini.ReadString(kSection, "server_port", ""), port) || port < 0)
    return kDefaultServerPort;
  return port;
}

ServerOptions TSolveroSiTefService::ServerOptionsFrom(const TIniFile& ini, const std::string& exeFolder,
                                                    const std::string& versao) {
  ServerOptions options;
  options.port = ServerPort(ini);
  options.listenAddresses = ListenAddresses(ini);
  options.certFolder = exeFolder + "Certificado/";
  // Tests shorten the limit of a handshake, and see every failure on a line of its own (0).
  if (const int ms = ini.ReadInteger(kSection, "handshake_timeout_ms", 0); ms > 0)
    options.handshakeTimeout = std::chrono::milliseconds(ms);
  if (const int ms = ini.ReadInteger(kSection, "log_summary_interval_ms", -1); ms >= 0)
    options.logSummaryInterval = std::chrono::milliseconds(ms);
  // Read anew at every handshake, as every other key is read at its use.
  options.allowedOrigins = [&ini] {
    return WebSocketCodec::SplitOriginList(ini.ReadString(kSection, "allowed_origins", ""));
  };
  options.healthBody = [versao] {
    return WriteJson(TJsonValue::Object().Add("status", "running").Add("version", versao));
  };
  return options;
}

std::vector<std::string> TSolveroSiTefService::ListenAddresses(const TIniFile& ini) {
  const std::string configurado = ini.ReadString(kSection, "listen_address", "");
  std::vector<std::string> enderecos;
  // A list as allowed_origins is: commas between entries, blanks around them.
  for (const std::string& item : WebSocketCodec::SplitOriginList(configurado)) {
    const auto address = Socket::ParseAddress(item);
    if (!address)
      throw std::runtime_error("listen_address=\"" + configurado + "\": \"" + item +
                               "\" não é um endereço IP (use 127.0.0.1, um endereço desta máquina ou 0.0.0.0).");
    enderecos.push_back(Socket::AddressText(*address));
  }
  return enderecos;
}

int TSolveroSiTefService::GravaLog(const std::string& pStr) noexcept {
  try {
    const TDateTime now = Now();
    std::string month = FormatDateTime("mmmmm-yyyy", now);
    if (!month.empty() && month[0] >= 'a' && month[0] <= 'z') month[0] = static_cast<char>(month[0] - 'a' + 'A');
    const std::string folder = fExeFolder + "Log" + Files::kPathSeparator + month + Files::kPathSeparator;
    if (!Files::CreateFolders(folder)) return 0;
    const std::string file = folder + kServiceName + " " + FormatDateTime("dd-mm-yyyy", now) + ".log";
    // Text from outside is part of many lines: escaped here, it never makes a line of its own.
    const std::string line = IsBlankText(pStr) ? "\r\n"
                                               : "[" + FormatDateTime("dd/mm/yyyy hh:mm:ss", now) + "] " +
                                                     LogText::EscapeControls(pStr) + "\r\n";
    // Also on standard error, where systemd's journal and a person at a terminal see it. One
    // write per line: lines of different threads do not mix.
    const std::string eco = line.substr(0, line.size() - 2) + "\n";
    [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, eco.data(), eco.size());
    // One locked append per line: concurrent writers interleave whole lines.
    Files::WriteLocked(file, line, true);
    return 1;
  } catch (...) {
    return 0;
  }
}

void TSolveroSiTefService::PrintQueueLog(const std::string& AMessage) { GravaLog("[Impressora] " + AMessage); }
