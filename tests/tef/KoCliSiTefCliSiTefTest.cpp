// The CliSiTef driver against the stand-in library, loaded with dlopen as the real one is.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "CliSiTefBancada.h"
#include "platform/DynLib.h"
#include "platform/Files.h"

using namespace teftest;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(CliSiTefInicializacao, ConfigurationErrorsRaiseTheirTextsAndLeaveTheDriverDown) {
  // Each case leaves one of IP, store code or terminal empty. The driver's own Inicializar raises
  // EKoCliSiTefErro with the matching text, and the driver stays uninitialized.
  struct Caso { const char* ip; const char* loja; const char* terminal; const char* texto; };
  const Caso casos[] = {
      {"", "00000000", "SE000001", "Endereço IP inválido ou não resolvido"},
      {"127.0.0.1", "", "SE000001", "Código da loja inválido"},
      {"127.0.0.1", "00000000", "", "Código de terminal inválido"},
  };
  for (const auto& c : casos) {
    CliSiTefBancada b;
    b.driver->SetEnderecoIP(c.ip);
    b.driver->SetCodigoLoja(c.loja);
    b.driver->SetNumeroTerminal(c.terminal);
    try {
      b.driver->Inicializar();
      ADD_FAILURE() << c.texto;
    } catch (const EKoCliSiTefErro& e) {
      EXPECT_EQ(std::string(e.what()), c.texto);
    }
    EXPECT_FALSE(b.driver->Inicializado());
    // Through the component the driver's text is replaced by the connection error.
    try {
      b.Inicializar();
      ADD_FAILURE();
    } catch (const Exception& e) {
      EXPECT_EQ(std::string(e.what()), "Erro ao conectar com servidor TEF");
    }
  }
}

TEST(CliSiTefInicializacao, SendsTheAdditionalParametersAndInitializesOnce) {
  CliSiTefBancada b;
  // The additional parameters are joined with ';' inside brackets. They are followed by the fixed
  // {ValorIncluiTaxa=0;} block and a ParmsClient block, where the trimmed store CNPJ is 1= and the
  // other CNPJ is 2=.
  b.driver->SetParametrosAdicionais({"A=1", "B=2"});
  b.tef->SetCNPJLoja(" 12345678000199 ");
  b.tef->SetCNPJZuRado("99888777000166");
  b.Inicializar();
  EXPECT_TRUE(b.driver->Inicializado());
  EXPECT_THAT(b.Log(), HasSubstr("*** ConfiguraIntSiTefInterativoEx. EnderecoIP: 127.0.0.1 CodigoLoja: 00000000 "
                                 "NumeroTerminal: SE000001 Resultado: 0 ParametrosAdicionais: "
                                 "[A=1;B=2];{ValorIncluiTaxa=0;};[ParmsClient=1=12345678000199;2=99888777000166];"));
  EXPECT_THAT(b.Log(), HasSubstr("CliSiTef Inicializado CliSiTEF"));
  ASSERT_EQ(b.LinhasDiario("ConfiguraIntSiTefInterativoEx").size(), 1u);
  const std::string antes = b.Log();
  // A second Inicializar on an initialized driver logs nothing and does not configure the library
  // again.
  b.driver->Inicializar();
  EXPECT_EQ(b.Log(), antes);
  EXPECT_EQ(b.LinhasDiario("ConfiguraIntSiTefInterativoEx").size(), 1u);
}

TEST(CliSiTefInicializacao, WithoutParametersTheTextIsStillBracketed) {
  CliSiTefBancada b;
  b.Inicializar();
  // With no parameters the brackets stay as "[]", and with no CNPJs set the text ends right after
  // the fixed block.
  EXPECT_THAT(b.Log(), HasSubstr("ParametrosAdicionais: [];{ValorIncluiTaxa=0;};\r\n"));
}

