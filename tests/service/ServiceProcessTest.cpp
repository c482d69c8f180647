// The real SvcSolveroSiTef program, copied into a folder of its own: registration switches,
// and stop, pause and continue through real signals.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>

#include <cstring>
#include <optional>
#include <regex>

#include "HostTestSupport.h"
#include "platform/Files.h"

extern char** environ;

using namespace hosttest;

namespace {

class ServiceProcessTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string exe = dir.path + "SvcSolveroSiTef";
  std::string units = dir.path + "units";
  std::optional<int> child;

  void SetUp() override {
    std::filesystem::copy_file(SOLVERO_SERVICE_EXE, exe);
    std::filesystem::create_directory(units);
  }
  void TearDown() override {
    if (child) Process::Terminate(*child);
  }

  // Starts the program with stdout and stderr in files of the folder, and the unit folder set.
  int Spawn(const std::vector<std::string>& args) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
      if (std::strncmp(*e, "SOLVERO_SYSTEMD_DIR=", 20) != 0) env.emplace_back(*e);
    env.push_back("SOLVERO_SYSTEMD_DIR=" + units);
    std::vector<std::string> all{exe};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv, envp;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, (dir.path + "stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, (dir.path + "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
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
    if (Process::Wait(*child, limit, code) != Process::WaitResult::Exited) return -1;
    child.reset();
    return code;
  }

  int Run(const std::vector<std::string>& args) {
    Spawn(args);
    return WaitExit();
  }

  std::string Out() const { return Files::ReadAll(dir.path + "stdout.txt"); }
  std::string Err() const { return Files::ReadAll(dir.path + "stderr.txt"); }
  std::string Unit() const { return units + "/SolveroSiTefService.service"; }

  void PrepareToRun(int port) {
    ASSERT_TRUE(MakeCertificates(dir.path));
    Files::WriteAll(dir.path + "SvcSolveroSiTef.ini", "[sitef]\nserver_port=" + std::to_string(port) + "\n");
  }

  void StartAndWaitListening(int port) {
    Spawn({});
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
      {{"/INSTALL"}, false},
      {{"-install"}, false},
      {{"/Install", "/SILENT"}, true},
      {{"-silent", "-INSTALL"}, true},
      {{"/iNsTaLl", "-Silent"}, true},
  };
  for (const Case& c : cases) {
    const std::string what = ::testing::PrintToString(c.args);
    std::filesystem::remove(Unit());
    ASSERT_EQ(Run(c.args), 0) << what << Err();
    EXPECT_EQ(Out(), c.silent ? "" : "Serviço SolveroSiTefService instalado com sucesso.\n") << what;
    EXPECT_EQ(Err(), "") << what;
    ASSERT_TRUE(std::filesystem::exists(Unit())) << what;
    const std::string unit = Files::ReadAll(Unit());
    for (const std::string line : {"Description=Solvero TEF Server - Mantenha este serviço iniciado.\n",
                                   "Type=simple\n", "Restart=on-failure\n", "WantedBy=multi-user.target\n"})
      EXPECT_NE(unit.find(line), std::string::npos) << what << " lacks " << line << unit;
    EXPECT_NE(unit.find("ExecStart=" + exe + "\n"), std::string::npos) << unit;
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path + "Log"));  // registering does not run the service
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
    ASSERT_EQ(Run({"/INSTALL", "/SILENT"}), 0) << Err();
    ASSERT_EQ(Run(c.args), 0) << what << Err();
    EXPECT_EQ(Out(), c.silent ? "" : "Serviço SolveroSiTefService desinstalado com sucesso.\n") << what;
    EXPECT_FALSE(std::filesystem::exists(Unit())) << what;
  }
  EXPECT_EQ(Run({"/UNINSTALL"}), 1);  // nothing left to remove
  EXPECT_EQ(Out(), "");
  EXPECT_NE(Err().find("não está instalado"), std::string::npos) << Err();
}

TEST_F(ServiceProcessTest, PauseAndContinueFollowSignals) {
  const int first = FreePort();
  PrepareToRun(first);
  StartAndWaitListening(first);
  if (HasFatalFailure()) return;

  kill(*child, SIGUSR1);
  ASSERT_TRUE(WaitFor([&] { return Logged(dir.path, "O serviço foi pausado."); }));
  EXPECT_FALSE(Accepts(first));  // the server was stopped before the line was written

  const int second = FreePort();
  Files::WriteAll(dir.path + "SvcSolveroSiTef.ini", "[sitef]\nserver_port=" + std::to_string(second) + "\n");
  kill(*child, SIGUSR2);
  ASSERT_TRUE(WaitFor([&] { return Logged(dir.path, "O serviço foi retomado."); }));
  EXPECT_TRUE(WaitFor([&] { return Accepts(second); }));
  EXPECT_FALSE(Accepts(first));

  kill(*child, SIGTERM);
  EXPECT_EQ(WaitExit(), 0) << Err();
  EXPECT_FALSE(Accepts(second));
  const auto texts = LogTexts(dir.path);
  EXPECT_TRUE(InOrder(texts, {"Iniciando servidor socket.", "O serviço foi inciado.", "O serviço foi pausado.",
                              "Iniciando servidor socket.", "O serviço foi retomado.", "O serviço foi parado."}))
      << ::testing::PrintToString(texts);
  const std::regex stamped(R"(\[\d\d/\d\d/\d{4} \d\d:\d\d:\d\d\] .+)");
  for (const std::string& line : LogLines(dir.path)) EXPECT_TRUE(std::regex_match(line, stamped)) << line;
}

TEST_F(ServiceProcessTest, TermAndIntStopTheService) {
  for (int signal : {SIGTERM, SIGINT}) {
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
