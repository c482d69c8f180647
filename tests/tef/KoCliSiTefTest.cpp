// The TEF component: construction, settings, driver selection and forwarding, initialization,
// fiscal-printer information, messages and the ECF command family.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "TestDriver.h"
#include "platform/Files.h"

using namespace teftest;

namespace {

class Componente : public ::testing::Test, protected Bancada {
 protected:
  // The message of the exception the call raises, and whether it belongs to the TEF family.
  struct Erro {
    std::string texto;
    bool tef = false;
    bool ecf = false;
  };
  // Handlers run most specific first, so an ECF error is marked both tef and ecf. A call that
  // raises nothing yields the marker "<nada>". An exception outside Exception escapes Capturar and
  // fails the test.
  static Erro Capturar(const std::function<void()>& chamada) {
    try {
      chamada();
    } catch (const EKoCliSiTefECF& e) {
      return {e.what(), true, true};
    } catch (const EKoCliSiTefErro& e) {
      return {e.what(), true, false};
    } catch (const Exception& e) {
      return {e.what(), false, false};
    }
    return {"<nada>", false, false};
  }
};

// This is the exact text EstadoECF raises for an unrecognized printer state, compared verbatim
// including its CRLF breaks.
const char* const kEstadoInvalido =
    "Retorno de \"OnInfoEcf( ineEstadoECF, Retorno )\" deve ser:\r\n\"L\" = Livre\r\n\"V\" = Venda de Itens\r\n"
    "\"P\" - Pagamento (ou SubTotal efetuado)\r\n\"C\" ou \"R\" - CDC ou Cupom Vinculado\r\n"
    "\"G\" ou \"R\" - Relatório Gerencial\r\n\"N\" - Recebimento Não Fiscal\r\n\"O\" - Outro";

}  // namespace

// ---- Construction and selection ----

TEST_F(Componente, StartsWithTheDocumentedStateAndNoCurrentDriver) {
  // These are the defaults right after construction, before any setter or LigarEventos.
  EXPECT_EQ(tef->About(), "KoCliSiTef Ver: 4.3.4");
  EXPECT_TRUE(tef->AutoAtivarGP());
  EXPECT_TRUE(tef->AutoFinalizarCupom());
  EXPECT_FALSE(tef->AutoEfetuarPagamento());
  EXPECT_FALSE(tef->CHQEmGerencial());
  EXPECT_EQ(tef->EsperaSleep(), 250);
  EXPECT_EQ(tef->EsperaSTS(), 7);
  EXPECT_EQ(tef->NumVias(), 2);
  EXPECT_EQ(tef->NumeroMaximoCartoes(), 0);
  EXPECT_TRUE(tef->ExibirMsgAutenticacao());
  EXPECT_FALSE(tef->MultiplosCartoes());
  EXPECT_FALSE(tef->ModoServico());
  EXPECT_EQ(tef->EstadoReq(), reqNenhum);
  EXPECT_EQ(tef->EstadoResp(), respNenhum);
  // A kind is named, but no driver is current until ATV or Inicializar selects one.
  EXPECT_EQ(tef->GPAtual(), gpTefDial);
  EXPECT_EQ(tef->TefClass(), nullptr);
  ASSERT_EQ(tef->TEFList().Count(), 1);
  EXPECT_EQ(&tef->TEFList().Objects(0), driver);
  EXPECT_EQ(&tef->TEFCliSiTef(), driver);
  EXPECT_EQ(tef->RespostasPendentes().Count(), 0);
  EXPECT_FALSE(tef->AguardandoResposta());
  // Concatenating the five paths checks that all of them start empty in one comparison.
  EXPECT_EQ(tef->ArqReq() + tef->ArqResp() + tef->ArqSTS() + tef->ArqTemp() + tef->GPExeName(), "");
}

