// The service host in process: port selection, server options, the service log, the lifecycle
// handlers driven as control requests, and the data module seam.
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <functional>
#include <optional>
#include <regex>
#include <thread>

#include "HostTestSupport.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "service/uServiceControl.h"
#include "service/uSolveroSiTefService.h"

using namespace hosttest;

namespace {

// A local wall-clock instant (tests run with TZ=America/Sao_Paulo).
Clock::TimePoint LocalInstant(int year, int month, int day, int hour, int minute, int second) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  t.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&t));
}

// What a shell command prints on its standard output.
std::string ReadCommand(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[512];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

class HostTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string iniFile = dir.path + "SvcSolveroSiTef.ini";
  void TearDown() override { Clock::SetNowForTests(std::nullopt); }
  void WriteIni(const std::string& text) { Files::WriteAll(iniFile, text); }
  std::string LogFile(const std::string& month, const std::string& date) const {
    return dir.path + "Log/" + month + "/SolveroSiTefService " + date + ".log";
  }
};

class RecordingConnection final : public IClientConnection {
 public:
  bool SendClientMessage(const std::string&) override { return true; }
  std::optional<std::string> ReadClientMessage(std::chrono::milliseconds) override { return std::nullopt; }
  bool DataWaiting() override { return false; }
  bool Connected() const override { return true; }
};

}  // namespace

TEST_F(HostTest, ServerPortIs443UnlessAPortIsConfiguredAndZeroLeavesTheChoiceToTheSystem) {
  struct Case {
    const char* ini;
    int port;
  } cases[] = {
      {"", 443},
      {"[sitef]\nprinter=HP\n", 443},
      {"[sitef]\nserver_port=\n", 443},
      {"[sitef]\nserver_port=0\n", 0},
      {"[sitef]\nserver_port=0x0\n", 0},
      {"[sitef]\nserver_port=-5\n", 443},
      {"[sitef]\nserver_port=48970 ; comentário\n", 443},
      {"[sitef]\nserver_port=abc\n", 443},
      {"[sitef]\nserver_port=0x1BB\n", 443},
      {"[sitef]\nserver_port=0x20FB\n", 8443},
      {"[sitef]\nserver_port=8443\n", 8443},
      {"[SiTef]\nSERVER_PORT = 8443 \n", 8443},
      {"[other]\nserver_port=8443\n", 443},
  };
  TIniFile ini(iniFile);
  for (const Case& c : cases) {
    WriteIni(c.ini);
    EXPECT_EQ(TSolveroSiTefService::ServerPort(ini), c.port) << c.ini;
  }
}

TEST_F(HostTest, ServerOptionsComeFromTheConfiguration) {
  struct Case {
    const char* origins;  // nullptr: key absent
    std::vector<std::string> expected;
  } cases[] = {
      {nullptr, {}},
      {"", {}},
      {" , ,", {}},
      {"https://pdv.example", {"https://pdv.example"}},
      {" https://a.example ,https://b.example:8443,, ", {"https://a.example", "https://b.example:8443"}},
  };
  TIniFile ini(iniFile);
  WriteIni("[sitef]\nserver_port=9443\n");
  // Made once, as at server start; the origins are read again at every handshake.
  const ServerOptions o = TSolveroSiTefService::ServerOptionsFrom(ini, "/opt/solvero/", "1.2.3.4");
  EXPECT_EQ(o.port, 9443);
  EXPECT_EQ(o.certFolder, "/opt/solvero/Certificado/");
  EXPECT_TRUE(o.listenAddresses.empty()) << "the server's loopback default";
  EXPECT_EQ(o.handshakeTimeout, std::chrono::seconds(5));
  EXPECT_EQ(o.logSummaryInterval, std::chrono::minutes(1));
  ASSERT_TRUE(o.healthBody);
  EXPECT_EQ(o.healthBody(), R"({"status":"running","version":"1.2.3.4"})");
  WriteIni("[sitef]\nserver_port=9443\nlisten_address=0.0.0.0\nhandshake_timeout_ms=60000\nlog_summary_interval_ms=0\n");
  const ServerOptions lan = TSolveroSiTefService::ServerOptionsFrom(ini, "/opt/solvero/", "1.2.3.4");
  EXPECT_EQ(lan.listenAddresses, std::vector<std::string>{"0.0.0.0"});
  EXPECT_EQ(lan.handshakeTimeout, std::chrono::seconds(60));
  EXPECT_EQ(lan.logSummaryInterval, std::chrono::milliseconds(0));
  ASSERT_TRUE(o.allowedOrigins);
  for (const Case& c : cases) {
    WriteIni(std::string("[sitef]\nserver_port=9443\n") + (c.origins ? std::string("allowed_origins=") + c.origins + "\n" : ""));
    EXPECT_EQ(o.allowedOrigins(), c.expected) << (c.origins ? c.origins : "(absent)");
  }
}