TEST(CliSiTefInicializacao, AMissingEntryPointStopsInitialization) {
  // The variant library lacks VerificaPresencaPinPad, so binding fails before
  // ConfiguraIntSiTefInterativoEx is ever called.
  CliSiTefBancada b(CLISITEF_SIM_SEM_PINPAD_DIR);
  try {
    b.driver->Inicializar();
    ADD_FAILURE();
  } catch (const Exception& e) {
    EXPECT_EQ(std::string(e.what()), "Erro ao carregar a função:VerificaPresencaPinPad de: libclisitef.so");
  }
  EXPECT_FALSE(b.driver->Inicializado());
  EXPECT_EQ(b.LinhasDiario("ConfiguraIntSiTefInterativoEx").size(), 0u);
}

TEST(CliSiTefInicializacao, AMissingLibraryNamesTheFirstFunction) {
  TempFolder vazia;
  // With no library file at all, the first entry point looked up, ConfiguraIntSiTefInterativoEx,
  // is the one named.
  CliSiTefBancada b(vazia.Path());
  try {
    b.driver->Inicializar();
    ADD_FAILURE();
  } catch (const Exception& e) {
    EXPECT_EQ(std::string(e.what()), "Erro ao carregar a função:ConfiguraIntSiTefInterativoEx de: libclisitef.so");
  }
}

TEST(CliSiTefInicializacao, ALibraryOfTheOtherWordSizeIsNamedAsSuch) {
  // The header of a 32-bit ELF library: dlopen refuses it in this 64-bit program.
  TempFolder pasta;
  std::string elf32(64, '\0');
  elf32.replace(0, 4, "\x7F" "ELF");
  // Byte 4 is the ELF class, where 1 means 32-bit; the rest of the 64 bytes stay zero.
  elf32[4] = 1;
  std::ofstream(pasta / "libclisitef.so", std::ios::binary) << elf32;
  CliSiTefBancada b(pasta.Path());
  try {
    b.driver->Inicializar();
    ADD_FAILURE();
  } catch (const Exception& e) {
    // The word-size text replaces the generic load error.
    EXPECT_EQ(std::string(e.what()), "libclisitef.so é uma biblioteca de 32 bits; use o serviço de 32 bits.");
  }
  EXPECT_FALSE(b.driver->Inicializado());
}

TEST(CliSiTefDriver, FixedRulesOfTheDriver) {
  CliSiTefBancada b;
  EXPECT_EQ(b.driver->Name(), "CliSiTef");
  EXPECT_EQ(b.driver->Tipo(), gpCliSiTef);
  EXPECT_EQ(b.driver->Resp().TipoGP(), gpCliSiTef);
  b.driver->SetNumVias(1);
  // The copy count stays 2 whatever is set.
  EXPECT_EQ(b.driver->NumVias(), 2);
  EXPECT_THROW(b.driver->AtivarGP(), Exception);
  try {
    // With no request started, the check raises its own text.
    b.driver->ChecarRequisicaoIniciada();
    ADD_FAILURE();
  } catch (const EKoCliSiTefErro& e) {
    EXPECT_EQ(std::string(e.what()), "Nenhuma Requisição Iniciada");
  }
}

TEST(CliSiTefDriver, AvaliaErroReportsEachResult) {
  struct Caso { int sts; const char* texto; };
  // Each status maps to one text; -12 and positive results append the status in parentheses.
  const Caso casos[] = {
      {-1, "Módulo não inicializado"},
      {-2, "Operação cancelada pelo operador"},
      {-3, "Fornecida uma modalidade inválida"},
      {-4, "Falta de memória para rodar a função"},
      {-5, "Não foi possivel realizar a conexão com o servidor SiTef\r\nPor favor tente mais tarde..."},
      {-6, "Operação cancelada pelo usuário"},
      {-12, "Operadora do cartão de crédito off-line (-12)"},
      {5, "Negada pelo autorizador (5)"},
  };
  CliSiTefBancada b;
  for (const auto& c : casos) {
    // Messages are cleared for each case so exactly one opmExcept is checked per status, while the
    // log keeps growing across cases.
    b.mensagens.clear();
    b.driver->AvaliaErro(c.sts);
    ASSERT_EQ(b.mensagens.size(), 1u);
    EXPECT_EQ(b.mensagens[0], std::string("opmExcept ") + c.texto);
    EXPECT_THAT(b.Log(), HasSubstr("AvaliaErro: STS " + std::to_string(c.sts)));
  }
}