TEST_F(Componente, OperationsOnTheCurrentDriverNeedOneSelected) {
  const std::vector<std::pair<const char*, std::function<void()>>> casos = {
      {"ATV", [&] { tef->ATV(); }},
      {"ADM", [&] { tef->ADM(); }},
      {"CRT", [&] { tef->CRT(10, "01"); }},
      {"CNF", [&] { tef->CNF("R", "1", "F", "D"); }},
      {"NCN", [&] { tef->NCN("R", "1", "F", 1, "D"); }},
      {"Inicializado", [&] { tef->Inicializado(); }},
      {"Resp", [&] { tef->Resp(); }},
  };
  for (const auto& [nome, chamada] : casos) {
    const Erro e = Capturar(chamada);
    EXPECT_EQ(e.texto, "Nenhum Gerenciador Padrão selecionado") << nome;
    EXPECT_TRUE(e.tef) << nome;
  }
  EXPECT_TRUE(driver->chamadas.empty());
}

TEST_F(Componente, SelectingCliSiTefMakesItCurrentAndOtherKindsChangeOnlyGPAtual) {
  tef->ATV(gpCliSiTef);
  EXPECT_EQ(tef->TefClass(), driver);
  // The second ATV still goes to the CliSiTef driver, because changing the kind left it current.
  // That is why the driver logs two ATV calls.
  tef->ATV(gpTefDial);  // no driver of that kind: the CliSiTef driver stays current
  EXPECT_EQ(tef->GPAtual(), gpTefDial);
  EXPECT_EQ(tef->TefClass(), driver);
  EXPECT_TRUE(tef->ADM());
  EXPECT_EQ(driver->chamadas, (std::vector<std::string>{"ATV", "ATV", "ADM"}));
}

TEST_F(Componente, AmountsReachTheDriverAsCurrencyWithArgumentsInTheDriversOrder) {
  tef->ATV(gpCliSiTef);
  driver->chamadas.clear();
  // Amounts become Currency with four implied decimals: 12.3456789 rounds to raw 123457, 7.5 to
  // 75000, 0.1 to 1000 and 2.00004 to 20000. The card arguments "4455" and 1 are passed early but
  // reach the driver last, in its own parameter order. The test driver logs only part of each
  // call.
  tef->CRT(12.3456789, "01", "4455", 1, "5555", "1226", "123", "3");
  tef->CHQ(7.5, "02", "99", "cmc7", 'F', "123", 45000, "001", "ag", "dc", "ct", "cd", "ch", "hd", "comp");
  tef->CNC("REDE", "777", 45000, 0.1);
  tef->NCN("REDE", "888", "FIN", 2.00004, "DOC");
  EXPECT_EQ(driver->chamadas, (std::vector<std::string>{"CRT 123457 01 5555 1226 123 3 4455 1",
                                                        "CHQ 75000 02 F 001 comp", "CNC REDE 777 1000",
                                                        "NCN 888 20000"}));
}

TEST_F(Componente, ReadsTrack3AndSecureCardThroughTheCurrentDriver) {
  tef->ATV(gpCliSiTef);
  // The driver's answers come back unchanged, non-ASCII text included.
  EXPECT_EQ(tef->LerTrilha3(), "trilha ç");
  EXPECT_EQ(tef->LerCartaoSeguro(), "42");
}

// ---- Setters ----

TEST_F(Componente, EsperaSleepAcceptsTenToFiveHundred) {
  struct Caso {
    int valor;
    const char* erro;  // nullptr: accepted
  };
  // Both limits are inclusive. -1 falls below the minimum, so it reports the minimum message.
  const Caso casos[] = {{10, nullptr},
                        {500, nullptr},
                        {9, "Valor mínimo de EsperaSleep deve ser: 10"},
                        {501, "Valor máximo de EsperaSleep deve ser: 500"},
                        {-1, "Valor mínimo de EsperaSleep deve ser: 10"}};
  for (const Caso& c : casos) {
    // Resetting to 250 before each case shows that a rejected value leaves the old one in place.
    tef->SetEsperaSleep(250);
    const Erro e = Capturar([&] { tef->SetEsperaSleep(c.valor); });
    if (c.erro == nullptr) {
      EXPECT_EQ(e.texto, "<nada>") << c.valor;
      EXPECT_EQ(tef->EsperaSleep(), c.valor);
    } else {
      EXPECT_EQ(e.texto, c.erro) << c.valor;
      EXPECT_FALSE(e.tef) << c.valor;
      EXPECT_EQ(tef->EsperaSleep(), 250) << c.valor;
    }
  }
}

