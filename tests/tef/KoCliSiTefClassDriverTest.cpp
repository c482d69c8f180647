// The TEF driver base: construction rules and state, the TEF log, payment checks, checked
// deletion and the amounts of the pending list.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "ExclusaoNoInstante.h"
#include "TestDriver.h"

using namespace teftest;

namespace {

// A local wall-clock instant (tests run with TZ=America/Sao_Paulo).
Clock::TimePoint Local(int ano, int mes, int dia, int hora, int minuto, int segundo, int ms = 0) {
  std::tm t{};
  t.tm_year = ano - 1900;
  t.tm_mon = mes - 1;
  t.tm_mday = dia;
  t.tm_hour = hora;
  t.tm_min = minuto;
  t.tm_sec = segundo;
  // tm_isdst = -1 lets mktime decide for itself whether daylight saving applies on that date, so
  // the fields are read as plain local wall-clock time.
  t.tm_isdst = -1;
  // mktime works in whole seconds, so the milliseconds are added to the time point afterwards.
  return std::chrono::system_clock::from_time_t(std::mktime(&t)) + std::chrono::milliseconds(ms);
}

// A response with the amounts set directly, sub-cent values included.
class RespostaValores : public TKoCliSiTefResp {
 public:
  // The amounts are raw Currency units, which these tests treat as ten-thousandths. 50 is 0.005, a
  // value below a cent, so the rounding rules can be tested.
  RespostaValores(std::int64_t valor, std::int64_t saque, std::int64_t desconto, int ordem) {
    fpValorTotal = Currency::FromRaw(valor);
    fpSaque = Currency::FromRaw(saque);
    fpDesconto = Currency::FromRaw(desconto);
    fpOrdemPagamento = ordem;
  }
};

// The message of what the call raised; tef says whether it was of the TEF family.
struct Erro {
  // The default "<nada>" means the call returned normally. Tests compare texto against it to check
  // that nothing was raised.
  std::string texto = "<nada>";
  bool tef = false;
};
// The catch clauses are tried in order. EKoCliSiTefErro gives tef = true, any other Exception
// gives tef = false, and a normal return gives the default Erro. Exceptions of other types
// propagate and fail the test.
Erro Capturar(const std::function<void()>& chamada) {
  try {
    chamada();
  } catch (const EKoCliSiTefErro& e) {
    return {e.what(), true};
  } catch (const Exception& e) {
    return {e.what(), false};
  }
  return {};
}

// tef, driver, pasta, LinhasLog, Pendente and AoExcluir, used by the tests below, come from
// Bancada. SetUp hooks up its events before each test.
class Base : public ::testing::Test, protected Bancada {
 protected:
  void SetUp() override { LigarEventos(); }
  // Returns the driver as the base type. The member-function pointers of TKoCliSiTefClass can then
  // be applied to it, and qualified base calls go straight to the base.
  TKoCliSiTefClass& Classe() { return *driver; }
};

}  // namespace

// ---- Construction ----

TEST_F(Base, OnlyTheComponentMayOwnADriver) {
  TComponent outro;
  // Both a null owner and an unrelated TComponent are refused with the same message. Only the
  // TKoCliSiTef component may own a driver.
  for (TComponent* dono : {static_cast<TComponent*>(nullptr), &outro}) {
    try {
      TestDriver d(dono);
      ADD_FAILURE() << "accepted";
    } catch (const EKoCliSiTefErro& e) {
      EXPECT_STREQ(e.what(), "TKoCliSiTefClass deve ser criado por TKoCliSiTef");
    }
  }
  // The cast selects the same pointer constructor that refused the other owners. The tef component
  // itself is accepted.
  EXPECT_NO_THROW(TestDriver(static_cast<TComponent*>(tef.get())));
}

TEST_F(Base, RequestIdentifierIsTheSecondsSinceMidnight) {
  struct Caso {
    Clock::TimePoint agora;
    int id;
  };
  const Caso casos[] = {
      {Local(2025, 6, 15, 0, 0, 5), 5},
      {Local(2025, 6, 15, 0, 0, 0, 999), 0},
      {Local(2025, 6, 15, 12, 0, 0), 43200},
      {Local(2025, 6, 15, 23, 59, 59, 500), 86399},
  };
  for (const Caso& c : casos) {
    // The clock is pinned before each construction because the identifier is taken when the driver
    // is built.
    Clock::SetNowForTests(c.agora);
    TestDriver d(*tef);
    EXPECT_EQ(d.IDSeq(), c.id);
  }
}