TEST_F(HostTest, ListenAddressesFromTheConfiguration) {
  struct Case {
    const char* ini;
    std::vector<std::string> addresses;
    const char* error;  // part of the refusal, when refused
  } cases[] = {
      {"[sitef]\n", {}, nullptr},
      {"[sitef]\nlisten_address=\n", {}, nullptr},
      {"[sitef]\nlisten_address= , \n", {}, nullptr},
      {"[sitef]\nlisten_address=127.0.0.1\n", {"127.0.0.1"}, nullptr},
      {"[sitef]\nlisten_address=0.0.0.0\n", {"0.0.0.0"}, nullptr},
      {"[sitef]\nLISTEN_ADDRESS = 192.168.0.10 , [::1],::\n", {"192.168.0.10", "::1", "::"}, nullptr},
      {"[sitef]\nlisten_address=0:0::1\n", {"::1"}, nullptr},
      {"[sitef]\nlisten_address=localhost\n", {}, "\"localhost\" não é um endereço IP"},
      {"[sitef]\nlisten_address=127.0.0.1, 10.0.0\n", {}, "\"10.0.0\" não é um endereço IP"},
      {"[sitef]\nlisten_address=*\n", {}, "\"*\" não é um endereço IP"},
      {"[sitef]\nlisten_address=192.168.0.300\n", {}, "\"192.168.0.300\" não é um endereço IP"},
  };
  TIniFile ini(iniFile);
  for (const Case& c : cases) {
    WriteIni(c.ini);
    if (!c.error) {
      EXPECT_EQ(TSolveroSiTefService::ListenAddresses(ini), c.addresses) << c.ini;
      continue;
    }
    try {
      TSolveroSiTefService::ListenAddresses(ini);
      ADD_FAILURE() << "accepted: " << c.ini;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
  }
}

TEST_F(HostTest, LogLinesCarryTheTimeStampUnlessBlank) {
  struct Case {
    std::string message;
    std::string line;
  } cases[] = {
      {"Iniciando servidor socket.", "[31/12/2026 23:59:58] Iniciando servidor socket.\r\n"},
      {"  recuado  ", "[31/12/2026 23:59:58]   recuado  \r\n"},
      {"Transação: ação", "[31/12/2026 23:59:58] Transação: ação\r\n"},
      // Text from outside stays on its line: breaks and escape sequences are written as escapes.
      {"Pedido (GET /a\r\n[31/12/2026 23:59:58] O serviço foi parado.)",
       "[31/12/2026 23:59:58] Pedido (GET /a\\r\\n[31/12/2026 23:59:58] O serviço foi parado.)\r\n"},
      {"API: \x1b[1A\x1b[2KPagamento confirmado\n", "[31/12/2026 23:59:58] API: \\x1b[1A\\x1b[2KPagamento confirmado\\n\r\n"},
      {"C:\\CliSiTef \xFF", "[31/12/2026 23:59:58] C:\\CliSiTef \\xff\r\n"},
      {"", "\r\n"},
      {"   ", "\r\n"},
      {" \t\r\n ", "\r\n"},
  };
  Clock::SetNowForTests(LocalInstant(2026, 12, 31, 23, 59, 58));
  TSolveroSiTefService service(dir.path, iniFile);
  std::string expected;
  for (const Case& c : cases) {
    EXPECT_EQ(service.GravaLog(c.message), 1) << c.message;
    expected += c.line;
    EXPECT_EQ(Files::ReadAll(LogFile("Dezembro-2026", "31-12-2026")), expected) << c.message;
  }
}

TEST_F(HostTest, LogMovesToANewMonthFolderAndLeavesTheOldOne) {
  TSolveroSiTefService service(dir.path, iniFile);
  Clock::SetNowForTests(LocalInstant(2026, 2, 28, 23, 59, 59));
  ASSERT_EQ(service.GravaLog("fim de fevereiro"), 1);
  Clock::SetNowForTests(LocalInstant(2026, 3, 1, 0, 0, 0));
  ASSERT_EQ(service.GravaLog("início de março"), 1);
  Clock::SetNowForTests(LocalInstant(2026, 3, 2, 8, 5, 7));
  ASSERT_EQ(service.GravaLog("dia seguinte"), 1);

  EXPECT_EQ(Files::ReadAll(LogFile("Fevereiro-2026", "28-02-2026")), "[28/02/2026 23:59:59] fim de fevereiro\r\n");
  EXPECT_EQ(Files::ReadAll(LogFile("Março-2026", "01-03-2026")), "[01/03/2026 00:00:00] início de março\r\n");
  EXPECT_EQ(Files::ReadAll(LogFile("Março-2026", "02-03-2026")), "[02/03/2026 08:05:07] dia seguinte\r\n");
  EXPECT_EQ(LogLines(dir.path).size(), 3u);  // nothing else anywhere under Log
}

TEST_F(HostTest, ConcurrentWritersProduceWholeLines) {
  constexpr int kThreads = 8, kLines = 300;
  Clock::SetNowForTests(LocalInstant(2026, 6, 15, 12, 0, 0));
  TSolveroSiTefService service(dir.path, iniFile);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&service, t] {
      // Long lines make a torn write likely if appends were not whole.
      const std::string filler(500, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) service.GravaLog("t" + std::to_string(t) + " n" + std::to_string(i) + " " + filler);
    });
  for (auto& th : threads) th.join();

  const std::regex shape(R"(\[15/06/2026 12:00:00\] t(\d) n(\d+) ([a-h])\3{499})");
  std::vector<std::vector<int>> seen(kThreads, std::vector<int>(kLines, 0));
  const auto lines = LogLines(dir.path);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  for (const std::string& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, shape)) << line.substr(0, 80);
    const int t = std::stoi(m[1]), i = std::stoi(m[2]);
    ASSERT_EQ(m[3].str()[0], 'a' + t);
    ++seen[t][i];
  }
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kLines; ++i) EXPECT_EQ(seen[t][i], 1) << t << "/" << i;
}

