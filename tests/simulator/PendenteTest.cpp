// The stand-in's pending transaction: undone by the next function, finalized only by its own coupon,
// kept in the control folder so that it outlives the process, and counted by date and coupon.
#include <signal.h>
#include <sys/wait.h>

#include "SimuladorApoio.h"

using namespace simulador_teste;

namespace {

// Server, store and terminal that DebitoAprovado hands to Configura; any nonzero answer from
// Configura makes it return -100 before a function starts.
constexpr const char* kServidor = "127.0.0.1";
constexpr const char* kLoja = "00000000";
constexpr const char* kTerminal = "SE000001";

// Counts journal lines whose call name is `chamada`, matching only at position 0, so a name that
// appears inside another line's args is not counted.
int Linhas(const std::vector<std::string>& linhas, const std::string& chamada) {
  return static_cast<int>(std::count_if(linhas.begin(), linhas.end(), [&](const std::string& l) {
    return l.find("{\"call\":\"" + chamada + "\"") == 0;
  }));
}

// A debit of 10,00 approved without a test framework around it (used by a child process too).
int DebitoAprovado(const Api& a, const char* cupom) {
  if (a.Configura(kServidor, kLoja, kTerminal, 0, "") != 0) return -100;
  int sts = a.Inicia(2, "10,00", cupom, kData, kHora, "", "");
  std::vector<char> buffer(kTamanho, '\0');
  int comando = 0, campo = 0;
  short minimo = 0, maximo = 0;
  int continua = 0;
  for (int i = 0; sts == kContinua && i < 100; ++i) {
    sts = a.Continua(&comando, &campo, &minimo, &maximo, buffer.data(), kTamanho, continua);
    buffer[0] = '\0';
    if (sts == kContinua && comando == 21) std::strcpy(buffer.data(), "1");
  }
  return sts;
}

// Tests that reload the library; Arquivo is where the pending record lives inside the control
// folder.
class SimuladorPendentesEntreCargas : public Simulador {
 protected:
  std::string Arquivo() const { return controle_ + "/TransacaoPendente.json"; }
};

}  // namespace

TEST_F(SimuladorPendentes, AnUnfinalizedTransactionIsUndoneByTheNextFunction) {
  UsaDiario();
  ASSERT_EQ(0, Roda(2, "10,00", Padrao(), "111").sts);
  EXPECT_EQ(1, Pendentes());
  ASSERT_EQ(kContinua, Inicia(3, "20,00", "222"));
  EXPECT_EQ(0, Pendentes());
  std::vector<std::string> linhas = Diario();
  // Finds the start of function 3 by its args, so that the undo line can be required to come right
  // after it.
  auto inicio = std::find_if(linhas.begin(), linhas.end(), [](const std::string& l) {
    return l.find("\"IniciaFuncaoSiTefInterativo\",\"args\":[3,") != std::string::npos;
  });
  ASSERT_NE(linhas.end(), inicio);
  ASSERT_NE(linhas.end(), inicio + 1);
  // The undo carries the pending transaction's coupon "111" and function 2, not the new function's
  // coupon 222 or function 3.
  EXPECT_EQ("{\"call\":\"undo\",\"args\":[\"111\",\"20250115\",\"101500\",2]}", *(inicio + 1));
  EXPECT_EQ(1, Linhas(linhas, "undo"));
}

TEST_F(SimuladorPendentes, WhichFunctionsUndoIt) {
  struct Caso {
    int funcao;
    const char* valor;
    bool desfaz;
  };
  // Functions 111 to 114 leave the pending payment in place; every other code listed undoes it at
  // its start.
  const Caso casos[] = {{2, "10,00", true},  {0, "10,00", true},  {122, "10,00", true}, {200, "", true},
                        {110, "", true},     {1, "10,00", true},  {111, "", false},     {112, "", false},
                        {113, "", false},    {114, "", false}};
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.funcao);
    ASSERT_EQ(0, Roda(2, "10,00").sts);
    ASSERT_EQ(kContinua, Inicia(c.funcao, c.valor));
    EXPECT_EQ(c.desfaz ? 0 : 1, Pendentes());
    // Interrupting the started function gives -2. The undo FinalizaFuncao then clears whatever is
    // still pending, so each case begins from zero.
    EXPECT_EQ(-2, Passos(api()).Continua(-1).sts);
    api().FinalizaFuncao(0, "1", kData, kHora, "");
    EXPECT_EQ(0, Pendentes());
  }
}

