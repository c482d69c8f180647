// Child processes.
#include "platform/Process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>

// Runs of spaces separate arguments. Double quotes join "My Printer" into one argument and are
// dropped, and "" yields an empty argument. A string of spaces yields no arguments.
TEST(Process, SplitCommandLineHonoursQuotes) {
  EXPECT_EQ(Process::SplitCommandLine(R"(-print-to "My Printer"  -silent "" x)"),
            (std::vector<std::string>{"-print-to", "My Printer", "-silent", "", "x"}));
  EXPECT_TRUE(Process::SplitCommandLine("   ").empty());
}

TEST(Process, WaitReportsExitCodeAndWorkingFolder) {
  // The shell exits with 7 only when its working folder is /tmp; otherwise test's failure status
  // is returned. So the code 7 checks both the folder and the exit code reporting.
  const auto pid = Process::Start("/bin/sh", {"-c", "test \"$(pwd)\" = /tmp && exit 7"}, "/tmp");
  ASSERT_TRUE(pid);
  int code = -1;
  EXPECT_EQ(Process::Wait(*pid, std::nullopt, code), Process::WaitResult::Exited);
  EXPECT_EQ(code, 7);
}

TEST(Process, WaitTimesOutAndTerminateEndsTheChild) {
  const auto pid = Process::Start("/bin/sleep", {"30"});
  ASSERT_TRUE(pid);
  int code = -1;
  // A 50 ms wait on a 30-second sleep must return TimedOut, leaving the child running for
  // Terminate.
  EXPECT_EQ(Process::Wait(*pid, std::chrono::milliseconds(50), code), Process::WaitResult::TimedOut);
  EXPECT_TRUE(Process::Terminate(*pid));
}

TEST(Process, MissingProgramIsNotStarted) {
  // Start gives an empty result when the program cannot be run.
  EXPECT_FALSE(Process::Start("/nonexistent/program", {}));
}

TEST(Process, GroupKillEndsWhatTheChildStarted) {
  Process::StartOptions options;
  options.ownProcessGroup = true;
  // The shell starts a background sleep in its own group and waits for it. Killing only the shell
  // would leave that sleep running.
  const auto pid = Process::Start("/bin/sh", {"-c", "sleep 300 & wait"}, "", options);
  ASSERT_TRUE(pid);
  // With ownProcessGroup, the child leads a new group whose id is its pid.
  EXPECT_EQ(::getpgid(*pid), *pid);
  int code = 0;
  EXPECT_EQ(Process::Wait(*pid, std::chrono::milliseconds(50), code), Process::WaitResult::TimedOut);
  // Every member of the group: none left after the kill.
  EXPECT_TRUE(Process::KillGroup(*pid));
  EXPECT_EQ(Process::Wait(*pid, std::chrono::milliseconds(5000), code), Process::WaitResult::Exited);
  // A child ended by a signal is reported as 128 plus the signal number, as shells do.
  EXPECT_EQ(code, 128 + SIGKILL);
  // This polls for up to 500 × 10 ms = 5 s. kill with a negative pid and signal 0 fails once no
  // process is left in the group.
  for (int i = 0; i < 500 && ::kill(-*pid, 0) == 0; ++i) ::usleep(10000);
  EXPECT_NE(::kill(-*pid, 0), 0);
}

TEST(Process, OnlyStandardHandlesReachTheChild) {
  // An inheritable descriptor of this process.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  Process::StartOptions options;
  options.onlyStandardHandles = true;
  // The pipe's descriptors are inherited unless closed at exec. The child exits 3 when the write
  // end is present in its /proc/self/fd.
  const std::string probe = "test -e /proc/self/fd/" + std::to_string(fds[1]) + " && exit 3; exit 0";
  auto pid = Process::Start("/bin/sh", {"-c", probe}, "", options);
  ASSERT_TRUE(pid);
  int code = -1;
  ASSERT_EQ(Process::Wait(*pid, std::nullopt, code), Process::WaitResult::Exited);
  EXPECT_EQ(code, 0);
  pid = Process::Start("/bin/sh", {"-c", probe});
  ASSERT_TRUE(pid);
  ASSERT_EQ(Process::Wait(*pid, std::nullopt, code), Process::WaitResult::Exited);
  EXPECT_EQ(code, 3);  // without the option it is inherited
  ::close(fds[0]);
  ::close(fds[1]);
}

// Both stdout and stderr go to outputFile. The older, longer content must be gone, so the file is
// truncated and not overwritten in place. Only up to 256 bytes are read back.
TEST(Process, OutputFileTakesBothStreamsAndReplacesWhatWasThere) {
  char folder[] = "/tmp/processo-saida-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const std::string file = std::string(folder) + "/saida.txt";
  {
    FILE* f = std::fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("antigo texto bem mais longo que a saida nova\n", f);
    std::fclose(f);
  }
  Process::StartOptions options;
  options.onlyStandardHandles = true;
  options.outputFile = file;
  const auto pid = Process::Start("/bin/sh", {"-c", "echo saida; echo erro >&2; exit 4"}, "", options);
  ASSERT_TRUE(pid);
  int code = -1;
  ASSERT_EQ(Process::Wait(*pid, std::nullopt, code), Process::WaitResult::Exited);
  EXPECT_EQ(code, 4);
  std::string text;
  if (FILE* f = std::fopen(file.c_str(), "r")) {
    char buffer[256];
    text.assign(buffer, std::fread(buffer, 1, sizeof buffer, f));
    std::fclose(f);
  }
  EXPECT_EQ(text, "saida\nerro\n");
  std::remove(file.c_str());
  ::rmdir(folder);
}