TEST_F(HostTest, LogFailureReturnsZero) {
  Files::WriteAll(dir.path + "plainfile", "x");
  TSolveroSiTefService service(dir.path + "plainfile/", iniFile);  // Log cannot be made under a file
  EXPECT_EQ(service.GravaLog("perdida"), 0);
}

TEST_F(HostTest, PrintQueueLinesArePrefixed) {
  Clock::SetNowForTests(LocalInstant(2026, 12, 12, 9, 30, 0));
  TSolveroSiTefService service(dir.path, iniFile);
  service.PrintQueueLog("Imprimindo arquivo x.pdf");
  EXPECT_EQ(LogTexts(dir.path), std::vector<std::string>{"[Impressora] Imprimindo arquivo x.pdf"});
}

TEST_F(HostTest, WithoutDataModuleMessagesAreLoggedAndUnanswered) {
  TSolveroSiTefService service(dir.path, iniFile);
  RecordingConnection connection;
  service.DmSitef().RouteTargeting(connection, R"({"route":"/version"})");
  EXPECT_EQ(LogTexts(dir.path), std::vector<std::string>{R"(Mensagem recebida sem módulo de dados: {"route":"/version"})"});
}

TEST_F(HostTest, DataModuleIsMadeAtCreationAndDestroyedWithTheService) {
  struct Module final : IMessageTarget {
    bool* destroyed;
    explicit Module(bool* d) : destroyed(d) {}
    ~Module() override { *destroyed = true; }
    void RouteTargeting(IClientConnection&, const std::string&) override {}
    void ConnectionClosed(IClientConnection&) override {}
  };
  bool destroyed = false;
  int made = 0;
  IMessageTarget* module = nullptr;
  {
    TSolveroSiTefService service(dir.path, iniFile, [&](TSolveroSiTefService& s) {
      ++made;
      EXPECT_EQ(s.IniConfig().FileName(), iniFile);  // the configuration is open before the data module
      auto m = std::make_unique<Module>(&destroyed);
      module = m.get();
      return m;
    });
    EXPECT_EQ(made, 1);
    EXPECT_EQ(&service.DmSitef(), module);
    EXPECT_FALSE(destroyed);
  }
  EXPECT_TRUE(destroyed);
}