TEST_F(SimuladorPendentes, ConfirmingOrUndoingEndsItOnceAndIsJournaled) {
  struct Caso {
    const char* nome;
    int confirma;
    // A plain function pointer, which the captureless lambdas below convert to.
    void (*finaliza)(const Api&, int);
  };
  const Caso casos[] = {
      {"confirm", 1, [](const Api& a, int c) { a.FinalizaFuncao(c, "1", kData, kHora, ""); }},
      {"undo", 0, [](const Api& a, int c) { a.FinalizaFuncao(c, "1", kData, kHora, ""); }},
      {"confirm transaction", 1, [](const Api& a, int c) { a.FinalizaTransacao(c, "1", kData, kHora); }},
      {"undo transaction", 0, [](const Api& a, int c) { a.FinalizaTransacao(c, "1", kData, kHora); }},
  };
  UsaDiario();
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nome);
    ASSERT_EQ(0, Roda(3, "10,00").sts);
    ASSERT_EQ(1, Pendentes());
    c.finaliza(api(), c.confirma);
    // The finalized line records the confirm flag, coupon, date, time and the pending function's
    // code, 3.
    EXPECT_EQ(std::string("{\"call\":\"finalized\",\"args\":[") + (c.confirma ? "1" : "0") +
                  ",\"1\",\"20250115\",\"101500\",3]}",
              Diario().back());
    EXPECT_EQ(0, Pendentes());
    // A second finalization finds nothing left to act on.
    c.finaliza(api(), c.confirma);
    EXPECT_EQ(1, Linhas(Diario(), "finalized"));
    // Each case drops the journal so that Diario().back() and the counts see only that case's
    // lines.
    std::filesystem::remove(diario_);
  }
  // After every case ended its payment, a new start finds nothing to undo.
  ASSERT_EQ(kContinua, Inicia(2, "10,00"));
  EXPECT_EQ(0, Linhas(Diario(), "undo"));
}

TEST_F(SimuladorPendentes, WithinTheRunOnlyTheFunctionsCouponFinalizesIt) {
  UsaDiario();
  ASSERT_EQ(0, Roda(2, "10,00", Padrao(), "4711").sts);
  api().FinalizaFuncao(1, "4712", kData, kHora, "");
  // An empty coupon is refused too, so two refusals and no finalization are expected.
  api().FinalizaTransacao(0, "", kData, kHora);
  const auto linhas = Diario();
  EXPECT_EQ(1, Pendentes());
  ASSERT_EQ(2, Linhas(linhas, "refused"));
  // The FinalizaFuncao refusal for a different coupon is expected three lines from the end, ahead
  // of the lines the later FinalizaTransacao call wrote.
  EXPECT_NE(std::string::npos, linhas[linhas.size() - 3].find(
                                   "{\"call\":\"refused\",\"args\":[\"FinalizaFuncaoSiTefInterativo\",\"cupom diferente"))
      << linhas[linhas.size() - 3];
  EXPECT_EQ(0, Linhas(linhas, "finalized"));
  // The driver finalizes with the clock of that moment: within the run date and time do not matter.
  api().FinalizaFuncao(1, " 4711 ", "20250116", "235959", "");
  EXPECT_EQ(0, Pendentes());
  EXPECT_EQ(1, Linhas(Diario(), "finalized"));
}

TEST_F(SimuladorPendentes, FailedFunctionsLeaveNothingPending) {
  for (const char* valor : {"10,51", "10,53", "10,54"}) {
    SCOPED_TRACE(valor);
    EXPECT_NE(0, Roda(2, valor).sts);
    EXPECT_EQ(0, Pendentes());
  }
}

