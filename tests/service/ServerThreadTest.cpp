// The TLS WebSocket server end to end: a real server on a free port, a real Python client.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "service/uServerThread.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Only keeps a broken server from hanging the test; nothing here waits this long when it works.
constexpr auto kGuard = 20s;

// Answers the requests the client script knows (see ws_client.py).
class TestTarget : public IMessageTarget {
 public:
  // Every message is recorded under the lock before anything is sent, so the tests see the order
  // in which messages reached the handler. Waiters are woken before the reply. Replies are chosen
  // by prefix or by the whole text, and any other text gets an "echo:" reply.
  void RouteTargeting(IClientConnection& connection, const std::string& message) override {
    {
      // The lock covers only the push. Sending, and the blocking read in the "ask:" branch, run
      // without fMutex, so Messages() and WaitForPrompt() are never held up by a slow connection.
      std::lock_guard lock(fMutex);
      fMessages.push_back(message);
    }
    fChanged.notify_all();
    if (message.starts_with("size:")) {
      // substr(5) skips "size:". std::stoul throws std::invalid_argument on text that is not a
      // number.
      const std::size_t n = std::stoul(message.substr(5));
      std::string reply;
      while (reply.size() < n) reply += "0123456789";
      // The digits are built in chunks of ten and then cut to exactly n. For "size:25" the loop
      // stops at 30 characters and the reply is "0123456789012345678901234". For "size:0" the loop
      // never runs and an empty reply is sent.
      reply.resize(n);
      connection.SendClientMessage(reply);
    } else if (message.starts_with("ask:")) {
      // The prompt goes out before the count is raised. WaitForPrompt therefore returns only once
      // the prompt is sent and this handler is about to block on the same connection.
      connection.SendClientMessage("prompt");
      {
        std::lock_guard lock(fMutex);
        ++fPrompts;
      }
      fChanged.notify_all();
      // The number after "ask:" is the wait in milliseconds, so "ask:300" waits 300 ms. The
      // message read here is consumed by this handler and never passed to RouteTargeting.
      // SecondClientDoesNotDisturbTheFirst relies on that when it expects no "yes" among the
      // messages.
      const auto answer =
          connection.ReadClientMessage(std::chrono::milliseconds(std::stoi(message.substr(4))));
      // An empty optional means the deadline passed before any message came.
      connection.SendClientMessage(answer ? "answer:" + *answer : "timeout");
    } else if (message == "peek") {
      // The reply depends on whether DataWaiting() says another message is already pending on this
      // connection.
      connection.SendClientMessage(connection.DataWaiting() ? "waiting:1" : "waiting:0");
    } else if (message == "throw") {
      // The exception leaves the handler. FailingHandlerEndsOnlyItsConnection expects the server
      // to log its text and to close only this connection.
      throw std::runtime_error("falha de teste");
    } else if (message == "claim" || message == "release") {
      // The connection holds something (a session) or gives it up.
      {
        std::lock_guard lock(fMutex);
        // Connections are keyed by Serial(). Because this is a set, a repeated "claim" is stored
        // once, and a "release" without a claim erases nothing.
        if (message == "claim") fInUse.insert(connection.Serial());
        else fInUse.erase(connection.Serial());
      }
      connection.SendClientMessage(message == "claim" ? "claimed" : "released");
    } else {
      connection.SendClientMessage("echo:" + message);
    }
  }

  // Called by the server when a connection has ended. The connection must already report itself as
  // disconnected. Each call is counted for the tests that compare Closed().
  void ConnectionClosed(IClientConnection& connection) override {
    EXPECT_FALSE(connection.Connected());
    {
      std::lock_guard lock(fMutex);
      ++fClosed;
    }
    fChanged.notify_all();
  }

  // The eviction tests expect connections that sent "claim" and no "release" to be reported as in
  // use, and so never to be closed to make room for a new one.
  bool ConnectionInUse(const IClientConnection& connection) override {
    std::lock_guard lock(fMutex);
    return fInUse.count(connection.Serial()) > 0;
  }

  // Returns a copy, so callers can compare it after the lock is released while server threads may
  // still append.
  std::vector<std::string> Messages() {
    std::lock_guard lock(fMutex);
    return fMessages;
  }
  int Closed() {
    std::lock_guard lock(fMutex);
    return fClosed;
  }
  // True once a prompt was sent and its answer is being waited for.
  bool WaitForPrompt() {
    std::unique_lock lock(fMutex);
    // Because a predicate is used, a prompt counted before the wait began is seen at once and
    // spurious wakeups are ignored. The call returns false only after kGuard passes with no
    // prompt.
    return fChanged.wait_for(lock, kGuard, [&] { return fPrompts > 0; });
  }

