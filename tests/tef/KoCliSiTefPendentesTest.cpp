// The TEF component's pending responses: undoing and confirming them all, grouping by payment
// method, and printing their receipts (linked coupons, management reports, retries).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <numeric>

#include "TestDriver.h"

using namespace teftest;

namespace {

// The fixture builds on the Bancada bench, which supplies the component (tef), the test driver,
// the host's recorded calls, the sleeps (pausas) and the printer states. SetUp connects the events
// and initializes through the CliSiTef driver.
class Pendentes : public ::testing::Test, protected Bancada {
 protected:
  void SetUp() override {
    LigarEventos();
    tef->Inicializar(gpCliSiTef);
    // Clears the driver's calls from initialization, so each test sees only the calls its own
    // steps cause.
    driver->chamadas.clear();
  }

  // Host entries that start with the prefix, in order.
  std::vector<std::string> HostCom(const std::string& prefixo) const {
    std::vector<std::string> r;
    // rfind with position 0 matches only at the start, which makes it a starts-with test.
    for (const auto& h : host)
      if (h.rfind(prefixo, 0) == 0) r.push_back(h);
    return r;
  }
  // Host entries after the first one equal to marco.
  std::vector<std::string> HostDepoisDe(const std::string& marco) const {
    // If marco never appears, the result is empty rather than the whole list.
    auto it = std::find(host.begin(), host.end(), marco);
    return it == host.end() ? std::vector<std::string>{} : std::vector<std::string>(it + 1, host.end());
  }
  bool NoLog(const std::string& linha) const {
    // The line must match exactly; a line that merely contains the text does not count.
    const auto linhas = LinhasLog();
    return std::find(linhas.begin(), linhas.end(), linha) != linhas.end();
  }
  // A response whose backup and pending-response files exist on disk.
  TKoCliSiTefResp& PendenteComArquivos(const DadosResposta& d) {
    // Both files sit under the bench folder and hold a minimal record, so tests can check whether
    // the component deletes or keeps them.
    TKoCliSiTefResp& r = Pendente(d);
    r.SetArqBackup(pasta / ("KoCliSiTef_Teste_" + d.nsu + ".tef"));
    r.SetArqRespPendente(pasta / ("resp_" + d.nsu + ".txt"));
    WriteBytes(r.ArqBackup(), "000-000 = CRT\r\n");
    WriteBytes(r.ArqRespPendente(), "000-000 = CRT\r\n");
    return r;
  }
};

// The question shown when a receipt fails to print. Tests use it to find where the retry begins
// and to count how often it was asked.
const char* const kPergunta = "Msg opmYesNo Impressora não responde\r\nDeseja imprimir novamente ?";

}  // namespace

// ---- Undo and confirmation of the whole sale ----

TEST_F(Pendentes, CancelarInServiceModeTouchesNothing) {
  // In service mode the pending responses are left untouched: the driver gets no call, no
  // notification is sent and the list keeps its entry.
  tef->SetModoServico(true);
  Pendente({.nsu = "1"});
  bool notificado = false;
  tef->OnDepoisCancelarTransacoes = [&](TKoCliSiTefRespostasPendentes&) { notificado = true; };
  tef->CancelarTransacoesPendentes();
  EXPECT_TRUE(driver->chamadas.empty());
  EXPECT_FALSE(notificado);
  EXPECT_EQ(tef->RespostasPendentes().Count(), 1);
}