TEST_F(SimuladorPendentes, CountIsFilteredByDateAndCoupon) {
  // With nothing pending the count is 0 even for the run's own date.
  EXPECT_EQ(0, api().Pendentes(kData, nullptr));
  ASSERT_EQ(0, Roda(2, "10,00", Padrao(), "55").sts);
  struct Caso {
    const char* data;
    const char* cupom;
    int quantos;
  };
  // A null or empty date or coupon does not filter. A different coupon (56) or date (20250116)
  // gives 0.
  const Caso casos[] = {
      {kData, nullptr, 1}, {kData, "55", 1},     {kData, "", 1},       {"", nullptr, 1},    {nullptr, nullptr, 1},
      {nullptr, "55", 1},  {kData, "56", 0},     {"20250116", nullptr, 0}, {"20250116", "55", 0},
  };
  for (const Caso& c : casos)
    EXPECT_EQ(c.quantos, api().Pendentes(c.data, c.cupom))
        << (c.data ? c.data : "(null)") << " " << (c.cupom ? c.cupom : "(null)");
}

TEST_F(SimuladorPendentes, AStartWhileAFunctionIsOpenIsRefusedOnce) {
  UsaDiario();
  ASSERT_EQ(kContinua, Inicia(2, "10,00"));
  // Leaves the function waiting at its first question without answering.
  Passos(api()).AtePergunta();  // the automation stops answering in the middle of the function
  // The second start is refused with -12 and drops the open function, so the next Continua gets -1
  // and a later Roda runs normally.
  EXPECT_EQ(-12, Inicia(2, "10,00"));
  EXPECT_EQ(-1, Passos(api()).Continua().sts) << "the open function was dropped";
  EXPECT_EQ(1, Linhas(Diario(), "refused"));
  EXPECT_EQ(0, Roda(2, "10,00").sts);
}

TEST_F(SimuladorPendentesEntreCargas, TheApprovalIsOnDiskBeforeTheResultReturns) {
  ASSERT_EQ(kContinua, Inicia(2, "10,00", "321"));
  Passos p(api());
  Retorno r = p.AtePergunta();
  ASSERT_EQ(21, r.comando);
  // Nothing is written while the menu (21) is still unanswered; the record appears only with the
  // approval.
  EXPECT_FALSE(std::filesystem::exists(Arquivo()));
  std::map<int, std::string> campos;
  // Collects the fields sent as command 0 (134 and 133 among them) to rebuild the expected record.
  for (r = p.Continua(0, "1"); r.sts == kContinua; r = p.Continua())
    if (r.comando == 0) campos[r.campo] = r.texto;
  ASSERT_EQ(0, r.sts);
  // With the payment as the network will remember it once confirmed.
  EXPECT_EQ("{\"cupom\":\"321\",\"data\":\"20250115\",\"hora\":\"101500\",\"funcao\":2,\"venda\":{\"nsu\":\"" +
                campos[134] + "\",\"nsuHost\":\"" + campos[133] +
                "\",\"data\":\"20250115\",\"hora\":\"101500\",\"centavos\":1000,\"tipo\":\"debito\","
                "\"cancelada\":false}}\n",
            Conteudo(Arquivo()));
  std::vector<std::string> restos;
  for (const auto& e : std::filesystem::directory_iterator(controle_)) restos.push_back(e.path().filename());
  // Only the record is left in the folder, with no other file beside it.
  EXPECT_EQ(std::vector<std::string>{"TransacaoPendente.json"}, restos) << "no temporary file left";
  api().FinalizaFuncao(1, "321", kData, kHora, "");
  EXPECT_FALSE(std::filesystem::exists(Arquivo()));
  EXPECT_TRUE(std::filesystem::is_directory(controle_)) << "the folder itself stays";
}

