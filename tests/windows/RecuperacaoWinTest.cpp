// The service's recovery settings: what is handed to ChangeServiceConfig2 and read back through
// QueryServiceConfig2, first against a manager that keeps what it is given the way Windows lays it
// out, then against the system's own service control manager.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "platform/ExePath.h"
#include "platform/Files.h"
#include "platform/Guid.h"
#include "platform/ServiceRegistration.h"
#include "platform/win/ServiceRecovery.h"

namespace {

// Keeps each level's data as QueryServiceConfig2 returns it: the structure, then what its
// pointers point to, in one buffer.
class GerenciadorFalso {
 public:
  std::map<DWORD, std::vector<BYTE>> guardado;
  std::map<DWORD, DWORD> recusar;  // level -> error code

  ServiceRecovery::TManager Chamadas() {
    ServiceRecovery::TManager m;
    m.change = [this](SC_HANDLE, DWORD nivel, LPVOID info) { return Mudar(nivel, info); };
    m.query = [this](SC_HANDLE, DWORD nivel, LPBYTE buf, DWORD tamanho, LPDWORD preciso) {
      return Consultar(nivel, buf, tamanho, preciso);
    };
    return m;
  }

 private:
  BOOL Mudar(DWORD nivel, LPVOID info) {
    if (recusar.count(nivel)) {
      SetLastError(recusar[nivel]);
      return FALSE;
    }
    std::vector<BYTE> b;
    if (nivel == SERVICE_CONFIG_FAILURE_ACTIONS) {
      const auto* fa = static_cast<const SERVICE_FAILURE_ACTIONSW*>(info);
      b.resize(sizeof(SERVICE_FAILURE_ACTIONSW) + fa->cActions * sizeof(SC_ACTION));
      auto* copia = reinterpret_cast<SERVICE_FAILURE_ACTIONSW*>(b.data());
      *copia = *fa;
      copia->lpRebootMsg = copia->lpCommand = nullptr;
      std::memcpy(b.data() + sizeof(SERVICE_FAILURE_ACTIONSW), fa->lpsaActions, fa->cActions * sizeof(SC_ACTION));
    } else if (nivel == SERVICE_CONFIG_FAILURE_ACTIONS_FLAG) {
      b.assign(static_cast<BYTE*>(info), static_cast<BYTE*>(info) + sizeof(SERVICE_FAILURE_ACTIONS_FLAG));
    } else if (nivel == SERVICE_CONFIG_DELAYED_AUTO_START_INFO) {
      b.assign(static_cast<BYTE*>(info), static_cast<BYTE*>(info) + sizeof(SERVICE_DELAYED_AUTO_START_INFO));
    } else {
      SetLastError(ERROR_INVALID_LEVEL);
      return FALSE;
    }
    guardado[nivel] = b;
    return TRUE;
  }

  BOOL Consultar(DWORD nivel, LPBYTE buf, DWORD tamanho, LPDWORD preciso) {
    auto it = guardado.find(nivel);
    if (it == guardado.end()) {
      SetLastError(ERROR_INVALID_LEVEL);
      return FALSE;
    }
    *preciso = static_cast<DWORD>(it->second.size());
    if (tamanho < it->second.size()) {
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return FALSE;
    }
    std::memcpy(buf, it->second.data(), it->second.size());
    if (nivel == SERVICE_CONFIG_FAILURE_ACTIONS) {
      auto* fa = reinterpret_cast<SERVICE_FAILURE_ACTIONSW*>(buf);
      fa->lpsaActions = fa->cActions ? reinterpret_cast<SC_ACTION*>(buf + sizeof(SERVICE_FAILURE_ACTIONSW)) : nullptr;
    }
    return TRUE;
  }
};

TEST(RecuperacaoWin, ReiniciaApos5s10s30sEZeraEmUmDia) {
  GerenciadorFalso g;
  EXPECT_TRUE(ServiceRecovery::Apply(nullptr, ServiceRecovery::Default(), g.Chamadas()).empty());
  // What the manager was handed, in its own units: milliseconds per action, seconds to reset.
  ASSERT_EQ(g.guardado.count(SERVICE_CONFIG_FAILURE_ACTIONS), 1u);
  const auto* fa = reinterpret_cast<const SERVICE_FAILURE_ACTIONSW*>(g.guardado[SERVICE_CONFIG_FAILURE_ACTIONS].data());
  EXPECT_EQ(fa->dwResetPeriod, 86400u);
  ASSERT_EQ(fa->cActions, 3u);
  const auto* acoes = reinterpret_cast<const SC_ACTION*>(g.guardado[SERVICE_CONFIG_FAILURE_ACTIONS].data() +
                                                         sizeof(SERVICE_FAILURE_ACTIONSW));
  const DWORD esperas[] = {5000, 10000, 30000};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(acoes[i].Type, SC_ACTION_RESTART) << i;
    EXPECT_EQ(acoes[i].Delay, esperas[i]) << i;
  }
  EXPECT_TRUE(reinterpret_cast<const SERVICE_DELAYED_AUTO_START_INFO*>(
                  g.guardado[SERVICE_CONFIG_DELAYED_AUTO_START_INFO].data())->fDelayedAutostart);
  EXPECT_TRUE(reinterpret_cast<const SERVICE_FAILURE_ACTIONS_FLAG*>(
                  g.guardado[SERVICE_CONFIG_FAILURE_ACTIONS_FLAG].data())->fFailureActionsOnNonCrashFailures);