TEST_F(Pendentes, CancelarUndoesThroughEveryEnabledDriverNotifiesAndEmpties) {
  // Two extra drivers are added and only Outro is enabled, so the undo has to reach every enabled
  // driver and skip the disabled one.
  auto& outro = static_cast<TestDriver&>(tef->TEFList().Add(std::make_unique<TestDriver>(*tef, "Outro")));
  auto& desligado = static_cast<TestDriver&>(tef->TEFList().Add(std::make_unique<TestDriver>(*tef, "Desligado")));
  outro.SetHabilitado(true);
  Pendente({.nsu = "1"});
  Pendente({.nsu = "2"});
  int vistos = -1;
  // The notification runs before the list is emptied, so it sees both responses.
  tef->OnDepoisCancelarTransacoes = [&](TKoCliSiTefRespostasPendentes& l) { vistos = l.Count(); };
  tef->CancelarTransacoesPendentes();
  EXPECT_EQ(driver->chamadas, std::vector<std::string>{"CancelarTransacoesPendentesClass"});
  EXPECT_EQ(outro.chamadas, std::vector<std::string>{"CancelarTransacoesPendentesClass"});
  EXPECT_TRUE(desligado.chamadas.empty());
  EXPECT_EQ(vistos, 2);
  EXPECT_EQ(tef->RespostasPendentes().Count(), 0);
}

TEST_F(Pendentes, NotificationsThatRaiseStillEmptyTheList) {
  // Both notifications throw. The exception reaches the caller, but the list is emptied anyway.
  tef->OnDepoisCancelarTransacoes = [](TKoCliSiTefRespostasPendentes&) { throw Exception("falha no host"); };
  tef->OnDepoisConfirmarTransacoes = [](TKoCliSiTefRespostasPendentes&) { throw Exception("falha no host"); };
  Pendente({.nsu = "1"});
  EXPECT_THROW(tef->CancelarTransacoesPendentes(), Exception);
  EXPECT_EQ(tef->RespostasPendentes().Count(), 0);
  Pendente({.nsu = "1"});
  EXPECT_THROW(tef->ConfirmarTransacoesPendentes(), Exception);
  EXPECT_EQ(tef->RespostasPendentes().Count(), 0);
}

TEST_F(Pendentes, ConfirmarSendsOneConfirmationPerResponseAndDeletesItsFiles) {
  // A response with its confirmation already sent gets no second CNF, so only NSU 22 is confirmed.
  // Files are deleted for both responses, and by the time of the notification both are marked as
  // confirmed.
  TKoCliSiTefResp& jaConfirmada = PendenteComArquivos({.nsu = "11", .cnfEnviado = true});
  TKoCliSiTefResp& nova = PendenteComArquivos({.nsu = "22"});
  const std::vector<std::string> arquivos = {jaConfirmada.ArqBackup(), jaConfirmada.ArqRespPendente(),
                                             nova.ArqBackup(), nova.ArqRespPendente()};
  std::vector<bool> confirmadas;
  tef->OnDepoisConfirmarTransacoes = [&](TKoCliSiTefRespostasPendentes& l) {
    for (int i = 0; i < l.Count(); ++i) confirmadas.push_back(l.Objects(i).CNFEnviado());
  };
  tef->ConfirmarTransacoesPendentes();
  EXPECT_EQ(driver->chamadas, std::vector<std::string>{"CNF 22"});
  for (const auto& a : arquivos) EXPECT_FALSE(std::filesystem::exists(a)) << a;
  EXPECT_EQ(confirmadas, (std::vector<bool>{true, true}));
  EXPECT_EQ(tef->RespostasPendentes().Count(), 0);
  EXPECT_TRUE(NoLog("ConfirmarTransacoesPendentes"));
  // A confirmation that succeeds at once needs no sleeps.
  EXPECT_TRUE(pausas.empty());
}

