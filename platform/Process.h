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

// Starts program with args (argv[0] is the program itself) in workdir ("" keeps the current
// folder). Returns the process id, or nullopt when it could not be started.
std::optional<int> Start(const std::string& program, const std::vector<std::string>& args,
                         const std::string& workdir = "");

// Starts a program and lets it run on its own (reaped in the background).
bool StartDetached(const std::string& program, const std::vector<std::string>& args,
                   const std::string& workdir = "");

enum class WaitResult { Exited, TimedOut, Failed };

// Waits for the process to end (no limit when timeout is nullopt). exitCode is the exit
// status, or 128 + signal number when a signal ended it.
WaitResult Wait(int pid, std::optional<std::chrono::milliseconds> timeout, int& exitCode);

// Kills the process and reaps it.
bool Terminate(int pid);

}  // namespace Process