TEST(CliSiTefServicos, PinPadPresenceFollowsTheLibrary) {
  struct Caso { const char* valor; const char* texto; };
  const Caso casos[] = {
      {nullptr, "PINPAD conectado com sucesso..."},
      {"0", "Nenhum PINPAD conectado..."},
      {"-1", "Erro na DLL ou arquivo .INI do PINPAD"},
  };
  for (const auto& c : casos) {
    CliSiTefBancada b;
    b.Inicializar();
    if (c.valor) setenv("CLISITEF_SIM_PINPAD", c.valor, 1);
    EXPECT_EQ(b.driver->VerificarPresencaPinPad(), c.texto);
    unsetenv("CLISITEF_SIM_PINPAD");
  }
  CliSiTefBancada b;
  b.Inicializar();
  // After DesInicializar, the check raises the start error instead of reaching the library.
  b.driver->DesInicializar();
  try {
    b.driver->VerificarPresencaPinPad();
    ADD_FAILURE();
  } catch (const Exception& e) {
    EXPECT_EQ(std::string(e.what()), "Erro ao iniciar \"TEF\"");
  }
}

namespace {

// A session as the service opens one: service mode, initialized, the CliSiTef driver current.
struct Venda : CliSiTefBancada {
  Venda() {
    Inicializar();
    tef->RespostasPendentes().Clear();
  }
  bool Crt(int operacao, double valor, const std::string& parcelas = "") {
    driver->SetOperacaoCRT(operacao);
    return tef->CRT(valor, "01", "", 0, "", "", "", parcelas);
  }
};

}  // namespace

TEST(CliSiTefVenda, ApprovedDebitIsHandedOverAndConfirmedByItsDocument) {
  Venda v;
  // Under debit the driver answers the entry-mode menu itself, and the sale stays unfinalized
  // until the host confirms it by the response's documento.
  ASSERT_TRUE(v.Crt(2, 12.50));
  EXPECT_TRUE(v.menusVistos.empty()) << "the entry-mode menu is answered by the driver under debit";
  ASSERT_EQ(v.aprovadas.size(), 1u);
  const RespostaAprovada& r = v.aprovadas[0];
  EXPECT_EQ(r.header, "CRT");
  EXPECT_EQ(r.valor, Currency::FromCents(1250));
  EXPECT_EQ(r.nsu.size(), 9u);
  EXPECT_EQ(r.rede, "REDE SIMULADA");
  EXPECT_FALSE(r.via1.empty());
  EXPECT_TRUE(v.LinhasDiario("FinalizaFuncaoSiTefInterativo").empty()) << "nothing is final before the host decides";

  ASSERT_TRUE(v.tef->ConfirmarTransacao(true, r.documento));
  const auto finais = v.LinhasDiario("FinalizaFuncaoSiTefInterativo");
  ASSERT_EQ(finais.size(), 1u);
  // Confirmation sends 1 and the documento to FinalizaFuncaoSiTefInterativo; afterwards no request
  // is open.
  EXPECT_THAT(finais[0], HasSubstr("\"args\":[1,\"" + r.documento + "\""));
  EXPECT_THAT(v.Log(), HasSubstr(AnsiBytes(ToAnsi("*** FinalizaFuncaoSiTefInterativo -> Confirmação: SIM Documento: " +
                                                  r.documento))));
  EXPECT_THROW(v.driver->ChecarRequisicaoIniciada(), EKoCliSiTefErro);
}

TEST(CliSiTefVenda, UndoingTellsTheLibraryAndTheHost) {
  Venda v;
  ASSERT_TRUE(v.Crt(2, 20.00));
  // Undoing sends 0 to the library and tells the host the transaction was not made.
  ASSERT_TRUE(v.tef->ConfirmarTransacao(false, v.aprovadas.at(0).documento));
  const auto finais = v.LinhasDiario("FinalizaFuncaoSiTefInterativo");
  ASSERT_EQ(finais.size(), 1u);
  EXPECT_THAT(finais[0], HasSubstr("\"args\":[0,"));
  EXPECT_TRUE(v.Mostrou("opmOK Transação \"TEF\" não efetuada."));
}