// A confirmation that keeps failing is given up after a bounded number of paused tries; its
// files stay for the recovery at the next initialization and the sale goes on.
TEST_F(Pendentes, ConfirmarGivesUpAFailingConfirmationAfterBoundedTries) {
  struct Caso {
    // falhas is how many CNF calls fail before one succeeds, tentativas the expected number of CNF
    // calls for NSU 111, and mantido whether that response's files are kept.
    int falhas;  // -1: always
    int tentativas;
    bool mantido;
  };
  // With the limit at 3 tries: always failing gives 3 calls and files kept; one failure gives 2
  // calls; two failures give 3 calls, the last succeeding. In the last two cases the files are
  // deleted.
  for (const Caso c : {Caso{-1, 3, true}, Caso{1, 2, false}, Caso{2, 3, false}}) {
    driver->chamadas.clear();
    pausas.clear();
    // Only NSU 111 is made to fail. NSU 222 must get its one CNF regardless.
    driver->nsuRecusados = {"111"};
    driver->falhasCNF = c.falhas;
    TKoCliSiTefResp& falha = PendenteComArquivos({.nsu = "111"});
    const std::string backup = falha.ArqBackup(), resp = falha.ArqRespPendente();
    TKoCliSiTefResp& boa = PendenteComArquivos({.nsu = "222"});
    const std::string backupBoa = boa.ArqBackup();
    bool notificado = false;
    tef->OnDepoisConfirmarTransacoes = [&](TKoCliSiTefRespostasPendentes&) { notificado = true; };

    tef->ConfirmarTransacoesPendentes();

    EXPECT_EQ(driver->Contar("CNF 111"), c.tentativas) << c.falhas;
    EXPECT_EQ(driver->Contar("CNF 222"), 1) << c.falhas;
    // A 200 ms sleep between tries and none after the last. Three tries give {200, 200}, two give
    // {200}.
    EXPECT_EQ(pausas, std::vector<int>(static_cast<std::size_t>(c.tentativas - 1), 200)) << c.falhas;
    EXPECT_EQ(std::filesystem::exists(backup), c.mantido) << c.falhas;
    EXPECT_EQ(std::filesystem::exists(resp), c.mantido) << c.falhas;
    EXPECT_FALSE(std::filesystem::exists(backupBoa)) << c.falhas;
    const auto linhas = LinhasLog();
    // The warning names the NSU and the backup file kept for recovery. It is logged only when all
    // 3 tries fail.
    const std::string aviso = "ConfirmarTransacoesPendentes: confirmação falhou após 3 tentativas, NSU: 111, "
                              "arquivo mantido: " + backup;
    const bool avisou = std::any_of(linhas.begin(), linhas.end(),
                                    [&](const std::string& l) { return l.rfind(aviso, 0) == 0; });
    EXPECT_EQ(avisou, c.mantido) << c.falhas;
    EXPECT_TRUE(notificado);
    EXPECT_EQ(tef->RespostasPendentes().Count(), 0);
    // Deleting the log keeps one case's warning from being seen by the next case.
    std::filesystem::remove(pasta / "tef.log");
  }
}

// ---- Grouping ----

TEST_F(Pendentes, GroupsJoinSameIndexAndOrderAndComeOutSortedByOrder) {
  // NSUs 1 and 3 share index 01 and order 2, so they merge into one group of 12.50. NSU 5 has
  // index 01 but order 0, so it stays a group of its own.
  Pendente({.nsu = "1", .indice = "01", .ordem = 2, .valor = 10});
  Pendente({.nsu = "2", .indice = "02", .ordem = 1, .valor = 5});
  Pendente({.nsu = "3", .indice = "01", .ordem = 2, .valor = 2.5});
  Pendente({.nsu = "4", .indice = "03", .ordem = 1, .valor = 1});
  Pendente({.nsu = "5", .indice = "01", .ordem = 0, .valor = 4});
  // The entry 99/7 is absent from the result, so grouping replaces whatever the array held before.
  TKoCliSiTefArrayGrupoRespostasPendentes grupos = {{"99", 7, Currency::FromCents(1)}};
  tef->AgruparRespostasPendentes(grupos);
  std::vector<std::string> vistos;
  for (const auto& g : grupos)
    vistos.push_back(g.IndiceFPG_ECF + "/" + std::to_string(g.OrdemPagamento) + "/" + Dinheiro(g.Total));
  // Groups come out in ascending order of payment: 0, then the two with order 1, then 2. Totals
  // are printed with a decimal comma.
  EXPECT_EQ(vistos, (std::vector<std::string>{"01/0/4,00", "02/1/5,00", "03/1/1,00", "01/2/12,50"}));
}