TEST_F(Base, StartsWithTheDocumentedDefaults) {
  TestDriver d(static_cast<TComponent*>(tef.get()));
  EXPECT_EQ(d.Owner(), tef.get());
  // Concatenating the six names checks in one comparison that every path and the GP program name
  // start out empty.
  EXPECT_EQ(d.ArqLOG() + d.ArqReq() + d.ArqTmp() + d.ArqResp() + d.ArqSTS() + d.GPExeName(), "");
  EXPECT_TRUE(d.AutoAtivarGP());
  EXPECT_EQ(d.EsperaSTS(), 7);
  EXPECT_FALSE(d.Habilitado());
  EXPECT_FALSE(d.Inicializado());
  EXPECT_EQ(d.Tipo(), gpNenhum);
  EXPECT_EQ(d.NumVias(), 2);
  EXPECT_FALSE(d.AguardandoResposta());
  EXPECT_TRUE(d.SalvarArquivoBackup());
  EXPECT_EQ(d.Req().Header(), "");
  EXPECT_EQ(d.Req().Conteudo().Count(), 0);
  EXPECT_EQ(d.Resp().Header(), "");
  EXPECT_EQ(d.Resp().Conteudo().Count(), 0);
}

TEST_F(Base, ConstructionResetsTheComponentsStates) {
  std::vector<std::string> eventos;
  tef->OnMudaEstadoReq = [&](TKoCliSiTefReqEstado e) { eventos.push_back(GetEnumName(e)); };
  tef->OnMudaEstadoResp = [&](TKoCliSiTefRespEstado e) { eventos.push_back(GetEnumName(e)); };
  // The states are moved away from Nenhum first, so the construction has something to reset.
  tef->SetEstadoReq(reqFinalizada);
  tef->SetEstadoResp(respConcluida);
  // The setters just above fire events of their own, so those are cleared before the construction
  // is observed.
  eventos.clear();
  TestDriver primeiro(*tef);
  EXPECT_EQ(eventos, (std::vector<std::string>{"reqNenhum", "respNenhum"}));
  EXPECT_EQ(tef->EstadoReq(), reqNenhum);
  EXPECT_EQ(tef->EstadoResp(), respNenhum);
  // The events tell changes only.
  eventos.clear();
  // Both states are already Nenhum here, so a second construction changes nothing and must raise
  // no event.
  TestDriver segundo(*tef);
  EXPECT_TRUE(eventos.empty());
}

TEST_F(Base, PathSettersTrimBlanks) {
  using Setter = void (TKoCliSiTefClass::*)(const std::string&);
  using Getter = const std::string& (TKoCliSiTefClass::*)() const;
  const std::pair<Setter, Getter> campos[] = {
      {&TKoCliSiTefClass::SetArqReq, &TKoCliSiTefClass::ArqReq},
      {&TKoCliSiTefClass::SetArqTmp, &TKoCliSiTefClass::ArqTmp},
      {&TKoCliSiTefClass::SetArqResp, &TKoCliSiTefClass::ArqResp},
      {&TKoCliSiTefClass::SetArqSTS, &TKoCliSiTefClass::ArqSTS},
      {&TKoCliSiTefClass::SetGPExeName, &TKoCliSiTefClass::GPExeName},
  };
  for (const auto& [set, get] : campos) {
    (Classe().*set)(" \t/tmp/pasta com espaço/req.001  ");
    EXPECT_EQ((Classe().*get)(), "/tmp/pasta com espaço/req.001");
  }
}

// ---- Initialization flag ----

TEST_F(Base, VerificaInicializadoNamesTheDriver) {
  try {
    driver->VerificaInicializado();
    ADD_FAILURE() << "accepted";
  } catch (const EKoCliSiTefGPNaoInicializado& e) {
    // The message embeds the driver's name, here Teste.
    EXPECT_STREQ(e.what(), "Gerenciador Padrão: Teste não foi inicializado");
  }
  driver->SetInicializado(true);
  EXPECT_NO_THROW(driver->VerificaInicializado());
}