TEST_F(Componente, NumeroMaximoCartoesIsNeverNegative) {
  // A negative value is clamped to zero without raising.
  tef->SetNumeroMaximoCartoes(-3);
  EXPECT_EQ(tef->NumeroMaximoCartoes(), 0);
  tef->SetNumeroMaximoCartoes(4);
  EXPECT_EQ(tef->NumeroMaximoCartoes(), 4);
}

TEST_F(Componente, SaleSettingsAreFrozenWhileResponsesArePending) {
  struct Caso {
    const char* nome;
    std::function<bool()> ler;
    std::function<void(bool)> gravar;
  };
  const Caso casos[] = {
      {"MultiplosCartoes", [&] { return tef->MultiplosCartoes(); }, [&](bool v) { tef->SetMultiplosCartoes(v); }},
      {"AutoEfetuarPagamento", [&] { return tef->AutoEfetuarPagamento(); },
       [&](bool v) { tef->SetAutoEfetuarPagamento(v); }},
      {"AutoFinalizarCupom", [&] { return tef->AutoFinalizarCupom(); },
       [&](bool v) { tef->SetAutoFinalizarCupom(v); }},
  };
  for (const Caso& c : casos) {
    // No responses are pending here, so the first toggle is allowed and is reverted at once.
    tef->RespostasPendentes().Clear();
    const bool original = c.ler();
    c.gravar(!original);
    EXPECT_EQ(c.ler(), !original) << c.nome;
    c.gravar(original);

    // Once a response is pending, any change raises a message naming the property. Writing the
    // current value again is not a change and does not raise.
    Pendente({.nsu = "1"});
    const Erro e = Capturar([&] { c.gravar(!original); });
    EXPECT_EQ(e.texto, std::string("Existem Respostas Pendentes. Não é possível alterar \"") + c.nome + "\"");
    EXPECT_EQ(c.ler(), original) << c.nome;
    EXPECT_NO_THROW(c.gravar(original)) << c.nome << ": same value is no change";
  }
}

TEST_F(Componente, PathBackupIsTrimmedWithoutTrailingSeparator) {
  // Surrounding spaces are trimmed and one trailing separator is dropped, whether it is / or \.
  const std::pair<const char*, const char*> casos[] = {
      {"  /var/tef/  ", "/var/tef"}, {"C:\\Solvero\\TEF\\", "C:\\Solvero\\TEF"}, {"/var/tef", "/var/tef"}};
  for (const auto& [entrada, esperado] : casos) {
    tef->SetPathBackup(entrada);
    EXPECT_EQ(tef->PathBackup(), esperado) << entrada;
  }
}

TEST_F(Componente, PathBackupDefaultsToTheExecutablesFolder) {
  tef->SetPathBackup("");
  // An empty path falls back to a TEF folder beside the running executable, found through
  // /proc/self/exe.
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
  EXPECT_EQ(tef->PathBackup(), exe + "/TEF");
}

TEST_F(Componente, PathBackupIsRefusedWhileTheDriverIsInitialized) {
  LigarEventos();
  tef->Inicializar(gpCliSiTef);
  const std::string antes = tef->PathBackup();
  const Erro e = Capturar([&] { tef->SetPathBackup(pasta / "outro"); });
  EXPECT_EQ(e.texto, "PathBackup não pode ser modificado com o KoCliSiTef Inicializado");
  EXPECT_EQ(tef->PathBackup(), antes);
  tef->DesInicializar(gpCliSiTef);
  tef->SetPathBackup(pasta / "outro");
  EXPECT_EQ(tef->PathBackup(), pasta / "outro");
}

TEST_F(Componente, ArqLOGReachesOnlyDriversThatFollowedTheOldName) {
  // This driver sets its own log name before the component's changes. It keeps that name, while
  // the CliSiTef driver, still on the component's old value, takes the new one.
  auto& proprio = static_cast<TestDriver&>(tef->TEFList().Add(std::make_unique<TestDriver>(*tef, "Proprio")));
  proprio.SetArqLOG(pasta / "proprio.log");
  tef->SetArqLOG(pasta / "novo.log");
  EXPECT_EQ(driver->ArqLOG(), pasta / "novo.log");
  EXPECT_EQ(proprio.ArqLOG(), pasta / "proprio.log");
  EXPECT_EQ(tef->ArqLOG(), pasta / "novo.log");
}