// ---- Printing ----

TEST_F(Pendentes, PrintingAnEmptyListDoesNothingAtAll) {
  tef->ImprimirTransacoesPendentes();
  EXPECT_TRUE(host.empty());
  EXPECT_TRUE(LinhasLog().empty());
  EXPECT_TRUE(driver->chamadas.empty());
}

TEST_F(Pendentes, EachGroupPrintsInOneLinkedCouponThenTheSaleIsConfirmed) {
  // NSUs 1 and 3 form group 01. Its linked coupon opens with the first response's document, 123,
  // and the group total, 12.50. Each response prints both copies in turn, the trailing number
  // being its NSU. Only after every group is printed does each response get its CNF.
  Pendente({.nsu = "1", .indice = "01", .ordem = 1, .valor = 10, .documento = "123"});
  Pendente({.nsu = "2", .indice = "02", .ordem = 2, .valor = 5, .documento = "456"});
  Pendente({.nsu = "3", .indice = "01", .ordem = 1, .valor = 2.5, .documento = "789"});
  tef->ImprimirTransacoesPendentes();
  EXPECT_EQ(host, (std::vector<std::string>{
                      "AbreVinculado 123 01 12,50", "Via trVinculado 1 VIA1 1", "Via trVinculado 2 VIA2 1",
                      "Via trVinculado 1 VIA1 3", "Via trVinculado 2 VIA2 3", "ECF opeFechaVinculado",
                      "AbreVinculado 456 02 5,00", "Via trVinculado 1 VIA1 2", "Via trVinculado 2 VIA2 2",
                      "ECF opeFechaVinculado"}));
  EXPECT_EQ(driver->chamadas, (std::vector<std::string>{"CNF 1", "CNF 2", "CNF 3"}));
  EXPECT_EQ(tef->RespostasPendentes().Count(), 0);
  EXPECT_TRUE(NoLog("ImprimirTransacoesPendentes"));
}

TEST_F(Pendentes, InServiceModePrintingConfirmsNothing) {
  // In service mode the copies still print and the list is still emptied, but no confirmation is
  // sent.
  tef->SetModoServico(true);
  Pendente({.nsu = "1"});
  tef->ImprimirTransacoesPendentes();
  EXPECT_EQ(HostCom("Via ").size(), 2u);
  EXPECT_TRUE(driver->chamadas.empty());
  EXPECT_EQ(tef->RespostasPendentes().Count(), 0);
}

TEST_F(Pendentes, CopiesFollowTheDriversNumberAndTheReceiptsPresent) {
  struct Caso {
    int numVias;
    bool primeira, segunda;
    std::vector<std::string> vias;
  };
  // A third copy repeats the second receipt's text. Without the second receipt there is one copy
  // only. Without the first receipt nothing prints and no coupon opens, even when the second is
  // present.
  const Caso casos[] = {
      {2, true, true, {"Via trVinculado 1 VIA1 1", "Via trVinculado 2 VIA2 1"}},
      {3, true, true, {"Via trVinculado 1 VIA1 1", "Via trVinculado 2 VIA2 1", "Via trVinculado 3 VIA2 1"}},
      {2, true, false, {"Via trVinculado 1 VIA1 1"}},
      {2, false, true, {}},
  };
  for (const Caso& c : casos) {
    host.clear();
    driver->SetNumVias(c.numVias);
    Pendente({.nsu = "1", .primeiraVia = c.primeira, .segundaVia = c.segunda});
    tef->ImprimirTransacoesPendentes();
    EXPECT_EQ(HostCom("Via "), c.vias) << c.numVias << c.primeira << c.segunda;
    EXPECT_EQ(HostCom("AbreVinculado").size(), c.vias.empty() ? 0u : 1u);
    EXPECT_EQ(HostCom("ECF opeFechaVinculado").size(), c.vias.empty() ? 0u : 1u);
  }
}

