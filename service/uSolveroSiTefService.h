// TSolveroSiTefService: the service host. Owns the configuration file, the data module and the
// server thread, runs the lifecycle handlers in their fixed order and writes the service log.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/IniFile.h"
#include "routes/ClientConnection.h"
#include "routes/ServiceHost.h"
#include "service/uCertificadoLocal.h"
#include "service/uServerThread.h"

inline constexpr const char* kServiceName = "SolveroSiTefService";
inline constexpr const char* kServiceTitle = "Solvero TEF Server";
inline constexpr const char* kServiceDescription = "Solvero TEF Server - Mantenha este serviço iniciado.";

// What ServiceExecute needs of whatever drives the service (the service control manager on
// Windows, signals here).
class IServiceControl {
 public:
  virtual ~IServiceControl() = default;
  virtual bool Terminated() const = 0;
  // Runs the handlers of the requests that have arrived, without waiting for more.
  virtual void ProcessRequests() = 0;
  // Waits up to one turn; may return early when a request arrives.
  virtual void WaitForRequest(std::chrono::milliseconds turn) = 0;
};

class TSolveroSiTefService : public IServiceHost {
 public:
  static constexpr std::chrono::milliseconds kExecuteTurn{100};
  static constexpr int kDefaultServerPort = 443;

  // Makes the data module. The route layer's TDmSitef plugs in here; without a factory the
  // service uses a stand-in that logs each message it receives and answers nothing.
  using DataModuleFactory = std::function<std::unique_ptr<IMessageTarget>(TSolveroSiTefService&)>;

  // Runs ServiceCreate. exeFolder ends with a separator; every fixed file lives under it. The
  // running executable's version is read here, once.
  TSolveroSiTefService(std::string exeFolder, std::string iniFileName, DataModuleFactory dataModule = {});
  // Runs ServiceDestroy.
  ~TSolveroSiTefService() override;
  TSolveroSiTefService(const TSolveroSiTefService&) = delete;
  TSolveroSiTefService& operator=(const TSolveroSiTefService&) = delete;

  void ServiceStart(bool& Started);
  // The main loop: until the control says the service is terminated, handle its requests, then
  // wait one turn of kExecuteTurn.
  void ServiceExecute(IServiceControl& control);
  void ServicePause(bool& Paused);
  void ServiceContinue(bool& Continued);
  void ServiceStop(bool& Stopped);
  void ServiceAfterInstall();

  void StartServer();
  void StopServer();
  // Reads the certificate, starts the server and checks that it listens. On failure the server
  // is gone again and the reason is in motivo.
  bool StartServerChecked(std::string& motivo);

  // Appends one line to today's service log; 1 on success, 0 on any failure. Never throws.
  int GravaLog(const std::string& pStr) noexcept override;
  // The print queue's log: "[Impressora] " + message.
  void PrintQueueLog(const std::string& AMessage);

  TIniFile& IniConfig() override { return *iniConfig; }
  // nullptr while the server is stopped.
  TServerThread* ServerThread() { return FServerThread.get(); }
  IMessageTarget& DmSitef() { return *FDmSitef; }
  const std::string& ExeFolder() const override { return fExeFolder; }
  const std::string& ServiceVersion() const override { return fVersao; }
  std::shared_ptr<TPrintQueue> PrintQueue() override;

  // server_port of section sitef: 443 when missing or no number of 0 or more; 0 lets the system
  // pick a free port (tests); a value above 65535 is kept (the server refuses it at start).
  static int ServerPort(const TIniFile& ini);
  // While the server listens, this file under Log/ holds the port it listens on (the one the
  // system picked for server_port=0), a decimal number and a line break.
  static constexpr const char* kPortFile = "SolveroSiTefService.porta";
  // Certificates are warned about this many days before they expire.
  static constexpr long kDiasAvisoCertificado = 30;
  // How often the running service looks at its certificate (cert_check_interval_ms for tests).
  static constexpr std::chrono::milliseconds kCertificateCheckInterval{3600000};
  // The options read at server start; allowed_origins is read by the server at each handshake
  // through ini, which must outlive the server. versao is what /health reports.
  static ServerOptions ServerOptionsFrom(const TIniFile& ini, const std::string& exeFolder, const std::string& versao);
  // listen_address of section sitef: IP addresses separated by commas, each written as the
  // system writes it; empty when the key is absent or blank (the loopback addresses). Throws
  // std::runtime_error naming the entry that is no IP address.
  static std::vector<std::string> ListenAddresses(const TIniFile& ini);

 private:
  void ServiceCreate(std::string iniFileName, DataModuleFactory dataModule);
  void ServiceDestroy();
  // The print queue: created from ExeFolder + the PDF program and the `printer` key, and started;
  // detached and destroyed (waiting for its thread).
  void StartPrintQueue();
  void StopPrintQueue();

  // The line naming what this start serves (on port porta), and the warnings about the
  // configuration.
  void LogStartLine(int porta, const std::string& certificado, const std::string& enderecos);
  // The port file under Log/: written when the server listens, removed when it stops.
  void WritePortFile(int porta);
  void RemovePortFile();
  // A server reachable from the network and open to pages of any origin is worth a warning.
  void WarnOfExposure(const std::vector<std::string>& enderecos);
  // Renews the server certificate of the machine's own chain when it is due, and has the server
  // load a certificate that changed for the handshakes to come.
  void CheckCertificate();

  std::string fExeFolder;
  std::string fVersao;
  std::unique_ptr<TIniFile> iniConfig;
  std::unique_ptr<IMessageTarget> FDmSitef;
  std::unique_ptr<TServerThread> FServerThread;
  int fPortaNoArquivo = 0;  // the port this process wrote to the port file; 0: none
  std::unique_ptr<CertificadoLocal::TRenovacao> fRenovacao;
  std::chrono::steady_clock::time_point fNextCertificateCheck{};
  // Reached by connection threads (the print route) while the service thread starts and stops it.
  std::mutex fPrintQueueLock;
  std::shared_ptr<TPrintQueue> FPrintQueue;
};