 private:
  // Guards the four members below. fChanged is notified after each change to them.
  std::mutex fMutex;
  std::condition_variable fChanged;
  std::vector<std::string> fMessages;
  // Serials of connections that have sent "claim" and no later "release".
  std::set<std::uint64_t> fInUse;
  int fClosed = 0;
  int fPrompts = 0;
};

// An IPv4 address of this machine other than loopback; empty when it has none.
std::string NonLoopbackAddress() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  std::string found;
  // The found.empty() condition ends the walk at the first suitable address.
  for (ifaddrs* i = list; i != nullptr && found.empty(); i = i->ifa_next) {
    // Some interfaces have no address, and IPv6 entries are skipped here.
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
    char text[INET_ADDRSTRLEN];
    if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr) found = text;
  }
  ::freeifaddrs(list);
  return found;
}

// True when a TCP connection to address:port is accepted.
bool Connects(const std::string& address, int port) {
  // If socket() fails, connect() on -1 fails as well and the function returns false.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, address.c_str(), &to.sin_addr);
  // A blocking connect: a closed or unbound port gives false as soon as the connection is refused.
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  ::close(fd);
  return ok;
}

struct ClientResult {
  // -1 when the client did not exit normally, for example when it was killed by a signal.
  int exitCode;
  std::string output;
};

class ServerThreadTest : public testing::Test {
 protected:
  // Runs once for the whole suite, so every test shares one certificate folder. mkdtemp replaces
  // the XXXXXX in place with a unique name.
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/solvero-ws-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    // The trailing slash matters because file names are appended to this folder directly, as in
    // "ca_cert.pem".
    sCertFolder = std::string(pattern) + "/";
    // A throwaway CA and a server certificate for 127.0.0.1 and localhost signed by it.
    const std::string script =
        "cd '" + sCertFolder +
        "' && "
        "printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\nbasicConstraints=CA:FALSE\\n"
        "extendedKeyUsage=serverAuth\\n' > ext.cnf && "
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
        "-subj '/CN=Solvero Test CA' -keyout ca_key.pem -out ca_cert.pem && "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj '/CN=localhost' "
        "-keyout server_key.pem -out server.csr && "
        "openssl x509 -req -in server.csr -CA ca_cert.pem -CAkey ca_key.pem -set_serial 1 -days 2 "
        "-extfile ext.cnf -out server_cert.pem";
    // Running the script in a subshell lets one redirect silence every openssl step. The commands
    // are chained with &&, so the status is 0 only when all of them succeeded.
    ASSERT_EQ(std::system(("(" + script + ") >/dev/null 2>&1").c_str()), 0) << "openssl failed";
  }

  static void TearDownTestSuite() { fs::remove_all(sCertFolder); }

  // Stops a server that is still running, for instance when an assertion ended the test before
  // RunClient stopped it.
  void TearDown() override {
    if (fServer) fServer->Stop();
  }

  void StartServer(ServerOptions options = {}) {
    // Port 0 lets the system pick a free port, which the tests read back through BoundPort(). The
    // caller's port is always overridden here.
    options.port = 0;
    options.certFolder = sCertFolder;
    // The log callback is called from the server's threads, so every access to fLog goes through
    // fLogMutex.
    fServer = std::make_unique<TServerThread>(options, fTarget, [this](const std::string& line) {
      std::lock_guard lock(fLogMutex);
      fLog.push_back(line);
    });
    fServer->Start();
    // A failed ASSERT here returns only from this helper. The test body then goes on with whatever
    // state the server is in.
    ASSERT_TRUE(fServer->Listening());
    ASSERT_GT(fServer->BoundPort(), 0);
  }

  FILE* LaunchClient(const std::string& scenario) {
    // SOLVERO_WS_CLIENT is a string literal, joined by the preprocessor with the literals beside
    // it. The client gets the scenario, the port and the CA file. 2>&1 puts its errors into the
    // output shown on failure.
    const std::string command = "/usr/bin/python3 '" SOLVERO_WS_CLIENT "' " + scenario + " " +
                                std::to_string(fServer->BoundPort()) + " '" + sCertFolder +
                                "ca_cert.pem' 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    return pipe;
  }

  // Reads until end of file, so it blocks until the client closes its output, normally when it
  // exits. pclose then waits for the client and gives its status.
  static ClientResult FinishClient(FILE* pipe) {
    ClientResult result{-1, {}};
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
    const int status = ::pclose(pipe);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
  }

  // Runs a client scenario to its end, then stops the server so every connection has ended.
  void RunClient(const std::string& scenario) {
    const ClientResult result = FinishClient(LaunchClient(scenario));
    EXPECT_EQ(result.exitCode, 0) << result.output;
    fServer->Stop();
  }

  // Counts lines that contain part, not occurrences: a line that holds it twice counts once.
  int CountLog(const std::string& part) {
    std::lock_guard lock(fLogMutex);
    return static_cast<int>(std::count_if(
        fLog.begin(), fLog.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; }));
  }

  // The whole log, one entry per line, attached to failing expectations.
  std::string LogText() {
    std::lock_guard lock(fLogMutex);
    std::string all;
    for (const auto& l : fLog) all += l + "\n";
    return all;
  }

  // static inline gives a single folder for the suite, set in SetUpTestSuite and removed in
  // TearDownTestSuite.
  static inline std::string sCertFolder;
  std::mutex fLogMutex;
  std::vector<std::string> fLog;
  TestTarget fTarget;
  std::unique_ptr<TServerThread> fServer;  // last: stops before what it logs to goes away
};

