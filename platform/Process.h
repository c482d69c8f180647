// Child processes: start with arguments and a working folder, wait with or without a limit,
// terminate. The one way the system starts another program.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Process {

// Splits a parameter text into arguments the way a Windows command line is split: blanks
// separate, double quotes group (and are removed). No shell is involved.
std::vector<std::string> SplitCommandLine(std::string_view parameters);

// How a child is started beyond its program and arguments.
struct StartOptions {
  // The child leads a process group of its own, so that KillGroup also ends what it started.
  bool ownProcessGroup = false;
  // Only standard input, output and error are passed on (input from /dev/null); no other open
  // descriptor of this process reaches the child, inheritable or not.
  bool onlyStandardHandles = false;
  // When set, the child's standard output and error both go to this file (created or emptied).
  std::string outputFile{};
};

// Starts program with args (argv[0] is the program itself) in workdir ("" keeps the current
// folder). Returns the process id, or nullopt when it could not be started (errno tells why).
std::optional<int> Start(const std::string& program, const std::vector<std::string>& args,
                         const std::string& workdir = "", const StartOptions& options = {});

// Starts a program and lets it run on its own (reaped in the background).
bool StartDetached(const std::string& program, const std::vector<std::string>& args,
                   const std::string& workdir = "");

enum class WaitResult { Exited, TimedOut, Failed };

// Waits for the process to end (no limit when timeout is nullopt). exitCode is the exit
// status, or 128 + signal number when a signal ended it.
WaitResult Wait(int pid, std::optional<std::chrono::milliseconds> timeout, int& exitCode);

// Kills the process and reaps it.
bool Terminate(int pid);

// Kills the process group led by pid (a child started with ownProcessGroup) without reaping
// it: Wait tells when it has ended.
bool KillGroup(int pid);

// Leaves the process to end on its own; it is reaped in the background.
void ReapInBackground(int pid);

// The system's text for the last failure of Start or Wait on this thread.
std::string LastErrorText();

}  // namespace Process