  ServiceRecovery::TSettings lido;
  DWORD erro = 0;
  ASSERT_TRUE(ServiceRecovery::Read(nullptr, lido, erro, g.Chamadas())) << erro;
  EXPECT_EQ(lido, ServiceRecovery::Default());
  EXPECT_EQ(lido.restartDelaysMs, (std::vector<DWORD>{5000, 10000, 30000}));
  EXPECT_EQ(lido.resetSeconds, 86400u);
  EXPECT_TRUE(lido.delayedAutoStart);
  EXPECT_TRUE(lido.onNonCrashFailures);
}

TEST(RecuperacaoWin, UmaParteRecusadaEhDitaEAsOutrasFicam) {
  GerenciadorFalso g;
  g.recusar[SERVICE_CONFIG_DELAYED_AUTO_START_INFO] = ERROR_ACCESS_DENIED;
  const auto recusadas = ServiceRecovery::Apply(nullptr, ServiceRecovery::Default(), g.Chamadas());
  ASSERT_EQ(recusadas.size(), 1u);
  EXPECT_EQ(recusadas[0].rfind("início automático atrasado: ", 0), 0u) << recusadas[0];
  EXPECT_EQ(g.guardado.count(SERVICE_CONFIG_FAILURE_ACTIONS), 1u);
  // Nothing to read back for that part: the reading says so instead of inventing a value.
  ServiceRecovery::TSettings lido;
  DWORD erro = 0;
  EXPECT_FALSE(ServiceRecovery::Read(nullptr, lido, erro, g.Chamadas()));
  EXPECT_EQ(erro, static_cast<DWORD>(ERROR_INVALID_LEVEL));
}

// The system's own manager: a service registered as /INSTALL does, read back. wine 8.0 keeps none
// of these settings (QueryServiceConfig2 answers ERROR_INVALID_LEVEL): there only the registration
// is checked, and the reading back is left to a real Windows machine.
TEST(RecuperacaoWin, LidaDeVoltaPeloGerenciadorDeServicos) {
  const std::string nome = "SolveroTesteRecuperacao" + Guid::New().substr(0, 8);
  const auto recusadas = ServiceRegistration::Install({nome, nome, ExeName(), "", Files::FolderOf(ExeName())});
  SC_HANDLE gerenciador = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  ASSERT_NE(gerenciador, nullptr);
  SC_HANDLE servico = OpenServiceA(gerenciador, nome.c_str(), SERVICE_QUERY_CONFIG);
  ASSERT_NE(servico, nullptr) << "o serviço não foi registrado";
  ServiceRecovery::TSettings lido;
  DWORD erro = 0;
  const bool leu = ServiceRecovery::Read(servico, lido, erro);
  CloseServiceHandle(servico);
  CloseServiceHandle(gerenciador);
  ServiceRegistration::Uninstall(nome);
  if (!leu && erro == ERROR_INVALID_LEVEL) GTEST_SKIP() << "este gerenciador de serviços não informa a recuperação";
  ASSERT_TRUE(leu) << erro;
  EXPECT_TRUE(recusadas.empty()) << recusadas.front();
  EXPECT_EQ(lido, ServiceRecovery::Default());
}

}  // namespace
