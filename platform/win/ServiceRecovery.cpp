// The service's recovery settings through ChangeServiceConfig2 and QueryServiceConfig2.
#include "ServiceRecovery.h"

#include "WinText.h"

namespace ServiceRecovery {

namespace {

// Seconds in one day (86400), the reset period Default gives.
constexpr DWORD kDay = 24 * 60 * 60;

// QueryServiceConfig2 of one level into a buffer of the size the manager asks for.
bool Query(SC_HANDLE service, DWORD level, std::vector<BYTE>& buffer, DWORD& error, const TManager& manager) {
  DWORD needed = 0;
  // Sized at 64 bytes to start; a failed call reports through needed how many bytes it wants.
  buffer.assign(64, 0);
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (manager.query(service, level, buffer.data(), static_cast<DWORD>(buffer.size()), &needed)) return true;
    error = GetLastError();
    // Gives up on any other error, or when the asked-for size is no larger than the buffer, since
    // a retry could not then succeed.
    if (error != ERROR_INSUFFICIENT_BUFFER || needed <= buffer.size()) return false;
    buffer.assign(needed, 0);
  }
  // Reached when the retry at the asked-for size still reports too small a buffer.
  return false;
}

}  // namespace

// In field order: delays of 5, 10 and 30 s, reset after a day, delayed start on, error stops
// counted as failures.
TSettings Default() { return {{5000, 10000, 30000}, kDay, true, true}; }

std::vector<std::string> Apply(SC_HANDLE service, const TSettings& settings, const TManager& manager) {
  std::vector<std::string> refused;
  // A refused part is recorded as "what: error" and the remaining parts are still sent.
  auto change = [&](DWORD level, LPVOID info, const char* what) {
    if (!manager.change(service, level, info)) refused.push_back(std::string(what) + ": " + WinText::LastErrorText());
  };
  std::vector<SC_ACTION> actions;
  for (DWORD delay : settings.restartDelaysMs) actions.push_back({SC_ACTION_RESTART, delay});
  SERVICE_FAILURE_ACTIONSW failure{};
  failure.dwResetPeriod = settings.resetSeconds;
  failure.cActions = static_cast<DWORD>(actions.size());
  // With no delays the manager gets a count of zero and no array.
  failure.lpsaActions = actions.empty() ? nullptr : actions.data();
  change(SERVICE_CONFIG_FAILURE_ACTIONS, &failure, "reinício após falha");
  SERVICE_FAILURE_ACTIONS_FLAG flag{settings.onNonCrashFailures ? TRUE : FALSE};
  change(SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &flag, "reinício após parada com erro");
  SERVICE_DELAYED_AUTO_START_INFO delayed{settings.delayedAutoStart ? TRUE : FALSE};
  change(SERVICE_CONFIG_DELAYED_AUTO_START_INFO, &delayed, "início automático atrasado");
  return refused;
}

bool Read(SC_HANDLE service, TSettings& out, DWORD& error, const TManager& manager) {
  std::vector<BYTE> buffer;
  TSettings read;
  if (!Query(service, SERVICE_CONFIG_FAILURE_ACTIONS, buffer, error, manager)) return false;
  // The one buffer is reassigned by each later Query, so failure must be read in full before the
  // next call.
  const auto* failure = reinterpret_cast<const SERVICE_FAILURE_ACTIONSW*>(buffer.data());
  read.resetSeconds = failure->dwResetPeriod;
  for (DWORD i = 0; i < failure->cActions; ++i) {
    // Anything but a restart is not what this service sets: it shows as a delay of zero.
    const SC_ACTION& a = failure->lpsaActions[i];
    read.restartDelaysMs.push_back(a.Type == SC_ACTION_RESTART ? a.Delay : 0);
  }
  if (!Query(service, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, buffer, error, manager)) return false;
  read.onNonCrashFailures = reinterpret_cast<const SERVICE_FAILURE_ACTIONS_FLAG*>(buffer.data())
                                ->fFailureActionsOnNonCrashFailures != FALSE;
  if (!Query(service, SERVICE_CONFIG_DELAYED_AUTO_START_INFO, buffer, error, manager)) return false;
  read.delayedAutoStart =
      reinterpret_cast<const SERVICE_DELAYED_AUTO_START_INFO*>(buffer.data())->fDelayedAutostart != FALSE;
  // out changes only once all three levels were read; any failure leaves it as it was.
  out = read;
  return true;
}

}  // namespace ServiceRecovery