TEST_F(Componente, NumViasAndEsperaSTSReachOnlyFileExchangeDriversThatFollowed) {
  // Only drivers that still held the component's old values follow them. The gpTefDisc driver set
  // its own values first and keeps them. The CliSiTef driver keeps its defaults, 2 and 7, though
  // the component now reports 3 and 9.
  auto& troca = static_cast<TestDriver&>(tef->TEFList().Add(std::make_unique<TestDriver>(*tef, "Troca", gpTefDial)));
  auto& propria = static_cast<TestDriver&>(tef->TEFList().Add(std::make_unique<TestDriver>(*tef, "P", gpTefDisc)));
  propria.SetNumVias(1);
  propria.SetEsperaSTS(3);
  tef->SetNumVias(3);
  tef->SetEsperaSTS(9);
  EXPECT_EQ(troca.NumVias(), 3);
  EXPECT_EQ(troca.EsperaSTS(), 9);
  EXPECT_EQ(propria.NumVias(), 1);
  EXPECT_EQ(propria.EsperaSTS(), 3);
  EXPECT_EQ(driver->NumVias(), 2) << "the CliSiTef driver keeps its own";
  EXPECT_EQ(driver->EsperaSTS(), 7);
  EXPECT_EQ(tef->NumVias(), 3);
  EXPECT_EQ(tef->EsperaSTS(), 9);
}

TEST_F(Componente, StateEventsFireOnlyOnChange) {
  std::vector<std::string> vistos;
  tef->OnMudaEstadoReq = [&](TKoCliSiTefReqEstado e) { vistos.push_back(GetEnumName(e)); };
  tef->OnMudaEstadoResp = [&](TKoCliSiTefRespEstado e) { vistos.push_back(GetEnumName(e)); };
  // reqNenhum is already the initial state, so this write and the repeated writes below fire no
  // event; only the three real changes are seen.
  tef->SetEstadoReq(reqNenhum);
  tef->SetEstadoReq(reqIniciando);
  tef->SetEstadoReq(reqIniciando);
  tef->SetEstadoResp(respProcessando);
  tef->SetEstadoResp(respProcessando);
  tef->SetEstadoReq(reqNenhum);
  EXPECT_EQ(vistos, (std::vector<std::string>{"reqIniciando", "respProcessando", "reqNenhum"}));
  EXPECT_EQ(tef->EstadoReq(), reqNenhum);
  EXPECT_EQ(tef->EstadoResp(), respProcessando);
}

TEST_F(Componente, IdentificationTrimsItsTexts) {
  auto& id = tef->Identificacao();
  // Trimming removes tabs as well as spaces from both ends.
  id.SetNomeAplicacao("  PDV  ");
  id.SetVersaoAplicacao(" 1.0");
  id.SetSoftwareHouse("Solvero ");
  id.SetRazaoSocial("\tSolvero Ltda ");
  EXPECT_EQ(id.NomeAplicacao() + "|" + id.VersaoAplicacao() + "|" + id.SoftwareHouse() + "|" + id.RazaoSocial(),
            "PDV|1.0|Solvero|Solvero Ltda");
}

// ---- Initialization ----