TEST_F(ServerThreadTest, HandshakeAndEcho) {
  StartServer();
  RunClient("handshake");
  // The key header in lower, upper and mixed case gets the right accept value and frames after it.
  EXPECT_EQ(fTarget.Messages(),
            (std::vector<std::string>{"unmasked", "after sec-websocket-key: ", "after SEC-WEBSOCKET-KEY: ",
                                      "after Sec-Websocket-Key:", "hello", "ação ✓"}));
  // Five connections ended, yet only one "Disconectado" line was logged.
  EXPECT_EQ(fTarget.Closed(), 5);
  EXPECT_EQ(CountLog("Disconectado"), 1) << LogText();  // only the websockets client sent a close frame
}

TEST_F(ServerThreadTest, RepliesOfEverySize) {
  StartServer();
  // Passes or fails only on the client's exit code, which RunClient checks.
  RunClient("reply_sizes");
}

TEST_F(ServerThreadTest, MessagesArrivingTogetherAreAllAnswered) {
  StartServer();
  RunClient("two_in_one_write");
  // Messages that arrived together are still dispatched one at a time, in the order sent.
  EXPECT_EQ(fTarget.Messages(),
            (std::vector<std::string>{"first", "second", "peek", "queued", "peek", "early"}));
}

TEST_F(ServerThreadTest, BinaryFramesAndDecodeErrors) {
  StartServer();
  RunClient("binary");
  // Three messages reach the handler, while two frames fail to decode and are logged instead of
  // dispatched.
  EXPECT_EQ(fTarget.Messages().size(), 3u);
  EXPECT_EQ(CountLog("Erro na conversão: "), 2) << LogText();
}

TEST_F(ServerThreadTest, PingIsAnsweredAndNeverDispatched) {
  StartServer();
  RunClient("ping");
  // Only the two data messages reach the handler, so ping frames are never dispatched.
  EXPECT_EQ(fTarget.Messages(), (std::vector<std::string>{"still", "abcd"}));
}

TEST_F(ServerThreadTest, OversizeIsRefusedWith1009AndCloseIsAnswered) {
  ServerOptions options;
  // A small limit keeps the oversized messages cheap to send.
  options.maxMessageBytes = 4096;
  StartServer(options);
  RunClient("close_codes");
  EXPECT_TRUE(fTarget.Messages().empty());
  EXPECT_EQ(CountLog("Mensagem acima do limite; conexão encerrada."), 3) << LogText();
  EXPECT_EQ(CountLog("Disconectado"), 1) << LogText();
  // Four closes: three connections refused for size and one ended by a close frame, the only one
  // that logs "Disconectado".
  EXPECT_EQ(fTarget.Closed(), 4);
}

TEST_F(ServerThreadTest, OnlyTls12WithForwardSecrecy) {
  ServerOptions options;
  options.logSummaryInterval = 0ms;  // each failure on a line of its own
  StartServer(options);
  RunClient("tls_versions");
  // Three handshakes fail, at least two of them reporting an unsupported protocol.
  EXPECT_EQ(CountLog("Falha no handshake TLS"), 3) << LogText();
  EXPECT_GE(CountLog("unsupported protocol"), 2) << LogText();
  EXPECT_EQ(fTarget.Closed(), 1) << "only the accepted connection reaches the data module";
}