// After a reload the coupon, date and time must all match, with blanks trimmed. Each case is tried
// both as confirm and as undo.
TEST_F(SimuladorPendentesEntreCargas, AfterARestartOnlyCouponDateAndTimeTogetherFinalizeIt) {
  struct Caso {
    const char* nome;
    const char* cupom;
    const char* data;
    const char* hora;
    bool aceita;
  };
  const Caso casos[] = {
      {"all three", "900", kData, kHora, true},   {"blanks around", " 900 ", " 20250115", "101500 ", true},
      {"other coupon", "901", kData, kHora, false}, {"other date", "900", "20250116", kHora, false},
      {"other time", "900", kData, "101501", false}, {"no coupon", "", kData, kHora, false},
  };
  for (const Caso& c : casos) {
    for (int confirma : {1, 0}) {
      SCOPED_TRACE(std::string(c.nome) + (confirma ? " confirm" : " undo"));
      ASSERT_EQ(0, DebitoAprovado(api(), "900"));
      auto lib = Recarregar();
      UsaDiario();
      ASSERT_EQ(1, api().Pendentes(kData, "900")) << "the pending transaction survived the reload";
      api().FinalizaFuncao(confirma, c.cupom, c.data, c.hora, "");
      const auto linhas = Diario();
      EXPECT_EQ(c.aceita ? 0 : 1, Pendentes());
      EXPECT_EQ(c.aceita, !std::filesystem::exists(Arquivo()));
      EXPECT_EQ(c.aceita ? 1 : 0, Linhas(linhas, "finalized"));
      EXPECT_EQ(c.aceita ? 0 : 1, Linhas(linhas, "refused"));
      if (c.aceita) {
        EXPECT_EQ(std::string("{\"call\":\"finalized\",\"args\":[") + std::to_string(confirma) +
                      ",\"900\",\"20250115\",\"101500\",2]}",
                  linhas.back());
      }
      // Whatever is left is undone when the next function starts.
      ASSERT_EQ(kContinua, Inicia(111, ""));
      // Function 111 does not undo, so the record survives its start. The start of function 2 then
      // undoes it: one undo when the finalization was refused, none when it was accepted.
      EXPECT_EQ(-2, Passos(api()).Continua(-1).sts);
      ASSERT_EQ(kContinua, Inicia(2, "10,00", "1"));
      EXPECT_EQ(-2, Passos(api()).Continua(-1).sts);
      EXPECT_EQ(c.aceita ? 0 : 1, Linhas(Diario(), "undo"));
      EXPECT_FALSE(std::filesystem::exists(Arquivo()));
      // Puts the object Recarregar returned back into lib_, then drops the journal setting and
      // file so the next iteration counts from nothing.
      lib_ = std::move(lib);
      unsetenv("CLISITEF_SIM_JOURNAL");
      std::filesystem::remove(diario_);
    }
  }
}

TEST_F(SimuladorPendentesEntreCargas, ALeftoverIsUndoneAtTheNextStartAfterAReload) {
  ASSERT_EQ(0, DebitoAprovado(api(), "77"));
  auto lib = Recarregar();
  UsaDiario();
  ASSERT_EQ(kContinua, Inicia(3, "20,00", "78"));
  const auto linhas = Diario();
  // The journal holds just the start of function 3 and, right after it, the undo of coupon 77 left
  // by the earlier load.
  ASSERT_EQ(2u, linhas.size());
  EXPECT_EQ("{\"call\":\"undo\",\"args\":[\"77\",\"20250115\",\"101500\",2]}", linhas[1]);
  EXPECT_FALSE(std::filesystem::exists(Arquivo()));
  EXPECT_EQ(0, Pendentes());
}

// The child loads its own library, approves a debit under coupon 6060 and kills itself with
// SIGKILL, so no finalization or cleanup runs. The parent then reloads and must still find the
// payment pending.
TEST_F(SimuladorPendentesEntreCargas, SurvivesAProcessKilledRightAfterTheApproval) {
  const pid_t filho = fork();
  ASSERT_GE(filho, 0);
  if (filho == 0) {
    Biblioteca b(CLISITEF_SIM_BIBLIOTECA);
    // Exit codes 3, 4 and 5 tell where the child stopped; 5 only if SIGKILL did not end it.
    if (!b.Carregada()) _exit(3);
    Api a(b);
    if (DebitoAprovado(a, "6060") != 0) _exit(4);
    kill(getpid(), SIGKILL);
    _exit(5);
  }
  int status = 0;
  ASSERT_EQ(filho, waitpid(filho, &status, 0));
  // If the child exited instead of being killed, its exit code is shown to tell which step failed.
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit code " << WEXITSTATUS(status);
  EXPECT_EQ(SIGKILL, WTERMSIG(status));
  auto lib = Recarregar();
  EXPECT_EQ(1, api().Pendentes(kData, "6060"));
  EXPECT_EQ(1, api().Pendentes("", nullptr));
  api().FinalizaFuncao(1, "6060", kData, kHora, "");
  EXPECT_EQ(0, Pendentes());
}