TEST_F(Pendentes, AResponseWithoutReceiptShowsItsSpecialTextsOnce) {
  struct Caso {
    const char* operador;
    const char* cliente;
    std::vector<std::string> mensagens;
  };
  // With no receipt, the operator and customer texts are joined into one OK message with a blank
  // line between. The separator stays when only the customer text is empty and goes when the
  // operator text is empty. With both empty nothing is shown.
  const Caso casos[] = {
      {"OPER", "CLI", {"Msg opmOK OPER\r\n\r\nCLI"}},
      {"", "CLI", {"Msg opmOK CLI"}},
      {"OPER", "", {"Msg opmOK OPER\r\n\r\n"}},
      {"", "", {}},
  };
  for (const Caso& c : casos) {
    host.clear();
    Pendente({.nsu = "1", .primeiraVia = false, .operador = c.operador, .cliente = c.cliente});
    tef->ImprimirTransacoesPendentes();
    EXPECT_EQ(host, c.mensagens) << c.operador << "|" << c.cliente;
    EXPECT_TRUE(pausas.empty());
  }
}

TEST_F(Pendentes, SpecialTextsStayFiveSecondsThenAreRemoved) {
  struct Caso {
    const char* operador;
    const char* cliente;
    std::vector<std::string> exibidas;
  };
  const Caso casos[] = {
      {"OPER", "CLI", {"Msg opmExibirMsgOperador OPER", "Msg opmExibirMsgCliente CLI"}},
      {"", "CLI", {"Msg opmExibirMsgCliente CLI"}},
      {"OPER", "", {"Msg opmExibirMsgOperador OPER"}},
  };
  for (const Caso& c : casos) {
    host.clear();
    pausas.clear();
    Pendente({.nsu = "1", .operador = c.operador, .cliente = c.cliente});
    tef->ImprimirTransacoesPendentes();
    std::vector<std::string> esperado = c.exibidas;
    // The texts are shown before the coupon opens. After the copies both removal messages are
    // sent, even when only one text was shown, and then the coupon closes.
    for (const char* h : {"AbreVinculado 123 01 10,00", "Via trVinculado 1 VIA1 1", "Via trVinculado 2 VIA2 1",
                          "Msg opmRemoverMsgOperador ", "Msg opmRemoverMsgCliente ", "ECF opeFechaVinculado"})
      esperado.push_back(h);
    EXPECT_EQ(host, esperado) << c.operador << "|" << c.cliente;
    // The clock moves only while the component sleeps, EsperaSTS milliseconds at a time.
    const int dormido = std::accumulate(pausas.begin(), pausas.end(), 0);
    EXPECT_GE(dormido, 5000);
    EXPECT_LT(dormido, 5000 + tef->EsperaSTS());
    EXPECT_TRUE(std::all_of(pausas.begin(), pausas.end(), [&](int ms) { return ms == tef->EsperaSTS(); }));
  }
}

TEST_F(Pendentes, SpecialTextsLeftOnShowByAFailedPassAreRemoved) {
  Pendente({.nsu = "1", .operador = "OPER"});
  // Every copy fails to print. Texts still on show are removed before the question is asked, and
  // the sequence ends by cancelling the coupon.
  falhasImprimeVia = -1;
  tef->ImprimirTransacoesPendentes();
  EXPECT_EQ(host, (std::vector<std::string>{"Msg opmExibirMsgOperador OPER", "AbreVinculado 123 01 10,00",
                                            "Via trVinculado 1 VIA1 1", "Msg opmRemoverMsgOperador ",
                                            "Msg opmRemoverMsgCliente ", kPergunta, "ECF opeCancelaCupom"}));
}