TEST_F(ServerThreadTest, SecondClientDoesNotDisturbTheFirst) {
  StartServer();
  RunClient("second_client");
  const auto messages = fTarget.Messages();
  EXPECT_EQ(messages.size(), 4u);  // "yes" was read by the prompt, not dispatched
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "yes"), 0);
}

TEST_F(ServerThreadTest, ForeignOriginGets403) {
  ServerOptions options;
  std::atomic<int> asked{0};
  // The origins come from a callback that the server calls from its own threads, hence the atomic
  // counter.
  options.allowedOrigins = [&asked] {
    ++asked;
    return std::vector<std::string>{"https://pdv.example"};
  };
  StartServer(options);
  RunClient("origin");
  EXPECT_EQ(CountLog("origem não permitida (https://evil.example)"), 2) << LogText();
  EXPECT_EQ(fTarget.Messages().size(), 3u);
  // Five handshakes: two are refused for the foreign origin, and the three that remain each send
  // one message.
  EXPECT_EQ(asked, 5) << "the allowed origins are asked at every handshake";
}

TEST_F(ServerThreadTest, ProtocolErrorsCloseWith1002) {
  StartServer();
  RunClient("protocol_errors");
  EXPECT_EQ(fTarget.Messages(), (std::vector<std::string>{"whole"}));
  // The five protocol errors are split by cause as 2 + 2 + 1 in the lines below.
  EXPECT_EQ(CountLog("Erro de protocolo WebSocket ("), 5) << LogText();
  EXPECT_EQ(CountLog("quadro de controle acima de 125 bytes"), 2) << LogText();
  EXPECT_EQ(CountLog("continuação sem mensagem iniciada"), 2) << LogText();
  EXPECT_EQ(CountLog("novo quadro de dados no meio de uma mensagem fragmentada"), 1) << LogText();
}

TEST_F(ServerThreadTest, ClientCloseCodeIsEchoed) {
  StartServer();
  RunClient("close_echo");
  // Four "Disconectado" lines, one of them noting close code 1005 as invalid.
  EXPECT_EQ(CountLog("Disconectado"), 4) << LogText();
  EXPECT_EQ(CountLog("código de fechamento inválido 1005"), 1) << LogText();
}

TEST_F(ServerThreadTest, IdleClientIsPingedAndASilentOneDropped) {
  ServerOptions options;
  options.idlePingAfter = 200ms;
  options.pongTimeout = 1500ms;  // a client slowed down by a busy machine still answers in time
  StartServer(options);
  RunClient("idle_ping");
  EXPECT_EQ(CountLog("Conexão encerrada: cliente não respondeu ao ping."), 1) << LogText();
  // The client that answers the ping stays connected and its three messages arrive, while the
  // silent one is dropped once.
  EXPECT_EQ(fTarget.Messages(), (std::vector<std::string>{"alive", "one", "two"}));
}

TEST_F(ServerThreadTest, UnfinishedHandshakeIsClosed) {
  ServerOptions options;
  options.handshakeTimeout = 1000ms;
  options.logSummaryInterval = 0ms;  // each failure on a line of its own
  StartServer(options);
  RunClient("handshake_timeout");
  EXPECT_EQ(CountLog("handshake não concluído a tempo"), 3) << LogText();
  EXPECT_EQ(CountLog("Pedido de handshake inválido"), 1) << LogText();
  // No connection finished its handshake, so none reached the handler.
  EXPECT_EQ(fTarget.Closed(), 0);
}

TEST_F(ServerThreadTest, AtTheLimitTheOldestIdleConnectionMakesRoom) {
  ServerOptions options;
  options.maxConnections = 2;
  StartServer(options);
  RunClient("evict_oldest_idle");
  // With room for two, the third connection displaces the oldest one that holds no session. The
  // later "again" messages show that the other connections went on working.
  EXPECT_EQ(fTarget.Messages(), (std::vector<std::string>{"one", "two", "three", "two again", "three again"}));
  EXPECT_EQ(CountLog("Conexão sem sessão encerrada para dar lugar a uma nova: limite de 2 conexões atingido."), 1)
      << LogText();
}