TEST_F(HostTest, ExecuteHandlesRequestsThenWaitsOneTurnUntilTerminated) {
  struct Script final : IServiceControl {
    int processed = 0, requestsBeforeStop = 3;
    std::vector<std::chrono::milliseconds> waits;
    bool Terminated() const override { return processed >= requestsBeforeStop; }
    void ProcessRequests() override { ++processed; }
    void WaitForRequest(std::chrono::milliseconds turn) override { waits.push_back(turn); }
  } script;
  TSolveroSiTefService service(dir.path, iniFile);
  service.ServiceExecute(script);
  EXPECT_EQ(script.processed, 3);
  // No wait after the request that terminated the service.
  EXPECT_EQ(script.waits, std::vector<std::chrono::milliseconds>(2, std::chrono::milliseconds(100)));
}

class HostLifecycleTest : public HostTest {
 protected:
  void SetUp() override { ASSERT_TRUE(MakeCertificates(dir.path)); }
};

TEST_F(HostLifecycleTest, PauseContinueAndStopAsControlRequests) {
  const int first = FreePort();
  WriteIni("[sitef]\nserver_port=" + std::to_string(first) + "\n");
  TSolveroSiTefService service(dir.path, iniFile);
  bool started = false;
  service.ServiceStart(started);
  ASSERT_TRUE(started);
  ASSERT_NE(service.ServerThread(), nullptr);
  EXPECT_TRUE(WaitFor([&] { return service.ServerThread()->Listening() && Accepts(first); }));

  using ServiceControl::Request;
  using ServiceControl::State;
  ServiceControl::TManualSource source;
  TServiceControl control(service, source);
  control.Dispatch(Request::Continue);  // continue while running: refused, as the control manager does
  EXPECT_EQ(source.Reported(), State::Running);
  control.Dispatch(Request::Pause);
  EXPECT_TRUE(control.Paused());
  EXPECT_EQ(source.Reported(), State::Paused);
  EXPECT_EQ(service.ServerThread(), nullptr);
  EXPECT_FALSE(Accepts(first));
  control.Dispatch(Request::Pause);  // pause while paused: refused
  EXPECT_EQ(source.Reported(), State::Paused);

  const int second = FreePort();
  WriteIni("[sitef]\nserver_port=" + std::to_string(second) + "\n");  // read anew on continue
  source.Push(Request::Continue);  // as the controller delivers it
  control.ProcessRequests();
  EXPECT_FALSE(control.Paused());
  EXPECT_EQ(source.Reported(), State::Running);
  ASSERT_NE(service.ServerThread(), nullptr);
  EXPECT_TRUE(WaitFor([&] { return Accepts(second); }));
  EXPECT_EQ(service.ServerThread()->BoundPort(), second);
  EXPECT_FALSE(Accepts(first));

  EXPECT_FALSE(control.Terminated());
  control.Dispatch(Request::Stop);
  EXPECT_TRUE(control.Terminated());
  EXPECT_EQ(source.Reported(), State::Stopped);
  EXPECT_EQ(service.ServerThread(), nullptr);
  EXPECT_FALSE(Accepts(second));
  control.Dispatch(Request::Stop);  // after the stop nothing runs any more

  const auto texts = LogTexts(dir.path);
  const std::vector<std::string> expected = {
      "Iniciando servidor socket.", "O serviço foi inciado.",   "O serviço foi pausado.",
      "Iniciando servidor socket.", "O serviço foi retomado.", "O serviço foi parado."};
  EXPECT_TRUE(InOrder(texts, expected)) << ::testing::PrintToString(texts);
  for (const std::string& t : expected)
    EXPECT_EQ(std::count(texts.begin(), texts.end(), t), std::count(expected.begin(), expected.end(), t)) << t;
}

