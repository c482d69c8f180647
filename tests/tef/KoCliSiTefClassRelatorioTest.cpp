// Receipt report printing of the TEF driver base: copies, tear-offs, freeing the printer,
// special texts, retries, and the confirmation or undo that follows.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <numeric>

#include "TestDriver.h"

using namespace teftest;

namespace {

// A receipt in file-exchange codes: copy 1 lines "1-01".., copy 2 lines "2-01"...
std::unique_ptr<TKoCliSiTefResp> Comprovante(int linhas1, int linhas2, const std::string& operador = "",
                                             const std::string& cliente = "") {
  // Builds the response the driver replays: every field is written through GravaInformacao, and
  // ConteudoToProperty then copies the content into properties, so it must come after all the
  // writes.
  auto r = std::make_unique<TRespSemCopiaDaPrimeiraVia>();
  auto& c = r->Conteudo();
  auto grava = [&c](int codigo, int seq, const std::string& v) { c.GravaInformacao(codigo, seq, ToAnsi(v)); };
  // Labels are zero-padded only below 10, so linha(1, 5) gives "1-05" and linha(2, 12) gives
  // "2-12".
  auto linha = [](int via, int n) { return std::to_string(via) + "-" + (n < 10 ? "0" : "") + std::to_string(n); };
  grava(0, 0, "ADM");
  grava(3, 0, "1000");
  grava(10, 0, "REDE");
  grava(12, 0, "777");
  // Code 28 holds the larger of the two counts, so Comprovante(3, 2) writes "3".
  grava(28, 0, std::to_string(std::max(linhas1, linhas2)));
  // Each copy-1 line is stored quoted under sequence n from 1, so with linhas1 = 0 no code 29
  // entry exists.
  for (int n = 1; n <= linhas1; ++n) grava(29, n, "\"" + linha(1, n) + "\"");
  // Code 714 is written only when copy 2 has lines, so Comprovante(3, 0) has no entry for it.
  if (linhas2 > 0) grava(714, 0, std::to_string(linhas2));
  for (int n = 1; n <= linhas2; ++n) grava(715, n, "\"" + linha(2, n) + "\"");
  // The operator and client texts are written even when empty; the special-text cases expect an
  // empty one to produce no display message.
  grava(30, 0, operador);
  grava(31, 0, cliente);
  r->ConteudoToProperty();
  return r;
}

const char* const kAbre = "ECF opeAbreGerencial";
const char* const kFecha = "ECF opeFechaGerencial";
const char* const kPula = "ECF opePulaLinhas";
// The question expected after a failed print, in the same form the fixture records host messages.
const char* const kPergunta = "Msg opmYesNo Impressora não responde\r\nDeseja imprimir novamente ?";

class Relatorio : public ::testing::Test, protected Bancada {
 protected:
  void SetUp() override {
    // Events are hooked before Inicializar, and the call log is cleared after it, so each test
    // starts with an empty log.
    LigarEventos();
    tef->SetName("KoCliSiTef1");
    tef->Inicializar(gpCliSiTef);
    driver->chamadas.clear();
    // This header is what the log lines checked later carry, as in "Teste ImprimirRelatorio: ADM".
    driver->Req().SetHeader("ADM");
    // Each printed copy: its line count, and whether the backup was already on disk.
    auto imprime = tef->OnComandaECFImprimeVia;
    // The previous handler is captured by value and still runs. The copy is recorded before that
    // call, so the backup check shows the disk as it was when the copy was sent.
    tef->OnComandaECFImprimeVia = [this, imprime](TKoCliSiTefTipoRelatorio tipo, int via,
                                                  const std::vector<std::string>& linhas, int& ret) {
      vias.push_back(std::to_string(linhas.size()) + (std::filesystem::exists(Backup()) ? " com backup" : ""));
      imprime(tipo, via, linhas, ret);
    };
  }