TEST_F(Pendentes, ARetryPrintsEverythingAsReportsWithATearOffBetweenCopies) {
  Pendente({.nsu = "1", .ordem = 1});
  Pendente({.nsu = "2", .ordem = 2});
  Pendente({.nsu = "3", .ordem = 3});
  // Opening the linked coupon fails once, and the answer Yes asks for a retry. The retry prints
  // all three responses as one management report. A line feed and a tear-off message come between
  // copies but not after the last, so six copies give five line feeds.
  falhasAbreVinculado = 1;
  respostaSimNao = mrYes;
  // Free before the first pass; an open sale at the report pass is waited for, not closed.
  estados = {"L", "P", "L"};
  tef->ImprimirTransacoesPendentes();
  const auto pulo = "ECF opePulaLinhas";
  const auto destaque1 = "Msg opmDestaqueVia Destaque a 1ª Via";
  const auto destaque2 = "Msg opmDestaqueVia Destaque a 2ª Via";
  EXPECT_EQ(HostDepoisDe(kPergunta),
            (std::vector<std::string>{"ECF opeAbreGerencial",
                                      "Via trGerencial 1 VIA1 1", pulo, destaque1,
                                      "Via trGerencial 2 VIA2 1", pulo, destaque2,
                                      "Via trGerencial 1 VIA1 2", pulo, destaque1,
                                      "Via trGerencial 2 VIA2 2", pulo, destaque2,
                                      "Via trGerencial 1 VIA1 3", pulo, destaque1,
                                      "Via trGerencial 2 VIA2 3", "ECF opeFechaGerencial"}));
  EXPECT_EQ(ContarHost(pulo), 5);
  EXPECT_EQ(driver->chamadas, (std::vector<std::string>{"CNF 1", "CNF 2", "CNF 3"}));
  EXPECT_FALSE(NoLog("FinalizarCupom"));
}

TEST_F(Pendentes, AChequeGroupPrintsAsAManagementReport) {
  Pendente({.nsu = "1", .ordem = 1});
  // Index 05 with order 999 is printed after the linked coupon as a management report, with one
  // tear-off between its two copies.
  Pendente({.nsu = "C", .indice = "05", .ordem = 999});
  tef->ImprimirTransacoesPendentes();
  EXPECT_EQ(host, (std::vector<std::string>{"AbreVinculado 123 01 10,00", "Via trVinculado 1 VIA1 1",
                                            "Via trVinculado 2 VIA2 1", "ECF opeFechaVinculado",
                                            "ECF opeAbreGerencial", "Via trGerencial 1 VIA1 C", "ECF opePulaLinhas",
                                            "Msg opmDestaqueVia Destaque a 1ª Via", "Via trGerencial 2 VIA2 C",
                                            "ECF opeFechaGerencial"}));
}

TEST_F(Pendentes, APrinterThatStaysBusyUndoesTheSale) {
  struct Caso {
    bool modoServico;
    int retornoCancelaCupom;
    std::vector<std::string> chamadasDriver;
  };
  // The printer stays busy and the answer is No, so the coupon is cancelled last even when
  // cancelling returns 0. Outside service mode the sale is also undone through the driver and the
  // notification fires. In service mode neither happens. The list is emptied in every case.
  const Caso casos[] = {
      {false, 1, {"CancelarTransacoesPendentesClass"}},
      {false, 0, {"CancelarTransacoesPendentesClass"}},  // a failing coupon cancel is ignored
      {true, 1, {}},
  };
  for (const Caso& c : casos) {
    host.clear();
    driver->chamadas.clear();
    tef->SetModoServico(c.modoServico);
    retornoECF[opeCancelaCupom] = c.retornoCancelaCupom;
    falhasImprimeVia = -1;
    respostaSimNao = mrNo;
    bool cancelada = false;
    tef->OnDepoisCancelarTransacoes = [&](TKoCliSiTefRespostasPendentes&) { cancelada = true; };
    Pendente({.nsu = "1"});
    EXPECT_NO_THROW(tef->ImprimirTransacoesPendentes());
    EXPECT_EQ(ContarHost(kPergunta), 1);
    EXPECT_EQ(host.back(), "ECF opeCancelaCupom");
    EXPECT_EQ(driver->chamadas, c.chamadasDriver) << c.modoServico;
    EXPECT_EQ(cancelada, !c.modoServico);
    EXPECT_EQ(tef->RespostasPendentes().Count(), 0);
  }
}