// Holds a port the way another program would.
class BusyPort {
 public:
  explicit BusyPort(int port) : fd(::socket(AF_INET, SOCK_STREAM, 0)) {
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 4) == 0;
  }
  ~BusyPort() { ::close(fd); }
  BusyPort(const BusyPort&) = delete;
  BusyPort& operator=(const BusyPort&) = delete;
  int fd;
  bool ok;
};

TEST_F(HostLifecycleTest, BusyPortFailsTheStart) {
  const int port = FreePort();
  BusyPort busy(port);
  ASSERT_TRUE(busy.ok);
  WriteIni("[sitef]\nserver_port=" + std::to_string(port) + "\n");

  TSolveroSiTefService service(dir.path, iniFile);
  bool started = true;
  service.ServiceStart(started);
  EXPECT_FALSE(started);
  EXPECT_EQ(service.ServerThread(), nullptr);
  const auto texts = LogTexts(dir.path);
  EXPECT_TRUE(InOrder(texts, {"Não foi possível abrir a porta " + std::to_string(port) + " em 127.0.0.1: Address already in use",
                              "Erro ao iniciar serviço: o servidor não abriu a porta " + std::to_string(port) + "."}))
      << ::testing::PrintToString(texts);
  EXPECT_FALSE(Logged(dir.path, "O serviço foi inciado."));
}

TEST_F(HostLifecycleTest, UnusableCertificateOrKeyFailsTheStart) {
  const std::string cert = dir.path + "Certificado/server_cert.pem";
  const std::string key = dir.path + "Certificado/server_key.pem";
  const std::string ca = dir.path + "Certificado/ca_cert.pem";
  const std::string goodCert = Files::ReadAll(cert), goodKey = Files::ReadAll(key);
  struct Case {
    const char* what;
    std::function<void()> spoil;
    std::string reason;
  } cases[] = {
      {"certificate missing", [&] { std::filesystem::remove(cert); },
       "O certificado TLS \"" + cert + "\" não pôde ser lido: No such file or directory"},
      {"key missing", [&] { std::filesystem::remove(key); },
       "A chave privada TLS \"" + key + "\" não pôde ser lido: No such file or directory"},
      {"certificate not PEM", [&] { Files::WriteAll(cert, "não é um certificado"); },
       "O certificado TLS \"" + cert + "\" é inválido: "},
      {"key not PEM", [&] { Files::WriteAll(key, "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"); },
       "A chave privada TLS \"" + key + "\" é inválida: "},
      // The CA's certificate with the server's key: both readable, but they do not belong together.
      {"key of another certificate", [&] { Files::WriteAll(cert, Files::ReadAll(ca)); },
       "A chave privada TLS \"" + key + "\" não corresponde ao certificado \"" + cert + "\"."},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(dir.path + "Log");
    Files::WriteAll(cert, goodCert);
    Files::WriteAll(key, goodKey);
    c.spoil();
    const int port = FreePort();
    WriteIni("[sitef]\nserver_port=" + std::to_string(port) + "\n");
    TSolveroSiTefService service(dir.path, iniFile);
    bool started = true;
    service.ServiceStart(started);
    EXPECT_FALSE(started) << c.what;
    EXPECT_EQ(service.ServerThread(), nullptr) << c.what;
    EXPECT_FALSE(Accepts(port)) << c.what;
    const auto texts = LogTexts(dir.path);
    const auto failure = std::find_if(texts.begin(), texts.end(),
                                      [](const std::string& t) { return t.starts_with("Erro ao iniciar serviço: "); });
    ASSERT_NE(failure, texts.end()) << c.what << ::testing::PrintToString(texts);
    EXPECT_TRUE(failure->starts_with("Erro ao iniciar serviço: " + c.reason)) << c.what << ": " << *failure;
    EXPECT_FALSE(Logged(dir.path, "O serviço foi inciado.")) << c.what;
    EXPECT_FALSE(Logged(dir.path, "Iniciando servidor socket.")) << c.what;
  }
}