TEST_F(Base, InicializadoPropertyRunsTheVirtualOperations) {
  driver->SetInicializado(true);
  EXPECT_TRUE(driver->Inicializado());
  driver->SetInicializado(false);
  EXPECT_FALSE(driver->Inicializado());
  // SetInicializado(true) runs the virtual Inicializar and SetInicializado(false) runs
  // DesInicializar, each recorded once in chamadas.
  EXPECT_EQ(driver->chamadas, (std::vector<std::string>{"Inicializar", "DesInicializar"}));
  // Of the two changes, only the DesInicializar line ends up in the log.
  EXPECT_EQ(LinhasLog(), std::vector<std::string>{"Teste DesInicializado"});
}

TEST_F(Base, TheBaseRefusesTrackReadingAndExchangesOutOfOrder) {
  AnsiString trilha;
  struct Caso {
    const char* nome;
    std::function<void()> chamada;
    const char* texto;
  };
  // Each call is qualified with TKoCliSiTefClass::, which turns off virtual dispatch. The base's
  // own behaviour runs, not the TestDriver overrides.
  const Caso casos[] = {
      {"LerTrilha3", [&] { Classe().TKoCliSiTefClass::LerTrilha3(trilha); }, "Leitura da trilha 3 não disponível em Teste"},
      {"LerCartaoSeguro", [&] { Classe().TKoCliSiTefClass::LerCartaoSeguro(); },
       "Leitura segura de cartão não disponível em Teste"},
      // The exchange needs an initialized driver, and each step a request that was started.
      {"IniciarRequisicao", [&] { Classe().TKoCliSiTefClass::IniciarRequisicao("CRT", 1); },
       "Gerenciador Padrão: Teste não foi inicializado"},
      {"AtivarGP", [&] { Classe().TKoCliSiTefClass::AtivarGP(); },
       "Nome do executável do Gerenciador Padrão não definido"},
      {"ChecarRequisicaoIniciada", [&] { Classe().TKoCliSiTefClass::ChecarRequisicaoIniciada(); },
       "Nenhuma Requisição Iniciada"},
  };
  for (const Caso& c : casos) {
    const Erro e = Capturar(c.chamada);
    EXPECT_TRUE(e.tef) << c.nome << ": " << e.texto;
    EXPECT_EQ(e.texto, c.texto) << c.nome;
  }
  // None of the refused calls reached any of the driver's virtual operations.
  EXPECT_TRUE(driver->chamadas.empty());
}

TEST_F(Base, ArgumentLessConfirmationAndUndoUseTheActiveResponse) {
  auto resp = std::make_unique<TKoCliSiTefRespTXT>();
  for (const auto& [codigo, valor] : std::vector<std::pair<int, const char*>>{
           {10, "REDE"}, {12, "4455"}, {27, "FIN9"}, {2, "778899"}, {3, "1234"}})
    resp->Conteudo().GravaInformacao(codigo, 0, A(valor));
  // ConteudoToProperty fills the response's properties from the fields just written. CNF and NCN
  // without arguments read those properties.
  resp->ConteudoToProperty();
  driver->UsarResposta(std::move(resp));
  Classe().CNF();
  Classe().NCN();
  // NCN also passes field 3 as a value: "1234" is read as 1234 cents, 12.34, and shows as raw
  // 123400 in ten-thousandths. The arguments carry rede, NSU, finalização and field 2 in that
  // order.
  EXPECT_EQ(driver->chamadas, (std::vector<std::string>{"CNF 4455", "NCN 4455 123400"}));
  EXPECT_EQ(driver->argumentos, (std::vector<std::string>{"REDE|4455|FIN9|778899", "REDE|4455|FIN9|778899"}));
}

TEST_F(Base, OnlyCRTAndCHQArePayments) {
  // The match is exact and case-sensitive. Lowercase, partial, empty and combined headers are all
  // refused.
  const std::pair<const char*, bool> casos[] = {{"CRT", true},  {"CHQ", true},      {"CNC", false},
                                                {"ADM", false}, {"crt", false},     {"RT", false},
                                                {"", false},    {"CRT|CHQ", false}, {"|", false}};
  for (const auto& [header, pagamento] : casos) EXPECT_EQ(TKoCliSiTefClass::EhPagamento(header), pagamento) << header;
}

// ---- TEF log ----