TEST_F(Componente, InicializarNamesTheFirstMissingMandatoryEvent) {
  struct Evento {
    const char* texto;
    std::function<void()> desligar;
  };
  // Mandatory events are checked in this order. Each loop pass rebinds all of them and unbinds
  // just one, so the error names that event. The failure is a set-up error, not a TEF error.
  const Evento eventos[] = {
      {"Evento \"OnExibeMsg\" não programado", [&] { tef->OnExibeMsg = nullptr; }},
      {"Evento \"OnComandaECF\" não programado", [&] { tef->OnComandaECF = nullptr; }},
      {"Evento \"OnComandaImpressão\" não programado", [&] { tef->OnComandaImpressao = nullptr; }},
      {"Evento \"OnComandaECFAbreVinculado\" não programado", [&] { tef->OnComandaECFAbreVinculado = nullptr; }},
      {"Evento \"OnComandaECFImprimeVia\" não programado", [&] { tef->OnComandaECFImprimeVia = nullptr; }},
      {"Evento \"OnInfoECF\" não programado", [&] { tef->OnInfoECF = nullptr; }},
  };
  for (const Evento& ev : eventos) {
    LigarEventos();
    ev.desligar();
    const Erro e = Capturar([&] { tef->Inicializar(gpCliSiTef); });
    EXPECT_EQ(e.texto, ev.texto);
    EXPECT_FALSE(e.tef) << "a set-up error, not a TEF error";
  }
  // With every event missing, the first in order is reported.
  for (const Evento& ev : eventos) ev.desligar();
  // Nothing reaches the driver and the backup folder is not created, so the event checks come
  // before folder creation.
  EXPECT_EQ(Capturar([&] { tef->Inicializar(gpCliSiTef); }).texto, eventos[0].texto);
  EXPECT_TRUE(driver->chamadas.empty());
  EXPECT_FALSE(std::filesystem::exists(tef->PathBackup()));
}

TEST_F(Componente, InicializarCreatesTheBackupFolderAndEnablesTheDriver) {
  LigarEventos();
  // Several missing levels are created in one call.
  tef->SetPathBackup(pasta / "a/b/TEF");
  tef->Inicializar(gpCliSiTef);
  EXPECT_TRUE(Files::IsFolder(pasta / "a/b/TEF"));
  EXPECT_EQ(tef->TefClass(), driver);
  EXPECT_TRUE(driver->Inicializado());
  EXPECT_TRUE(driver->Habilitado());
  EXPECT_TRUE(tef->Inicializado());
}

TEST_F(Componente, InicializarFailsWhenTheBackupFolderCannotExist) {
  LigarEventos();
  // A plain file named "arquivo" blocks the folder. The message joins a fixed text, CRLF and the
  // full path.
  WriteBytes(pasta / "arquivo", "x");
  tef->SetPathBackup(pasta / "arquivo/TEF");
  const Erro e = Capturar([&] { tef->Inicializar(gpCliSiTef); });
  EXPECT_EQ(e.texto, "Diretório de Backup não existente:\r\n" + (pasta / "arquivo/TEF"));
  EXPECT_TRUE(driver->chamadas.empty());
}

TEST_F(Componente, AFailedInitializationReportsTheConnectionAndClearsTheFlag) {
  LigarEventos();
  driver->falharInicializar = true;
  const Erro e = Capturar([&] { tef->Inicializar(gpCliSiTef); });
  // The caller sees a generic connection error, not a TEF error. The driver's own reason is nested
  // inside it.
  EXPECT_EQ(e.texto, "Erro ao conectar com servidor TEF");
  EXPECT_FALSE(e.tef);
  // The driver's own reason travels inside, for the host's log.
  try {
    // The call is repeated so the nested reason can be inspected through the caught exception.
    tef->Inicializar(gpCliSiTef);
    ADD_FAILURE() << "accepted";
  } catch (const Exception& falha) {
    EXPECT_STREQ(falha.what(), "Erro ao conectar com servidor TEF");
    EXPECT_EQ(NestedReasons(falha), std::vector<std::string>{driver->Name() + " fora do ar"});
  }
  // After the failure the driver is left neither initialized nor enabled.
  EXPECT_FALSE(driver->Inicializado());
  EXPECT_FALSE(driver->Habilitado());
}

TEST_F(Componente, InicializarWithoutKindCollectsTheFailuresOfEnabledDrivers) {
  LigarEventos();
  auto& segundo = static_cast<TestDriver&>(tef->TEFList().Add(std::make_unique<TestDriver>(*tef, "Segundo")));
  auto& desligado = static_cast<TestDriver&>(tef->TEFList().Add(std::make_unique<TestDriver>(*tef, "Desligado")));
  driver->SetHabilitado(true);
  segundo.SetHabilitado(true);
  driver->falharInicializar = true;
  // Without a kind, every enabled driver is initialized. Each failure adds one line ending in CRLF
  // to the raised text, and "Teste" is the name of the fixture driver. A failure does not stop the
  // remaining drivers.
  const Erro e = Capturar([&] { tef->Inicializar(); });
  EXPECT_EQ(e.texto, "Teste fora do ar\r\n");
  EXPECT_FALSE(driver->Inicializado());
  EXPECT_TRUE(segundo.Inicializado()) << "one failure does not stop the others";
  EXPECT_TRUE(desligado.chamadas.empty());

  // AtivarGP and DesInicializar reach only enabled drivers; the disabled one records no calls at
  // all.
  tef->AtivarGP();
  tef->DesInicializar();
  EXPECT_EQ(segundo.chamadas, (std::vector<std::string>{"Inicializar", "AtivarGP", "DesInicializar"}));
  EXPECT_TRUE(desligado.chamadas.empty());
  EXPECT_FALSE(segundo.Inicializado());
}