  // Only this fixed file name is looked for, and the copy log line in the first test must name it.
  std::string Backup() const { return tef->PathBackup() + "/KoCliSiTef_Teste_001.tef"; }
  // True when the log holds exactly this line.
  bool NoLog(const std::string& linha) const {
    const auto linhas = LinhasLog();
    return std::find(linhas.begin(), linhas.end(), linha) != linhas.end();
  }
  // Total milliseconds slept so far, e.g. pausas {100, 100} gives 200.
  int Dormido() const { return std::accumulate(pausas.begin(), pausas.end(), 0); }

  // One entry per printed copy, such as "40 com backup".
  std::vector<std::string> vias;
};

}  // namespace

TEST_F(Relatorio, TwoCopiesPrintInOneReportWithATearOffBetween) {
  driver->UsarResposta(Comprovante(40, 40));
  driver->ImprimirRelatorio();
  // Both copies share one opened report: a line skip and a tear-off prompt separate them, and the
  // report is closed once.
  EXPECT_EQ(host, (std::vector<std::string>{kAbre, "Via trGerencial 1 1-01", kPula,
                                            "Msg opmDestaqueVia Destaque a 2ª Via", "Via trGerencial 2 2-01", kFecha}));
  EXPECT_EQ(vias, (std::vector<std::string>{"40 com backup", "40 com backup"}));
  // 777 is the value written under code 12.
  EXPECT_EQ(driver->chamadas, std::vector<std::string>{"CNF 777"});
  // The backup existed while each copy printed and is gone after the confirmation.
  EXPECT_FALSE(std::filesystem::exists(Backup()));
  EXPECT_TRUE(NoLog("Teste ImprimirRelatorio: ADM"));
  EXPECT_TRUE(NoLog("KoCliSiTef1 CopiarResposta: ADM - 0 Arq: " + Backup()));
  // With no special texts there is nothing to wait for, so no sleep happens.
  EXPECT_TRUE(pausas.empty());
}

TEST_F(Relatorio, CopiesFollowNumViasAndTheLinesPresent) {
  struct Caso {
    int numVias, linhas1, linhas2;
    std::vector<std::string> host;
  };
  // Worked cases. With (2, 3, 0) only copy 1 has lines, so one copy prints. With (1, 3, 3) only
  // the first copy prints. With (2, 0, 3) copy 2 prints under its own number. With (3, 3, 2) the
  // third copy reuses copy-2 lines, hence "Via trGerencial 3 2-01".
  const Caso casos[] = {
      {2, 3, 0, {kAbre, "Via trGerencial 1 1-01", kFecha}},
      {1, 3, 3, {kAbre, "Via trGerencial 1 1-01", kFecha}},
      {2, 0, 3, {kAbre, "Via trGerencial 2 2-01", kFecha}},
      {3, 3, 2, {kAbre, "Via trGerencial 1 1-01", kPula, "Msg opmDestaqueVia Destaque a 2ª Via",
                 "Via trGerencial 2 2-01", kPula, "Msg opmDestaqueVia Destaque a 3ª Via", "Via trGerencial 3 2-01",
                 kFecha}},
  };
  for (const Caso& c : casos) {
    // The fixture is shared by every case, so the recorded messages and calls are reset on each
    // pass.
    host.clear();
    driver->chamadas.clear();
    driver->SetNumVias(c.numVias);
    driver->UsarResposta(Comprovante(c.linhas1, c.linhas2));
    driver->ImprimirRelatorio();
    EXPECT_EQ(host, c.host) << c.numVias << " " << c.linhas1 << " " << c.linhas2;
    EXPECT_EQ(driver->chamadas, std::vector<std::string>{"CNF 777"});
  }
}