TEST_F(Base, LogLinesCarryTheLocalTimeAndEndInCRLF) {
  const std::pair<Clock::TimePoint, const char*> casos[] = {
      {Local(2025, 1, 5, 9, 8, 7, 45), "05/01 09:08:07:045"},
      {Local(2024, 12, 31, 23, 59, 59, 999), "31/12 23:59:59:999"},
      {Local(2025, 6, 15, 0, 0, 0), "15/06 00:00:00:000"},
  };
  std::string esperado;
  for (const auto& [agora, texto] : casos) {
    Clock::SetNowForTests(agora);
    driver->GravaLog(std::string("Transação ç"));
    // Each entry is "-- dd/mm hh:mm:ss:mmm - text" with no year, ending in CRLF. The text is
    // written single-byte, with ç as 0xE7 and ã as 0xE3.
    esperado += std::string("-- ") + texto + " - Transa\xE7\xE3o \xE7\r\n";
  }
  EXPECT_EQ(ReadBytes(pasta / "tef.log"), esperado);
}

TEST_F(Base, LogMasksCardNumbers) {
  driver->GravaLog(std::string("Cartao 4111111111111111 aprovado"));
  // A 16-digit card number keeps its first six and last four digits, and the six in between become
  // asterisks.
  EXPECT_EQ(LinhasLog(), std::vector<std::string>{"Cartao 411111******1111 aprovado"});
}

TEST_F(Base, NothingIsLoggedWithoutALogFile) {
  driver->SetArqLOG("");
  EXPECT_NO_THROW(driver->GravaLog(std::string("texto")));
  // With no log file set, nothing at all is created in the work folder.
  EXPECT_TRUE(std::filesystem::is_empty(pasta.Path()));
}