// ---- Fiscal printer information ----

TEST_F(Componente, EstadoECFAcceptsTheKnownLettersInAnyCase) {
  LigarEventos();
  // Only the first letter of the answer counts, in either case, so "Livre" is read as 'L'.
  const std::pair<const char*, char> validos[] = {{"l", 'L'}, {"Livre", 'L'}, {"v", 'V'}, {"R", 'R'}, {"o", 'O'}};
  for (const auto& [resposta, letra] : validos) {
    estados = {resposta};
    EXPECT_EQ(tef->EstadoECF(), letra) << resposta;
  }
  // An empty answer, a leading space, an unknown letter and a digit are all rejected with
  // kEstadoInvalido as ECF errors.
  for (const char* resposta : {"", "X", " L", "1"}) {
    estados = {resposta};
    const Erro e = Capturar([&] { tef->EstadoECF(); });
    EXPECT_EQ(e.texto, kEstadoInvalido) << '"' << resposta << '"';
    EXPECT_TRUE(e.ecf);
  }
}

TEST_F(Componente, InfoECFAsDoubleTakesCommaOrPoint) {
  LigarEventos();
  // Comma and point both work as the decimal mark. " 7,126 " is trimmed and rounded to two places,
  // giving 7.13.
  const std::pair<const char*, double> casos[] = {{"1234,5", 1234.5}, {"1234.5", 1234.5}, {" 7,126 ", 7.13}};
  for (const auto& [texto, valor] : casos) {
    infoECF = texto;
    EXPECT_DOUBLE_EQ(tef->InfoECFAsDouble(ineSubTotal), valor) << texto;
  }
  infoECF = "abc";
  const Erro e = Capturar([&] { tef->InfoECFAsDouble(ineTotalAPagar); });
  EXPECT_EQ(e.texto, "Erro na conversão do Valor Retornado de: OnInfoECF( ineTotalAPagar)");
  EXPECT_TRUE(e.tef);
  EXPECT_FALSE(e.ecf);
  EXPECT_DOUBLE_EQ(tef->InfoECFAsDouble(ineTotalAPagar, 5), 5.0);
}

TEST_F(Componente, InfoECFLogsQueryAndAnswerAndTurnsHandlerErrorsIntoECFErrors) {
  LigarEventos();
  infoECF = "12,34";
  EXPECT_EQ(tef->InfoECFAsString(ineSubTotal), "12,34");
  // An exception from the handler is raised again as an ECF error with the same text. The log
  // shows each query, then its answer or the error prefixed with the driver name.
  tef->OnInfoECF = [](TKoCliSiTefInfoECF, std::string&) { throw Exception("impressora desligada"); };
  const Erro e = Capturar([&] { tef->InfoECFAsString(ineTotalAPagar); });
  EXPECT_EQ(e.texto, "impressora desligada");
  EXPECT_TRUE(e.ecf);
  EXPECT_EQ(LinhasLog(), (std::vector<std::string>{"InfoECF: ineSubTotal", "    Ret: 12,34",
                                                   "InfoECF: ineTotalAPagar", "Teste   Erro: impressora desligada"}));
}

// ---- Messages ----