TEST_F(Relatorio, ThePrinterIsFreedFirst) {
  // Each first state is paired with the commands expected to free the printer before the report
  // opens.
  const std::pair<const char*, std::vector<std::string>> casos[] = {
      {"L", {}},
      {"C", {"ECF opeFechaVinculado"}},
      {"G", {kFecha}},
      {"R", {kFecha}},
      {"N", {"ECF opeCancelaCupom"}},
      {"P", {"ECF opeCancelaCupom"}},
      {"V", {"ECF opeCancelaCupom"}},
      {"O", {}},  // no command for it; free when asked again
  };
  for (const auto& [estado, comandos] : casos) {
    host.clear();
    // The printer reports the case's state first and "L" after that.
    estados = {estado, "L"};
    driver->UsarResposta(Comprovante(2, 0));
    driver->ImprimirRelatorio();
    std::vector<std::string> esperado = comandos;
    // Whatever freed the printer, the same one-copy report follows.
    for (const char* h : {kAbre, "Via trGerencial 1 1-01", kFecha}) esperado.push_back(h);
    EXPECT_EQ(host, esperado) << estado;
  }
}

TEST_F(Relatorio, ABusyPrinterIsAskedAboutAndANoUndoesTheTransaction) {
  driver->UsarResposta(Comprovante(2, 2));
  // Both reads say "V", so the cancel does not free the printer and the question is asked. No
  // answer is set here, and the expected undo follows it.
  estados = {"V", "V"};
  try {
    driver->ImprimirRelatorio();
    ADD_FAILURE() << "printed";
  } catch (const EKoCliSiTefECF& e) {
    EXPECT_STREQ(e.what(), "Impressão de Relatório Falhou");
  }
  EXPECT_EQ(host, (std::vector<std::string>{"ECF opeCancelaCupom", kPergunta}));
  EXPECT_EQ(driver->chamadas, std::vector<std::string>{"NCN 777 100000"});
  // The backup is removed after an undo as well.
  EXPECT_FALSE(std::filesystem::exists(Backup()));
}

TEST_F(Relatorio, AYesPrintsAgainUntilItWorks) {
  driver->UsarResposta(Comprovante(2, 2));
  // One print failure followed by a yes reopens the whole report from copy 1, as the second kAbre
  // shows.
  falhasImprimeVia = 1;
  respostaSimNao = mrYes;
  driver->ImprimirRelatorio();
  EXPECT_EQ(host, (std::vector<std::string>{kAbre, "Via trGerencial 1 1-01", kPergunta, kAbre,
                                            "Via trGerencial 1 1-01", kPula, "Msg opmDestaqueVia Destaque a 2ª Via",
                                            "Via trGerencial 2 2-01", kFecha}));
  EXPECT_EQ(driver->chamadas, std::vector<std::string>{"CNF 777"});
  EXPECT_FALSE(std::filesystem::exists(Backup()));
}

TEST_F(Relatorio, SpecialTextsStayFiveSecondsThenAreRemoved) {
  struct Caso {
    const char* operador;
    const char* cliente;
    std::vector<std::string> exibidas;
  };
  const Caso casos[] = {
      {"OPER", "CLI", {"Msg opmExibirMsgOperador OPER", "Msg opmExibirMsgCliente CLI"}},
      {"OPER", "", {"Msg opmExibirMsgOperador OPER"}},
      {"", "CLI", {"Msg opmExibirMsgCliente CLI"}},
  };
  for (const Caso& c : casos) {
    host.clear();
    pausas.clear();
    driver->chamadas.clear();
    driver->UsarResposta(Comprovante(2, 0, c.operador, c.cliente));
    // The start time is taken on the test clock, which moves only while the component sleeps.
    const auto inicio = Clock::Now();
    std::vector<std::string> removidasEm;
    tef->OnExibeMsg = [&](TKoCliSiTefOperacaoMensagem op, const std::string& msg, int&) {
      host.push_back(std::string("Msg ") + GetEnumName(op) + " " + msg);
      // Records whether at least 5000 ms had passed when the operator text was removed. Exactly
      // one entry, "1", is expected.
      if (op == opmRemoverMsgOperador)
        removidasEm.push_back(std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 Clock::Now() - inicio).count() >= 5000));
    };
    driver->ImprimirRelatorio();
    std::vector<std::string> esperado = c.exibidas;
    // Both removal messages are sent with empty text, even when only one text was shown.
    for (const char* h : {kAbre, "Via trGerencial 1 1-01", kFecha, "Msg opmRemoverMsgOperador ",
                          "Msg opmRemoverMsgCliente "})
      esperado.push_back(h);
    EXPECT_EQ(host, esperado) << c.operador << "|" << c.cliente;
    EXPECT_EQ(removidasEm, std::vector<std::string>{"1"});
    // The clock moves only while the component sleeps, EsperaSleep milliseconds at a time.
    EXPECT_GE(Dormido(), 5000);
    // The last sleep may pass 5000 by less than one EsperaSleep.
    EXPECT_LT(Dormido(), 5000 + tef->EsperaSleep());
    EXPECT_TRUE(std::all_of(pausas.begin(), pausas.end(), [&](int ms) { return ms == tef->EsperaSleep(); }));
    EXPECT_EQ(driver->chamadas, std::vector<std::string>{"CNF 777"});
  }
}