TEST_F(Base, ALogThatCannotBeWrittenIsSkippedSilently) {
  // A log file held by another writer for longer than the lock wait.
  const std::string travado = pasta / "travado.log";
  WriteBytes(travado, "");
  const int fd = ::open(travado.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  // The exclusive flock is held on this descriptor until the close below. The driver's write to
  // this file then waits on a lock it never gets.
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  std::filesystem::create_directory(pasta / "pasta.log");
  // The three cases are a folder that does not exist, a file locked by another holder, and a
  // directory bearing the log's name. Each must be skipped without raising.
  for (const std::string& arquivo : {pasta / "sem/pasta/tef.log", travado, pasta / "pasta.log"}) {
    driver->SetArqLOG(arquivo);
    EXPECT_NO_THROW(driver->GravaLog(std::string("perdida"))) << arquivo;
  }
  ::close(fd);
  // The locked file stayed empty, and the missing folder was not created on the way.
  EXPECT_EQ(ReadBytes(travado), "");
  EXPECT_FALSE(std::filesystem::exists(pasta / "sem"));
}

// ---- Payment checks ----

TEST_F(Base, PaymentValuesAreCheckedAfterRoundingToCents) {
  struct Caso {
    std::int64_t valor;  // ten-thousandths
    double troco;
    bool multiplos;
    int maximo;
    int pendentes;
    const char* erro;  // "" when accepted
  };
  // Amounts are rounded to cents with ties to even before they are checked, against 50.00 to pay.
  // 600100 is 60.01 and needs 10.01 change, above the 10.00 allowed. 600150 is 60.015, which
  // rounds to 60.02. A change limit of 0 means no limit. With several cards, the count of pending
  // payments must stay below maximo; maximo 0 means no limit, and the limit is ignored when
  // multiplos is off.
  const Caso casos[] = {
      {40, 0, false, 0, 0, "Valor inválido"},  // 0.004 rounds to 0.00
      {0, 0, false, 0, 0, "Valor inválido"},
      {-10000, 0, false, 0, 0, "Valor inválido"},
      {50, 0, false, 0, 0, "Valor inválido"},  // ties to even: 0.005 rounds to 0.00
      {51, 0, false, 0, 0, ""},
      {600000, 10, false, 0, 0, ""},
      {600100, 10, false, 0, 0, "Operação TEF permite Troco Máximo de R$ 10,00"},
      {600050, 10, false, 0, 0, ""},  // ties to even: 60.00
      {600150, 10, false, 0, 0, "Operação TEF permite Troco Máximo de R$ 10,00"},
      {10000000, 0, false, 0, 0, ""},  // no change limit
      {100000, 0, true, 2, 2, "Multiplos Cartões Limitado a 2 operações."},
      {100000, 0, true, 2, 3, "Multiplos Cartões Limitado a 2 operações."},
      {100000, 0, true, 2, 1, ""},
      {100000, 0, true, 0, 5, ""},
      {100000, 0, false, 2, 2, ""},
  };
  for (const Caso& c : casos) {
    auto& pendentes = tef->RespostasPendentes();
    pendentes.Clear();
    tef->SetMultiplosCartoes(c.multiplos);
    tef->SetNumeroMaximoCartoes(c.maximo);
    tef->SetTrocoMaximo(c.troco);
    pendentes.SetValorTotalAPagar(Currency::FromCents(5000));
    // The balance is seeded with one cent as a marker. It shows whether validation overwrote it
    // with the rounded value.
    pendentes.SetSaldoAPagar(Currency::FromCents(1));
    // The pending entries carry ordem 1 and only count towards the number of cards.
    for (int i = 0; i < c.pendentes; ++i) Pendente({.nsu = std::to_string(i), .ordem = 1});
    const Erro e = Capturar([&] { driver->ValidarValorPagamento(Currency::FromRaw(c.valor)); });
    const std::string rotulo = std::to_string(c.valor);
    if (*c.erro == '\0') {
      EXPECT_EQ(e.texto, "<nada>") << rotulo;
    } else {
      EXPECT_EQ(e.texto, c.erro) << rotulo;
      // These refusals are general Exceptions, so they are not caught as TEF errors.
      EXPECT_FALSE(e.tef) << rotulo;  // a general error, not of the TEF family
    }
    // The balance to pay is the rounded value once the value is valid, even when refused later.
    const bool valido = std::string(c.erro) != "Valor inválido";
    EXPECT_EQ(pendentes.SaldoAPagar(), valido ? Currency::FromRaw(c.valor).RoundTo2() : Currency::FromCents(1))
        << rotulo;
  }
}

// ---- Checked deletion ----

TEST_F(Base, CheckedDeletionRemovesOrRaises) {
  const std::string arquivo = pasta / "apagar.tef";
  WriteBytes(arquivo, "x");
  EXPECT_NO_THROW(TKoCliSiTefClass::ExcluirArquivoVerificado(arquivo));
  EXPECT_FALSE(std::filesystem::exists(arquivo));
  // Deleting a file that is already gone, or an empty name, is not an error.
  EXPECT_NO_THROW(TKoCliSiTefClass::ExcluirArquivoVerificado(arquivo));  // already gone
  EXPECT_NO_THROW(TKoCliSiTefClass::ExcluirArquivoVerificado(""));

  // A non-empty folder of that name cannot be removed, even by root.
  const std::string preso = pasta / "preso.tef";
  // A directory holding a file cannot be removed by a file deletion, so the checked deletion must
  // report it. The message has CRLF between the text and the path.
  std::filesystem::create_directory(preso);
  WriteBytes(preso + "/dentro", "x");
  try {
    TKoCliSiTefClass::ExcluirArquivoVerificado(preso);
    ADD_FAILURE() << "accepted";
  } catch (const EKoCliSiTefArquivo& e) {
    EXPECT_EQ(e.what(), "Erro ao apagar o arquivo:\r\n" + preso);
  }
  // The failed deletion left the directory's contents in place.
  EXPECT_TRUE(std::filesystem::exists(preso + "/dentro"));
}

TEST_F(Base, CheckedDeletionIsNotFooledByAFileWrittenUnderTheNameRightAfter) {
  // A GP writes its next file the instant the old one is gone: that one was removed all the same,
  // and the new one stays for whoever waits for it.
  const std::string arquivo = pasta / "IntPos.001";
  WriteBytes(arquivo, "antigo");
  // The hook writes a new file under the same name as soon as the old one is removed. The check
  // must still count the removal as done and leave the new file alone.
  AoExcluir(arquivo, [&] { WriteBytes(arquivo, "novo"); });
  EXPECT_NO_THROW(TKoCliSiTefClass::ExcluirArquivoVerificado(arquivo));
  EXPECT_EQ(ReadBytes(arquivo), "novo");
}

// ---- Amounts of the pending list ----

TEST(RespostasPendentes, AmountsFollowThePendingResponses) {
  struct Item {
    std::int64_t valor, saque, desconto;  // ten-thousandths
    int ordem;
  };
  struct Caso {
    const char* nome;
    std::int64_t total, dinheiro;
    std::vector<Item> itens;
    std::int64_t saldo, pago, desconto;
  };
  // Balance = total − cash − payments with ordem 0 − discounts. For "withdrawal and discount":
  // paid is 50.00 − 10.00 withdrawal = 40.00, and balance is 100.00 − 10.00 − 40.00 − 2.00 =
  // 48.00. Payments with ordem 1 count in TotalPago but leave the balance alone. Three 0.005 items
  // sum to 0.015, which rounds to 0.02, so the rounding happens after the sum; rounding each item
  // would give 0.00.
  const Caso casos[] = {
      {"empty", 1000000, 300000, {}, 700000, 0, 0},
      {"one unregistered payment", 1000000, 0, {{600000, 0, 0, 0}}, 400000, 600000, 0},
      {"registered payments leave the balance", 1000000, 0, {{600000, 0, 0, 1}}, 1000000, 600000, 0},
      {"withdrawal and discount", 1000000, 100000, {{500000, 100000, 20000, 0}}, 480000, 400000, -20000},
      {"discounts negated", 0, 0, {{0, 0, 15000, 1}, {0, 0, 22500, 2}}, 0, 0, -37500},
      {"sums rounded after adding", 100, 0, {{50, 0, 0, 0}, {50, 0, 0, 0}, {50, 0, 0, 0}}, -100, 200, 0},
      {"sale value as cash", 500000, 500000, {{500000, 0, 0, 0}}, -500000, 500000, 0},
  };
  for (const Caso& c : casos) {
    TKoCliSiTefRespostasPendentes lista;
    lista.SetValorTotalAPagar(Currency::FromRaw(c.total));
    lista.SetValorDinheiro(Currency::FromRaw(c.dinheiro));
    for (const Item& i : c.itens) lista.Add(std::make_unique<RespostaValores>(i.valor, i.saque, i.desconto, i.ordem));
    EXPECT_EQ(lista.SaldoRestante().Raw(), c.saldo) << c.nome;
    EXPECT_EQ(lista.TotalPago().Raw(), c.pago) << c.nome;
    EXPECT_EQ(lista.TotalDesconto().Raw(), c.desconto) << c.nome;
  }
}

TEST(RespostasPendentes, OwnsItsResponsesInTheOrderGiven) {
  TKoCliSiTefRespostasPendentes lista;
  // A new list starts with zero balance, zero total and zero cash.
  EXPECT_EQ(lista.SaldoAPagar().Raw() + lista.ValorTotalAPagar().Raw() + lista.ValorDinheiro().Raw(), 0);
  lista.Add(std::make_unique<RespostaValores>(10000, 0, 0, 1));
  lista.Add(std::make_unique<RespostaValores>(30000, 0, 0, 3));
  // Insert at 1 puts the item between the first two, so the ordem values read 1, 2, 3.
  lista.Insert(1, std::make_unique<RespostaValores>(20000, 0, 0, 2));
  ASSERT_EQ(lista.Count(), 3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(lista.Objects(i).OrdemPagamento(), i + 1);
  lista.Delete(0);
  EXPECT_EQ(lista.Objects(0).OrdemPagamento(), 2);
  // Insert at an index equal to Count is refused, so Insert cannot append. After the delete, index
  // 2 is past the two items left.
  EXPECT_THROW(lista.Insert(3, std::make_unique<RespostaValores>(0, 0, 0, 0)), std::out_of_range);
  EXPECT_THROW(lista.Objects(2), std::out_of_range);
  lista.Clear();
  EXPECT_EQ(lista.Count(), 0);
}

TEST(RespostasPendentes, RegisteringAPaymentRestoresTheBalance) {
  TKoCliSiTefRespostasPendentes lista;
  lista.SetValorTotalAPagar(Currency::FromCents(10000));
  // Add returns a reference to the response the list now owns, and the test changes it in place
  // below.
  TKoCliSiTefResp& r = lista.Add(std::make_unique<RespostaValores>(600000, 0, 0, 0));
  EXPECT_EQ(lista.SaldoRestante(), Currency::FromCents(4000));
  r.SetOrdemPagamento(1);
  // The balance is worked out from the items each time it is read. Registering the 60.00 payment
  // through ordem 1 brings the balance back from 40.00 to the full 100.00.
  EXPECT_EQ(lista.SaldoRestante(), Currency::FromCents(10000));
}