TEST_F(ServerThreadTest, ConnectionsStillInTheirHandshakeGoFirst) {
  ServerOptions options;
  options.maxConnections = 2;
  // 60 s is far beyond the test's run time, so a silent socket can only be ended by eviction.
  options.handshakeTimeout = 60s;  // only the eviction may end the silent socket
  StartServer(options);
  RunClient("evict_handshake_first");
  EXPECT_EQ(CountLog("Conexão ainda em handshake encerrada para dar lugar a uma nova"), 1) << LogText();
  EXPECT_EQ(CountLog("handshake não concluído a tempo"), 0) << LogText();
}

TEST_F(ServerThreadTest, ConnectionsInUseAreNeverEvicted) {
  ServerOptions options;
  options.maxConnections = 2;
  options.logSummaryInterval = 0ms;
  StartServer(options);
  RunClient("in_use_never_evicted");
  EXPECT_GE(CountLog("Conexão recusada: limite de 2 conexões atingido, todas com sessão ou operação em andamento."), 1)
      << LogText();
  EXPECT_EQ(CountLog("Conexão sem sessão encerrada para dar lugar a uma nova"), 1) << LogText();
  const auto messages = fTarget.Messages();
  // Both claims reach the handler, and the claimed connections are refused room rather than
  // evicted.
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "claim"), 2);
}

TEST_F(ServerThreadTest, FloodsOfFailuresAndEvictionsAreSummedUp) {
  // Within one interval: the first of each kind on its own line, the rest counted and told,
  // with the last one's text, when the server stops.
  ServerOptions options;
  options.maxConnections = 1;
  // An hour-long interval means the summary can only come from Stop, which RunClient calls.
  options.logSummaryInterval = 1h;
  StartServer(options);
  RunClient("flood");
  EXPECT_EQ(CountLog("Falha no handshake TLS"), 2) << LogText();  // the first, and the last in the summary
  // 3600000 ms is the hour written in milliseconds. The first failure on its own line plus 4 in
  // the summary makes 5 failures.
  EXPECT_EQ(CountLog("Mais 4 falhas de handshake em 3600000 ms; a última: Falha no handshake TLS: "), 1) << LogText();
  EXPECT_EQ(CountLog("Mais 4 conexões sem sessão encerradas ou recusadas pelo limite de 1 conexões em 3600000 ms; a "
                     "última: Conexão sem sessão encerrada para dar lugar a uma nova"),
            1)
      << LogText();
  // One eviction on its own line and one quoted as the last in the summary.
  EXPECT_EQ(CountLog("encerrada para dar lugar a uma nova"), 2) << LogText();
}