// A clock set back while the texts are on show must not hold them until it catches up.
TEST_F(Relatorio, AClockSetBackDoesNotStretchTheHoldOfTheTexts) {
  driver->UsarResposta(Comprovante(2, 0, "OPER"));
  bool atrasado = false;
  // Each sleep advances the clock by its length. Once the total reaches 1000 ms, the clock is also
  // set back one hour, a single time only.
  tef->Dormir = [&](int ms) {
    pausas.push_back(ms);
    auto agora = Clock::Now() + std::chrono::milliseconds(ms);
    if (!atrasado && Dormido() >= 1000) {
      agora -= std::chrono::hours(1);
      atrasado = true;
    }
    Clock::SetNowForTests(agora);
  };
  driver->ImprimirRelatorio();
  EXPECT_TRUE(atrasado);
  // Only the round in which the clock went back is not counted.
  EXPECT_GE(Dormido(), 5000);
  // LE rather than LT allows the one uncounted round.
  EXPECT_LE(Dormido(), 5000 + tef->EsperaSleep());
  // The texts are still removed at the end.
  EXPECT_EQ(host.back(), "Msg opmRemoverMsgCliente ");
}

TEST_F(Relatorio, AFailedPrintingRemovesTheTextsAtOnce) {
  driver->UsarResposta(Comprovante(2, 0, "OPER"));
  falhasImprimeVia = -1;
  // Printing fails, so the texts are removed right after the failed copy, before the question and
  // with no wait.
  EXPECT_THROW(driver->ImprimirRelatorio(), EKoCliSiTefECF);
  EXPECT_EQ(host, (std::vector<std::string>{"Msg opmExibirMsgOperador OPER", kAbre, "Via trGerencial 1 1-01",
                                            "Msg opmRemoverMsgOperador ", "Msg opmRemoverMsgCliente ", kPergunta}));
  EXPECT_TRUE(pausas.empty());
  EXPECT_EQ(driver->chamadas, std::vector<std::string>{"NCN 777 100000"});
}

TEST_F(Relatorio, AnotherErrorUndoesTheTransactionAndPropagates) {
  driver->UsarResposta(Comprovante(2, 0, "OPER"));
  // Replacing the handler outright means no copy is recorded; every print raises a plain
  // Exception.
  tef->OnComandaECFImprimeVia = [](TKoCliSiTefTipoRelatorio, int, const std::vector<std::string>&, int&) {
    throw Exception("queda do host");
  };
  try {
    driver->ImprimirRelatorio();
    ADD_FAILURE() << "printed";
  } catch (const EKoCliSiTefErro&) {
    // The exception must reach the caller unchanged, not wrapped as a TEF error.
    ADD_FAILURE() << "turned into a TEF error";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "queda do host");
  }
  EXPECT_EQ(host, (std::vector<std::string>{"Msg opmExibirMsgOperador OPER", kAbre, "Msg opmRemoverMsgOperador ",
                                            "Msg opmRemoverMsgCliente "}));
  EXPECT_TRUE(pausas.empty());
  EXPECT_EQ(driver->chamadas, std::vector<std::string>{"NCN 777 100000"});
  EXPECT_FALSE(std::filesystem::exists(Backup()));
}