TEST(CliSiTefVenda, CreditInInstalmentsIsAnsweredWithoutAskingTheHost) {
  Venda v;
  // Credit with "03" answers the menus and the instalment field from the operation, and the
  // library receives "03".
  ASSERT_TRUE(v.Crt(3, 300.00, "03"));
  EXPECT_TRUE(v.menusVistos.empty());
  EXPECT_TRUE(v.camposPedidos.empty());
  ASSERT_EQ(v.aprovadas.size(), 1u);
  EXPECT_EQ(v.aprovadas[0].parcelas, 3);
  EXPECT_THAT(v.Diario(), HasSubstr("\"args\":[0,\"03\"]"));
}

TEST(CliSiTefVenda, PixShowsItsQrCodeAndWaits) {
  Venda v;
  // PIX (122) produces one QR code starting with "000201" and three waits before approval.
  ASSERT_TRUE(v.Crt(122, 25.00));
  ASSERT_EQ(v.qrcodes.size(), 1u);
  EXPECT_EQ(v.qrcodes[0].rfind("000201", 0), 0u) << v.qrcodes[0];
  EXPECT_EQ(v.esperas, 3);
  EXPECT_EQ(v.aprovadas.size(), 1u);
}

TEST(CliSiTefVenda, RefusalsAndFailuresAreReportedThroughTheMessageEvent) {
  struct Caso { double valor; const char* texto; };
  const Caso casos[] = {
      {10.51, "Negada pelo autorizador (5)"},
      {10.53, "Não foi possivel realizar a conexão com o servidor SiTef"},
      {10.54, "Não foi possivel realizar a conexão com o servidor SiTef"},
  };
  for (const auto& c : casos) {
    Venda v;
    EXPECT_FALSE(v.Crt(2, c.valor)) << c.valor;
    EXPECT_TRUE(v.aprovadas.empty());
    EXPECT_TRUE(v.Mostrou(std::string("opmExcept ") + c.texto)) << c.valor;
    EXPECT_THAT(v.Log(), HasSubstr("CRT -> Result: 0"));
  }
}

TEST(CliSiTefVenda, InterruptingAWaitSendsMinusOneAndEndsTheFunction) {
  Venda v;
  // The host interrupts the third wait, so the driver continues with -1, and CRT ends cancelled
  // with nothing left waiting.
  v.esperasAntesDeInterromper = 2;
  EXPECT_FALSE(v.Crt(2, 10.52));
  EXPECT_EQ(v.esperas, 3);
  EXPECT_THAT(v.Diario(), HasSubstr("{\"call\":\"ContinuaFuncaoSiTefInterativo\",\"args\":[-1,"));
  EXPECT_TRUE(v.Mostrou("opmExcept Operação cancelada pelo operador"));
  EXPECT_FALSE(v.driver->AguardandoResposta());
}

TEST(CliSiTefVenda, CancellationIsAnsweredFromTheCancelledTransaction) {
  Venda v;
  ASSERT_TRUE(v.Crt(2, 12.50));
  ASSERT_EQ(v.aprovadas.size(), 1u);
  ASSERT_TRUE(v.tef->ConfirmarTransacao(true, v.aprovadas[0].documento));
  // The NSU printed on the sale's receipt, six digits long, is the one the cancellation sends.
  const std::string nsu = v.aprovadas[0].nsuComprovante;
  ASSERT_THAT(nsu, ::testing::MatchesRegex("[0-9]{6}"));
  v.driver->SetCancelandoTransacaoTEF(true);
  v.driver->SetCancelandoTransacaoNSU(nsu);
  v.driver->SetCancelandoTransacaoDATA(Today());
  v.driver->SetCancelandoTransacaoVALOR(Currency::FromCents(1250));
  v.menus = {0};  // debit card cancellation
  // The date goes to the library as today's ddmmyyyy, along with the NSU and the amount as
  // "12,50".
  ASSERT_TRUE(v.Crt(200, 12.50));
  EXPECT_TRUE(v.camposPedidos.empty()) << "date, NSU and amount come from the cancelled transaction";
  const std::string diario = v.Diario();
  EXPECT_THAT(diario, HasSubstr("\"args\":[0,\"" + FormatDateTime("ddmmyyyy", Today()) + "\"]"));
  EXPECT_THAT(diario, HasSubstr("\"args\":[0,\"" + nsu + "\"]"));
  EXPECT_THAT(diario, HasSubstr("\"args\":[0,\"12,50\"]"));
  ASSERT_EQ(v.aprovadas.size(), 2u);
  ASSERT_TRUE(v.tef->ConfirmarTransacao(true, v.aprovadas[1].documento));
  EXPECT_TRUE(v.Mostrou("opmOK Transação efetuada com sucesso.\r\nFavor reter o Cupom")) << "a refund";
}