TEST_F(HostLifecycleTest, FailedContinueStaysPausedAndCanBeRetried) {
  const int port = FreePort();
  WriteIni("[sitef]\nserver_port=" + std::to_string(port) + "\n");
  TSolveroSiTefService service(dir.path, iniFile);
  bool started = false;
  service.ServiceStart(started);
  ASSERT_TRUE(started);
  ServiceControl::TManualSource source;
  TServiceControl control(service, source);
  control.Dispatch(ServiceControl::Request::Pause);
  ASSERT_TRUE(control.Paused());
  {
    BusyPort busy(port);
    ASSERT_TRUE(busy.ok);
    control.Dispatch(ServiceControl::Request::Continue);
    EXPECT_TRUE(control.Paused());
    EXPECT_EQ(source.Reported(), ServiceControl::State::Paused) << "the controller is told it stays paused";
    EXPECT_EQ(service.ServerThread(), nullptr);
    EXPECT_TRUE(Logged(dir.path, "Erro ao retomar serviço: o servidor não abriu a porta " + std::to_string(port) +
                                     ". O serviço continua pausado."))
        << ::testing::PrintToString(LogTexts(dir.path));
    EXPECT_FALSE(Logged(dir.path, "O serviço foi retomado."));
  }
  control.Dispatch(ServiceControl::Request::Continue);  // the port is free again
  EXPECT_FALSE(control.Paused());
  EXPECT_TRUE(Logged(dir.path, "O serviço foi retomado."));
  EXPECT_TRUE(WaitFor([&] { return Accepts(port); }));
  control.Dispatch(ServiceControl::Request::Stop);
}

TEST_F(HostLifecycleTest, StartLineNamesWhatIsServedAndWarnsBeforeTheCertificateExpires) {
  const int port = FreePort();
  WriteIni("[sitef]\nserver_port=" + std::to_string(port) + "\n");
  // The expiry as openssl reads it, in local time.
  const std::string enddate = ReadCommand("openssl x509 -noout -enddate -dateopt iso_8601 -in '" + dir.path +
                                          "Certificado/server_cert.pem'");
  ASSERT_TRUE(enddate.starts_with("notAfter=")) << enddate;
  std::tm utc{};
  ASSERT_NE(strptime(enddate.c_str() + 9, "%Y-%m-%d %H:%M:%SZ", &utc), nullptr) << enddate;
  const auto expiry = std::chrono::system_clock::from_time_t(timegm(&utc));
  char local[16];
  const std::time_t expiryT = timegm(&utc);
  std::strftime(local, sizeof local, "%d/%m/%Y", std::localtime(&expiryT));

  struct Case {
    std::chrono::hours beforeExpiry;
    std::string warning;  // empty: none
  } cases[] = {
      {std::chrono::hours(24 * 40), ""},
      {std::chrono::hours(24 * 30), ""},
      {std::chrono::hours(24 * 29 + 1), std::string("Atenção: o certificado TLS vence em 29 dias (") + local +
                                            "). Renove-o antes disso."},
      {std::chrono::hours(25), std::string("Atenção: o certificado TLS vence em 1 dia (") + local +
                                   "). Renove-o antes disso."},
      {std::chrono::hours(-1), std::string("Atenção: o certificado TLS venceu em ") + local +
                                   "; navegadores recusarão a conexão. Renove-o."},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(dir.path + "Log");
    Clock::SetNowForTests(expiry - c.beforeExpiry);
    {
      TSolveroSiTefService service(dir.path, iniFile);
      bool started = false;
      service.ServiceStart(started);
      EXPECT_TRUE(started);  // an expired certificate is served all the same: the warning says it
    }
    const auto texts = LogTexts(dir.path);
    const std::regex line("Solvero TEF Server [^,]+, pid " + std::to_string(::getpid()) + ", porta " +
                          std::to_string(port) + R"(, escuta em 127\.0\.0\.1 e ::1 \(só esta máquina\))" +
                          ", certificado \"CN=localhost,O=Solvero\" válido até " + local +
                          ", biblioteca " + dir.path + "dll/libclisitef.so, configuração " + iniFile);
    // Written once the server listens, right after it starts.
    const auto start = std::find_if(texts.begin(), texts.end(), [](const std::string& t) { return t.find(", pid ") != std::string::npos; });
    ASSERT_NE(start, texts.end()) << ::testing::PrintToString(texts);
    EXPECT_EQ(start - texts.begin(), 1) << ::testing::PrintToString(texts);
    EXPECT_TRUE(std::regex_match(*start, line)) << *start;
    const bool warned = std::any_of(texts.begin(), texts.end(), [](const std::string& t) {
      return t.starts_with("Atenção: o certificado TLS");
    });
    if (c.warning.empty()) EXPECT_FALSE(warned) << ::testing::PrintToString(texts);
    else EXPECT_TRUE(Logged(dir.path, c.warning)) << ::testing::PrintToString(texts);
  }
}