TEST_F(Relatorio, AFailingConfirmationStillDeletesTheBackup) {
  driver->UsarResposta(Comprovante(2, 0));
  // The confirmation for 777 is refused, yet it is still sent, nothing is thrown and the backup
  // goes.
  driver->nsuRecusados = {"777"};
  EXPECT_NO_THROW(driver->ImprimirRelatorio());
  EXPECT_EQ(driver->chamadas, std::vector<std::string>{"CNF 777"});
  EXPECT_FALSE(std::filesystem::exists(Backup()));
}

TEST_F(Relatorio, WithoutReceiptLinesNothingHappens) {
  driver->UsarResposta(Comprovante(0, 0));
  driver->ImprimirRelatorio();
  // With no lines there is no printing, no confirmation, no backup file and no log line.
  EXPECT_TRUE(host.empty());
  EXPECT_TRUE(driver->chamadas.empty());
  EXPECT_TRUE(std::filesystem::is_empty(tef->PathBackup()));
  EXPECT_FALSE(NoLog("Teste ImprimirRelatorio: ADM"));
}

TEST_F(Relatorio, ARequestNotStartedStopsEverything) {
  driver->UsarResposta(Comprovante(2, 2));
  // The request check fails before anything is shown, sent or saved.
  driver->falharChecarRequisicao = true;
  EXPECT_THROW(driver->ImprimirRelatorio(), EKoCliSiTefErro);
  EXPECT_TRUE(host.empty());
  EXPECT_TRUE(driver->chamadas.empty());
  EXPECT_TRUE(std::filesystem::is_empty(tef->PathBackup()));
}

TEST_F(Relatorio, ABackupThatCannotBeWrittenStopsBeforePrinting) {
  driver->UsarResposta(Comprovante(2, 2));
  // Removing the backup folder makes the save fail before the report is opened.
  std::filesystem::remove_all(tef->PathBackup());
  EXPECT_ANY_THROW(driver->ImprimirRelatorio());
  EXPECT_TRUE(host.empty());
  EXPECT_TRUE(driver->chamadas.empty());
}

TEST_F(Relatorio, WithoutABackupNothingIsConfirmedOrUndone) {
  driver->SetSalvarArquivoBackup(false);
  driver->UsarResposta(Comprovante(2, 0));
  driver->ImprimirRelatorio();
  EXPECT_EQ(host, (std::vector<std::string>{kAbre, "Via trGerencial 1 1-01", kFecha}));
  // No backup means no "com backup" suffix, and neither confirmation nor undo is sent.
  EXPECT_EQ(vias, std::vector<std::string>{"2"});
  EXPECT_TRUE(driver->chamadas.empty());
}

TEST_F(Relatorio, ABackupThatCannotBeDeletedEndsTheDecision) {
  driver->UsarResposta(Comprovante(2, 0));
  // While printing, the backup's name becomes a folder that cannot be removed.
  auto imprime = tef->OnComandaECFImprimeVia;
  tef->OnComandaECFImprimeVia = [&, imprime](TKoCliSiTefTipoRelatorio tipo, int via,
                                             const std::vector<std::string>& linhas, int& ret) {
    std::filesystem::remove(Backup());
    // A folder holding a file takes the backup's place, so deleting it fails. Confirmation still
    // happens, and the failure is only logged.
    std::filesystem::create_directory(Backup());
    WriteBytes(Backup() + "/dentro", "x");
    imprime(tipo, via, linhas, ret);
  };
  EXPECT_NO_THROW(driver->ImprimirRelatorio());
  EXPECT_EQ(driver->chamadas, std::vector<std::string>{"CNF 777"});
  EXPECT_TRUE(NoLog("Teste ImprimirRelatorio: não foi possível apagar " + Backup()));
}