TEST(CliSiTefVenda, AReprintIsNeverFinalizedInTheLibrary) {
  Venda v;
  ASSERT_TRUE(v.Crt(2, 15.00));
  ASSERT_TRUE(v.tef->ConfirmarTransacao(true, v.aprovadas.at(0).documento));
  v.driver->SetOperacaoADM(114);
  // ADM 114 marks a reprint; it adds no finalization and leaves no .tef backup behind.
  ASSERT_TRUE(v.tef->ADM());
  EXPECT_TRUE(v.driver->Reimpressao());
  EXPECT_EQ(v.LinhasDiario("FinalizaFuncaoSiTefInterativo").size(), 1u) << "only the sale's confirmation";
  EXPECT_TRUE(Files::Find(v.pasta / "TEF/*.tef").empty()) << "the reprint's backup is gone after printing";
}

TEST(CliSiTefVenda, TypedCardDataNeverReachesTheLogInClear) {
  Venda v;
  v.menus = {1, 1, 0};  // credit, typed card, in one payment
  v.campos[512] = {"4111111111111111"};
  v.campos[513] = {"1230"};
  v.campos[514] = {"987"};
  // Each typed field is logged masked: the card keeps its first six and last four digits
  // ("411111******1111"), and the expiry and security code become one star per character.
  ASSERT_TRUE(v.Crt(0, 50.00));
  EXPECT_EQ(v.camposPedidos, (std::vector<int>{512, 513, 514}));
  const std::string log = v.Log();
  EXPECT_THAT(log, Not(HasSubstr("4111111111111111")));
  EXPECT_THAT(log, Not(HasSubstr("Buffer = 1230")));
  EXPECT_THAT(log, Not(HasSubstr("Buffer = 987")));
  EXPECT_THAT(log, Not(HasSubstr("513-000 = 1230")));
  EXPECT_THAT(log, HasSubstr("Buffer = 411111******1111"));
  EXPECT_THAT(log, HasSubstr("Buffer = ****"));
  EXPECT_THAT(log, HasSubstr("Buffer = ***"));
  EXPECT_THAT(v.Diario(), Not(HasSubstr("4111111111111111")));
}

TEST(CliSiTefVenda, AMenuChoiceOutsideTheOptionsInterruptsTheFunction) {
  Venda v;
  // Position 5 is beyond the three options, so the driver removes the operator message and
  // abandons the function with -1.
  v.menus = {5};
  EXPECT_FALSE(v.Crt(0, 10.00));
  ASSERT_EQ(v.menusVistos.size(), 1u);
  EXPECT_EQ(v.menusVistos[0], "1:Debito;2:Credito;3:PIX;");
  EXPECT_THAT(v.Diario(), HasSubstr("\"args\":[-1,"));
  EXPECT_TRUE(v.Mostrou("opmRemoverMsgOperador"));
  EXPECT_TRUE(v.Mostrou("opmExcept Operação cancelada pelo operador"));
}