TEST_F(ServerThreadTest, SummaryIsWrittenAtTheEndOfItsIntervalWithoutStopping) {
  ServerOptions options;
  // A short interval, so the server writes its summary while it is still running.
  options.logSummaryInterval = 1000ms;
  StartServer(options);
  const ClientResult result = FinishClient(LaunchClient("junk_handshakes"));
  EXPECT_EQ(result.exitCode, 0) << result.output;
  // The server is still running: the summary comes from its own turn, not from the stop.
  const std::string summary = "falhas de handshake em 1000 ms; a última: Falha no handshake TLS: ";
  const auto deadline = std::chrono::steady_clock::now() + kGuard;
  while (CountLog(summary) == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(fServer->Listening());
  // Each of the three failures is told once: on a line of its own, or counted in a summary.
  int told = 0;
  {
    std::lock_guard lock(fLogMutex);
    for (const std::string& line : fLog) {
      if (line.starts_with("Falha no handshake TLS: ")) ++told;
      // A summary line starts "Mais " followed by its count, and std::stoi reads the digits up to
      // the next space. For "Mais 2 falhas ..." it adds 2.
      if (line.starts_with("Mais ") && line.find(summary) != std::string::npos) told += std::stoi(line.substr(5));
    }
  }
  // For example, one failure on its own line plus two in the summary gives 3.
  EXPECT_EQ(told, 3) << LogText();
  EXPECT_GE(CountLog(summary), 1) << LogText();
}

TEST_F(ServerThreadTest, ClientSilentInsideAFrameIsClosed) {
  ServerOptions options;
  options.frameStallTimeout = 300ms;
  StartServer(options);
  RunClient("frame_stall");
  EXPECT_EQ(CountLog("cliente parado no meio de um quadro"), 1) << LogText();
  // The stalled frame never completed, so nothing was dispatched.
  EXPECT_TRUE(fTarget.Messages().empty());
}

TEST_F(ServerThreadTest, PromptDeadlineCoversAFrameInProgress) {
  StartServer();
  RunClient("read_deadline");
  // The answer arriving after the 300 ms deadline is not taken as the prompt's answer; it is
  // dispatched as an ordinary message.
  EXPECT_EQ(fTarget.Messages(), (std::vector<std::string>{"ask:300", "late answer"}));
}

TEST_F(ServerThreadTest, FailingHandlerEndsOnlyItsConnection) {
  StartServer();
  RunClient("handler_failure");
  EXPECT_EQ(CountLog("Erro ao tratar mensagem: falha de teste"), 1) << LogText();
  // Two connections closed, and the logged exception ended only one of them.
  EXPECT_EQ(fTarget.Closed(), 2);
}

TEST_F(ServerThreadTest, StopWakesIdleAndWaitingConnections) {
  StartServer();
  FILE* client = LaunchClient("stop_wakes");
  // Stop must run while a handler is blocked reading a prompt's answer. The client is started
  // without RunClient, which would wait for it to end first.
  ASSERT_TRUE(fTarget.WaitForPrompt());
  fServer->Stop();
  EXPECT_FALSE(fServer->Listening());
  // Three closes must already be counted when Stop returns.
  EXPECT_EQ(fTarget.Closed(), 3);
  const ClientResult result = FinishClient(client);
  EXPECT_EQ(result.exitCode, 0) << result.output;
}

TEST_F(ServerThreadTest, ListensOnThisMachineOnlyUnlessToldOtherwise) {
  StartServer();
  EXPECT_EQ(fServer->ListeningAddresses(), (std::vector<std::string>{"127.0.0.1", "::1"}));
  const int port = fServer->BoundPort();
  EXPECT_TRUE(Connects("127.0.0.1", port));
  const std::string lan = NonLoopbackAddress();
  // The LAN refusal is checked only on a machine that has a non-loopback IPv4 address.
  if (!lan.empty()) {
    EXPECT_FALSE(Connects(lan, port)) << lan;
  }
  fServer->Stop();
  EXPECT_TRUE(fServer->ListeningAddresses().empty());

  ServerOptions everywhere;
  everywhere.listenAddresses = {"0.0.0.0"};
  // Replaces the stopped server with one bound to every IPv4 address.
  StartServer(everywhere);
  EXPECT_EQ(fServer->ListeningAddresses(), std::vector<std::string>{"0.0.0.0"});
  if (!lan.empty()) {
    EXPECT_TRUE(Connects(lan, fServer->BoundPort())) << lan;
  }
  EXPECT_TRUE(Connects("127.0.0.1", fServer->BoundPort()));
  // The skip comes last, so the loopback checks above still count on a machine with no LAN
  // address.
  if (lan.empty()) GTEST_SKIP() << "no address of this machine besides loopback to connect to";
}

TEST_F(ServerThreadTest, StartFailures) {
  StartServer();
  struct Case {
    const char* name;
    int port;
    std::string certFolder;
    const char* logged;
    std::vector<std::string> addresses = {};
  };
  // "port in use" takes the port of the server already running in this test.
  const std::vector<Case> cases = {
      {"port in use", fServer->BoundPort(), sCertFolder, "Não foi possível abrir a porta"},
      {"no IP address", 0, sCertFolder, "Não foi possível escutar em \"pdv.local\": não é um endereço IP.",
       {"127.0.0.1", "pdv.local"}},
      {"missing certificate", 0, sCertFolder + "nowhere/", "Erro ao carregar certificado TLS"},
      // 70000 would wrap to 4464 in a 16-bit port field.
      {"port above 65535", 70000, sCertFolder, "Não foi possível abrir a porta 70000: fora do intervalo de 1 a 65535"},
      {"negative port", -1, sCertFolder, "Não foi possível abrir a porta -1: fora do intervalo de 1 a 65535"},
  };
  for (const auto& c : cases) {
    ServerOptions options;
    options.port = c.port;
    options.certFolder = c.certFolder;
    options.listenAddresses = c.addresses;
    std::vector<std::string> log;
    // log is read right after Start(), so the failure must have been logged by the time Start()
    // returns.
    TServerThread other(options, fTarget, [&](const std::string& line) { log.push_back(line); });
    other.Start();
    EXPECT_FALSE(other.Listening()) << c.name;
    EXPECT_EQ(other.BoundPort(), 0) << c.name;
    // Exactly one line per failed start.
    ASSERT_EQ(log.size(), 1u) << c.name;
    EXPECT_NE(log[0].find(c.logged), std::string::npos) << c.name << ": " << log[0];
    other.Stop();
  }
}

}  // namespace
