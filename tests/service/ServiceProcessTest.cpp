// The real SvcSolveroSiTef program, copied into a folder of its own: registration switches,
// and stop, pause and continue through real signals.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <functional>
#include <optional>
#include <regex>
#include <set>

#include "HostTestSupport.h"
#include "platform/Files.h"

// The test's own environment, copied into each spawned child by Spawn.
extern char** environ;

using namespace hosttest;

namespace {

// Every test runs a fresh copy of the program in a temporary folder, so its INI, certificates and
// Log folder are all created there. child holds the pid of a spawned program that has not yet been
// reaped.
class ServiceProcessTest : public ::testing::Test {
 protected:
  TempDir dir;
  // dir is declared first, so dir.path is ready when exe and units are initialised. Members
  // initialise in declaration order.
  std::string exe = dir.path + "SvcSolveroSiTef";
  std::string units = dir.path + "units";
  std::optional<int> child;

  void SetUp() override {
    std::filesystem::copy_file(SOLVERO_SERVICE_EXE, exe);
    std::filesystem::create_directory(units);
  }
  void TearDown() override {
    // Kills a program that a failed test left running, or one that WaitExit could not reap in
    // time.
    if (child) Process::Terminate(*child);
  }

  // Starts the program with stdout and stderr in files of the folder, and the unit folder set.
  int Spawn(const std::vector<std::string>& args) {
    // The environment is copied, but any SOLVERO_SYSTEMD_DIR is replaced, so /INSTALL writes its
    // unit into units, where Unit() looks.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
      if (std::strncmp(*e, "SOLVERO_SYSTEMD_DIR=", 20) != 0) env.emplace_back(*e);
    env.push_back("SOLVERO_SYSTEMD_DIR=" + units);
    std::vector<std::string> all{exe};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv, envp;
    // The pointers point into the strings held by all and env. Those vectors are not changed
    // again, and both outlive posix_spawn.
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Both files are truncated on every spawn, so Out() and Err() show only the latest run.
    posix_spawn_file_actions_addopen(&actions, 1, (dir.path + "stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, (dir.path + "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    // posix_spawn returns its error number rather than setting errno, hence std::strerror(rc).
    const int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(rc, 0) << std::strerror(rc);
    if (rc == 0) child = pid;
    return rc == 0 ? pid : -1;
  }

  // Exit code of the child, or -1 when it did not end in time.
  int WaitExit(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    int code = -1;
    if (!child) return -1;
    // On a timeout child stays set, so TearDown still terminates the process.
    if (Process::Wait(*child, limit, code) != Process::WaitResult::Exited) return -1;
    child.reset();
    return code;
  }

  // If Spawn fails, child stays empty and WaitExit returns -1 at once.
  int Run(const std::vector<std::string>& args) {
    Spawn(args);
    return WaitExit();
  }

  std::string Out() const { return Files::ReadAll(dir.path + "stdout.txt"); }
  std::string Err() const { return Files::ReadAll(dir.path + "stderr.txt"); }
  std::string Unit() const { return units + "/SolveroSiTefService.service"; }

  void PrepareToRun(int port) {
    // The program is given certificates and an INI that sets only the port.
    ASSERT_TRUE(MakeCertificates(dir.path));
    Files::WriteAll(dir.path + "SvcSolveroSiTef.ini", "[sitef]\nserver_port=" + std::to_string(port) + "\n");
  }

  void StartAndWaitListening(int port) {
    Spawn({});
    // Both the start line and an accepting port are required, so the tests never talk to a program
    // that is still starting. The ASSERT leaves only this helper, which is why callers check
    // HasFatalFailure().
    ASSERT_TRUE(WaitFor([&] { return Logged(dir.path, "O serviço foi inciado.") && Accepts(port); }))
        << ::testing::PrintToString(LogTexts(dir.path)) << Err();
  }
};

}  // namespace

TEST_F(ServiceProcessTest, InstallSwitchesWriteTheUnit) {
  struct Case {
    std::vector<std::string> args;
    bool silent;
  } cases[] = {
      {{"/INSTALL", "/USER=nobody"}, false},
      {{"-install", "-USER=root"}, false},
      {{"/Install", "/SILENT", "/USER=nobody"}, true},
      {{"-silent", "/USER=root", "-INSTALL"}, true},
      {{"/iNsTaLl", "-Silent", "/USER=nobody"}, true},
  };
  // The switches accept / or -, any letter case and any order, and /SILENT suppresses the success
  // line.
  for (const Case& c : cases) {
    const std::string what = ::testing::PrintToString(c.args);
    // The unit is removed first, so the exists check proves this run wrote it.
    std::filesystem::remove(Unit());
    ASSERT_EQ(Run(c.args), 0) << what << Err();
    EXPECT_EQ(Out(), c.silent ? "" : "Serviço SolveroSiTefService instalado com sucesso.\n") << what;
    EXPECT_EQ(Err(), "") << what;
    ASSERT_TRUE(std::filesystem::exists(Unit())) << what;
    const std::string unit = Files::ReadAll(Unit());
    for (const std::string line : {"Description=Solvero TEF Server - Mantenha este serviço iniciado.\n",
                                   "Type=simple\n", "Restart=on-failure\n", "UMask=0077\n",
                                   "WantedBy=multi-user.target\n"})
      EXPECT_NE(unit.find(line), std::string::npos) << what << " lacks " << line << unit;
    // ExecStart names the copied executable, not the build output.
    EXPECT_NE(unit.find("ExecStart=" + exe + "\n"), std::string::npos) << unit;
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path + "Log"));  // registering does not run the service
}

TEST_F(ServiceProcessTest, InstallWithoutAUserIsRefusedRatherThanRunningAsRoot) {
  for (const auto& args : {std::vector<std::string>{"/INSTALL"}, {"-install", "/SILENT"}}) {
    const std::string what = ::testing::PrintToString(args);
    // Exit code 2, with nothing written to standard output and no unit created.
    EXPECT_EQ(Run(args), 2) << what;
    EXPECT_EQ(Out(), "") << what;
    EXPECT_TRUE(Err().starts_with("/INSTALL precisa de /USER=nome")) << what << Err();
    EXPECT_NE(Err().find("/USER=root"), std::string::npos) << Err();
    EXPECT_FALSE(std::filesystem::exists(Unit())) << what;
  }
  ASSERT_EQ(Run({"/INSTALL", "/SILENT", "/USER=root"}), 0) << Err();
  EXPECT_NE(Files::ReadAll(Unit()).find("User=root\n"), std::string::npos);
}

TEST_F(ServiceProcessTest, InstallForAUserRunsItAsThatUserWithHardening) {
  ASSERT_EQ(Run({"/INSTALL", "/SILENT", "/USER=nobody"}), 0) << Err();
  const std::string unit = Files::ReadAll(Unit());
  // The hardening lines are searched for only between [Service] and [Install], so a match in
  // another section does not count.
  const std::size_t service = unit.find("[Service]\n"), install = unit.find("[Install]\n");
  ASSERT_LT(service, install) << unit;
  const std::string section = unit.substr(service, install - service);
  for (const std::string& line : std::vector<std::string>{"User=nobody\n", "NoNewPrivileges=yes\n", "ProtectSystem=full\n",
                                                          "PrivateTmp=yes\n", "ReadWritePaths=" + dir.path + "\n"})
    EXPECT_NE(section.find(line), std::string::npos) << line << unit;

  std::filesystem::remove(Unit());
  // A user that does not exist gives exit code 1 and leaves no unit behind.
  EXPECT_EQ(Run({"/INSTALL", "/USER=solvero-ninguem-assim"}), 1);
  EXPECT_NE(Err().find("Erro ao instalar o serviço: O usuário \"solvero-ninguem-assim\" não existe"), std::string::npos)
      << Err();
  EXPECT_FALSE(std::filesystem::exists(Unit()));
}

TEST_F(ServiceProcessTest, HelpVersionAndUnknownSwitches) {
  for (const std::string sw : {"/HELP", "-h", "--help", "/?", "-Help"}) {
    ASSERT_EQ(Run({sw}), 0) << sw << Err();
    const std::string out = Out();
    EXPECT_EQ(Err(), "") << sw;
    // Switches, signals, exit codes, files and INI keys: what a person at the terminal needs.
    for (const char* part : {"Uso: SvcSolveroSiTef [opção]", "/INSTALL /USER=nome", "/USER=root", "/UNINSTALL",
                             "/VERSION", "SIGUSR1", "SIGUSR2", "SIGTERM", "Certificado/", "server_cert.pem",
                             "libclisitef.so", "SvcSolveroSiTef.ini", "server_port", "listen_address", "jwt_secret",
                             "allowed_origins", "pdv_number", "qrcode_on_pinpad", "callback_verify_tls",
                             "/CERT INSTALL", "/CERT STATUS", "/CERT REMOVE", "/CERT RENEW", "cert_check_interval_ms"})
      EXPECT_NE(out.find(part), std::string::npos) << sw << " lacks " << part << "\n" << out;
    EXPECT_NE(out.find(dir.path), std::string::npos) << "the files are named in the executable's folder\n" << out;
  }
  ASSERT_EQ(Run({"/VERSION"}), 0) << Err();
  // SOLVERO_PROJECT_VERSION is a string literal, wrapped in std::string so that + concatenates.
  EXPECT_EQ(Out(), std::string("Solvero TEF Server ") + SOLVERO_PROJECT_VERSION + "\n");
  EXPECT_EQ(Run({"-version"}), 0);

  struct Case {
    std::vector<std::string> args;
    std::string first;
  } refused[] = {
      {{"/FOO"}, "Opção desconhecida: /FOO"},
      {{"--install"}, "Opção desconhecida: --install"},
      {{"porta"}, "Opção desconhecida: porta"},
      {{"/INSTALL", "/X"}, "Opção desconhecida: /X"},
      {{"/USER=nobody"}, "/USER só vale com /INSTALL ou /CERT."},
      {{"/INSTALL", "/UNINSTALL"}, "/INSTALL e /UNINSTALL não valem juntas."},
      // An installer that runs "/CERT INSTALL" on an older program gets 2 and goes on.
      {{"/CERT"}, "Opção desconhecida: /CERT"},
      {{"/CERT", "RENOVAR"}, "Opção desconhecida: /CERT"},
      {{"/NSSDB=/tmp/x"}, "/NSSDB só vale com /CERT."},
      {{"/CERT", "STATUS", "/INSTALL"}, "/CERT não vale junto com /INSTALL ou /UNINSTALL."},
  };
  for (const Case& c : refused) {
    const std::string what = ::testing::PrintToString(c.args);
    EXPECT_EQ(Run(c.args), 2) << what;
    EXPECT_EQ(Out(), "") << what;
    // Each refusal gives exit code 2 and puts the reason first on standard error, followed by a
    // blank line and then the help.
    EXPECT_TRUE(Err().starts_with(c.first + "\n\nSolvero TEF Server ")) << what << Err();
    EXPECT_NE(Err().find("Uso: SvcSolveroSiTef [opção]"), std::string::npos) << what;
  }
  EXPECT_FALSE(std::filesystem::exists(Unit()));
  EXPECT_FALSE(std::filesystem::exists(dir.path + "Log"));  // none of these ran the service
}

// Every key the program reads or writes in its section, found in its sources as they call the INI,
// is in /HELP and in the README; /HELP lists no key the program does not use.
TEST_F(ServiceProcessTest, HelpAndReadmeListEveryKeyTheProgramUses) {
  // Captures the key name from calls such as ReadString(kSection, "server_port" with Read or
  // Write, String, Integer or Bool, naming the section as kSection or a "sitef"/"Sitef" literal.
  const std::regex call(R"re((?:Read|Write)(?:String|Integer|Bool)\(\s*(?:kSection|"[Ss]itef")\s*,\s*"(\w+)")re");
  const std::regex limit(R"re(Limite\(\s*"(\w+)")re");
  std::set<std::string> used;
  for (const char* folder : {"service", "routes", "tef", "printing", "platform"}) {
    for (const auto& e : std::filesystem::recursive_directory_iterator(std::string(SOLVERO_SOURCE_DIR) + "/" + folder)) {
      const std::string name = e.path().filename();
      // Skips non-source files and files whose names start with IniKeys.
      if (!e.is_regular_file() || !(name.ends_with(".cpp") || name.ends_with(".h")) || name.starts_with("IniKeys")) continue;
      const std::string text = Files::ReadAll(e.path());
      for (const std::regex* r : {&call, &limit})
        for (std::sregex_iterator it(text.begin(), text.end(), *r), end; it != end; ++it) used.insert((*it)[1]);
    }
  }
  // A small set means the source folders were not found, which would make the comparison below
  // meaningless.
  ASSERT_GT(used.size(), 15u) << "the sources were not found";
  ASSERT_EQ(Run({"/HELP"}), 0) << Err();
  const std::string help = Out();
  // If the heading is missing, find returns npos and substr throws std::out_of_range.
  const std::string keys = help.substr(help.find("Chaves da seção [sitef]"));
  std::set<std::string> listed;
  // A key line is a newline, two spaces, a lowercase name with underscores, then spaces and its
  // description.
  const std::regex line(R"(\n  ([a-z_]+) +\S)");
  for (std::sregex_iterator it(keys.begin(), keys.end(), line), end; it != end; ++it) listed.insert((*it)[1]);
  // Comparing the sets checks both ways: no used key is missing from /HELP, and /HELP lists no
  // unused key.
  EXPECT_EQ(listed, used);
  const std::string readme = Files::ReadAll(std::string(SOLVERO_SOURCE_DIR) + "/README.md");
  // In the README each key must appear in backticks.
  for (const std::string& key : used) EXPECT_NE(readme.find("`" + key + "`"), std::string::npos) << key;
}

TEST_F(ServiceProcessTest, StartFailuresEndTheProgramWithTheReasonOnStandardError) {
  struct Case {
    const char* what;
    std::function<void(int port)> spoil;
    std::string reason;
  } cases[] = {
      {"busy port", {}, ""},
      {"certificate missing", [&](int) { std::filesystem::remove(dir.path + "Certificado/server_cert.pem"); },
       "O certificado TLS \"" + dir.path + "Certificado/server_cert.pem\" não pôde ser lido: No such file or directory"},
      {"key missing", [&](int) { std::filesystem::remove(dir.path + "Certificado/server_key.pem"); },
       "A chave privada TLS \"" + dir.path + "Certificado/server_key.pem\" não pôde ser lido: No such file or directory"},
  };
  for (const Case& c : cases) {
    // Cleared on each pass, so Logged() and the certificates reflect only this case.
    std::filesystem::remove_all(dir.path + "Log");
    std::filesystem::remove_all(dir.path + "Certificado");
    const int port = FreePort();
    PrepareToRun(port);
    std::string reason = c.reason;
    std::optional<int> holder;
    if (c.spoil) {
      c.spoil(port);
    } else {
      // Another program holds the port.
      holder = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_ANY);
      addr.sin_port = htons(static_cast<uint16_t>(port));
      ASSERT_EQ(::bind(*holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
      ASSERT_EQ(::listen(*holder, 4), 0);
      reason = "o servidor não abriu a porta " + std::to_string(port) + ".";
    }
    EXPECT_EQ(Run({}), 1) << c.what << Err();
    // The socket is closed only after Run, so the port stays taken for the whole run.
    if (holder) ::close(*holder);
    const std::string err = Err();
    EXPECT_NE(err.find("] Erro ao iniciar serviço: " + reason + "\n"), std::string::npos) << c.what << "\n" << err;
    // The start line on standard error names the port even when the start fails.
    EXPECT_NE(err.find(", porta " + std::to_string(port) + ", "), std::string::npos) << c.what << "\n" << err;
    if (holder) {
      EXPECT_NE(err.find("] Não foi possível abrir a porta " + std::to_string(port) +
                         " em 127.0.0.1: Address already in use\n"),
                std::string::npos)
          << err;
    }
    EXPECT_TRUE(Logged(dir.path, "Erro ao iniciar serviço: " + reason)) << c.what;
    EXPECT_FALSE(Logged(dir.path, "O serviço foi inciado.")) << c.what;
    EXPECT_EQ(err.find("O serviço foi inciado."), std::string::npos) << c.what;
  }
}

TEST_F(ServiceProcessTest, UninstallSwitchesRemoveTheUnit) {
  struct Case {
    std::vector<std::string> args;
    bool silent;
  } cases[] = {
      {{"/UNINSTALL"}, false},
      {{"-uninstall"}, false},
      {{"-Uninstall", "/silent"}, true},
  };
  for (const Case& c : cases) {
    const std::string what = ::testing::PrintToString(c.args);
    ASSERT_EQ(Run({"/INSTALL", "/SILENT", "/USER=nobody"}), 0) << Err();
    ASSERT_EQ(Run(c.args), 0) << what << Err();
    EXPECT_EQ(Out(), c.silent ? "" : "Serviço SolveroSiTefService desinstalado com sucesso.\n") << what;
    EXPECT_FALSE(std::filesystem::exists(Unit())) << what;
  }
  // A second uninstall finds no unit, exits with 1 and prints nothing on standard output.
  EXPECT_EQ(Run({"/UNINSTALL"}), 1);  // nothing left to remove
  EXPECT_EQ(Out(), "");
  EXPECT_NE(Err().find("não está instalado"), std::string::npos) << Err();
}

TEST_F(ServiceProcessTest, PauseAndContinueFollowSignals) {
  const int first = FreePort();
  PrepareToRun(first);
  StartAndWaitListening(first);
  // StartAndWaitListening can fail an ASSERT only inside itself, so the test body stops here.
  if (HasFatalFailure()) return;
  // Every log line is on standard error too, as systemd's journal collects it.
  EXPECT_TRUE(WaitFor([&] { return Err().find("] O serviço foi inciado.\n") != std::string::npos; })) << Err();
  // The start line carries the version, pid, port, listening addresses, certificate subject and
  // expiry, and the library and INI paths.
  const std::regex startLine(R"(\[\d\d/\d\d/\d{4} \d\d:\d\d:\d\d\] Solvero TEF Server )" +
                             std::string(SOLVERO_PROJECT_VERSION) + ", pid " + std::to_string(*child) + ", porta " +
                             std::to_string(first) + R"(, escuta em 127\.0\.0\.1 e ::1 \(só esta máquina\))" +
                             R"(, certificado "CN=localhost,O=Solvero" válido até \d\d/\d\d/\d{4}, )" +
                             "biblioteca " + dir.path + "dll/libclisitef.so, configuração " + dir.path +
                             "SvcSolveroSiTef.ini\n");
  EXPECT_TRUE(std::regex_search(Err(), startLine)) << Err();

  kill(*child, SIGUSR1);
  ASSERT_TRUE(WaitFor([&] { return Logged(dir.path, "O serviço foi pausado."); }));
  EXPECT_FALSE(Accepts(first));  // the server was stopped before the line was written

  const int second = FreePort();
  // The port changes while the service is paused. Accepting on the new port and not the old one
  // shows that continuing reads the INI again.
  Files::WriteAll(dir.path + "SvcSolveroSiTef.ini", "[sitef]\nserver_port=" + std::to_string(second) + "\n");
  kill(*child, SIGUSR2);
  ASSERT_TRUE(WaitFor([&] { return Logged(dir.path, "O serviço foi retomado."); }));
  EXPECT_TRUE(WaitFor([&] { return Accepts(second); }));
  EXPECT_FALSE(Accepts(first));

  kill(*child, SIGTERM);
  EXPECT_EQ(WaitExit(), 0) << Err();
  EXPECT_FALSE(Accepts(second));
  const auto texts = LogTexts(dir.path);
  // Pausing and continuing start the server socket a second time, so "Iniciando servidor socket."
  // appears twice.
  EXPECT_TRUE(InOrder(texts, {"Iniciando servidor socket.", "O serviço foi inciado.", "O serviço foi pausado.",
                              "Iniciando servidor socket.", "O serviço foi retomado.", "O serviço foi parado."}))
      << ::testing::PrintToString(texts);
  const std::regex stamped(R"(\[\d\d/\d\d/\d{4} \d\d:\d\d:\d\d\] .+)");
  // Every line in the log files must start with a bracketed timestamp.
  for (const std::string& line : LogLines(dir.path)) EXPECT_TRUE(std::regex_match(line, stamped)) << line;
}

TEST_F(ServiceProcessTest, TermAndIntStopTheService) {
  for (int signal : {SIGTERM, SIGINT}) {
    // The Log folder is cleared so texts.back() comes from this signal's run.
    std::filesystem::remove_all(dir.path + "Log");
    const int port = FreePort();
    PrepareToRun(port);
    StartAndWaitListening(port);
    if (HasFatalFailure()) return;
    kill(*child, signal);
    EXPECT_EQ(WaitExit(), 0) << strsignal(signal) << Err();
    EXPECT_FALSE(Accepts(port)) << strsignal(signal);
    const auto texts = LogTexts(dir.path);
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.back(), "O serviço foi parado.") << strsignal(signal);
  }
}

// WebSocket behaviour of the real program, with the client of the server tests.
class ServiceWebSocketTest : public ServiceProcessTest {
 protected:
  // extra is appended after the CA path, so the caller must quote it.
  FILE* LaunchClient(const std::string& scenario, int port, const std::string& extra = "") {
    const std::string command = "/usr/bin/python3 '" SOLVERO_WS_CLIENT "' " + scenario + " " + std::to_string(port) +
                                " '" + dir.path + "Certificado/ca_cert.pem' " + extra + " 2>&1";
    return ::popen(command.c_str(), "r");
  }
  // The client's whole output, and its exit code.
  static std::pair<int, std::string> Finish(FILE* pipe, std::string output = "") {
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    const int status = ::pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
  }
};

TEST_F(ServiceWebSocketTest, PortAbove65535IsRefusedAtStart) {
  PrepareToRun(70000);
  Spawn({});
  EXPECT_NE(WaitExit(), 0) << "a port that cannot be opened ends the start";
  EXPECT_NE(Err().find("Não foi possível abrir a porta 70000: fora do intervalo de 1 a 65535"), std::string::npos)
      << Err();
  // 70000 − 65536 = 4464, the port a 16-bit field would end up with.
  EXPECT_FALSE(Accepts(70000 - 65536)) << "the port must not wrap to 4464";
}

TEST_F(ServiceWebSocketTest, StopSendsGoingAwayToConnectedClients) {
  const int port = FreePort();
  PrepareToRun(port);
  StartAndWaitListening(port);
  if (HasFatalFailure()) return;
  FILE* client = LaunchClient("going_away", port);
  ASSERT_NE(client, nullptr);
  char line[256];
  std::string output;
  // Lines are read until "ready", so SIGTERM is sent only after the client reports it is ready.
  while (std::fgets(line, sizeof line, client) != nullptr) {
    output += line;
    if (std::string(line) == "ready\n") break;
  }
  ASSERT_NE(output.find("ready"), std::string::npos) << output;
  kill(*child, SIGTERM);
  const auto [code, all] = Finish(client, output);
  EXPECT_EQ(code, 0) << all;
  EXPECT_EQ(WaitExit(), 0) << Err();
  EXPECT_EQ(LogTexts(dir.path).back(), "O serviço foi parado.");
}

TEST_F(ServiceWebSocketTest, AllowedOriginsAreReadAtEveryHandshake) {
  const int port = FreePort();
  ASSERT_TRUE(MakeCertificates(dir.path));
  const std::string ini = dir.path + "SvcSolveroSiTef.ini";
  // Every refusal on a line of its own, not summed up.
  Files::WriteAll(ini, "[sitef]\nserver_port=" + std::to_string(port) +
                           "\nallowed_origins=https://a.example\nlog_summary_interval_ms=0\n");
  StartAndWaitListening(port);
  if (HasFatalFailure()) return;
  // The client is given the INI path as an extra argument.
  const auto [code, output] = Finish(LaunchClient("origins_from_ini", port, "'" + ini + "'"));
  EXPECT_EQ(code, 0) << output;
  const auto texts = LogTexts(dir.path);
  // Exactly one refusal for each origin, including a.example, which the INI allowed when the
  // service started. This can happen only if the list is read again after start.
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "Conexão recusada: origem não permitida (https://b.example)."), 1)
      << ::testing::PrintToString(texts);
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "Conexão recusada: origem não permitida (https://a.example)."), 1)
      << ::testing::PrintToString(texts);
}
