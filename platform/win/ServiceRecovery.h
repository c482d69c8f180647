// What the service control manager does when the service fails (restart after 5 s, 10 s and 30 s,
// the count starting again after a day without failures, a stop with an error code counting as a
// failure) and its delayed automatic start. Windows build only.
#pragma once

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

namespace ServiceRecovery {

struct TSettings {
  std::vector<DWORD> restartDelaysMs;  // one restart per failure, in order; the last one repeats
  DWORD resetSeconds = 0;              // failures are counted from the first again after this
  bool delayedAutoStart = false;
  bool onNonCrashFailures = false;     // a stop reported with an error code is a failure too
  bool operator==(const TSettings&) const = default;
};

TSettings Default();

// The manager's two calls, replaceable in tests.
struct TManager {
  std::function<BOOL(SC_HANDLE, DWORD, LPVOID)> change = ChangeServiceConfig2W;
  std::function<BOOL(SC_HANDLE, DWORD, LPBYTE, DWORD, LPDWORD)> query = QueryServiceConfig2W;
};

// Sets each part through ChangeServiceConfig2; returns the texts of the parts the manager refused
// (empty when all were taken).
std::vector<std::string> Apply(SC_HANDLE service, const TSettings& settings, const TManager& manager = {});

// Reads them back through QueryServiceConfig2; false, with the manager's error code, when it
// cannot tell one of them.
bool Read(SC_HANDLE service, TSettings& out, DWORD& error, const TManager& manager = {});

}  // namespace ServiceRecovery