TEST_F(Componente, DoExibeMsgShowsWhatTheCodePageCarriesAndReturnsTheAnswer) {
  LigarEventos();
  // focos counts how often the application is asked to take the focus back.
  int focos = 0;
  tef->OnRestauraFocoAplicacao = [&](bool& tratado) {
    ++focos;
    tratado = true;
  };
  respostaSimNao = mrYes;
  // The host's answer is returned as is. Characters the code page lacks reach both the host and
  // the log as question marks, while € survives.
  EXPECT_EQ(tef->DoExibeMsg(opmYesNo, "Pagar € 5 ✓?"), mrYes);
  EXPECT_EQ(host, (std::vector<std::string>{"Msg opmYesNo Pagar € 5 ??"}));
  EXPECT_EQ(LinhasLog(), (std::vector<std::string>{"Teste DoExibeMsg: Oper: opmYesNo Mensagem: Pagar € 5 ??"}));

  // Only the operations that need the operator's eyes bring the application forward.
  const std::pair<TKoCliSiTefOperacaoMensagem, int> casos[] = {
      {opmOK, 1}, {opmDestaqueVia, 1}, {opmExibirMsgOperador, 0}, {opmRemoverMsgCliente, 0}, {opmQRCode, 0}};
  // Only opmOK and opmDestaqueVia restore the focus here. Every case returns mrNone, because the
  // host answers only the yes/no question.
  for (const auto& [op, esperado] : casos) {
    focos = 0;
    EXPECT_EQ(tef->DoExibeMsg(op, "x"), mrNone);
    EXPECT_EQ(focos, esperado) << GetEnumName(op);
  }
}

TEST_F(Componente, FinalizarCupomOnlyLogs) {
  // No events are bound here: FinalizarCupom only writes a log line, with a suffix when the flag
  // is true.
  tef->FinalizarCupom(false);
  tef->FinalizarCupom(true);
  EXPECT_EQ(LinhasLog(), (std::vector<std::string>{"FinalizarCupom", "FinalizarCupom, DesbloquearMouseTecladoNoTermino"}));
}

// ---- ECF command family ----

TEST_F(Componente, ECFCommandsLogAndReturnWhatTheHandlerAnswered) {
  LigarEventos();
  Currency subtotal, pagamento;
  // A bound OnComandaECFSubtotaliza or OnComandaECFPagamento takes the place of the general
  // OnComandaECF for its command.
  tef->OnComandaECFSubtotaliza = [&](Currency v, int& ret) {
    subtotal = v;
    ret = 1;
  };
  tef->OnComandaECFPagamento = [&](const std::string&, Currency v, int& ret) {
    pagamento = v;
    ret = 3;
  };
  retornoECF[opePulaLinhas] = 2;
  EXPECT_EQ(tef->ComandarECF(opePulaLinhas), 2);
  EXPECT_EQ(tef->ECFSubtotaliza(-1.5), 1);
  // ECFPagamento first sends opeImprimePagamentos through OnComandaECF, as both host and log show,
  // and then calls its own handler.
  EXPECT_EQ(tef->ECFPagamento("03", 12.5), 3);
  EXPECT_EQ(tef->ECFAbreVinculado("123", "01", 7), 1);
  EXPECT_EQ(tef->ECFImprimeVia(trVinculado, 2, {"linha"}), 1);
  // -1.5 is raw -15000 and 12.5 is raw 125000, with four implied decimals. Logged amounts use a
  // comma and two decimals.
  EXPECT_EQ(subtotal, Currency::FromRaw(-15000));
  EXPECT_EQ(pagamento, Currency::FromRaw(125000));
  EXPECT_EQ(host, (std::vector<std::string>{"ECF opePulaLinhas", "ECF opeImprimePagamentos",
                                            "AbreVinculado 123 01 7,00", "Via trVinculado 2 linha"}));
  EXPECT_EQ(LinhasLog(), (std::vector<std::string>{
                             "Teste ComandarECF: Oper: opePulaLinhas",
                             "Teste ECFSubtotaliza: DescAcres: -1,50",
                             "Teste ComandarECF: Oper: opeImprimePagamentos",
                             "Teste ECFPagamento: Indice: 03 Valor: 12,50",
                             "Teste ECFAbreVinculado: COO: 123 Indice: 01 Valor: 7,00",
                             "Teste ECFImprimeVia: trVinculado Via: 2",
                         }));
}