TEST_F(SimuladorPendentesEntreCargas, AnUnreadableRecordIsIgnoredAndReplaced) {
  std::filesystem::create_directories(controle_);
  // Truncated JSON: the count reads 0, the journal gets a "controle" entry for the invalid file,
  // and the next approval overwrites it.
  std::ofstream(Arquivo()) << "{\"cupom\":";
  UsaDiario();
  EXPECT_EQ(0, Pendentes());
  EXPECT_NE(std::string::npos, DiarioInteiro().find("{\"call\":\"controle\",\"args\":[\"arquivo inv\xC3\xA1lido\""));
  ASSERT_EQ(0, Roda(2, "10,00", Padrao(), "12").sts);
  EXPECT_NE(std::string::npos, Conteudo(Arquivo()).find("\"cupom\":\"12\""));
}

TEST_F(SimuladorPendentesEntreCargas, TheControlFolderIsNextToTheLibrary) {
  const std::string pasta = Temporario("dll");
  std::filesystem::create_directories(pasta);
  std::filesystem::copy_file(CLISITEF_SIM_BIBLIOTECA, pasta + "/libclisitef.so");
  // With CLISITEF_SIM_CONTROLE unset, the control folder is NaoExcluirControleCliSiTef beside the
  // library copy.
  unsetenv("CLISITEF_SIM_CONTROLE");
  {
    Biblioteca b(pasta + "/libclisitef.so", false);
    ASSERT_TRUE(b.Carregada()) << b.Erro();
    Api a(b);
    ASSERT_EQ(0, DebitoAprovado(a, "31"));
    EXPECT_TRUE(std::filesystem::exists(pasta + "/NaoExcluirControleCliSiTef/TransacaoPendente.json"));
    a.FinalizaFuncao(1, "31", kData, kHora, "");
    EXPECT_FALSE(std::filesystem::exists(pasta + "/NaoExcluirControleCliSiTef/TransacaoPendente.json"));
  }
  // Runs after the block has destroyed `a` and `b`.
  std::filesystem::remove_all(pasta);
}

TEST_F(SimuladorPendentesEntreCargas, TheFailureSwitchRefusesTheFinalizationsItNames) {
  struct Caso {
    const char* valor;
    std::vector<int> finalizacoes;  // 1 confirm, 0 undo, in order
    std::vector<int> pendentes;     // pending after each
  };
  // "confirma" refuses every confirmation, so 1, 1 stay pending and the undo clears it. "desfaz"
  // refuses the undo. "ambas" refuses both. "confirma:1" refuses only the first confirmation of
  // the load. An empty value refuses none.
  const Caso casos[] = {
      {"confirma", {1, 1, 0}, {1, 1, 0}},
      {"desfaz", {0, 1}, {1, 0}},
      {"ambas", {1, 0}, {1, 1}},
      {"confirma:1", {1, 1}, {1, 0}},
      {"", {1}, {0}},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.valor);
    // Reloading per case resets the count of refusals that "confirma:1" relies on.
    const auto biblioteca = Recarregar();  // the count of refusals is per load
    setenv("CLISITEF_SIM_FALHA_FINALIZACAO", c.valor, 1);
    UsaDiario();
    ASSERT_EQ(0, Roda(3, "10,00").sts);
    for (std::size_t i = 0; i < c.finalizacoes.size(); ++i) {
      api().FinalizaFuncao(c.finalizacoes[i], "1", kData, kHora, "");
      EXPECT_EQ(c.pendentes[i], Pendentes()) << "after finalization " << i;
    }
    const auto linhas = Diario();
    const int recusas = static_cast<int>(std::count_if(linhas.begin(), linhas.end(), [](const std::string& l) {
      return l.find("\"refused\"") != std::string::npos && l.find("falha simulada") != std::string::npos;
    }));
    // Each finalization that left the payment pending must have written exactly one "falha
    // simulada" refusal.
    EXPECT_EQ(recusas, static_cast<int>(std::count(c.pendentes.begin(), c.pendentes.end(), 1)));
    // Whatever it refused, the next function undoes it, as the network does.
    if (Pendentes() == 1) {
      ASSERT_EQ(kContinua, Inicia(2, "10,00"));
      EXPECT_EQ(0, Pendentes());
    }
    unsetenv("CLISITEF_SIM_FALHA_FINALIZACAO");
    std::filesystem::remove(diario_);
  }
}
