// Test helper for the Windows end-to-end test: sends a control to a service through the service
// control manager (ControlService, as the services console does) and waits for the state it asks
// for. wine's "sc pause" does not reach the service, ControlService does.
//   ControleServico pause|continue|stop|state <service> [timeout-ms]
// Prints the state reached (RUNNING, PAUSED, STOPPED, ...); exit code 0 when it is the one wanted.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const char* Name(DWORD state) {
  switch (state) {
    case SERVICE_STOPPED: return "STOPPED";
    case SERVICE_START_PENDING: return "START_PENDING";
    case SERVICE_STOP_PENDING: return "STOP_PENDING";
    case SERVICE_RUNNING: return "RUNNING";
    case SERVICE_CONTINUE_PENDING: return "CONTINUE_PENDING";
    case SERVICE_PAUSE_PENDING: return "PAUSE_PENDING";
    case SERVICE_PAUSED: return "PAUSED";
    default: return "UNKNOWN";
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "uso: ControleServico pause|continue|stop|state <servico> [limite-ms]\n");
    return 2;
  }
  const char* action = argv[1];
  const DWORD limit = argc > 3 ? static_cast<DWORD>(std::strtoul(argv[3], nullptr, 10)) : 30000;
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!manager) {
    std::fprintf(stderr, "OpenSCManager: %lu\n", GetLastError());
    return 1;
  }
  SC_HANDLE service = OpenServiceA(manager, argv[2], SERVICE_ALL_ACCESS);
  if (!service) {
    std::fprintf(stderr, "OpenService: %lu\n", GetLastError());
    return 1;
  }
  DWORD control = 0, wanted = 0;
  if (std::strcmp(action, "pause") == 0) {
    control = SERVICE_CONTROL_PAUSE;
    wanted = SERVICE_PAUSED;
  } else if (std::strcmp(action, "continue") == 0) {
    control = SERVICE_CONTROL_CONTINUE;
    wanted = SERVICE_RUNNING;
  } else if (std::strcmp(action, "stop") == 0) {
    control = SERVICE_CONTROL_STOP;
    wanted = SERVICE_STOPPED;
  }
  SERVICE_STATUS status{};
  if (control != 0 && !ControlService(service, control, &status)) {
    std::fprintf(stderr, "ControlService: %lu\n", GetLastError());
    return 1;
  }
  const DWORD start = GetTickCount();
  for (;;) {
    if (!QueryServiceStatus(service, &status)) {
      std::fprintf(stderr, "QueryServiceStatus: %lu\n", GetLastError());
      return 1;
    }
    if (wanted == 0 || status.dwCurrentState == wanted || GetTickCount() - start > limit) break;
    Sleep(50);
  }
  std::printf("%s\n", Name(status.dwCurrentState));
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  return wanted == 0 || status.dwCurrentState == wanted ? 0 : 1;
}