TEST_F(Componente, ECFSubtotalizaWithoutHandlerUsesTheGeneralCommand) {
  LigarEventos();
  // With no specific handler bound, subtotaling falls back to OnComandaECF with
  // opeSubTotalizaCupom.
  tef->ECFSubtotaliza(0);
  EXPECT_EQ(host, (std::vector<std::string>{"ECF opeSubTotalizaCupom"}));
}

// A handler that answers 0 failed; one that leaves -1 did not handle the command. Either text
// is logged before it is raised.
TEST_F(Componente, ECFCommandFailuresAreLoggedAndRaisedWithTheirTexts) {
  LigarEventos();
  int retorno = 0;
  tef->OnComandaECF = [&](TKoCliSiTefOperacaoECF, TKoCliSiTefResp&, int& ret) { ret = retorno; };
  tef->OnComandaECFSubtotaliza = [&](Currency, int& ret) { ret = retorno; };
  tef->OnComandaECFPagamento = [&](const std::string&, Currency, int& ret) { ret = retorno; };
  tef->OnComandaECFAbreVinculado = [&](const std::string&, const std::string&, Currency, int& ret) {
    ret = retorno;
  };
  tef->OnComandaECFImprimeVia = [&](TKoCliSiTefTipoRelatorio, int, const std::vector<std::string>&, int& ret) {
    ret = retorno;
  };
  struct Caso {
    const char* nome;
    std::function<void()> chamar;
    const char* textoZero;
    const char* textoNegativo;
  };
  const Caso casos[] = {
      {"ComandarECF", [&] { tef->ComandarECF(opeFechaCupom); }, "Erro ao imprimir comprovante \"TEF\"",
       "Operação [opeFechaCupom] não tratada em \"OnComandaECF\""},
      {"ECFSubtotaliza", [&] { tef->ECFSubtotaliza(1); }, "Erro ao executar \"OnComandaECFSubtotaliza\"",
       "\"OnComandaECFSubtotaliza\" não tratada"},
      {"ECFPagamento", [&] { tef->ECFPagamento("01", 1); }, "Erro ao executar \"OnComandaECFPagamento\"",
       "\"OnComandaECFPagamento\" não tratada"},
      {"ECFAbreVinculado", [&] { tef->ECFAbreVinculado("1", "01", 1); },
       "Erro ao executar \"OnComandaECFAbreVinculado\"", "\"OnComandaECFAbreVinculado\" não tratado"},
      {"ECFImprimeVia", [&] { tef->ECFImprimeVia(trGerencial, 1, {}); }, "Erro ao executar \"OnComandaECFImprimeVia\"",
       "\"OnComandaECFImprimeVia\" não tratado"},
  };
  for (const Caso& c : casos) {
    // Each command runs with 0 and with -1. The last log line must equal the raised text, which
    // shows the message is logged before it is raised.
    for (int r : {0, -1}) {
      retorno = r;
      const std::string esperado = r == 0 ? c.textoZero : c.textoNegativo;
      const Erro e = Capturar(c.chamar);
      EXPECT_EQ(e.texto, esperado) << c.nome << " " << r;
      EXPECT_TRUE(e.ecf) << c.nome;
      EXPECT_EQ(LinhasLog().back(), esperado) << c.nome << " " << r;
    }
  }
}

TEST_F(Componente, UnboundMandatoryEventsFailWithTheirTextInsteadOfCrashing) {
  // Without LigarEventos the handlers are unbound. Each call raises the named set-up error, not a
  // TEF error.
  const std::pair<const char*, std::function<void()>> casos[] = {
      {"Evento \"OnComandaECF\" não programado", [&] { tef->ComandarECF(opeAbreGerencial); }},
      {"Evento \"OnExibeMsg\" não programado", [&] { tef->DoExibeMsg(opmOK, "x"); }},
      {"Evento \"OnInfoECF\" não programado", [&] { tef->EstadoECF(); }},
      {"Evento \"OnComandaECFPagamento\" não programado", [&] { tef->ECFPagamento("01", 1); }},
  };
  for (const auto& [texto, chamada] : casos) {
    const Erro e = Capturar(chamada);
    EXPECT_EQ(e.texto, texto);
    EXPECT_FALSE(e.tef) << texto;
  }
}