TEST_F(Pendentes, AuthenticationTextsAreShownAfterEachResponseAndTheLastAtTheEnd) {
  for (bool exibir : {true, false}) {
    host.clear();
    driver->chamadas.clear();
    tef->SetExibirMsgAutenticacao(exibir);
    Pendente({.nsu = "1", .ordem = 1, .autenticacao = "AUT1"});
    Pendente({.nsu = "2", .ordem = 2, .autenticacao = "AUT2"});
    tef->OnDepoisConfirmarTransacoes = [&](TKoCliSiTefRespostasPendentes&) { host.push_back("confirmadas"); };
    tef->ImprimirTransacoesPendentes();
    const auto mensagens = HostCom("Msg opmOK");
    if (!exibir) {
      EXPECT_TRUE(mensagens.empty());
      continue;
    }
    // Each authentication text follows its own response's copies and comes before the next
    // response prints. The last one waits until the confirmation notification has run. When the
    // option is off, no such message appears.
    const std::string aut1 = "Msg opmOK Favor anotar no verso do Cheque:\r\nAUT1";
    const std::string aut2 = "Msg opmOK Favor anotar no verso do Cheque:\r\nAUT2";
    EXPECT_EQ(mensagens, (std::vector<std::string>{aut1, aut2}));
    const auto pos = [&](const std::string& h) { return std::find(host.begin(), host.end(), h) - host.begin(); };
    EXPECT_GT(pos(aut1), pos("Via trVinculado 2 VIA2 1"));
    EXPECT_LT(pos(aut1), pos("Via trVinculado 1 VIA1 2")) << "shown before the next response prints";
    EXPECT_GT(pos(aut2), pos("confirmadas")) << "the last text waits for the confirmation";
  }
}

TEST_F(Pendentes, ThePrinterIsFreedBeforePrinting) {
  struct Caso {
    const char* estado;
    const char* comando;  // nullptr: none
  };
  // The first state is read before printing and "L" after it. C is closed as a linked coupon,
  // while G and R are closed as management reports. P gets no command, and printing starts at
  // once.
  const Caso casos[] = {{"C", "ECF opeFechaVinculado"},
                        {"G", "ECF opeFechaGerencial"},
                        {"R", "ECF opeFechaGerencial"},
                        {"P", nullptr}};
  for (const Caso& c : casos) {
    host.clear();
    estados = {c.estado, "L"};
    Pendente({.nsu = "1"});
    tef->ImprimirTransacoesPendentes();
    ASSERT_FALSE(host.empty());
    if (c.comando)
      EXPECT_EQ(host.front(), c.comando) << c.estado;
    else
      EXPECT_EQ(host.front(), "AbreVinculado 123 01 10,00") << c.estado;
    EXPECT_EQ(HostCom("Via ").size(), 2u) << c.estado;
  }
  EXPECT_TRUE(NoLog("FinalizarCupom"));
}

TEST_F(Pendentes, APrinterThatCannotBeFreedStopsBeforeAnythingIsPrinted) {
  // The printer is never free, so the error is thrown before anything is printed or confirmed, and
  // the pending response stays in the list.
  estados = {"V", "V"};
  Pendente({.nsu = "1"});
  try {
    tef->ImprimirTransacoesPendentes();
    FAIL() << "no error";
  } catch (const EKoCliSiTefECF& e) {
    EXPECT_STREQ(e.what(), "ECF não está LIVRE");
  }
  EXPECT_TRUE(host.empty());
  EXPECT_TRUE(driver->chamadas.empty());
  EXPECT_TRUE(NoLog("FinalizarCupom"));
  EXPECT_EQ(tef->RespostasPendentes().Count(), 1);
}