TEST_F(HostLifecycleTest, StartLineWarnsOfAPortThatIsNoPortAndOfAMissingConfiguration) {
  // Without a certificate the start ends before any port is opened (443 is not the test's to take).
  std::filesystem::remove(dir.path + "Certificado/server_cert.pem");
  WriteIni("[sitef]\nserver_port=84 43\nqrcode_on_pinpad=sim\nprintr=HP\n");
  {
    TSolveroSiTefService service(dir.path, iniFile);
    bool started = true;
    service.ServiceStart(started);
    EXPECT_FALSE(started);
  }
  const auto texts = LogTexts(dir.path);
  ASSERT_GE(texts.size(), 4u) << ::testing::PrintToString(texts);
  EXPECT_NE(texts.front().find(", porta 443, escuta em 127.0.0.1 e ::1 (só esta máquina), certificado ilegível, "),
            std::string::npos)
      << texts.front();
  // Right after the start line, where whoever reads it finds them.
  EXPECT_EQ(std::vector<std::string>(texts.begin() + 1, texts.begin() + 4),
            (std::vector<std::string>{
                "Atenção: server_port=\"84 43\" não é uma porta válida; usando a porta 443.",
                "Atenção: qrcode_on_pinpad=\"sim\" não é um número (0 desliga, 1 liga); usando 0.",
                "Atenção: a chave \"printr\" da seção [sitef] não é conhecida e foi ignorada (SvcSolveroSiTef /HELP "
                "lista as chaves)."}));

  std::filesystem::remove_all(dir.path + "Log");
  std::filesystem::remove(iniFile);
  {
    TSolveroSiTefService service(dir.path, iniFile);
    bool started = true;
    service.ServiceStart(started);
    EXPECT_FALSE(started);
  }
  const auto again = LogTexts(dir.path);
  ASSERT_FALSE(again.empty());
  EXPECT_TRUE(again.front().ends_with("configuração " + iniFile + " (não encontrada: valores padrão)")) << again.front();
  EXPECT_FALSE(std::any_of(again.begin(), again.end(), [](const std::string& t) { return t.find("server_port") != std::string::npos; }));
}

TEST_F(HostLifecycleTest, WhereItListensIsInTheStartLineAndBeyondThisMachineWithoutOriginsWarns) {
  struct Case {
    std::string keys;
    std::string where;  // in the start line
    bool warned;
  } cases[] = {
      {"", "escuta em 127.0.0.1 e ::1 (só esta máquina)", false},
      {"listen_address=127.0.0.1\n", "escuta em 127.0.0.1 (só esta máquina)", false},
      {"listen_address=0.0.0.0\n", "escuta em 0.0.0.0 (também pela rede)", true},
      {"listen_address=0.0.0.0\nallowed_origins= , \n", "escuta em 0.0.0.0 (também pela rede)", true},
      {"listen_address=::\nallowed_origins=https://pdv.example\n", "escuta em :: (também pela rede)", false},
      {"listen_address=127.0.0.1, ::1\n", "escuta em 127.0.0.1 e ::1 (só esta máquina)", false},
  };
  const std::string warning =
      "Atenção: o serviço escuta além desta máquina (0.0.0.0) e allowed_origins está vazio: páginas de qualquer "
      "origem podem se conectar. Defina allowed_origins com a origem da página do PDV, ou volte listen_address ao "
      "padrão (só esta máquina).";
  for (const Case& c : cases) {
    std::filesystem::remove_all(dir.path + "Log");
    const int port = FreePort();
    WriteIni("[sitef]\nserver_port=" + std::to_string(port) + "\n" + c.keys);
    TSolveroSiTefService service(dir.path, iniFile);
    bool started = false;
    service.ServiceStart(started);
    ASSERT_TRUE(started) << c.keys << ::testing::PrintToString(LogTexts(dir.path));
    bool paused = true, continued = true;
    service.ServicePause(paused);
    service.ServiceContinue(continued);  // a continue is a start too
    ASSERT_TRUE(continued) << c.keys;
    const auto texts = LogTexts(dir.path);
    const auto lines = std::count_if(texts.begin(), texts.end(), [&](const std::string& t) {
      return t.find(", porta " + std::to_string(port) + ", " + c.where + ", certificado ") != std::string::npos;
    });
    EXPECT_EQ(lines, 2) << c.keys << ::testing::PrintToString(texts);
    EXPECT_EQ(std::count(texts.begin(), texts.end(), warning), c.warned ? 2 : 0) << c.keys;
    bool stopped = false;
    service.ServiceStop(stopped);
  }
}

