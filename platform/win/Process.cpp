// Child processes through CreateProcess, without a window; each child runs in a job object, so
// that KillGroup also ends what it started. Handles are kept by process id until the process is
// waited for or left to end on its own.
#include "platform/Process.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "WinText.h"

namespace Process {

namespace {

using WinText::THandle;

struct Child {
  THandle process;
  THandle job;
};

std::mutex gLock;
std::map<int, std::shared_ptr<Child>> gChildren;
thread_local std::string tLastError;

std::shared_ptr<Child> Find(int pid) {
  std::lock_guard lock(gLock);
  const auto it = gChildren.find(pid);
  return it == gChildren.end() ? nullptr : it->second;
}

void Forget(int pid) {
  std::lock_guard lock(gLock);
  gChildren.erase(pid);
}

// One argument as the C runtime's command-line parser reads it back (backslashes are literal
// except before a double quote).
void AppendQuoted(std::wstring& line, const std::wstring& arg) {
  if (!line.empty()) line += L' ';
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  for (std::size_t i = 0;; ++i) {
    std::size_t slashes = 0;
    while (i < arg.size() && arg[i] == L'\\') {
      ++i;
      ++slashes;
    }
    if (i == arg.size()) {
      line.append(slashes * 2, L'\\');
      break;
    }
    if (arg[i] == L'"') {
      line.append(slashes * 2 + 1, L'\\');
    } else {
      line.append(slashes, L'\\');
    }
    line += arg[i];
  }
  line += L'"';
}

}  // namespace

std::optional<int> Start(const std::string& program, const std::vector<std::string>& args,
                         const std::string& workdir, const StartOptions& options) {
  std::wstring line;
  AppendQuoted(line, WinText::Wide(program));
  for (const std::string& a : args) AppendQuoted(line, WinText::Wide(a));
  const std::wstring app = WinText::Wide(program);
  const std::wstring dir = WinText::Wide(workdir);

  auto child = std::make_shared<Child>();
  child->job.Reset(CreateJobObjectW(nullptr, nullptr));
  if (!child->job.Valid()) {
    tLastError = WinText::LastErrorText();
    return std::nullopt;
  }
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  // What the child starts goes into its job too, unless it asks to break away on purpose.
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION;
  SetInformationJobObject(child->job.Get(), JobObjectExtendedLimitInformation, &limits, sizeof limits);

  STARTUPINFOW si{};
  si.cb = sizeof si;
  THandle output;
  if (!options.outputFile.empty()) {
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    output.Reset(CreateFileW(WinText::Wide(options.outputFile).c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inheritable,
                             CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!output.Valid()) {
      tLastError = WinText::LastErrorText();
      return std::nullopt;
    }
    si.dwFlags |= STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = output.Get();
    si.hStdError = output.Get();
  }
  PROCESS_INFORMATION pi{};
  // Suspended until it is in its job, so that nothing it starts escapes the job.
  const DWORD flags = CREATE_NO_WINDOW | CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT;
  // The output file's handle is the one inherited even when nothing else may be.
  const BOOL inherit = options.onlyStandardHandles && !output.Valid() ? FALSE : TRUE;
  if (!CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, inherit, flags,
                      nullptr, dir.empty() ? nullptr : dir.c_str(), &si, &pi)) {
    tLastError = WinText::LastErrorText();
    return std::nullopt;
  }
  THandle thread(pi.hThread);
  child->process.Reset(pi.hProcess);
  if (!AssignProcessToJobObject(child->job.Get(), pi.hProcess)) child->job.Reset();  // a nested job refused it
  ResumeThread(pi.hThread);
  const int pid = static_cast<int>(pi.dwProcessId);
  std::lock_guard lock(gLock);
  gChildren[pid] = std::move(child);
  return pid;
}

bool StartDetached(const std::string& program, const std::vector<std::string>& args, const std::string& workdir) {
  const auto pid = Start(program, args, workdir);
  if (!pid) return false;
  ReapInBackground(*pid);
  return true;
}

void ReapInBackground(int pid) { Forget(pid); }

WaitResult Wait(int pid, std::optional<std::chrono::milliseconds> timeout, int& exitCode) {
  const std::shared_ptr<Child> child = Find(pid);
  if (!child) {
    tLastError = WinText::ErrorText(ERROR_INVALID_HANDLE);
    return WaitResult::Failed;
  }
  DWORD limit = INFINITE;
  if (timeout) limit = static_cast<DWORD>(std::clamp<long long>(timeout->count(), 0, INFINITE - 1));
  switch (WaitForSingleObject(child->process.Get(), limit)) {
    case WAIT_OBJECT_0: {
      DWORD code = 0;
      exitCode = GetExitCodeProcess(child->process.Get(), &code) ? static_cast<int>(code) : 0;
      Forget(pid);
      return WaitResult::Exited;
    }
    case WAIT_TIMEOUT:
      return WaitResult::TimedOut;
    default:
      tLastError = WinText::LastErrorText();
      return WaitResult::Failed;
  }
}

bool Terminate(int pid) {
  const std::shared_ptr<Child> child = Find(pid);
  if (!child) return false;
  const bool ok = TerminateProcess(child->process.Get(), 1) || GetLastError() == ERROR_ACCESS_DENIED;
  WaitForSingleObject(child->process.Get(), INFINITE);
  Forget(pid);
  return ok;
}

bool KillGroup(int pid) {
  const std::shared_ptr<Child> child = Find(pid);
  if (!child) return false;
  if (child->job.Valid() && TerminateJobObject(child->job.Get(), 1)) return true;
  // Already ended (access denied on an exited process) counts as done.
  return TerminateProcess(child->process.Get(), 1) || WaitForSingleObject(child->process.Get(), 0) == WAIT_OBJECT_0;
}

std::string LastErrorText() { return tLastError; }

}  // namespace Process