TEST(CliSiTefServicos, TrackThreeReadingLeavesTheFriendIdInTheComponent) {
  Venda v;
  // The host types "12345" for field 0, which ends up zero-padded to ten digits in FIDAmigo, with
  // two permanent pinpad messages shown; LerTrilha3 itself returns "".
  v.campos[0] = {"12345"};
  EXPECT_EQ(v.tef->LerTrilha3(), "");
  EXPECT_EQ(v.tef->FIDAmigo, "0000012345");
  const auto mensagens = v.LinhasDiario("EscreveMensagemPermanentePinPad");
  ASSERT_EQ(mensagens.size(), 2u);
  EXPECT_THAT(mensagens[0], HasSubstr("ID Amigo"));
  EXPECT_THAT(mensagens[1], HasSubstr("** BOA VIAGEM **"));
}

TEST(CliSiTefVenda, AnAnswerLongerThanTheBufferIsCutToFit) {
  Venda v;
  v.driver->SetCancelandoTransacaoTEF(true);
  // A 25000-character NSU is cut to its first 20000 characters before it is sent, and the function
  // then fails.
  v.driver->SetCancelandoTransacaoNSU(std::string(25000, '7'));
  v.driver->SetCancelandoTransacaoDATA(Today());
  v.driver->SetCancelandoTransacaoVALOR(Currency::FromCents(1000));
  v.menus = {0};
  EXPECT_FALSE(v.Crt(200, 10.00));
  const std::string diario = v.Diario();
  EXPECT_THAT(diario, HasSubstr("\"" + std::string(20000, '7') + "\""));
  EXPECT_THAT(diario, Not(HasSubstr(std::string(20001, '7'))));
}

namespace {

std::string BibliotecaDoSimulador() { return std::string(CLISITEF_SIM_DIR) + "/libclisitef.so"; }

}  // namespace

TEST(CliSiTefBiblioteca, UnloadingReallyUnloadsAndEachInitializationLoadsOnce) {
  const std::string arquivo = BibliotecaDoSimulador();
  ASSERT_EQ(DynLib::Loaded(arquivo), nullptr) << "another test left the stand-in loaded";
  CliSiTefBancada b;
  for (int vez = 1; vez <= 3; ++vez) {
    SCOPED_TRACE(vez);
    b.Inicializar();
    ASSERT_TRUE(b.driver->Inicializado());
    EXPECT_NE(DynLib::Loaded(arquivo), nullptr);
    // One reference only: giving back one more than the driver holds would unload it under it.
    b.driver->DesInicializar();
    EXPECT_EQ(DynLib::Loaded(arquivo), nullptr) << "the library is still mapped after DesInicializar";
  }
  // A configuration the library refuses leaves it loaded, and the driver's end releases it.
  {
    // The empty store code makes configuration fail after loading; leaving the block destroys the
    // bench, which releases the library.
    CliSiTefBancada recusada;
    recusada.driver->SetCodigoLoja("");
    EXPECT_THROW(recusada.driver->Inicializar(), EKoCliSiTefErro);
    EXPECT_NE(DynLib::Loaded(arquivo), nullptr);
  }
  EXPECT_EQ(DynLib::Loaded(arquivo), nullptr);
}

TEST(CliSiTefBiblioteca, AnotherFolderIsNotMixedWithTheLibraryAlreadyOpen) {
  // The variant without VerificaPresencaPinPad binds eleven entry points and fails.
  CliSiTefBancada b(CLISITEF_SIM_SEM_PINPAD_DIR);
  EXPECT_THROW(b.driver->Inicializar(), Exception);
  const std::string semPinPad = std::string(CLISITEF_SIM_SEM_PINPAD_DIR) + "/libclisitef.so";
  // The partly bound variant stays mapped after the failure.
  EXPECT_NE(DynLib::Loaded(semPinPad), nullptr);
  // Pointed at the complete library, the driver drops the half-bound one and binds all from the new.
  b.driver->SetPathDLL(CLISITEF_SIM_DIR);
  b.Inicializar();
  EXPECT_TRUE(b.driver->Inicializado());
  EXPECT_EQ(DynLib::Loaded(semPinPad), nullptr);
  EXPECT_EQ(b.driver->VerificarPresencaPinPad(), "PINPAD conectado com sucesso...");
}