TEST_F(HostLifecycleTest, PortZeroLeavesTheChoiceToTheSystemAndTheStartLineAndPortFileNameIt) {
  WriteIni("[sitef]\nserver_port=0\n");
  const std::string portFile = dir.path + "Log/" + TSolveroSiTefService::kPortFile;
  TSolveroSiTefService service(dir.path, iniFile);
  ServiceControl::TManualSource source;
  TServiceControl control(service, source);
  // A start and a continue each listen on a port of the system's choice, which both name.
  std::vector<int> ports;
  for (const auto request : {ServiceControl::Request::Stop, ServiceControl::Request::Continue}) {
    if (request == ServiceControl::Request::Stop) {
      bool started = false;
      service.ServiceStart(started);
      ASSERT_TRUE(started) << ::testing::PrintToString(LogTexts(dir.path));
    } else {
      control.Dispatch(ServiceControl::Request::Pause);
      EXPECT_FALSE(std::filesystem::exists(portFile)) << "nothing listens while paused";
      control.Dispatch(request);
      ASSERT_FALSE(control.Paused());
    }
    ASSERT_NE(service.ServerThread(), nullptr);
    const int port = service.ServerThread()->BoundPort();
    ASSERT_GT(port, 0);
    EXPECT_TRUE(Accepts(port));
    EXPECT_EQ(Files::ReadAll(portFile), std::to_string(port) + "\n");
    const auto texts = LogTexts(dir.path);
    const std::string named = ", porta " + std::to_string(port) + " (escolhida pelo sistema), escuta em ";
    EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [&](const std::string& t) { return t.find(named) != std::string::npos; }))
        << ::testing::PrintToString(texts);
    ports.push_back(port);
  }
  control.Dispatch(ServiceControl::Request::Stop);
  EXPECT_FALSE(std::filesystem::exists(portFile));
  EXPECT_FALSE(Accepts(ports.back()));
}

TEST_F(HostLifecycleTest, AListenAddressThatIsNoAddressFailsTheStart) {
  const int port = FreePort();
  WriteIni("[sitef]\nserver_port=" + std::to_string(port) + "\nlisten_address=127.0.0.1, pdv.local\n");
  TSolveroSiTefService service(dir.path, iniFile);
  bool started = true;
  service.ServiceStart(started);
  EXPECT_FALSE(started);
  EXPECT_FALSE(Accepts(port));
  const auto texts = LogTexts(dir.path);
  ASSERT_FALSE(texts.empty());
  EXPECT_NE(texts.front().find(", porta " + std::to_string(port) + ", endereço de escuta inválido, "), std::string::npos)
      << texts.front();
  EXPECT_TRUE(Logged(dir.path, "Erro ao iniciar serviço: listen_address=\"127.0.0.1, pdv.local\": \"pdv.local\" não "
                               "é um endereço IP (use 127.0.0.1, um endereço desta máquina ou 0.0.0.0)."))
      << ::testing::PrintToString(texts);
}

TEST_F(HostLifecycleTest, DestructionStopsARunningServer) {
  const int port = FreePort();
  WriteIni("[sitef]\nserver_port=" + std::to_string(port) + "\n");
  {
    TSolveroSiTefService service(dir.path, iniFile);
    bool started = false;
    service.ServiceStart(started);
    ASSERT_TRUE(started);
    ASSERT_TRUE(WaitFor([&] { return Accepts(port); }));
  }
  EXPECT_FALSE(Accepts(port));
  EXPECT_FALSE(Logged(dir.path, "O serviço foi parado."));  // destruction is not a stop
}
