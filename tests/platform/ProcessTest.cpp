// Child processes.
#include "platform/Process.h"

#include <gtest/gtest.h>

TEST(Process, SplitCommandLineHonoursQuotes) {
  EXPECT_EQ(Process::SplitCommandLine(R"(-print-to "My Printer"  -silent "" x)"),
            (std::vector<std::string>{"-print-to", "My Printer", "-silent", "", "x"}));
  EXPECT_TRUE(Process::SplitCommandLine("   ").empty());
}

TEST(Process, WaitReportsExitCodeAndWorkingFolder) {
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
  EXPECT_EQ(Process::Wait(*pid, std::chrono::milliseconds(50), code), Process::WaitResult::TimedOut);
  EXPECT_TRUE(Process::Terminate(*pid));
}

TEST(Process, MissingProgramIsNotStarted) {
  EXPECT_FALSE(Process::Start("/nonexistent/program", {}));
}
