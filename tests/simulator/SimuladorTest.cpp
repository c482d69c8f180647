// Tests of the CliSiTef stand-in library, loaded with dlopen and driven the way the TEF driver drives it.
#include "SimuladorApoio.h"

using namespace simulador_teste;

namespace {

// --- configuration and start ---

TEST_F(SimuladorConfiguracao, ChecksServerStoreAndTerminal) {
  // Each row is one configure call and the code it must return. 0 means accepted. 1 is a bad
  // server, 2 a bad store, 3 a bad terminal, and 11 a nonzero reserved value or unbalanced
  // brackets in the parameters.
  struct Caso {
    const char* servidor;
    const char* loja;
    const char* terminal;
    int reservado;
    const char* parametros;
    int esperado;
  };
  // The row with every string empty still expects 1, so the server is checked before the store and
  // the terminal. The terminal must be two letters and six digits, with SE000900 to SE000999
  // refused while SE000899 and SE001000 pass.
  const Caso casos[] = {
      {"127.0.0.1", "00000000", "SE000001", 0, "[];{ValorIncluiTaxa=0;};", 0},
      {"sitef.local:4096;10.0.0.2", "1234", "ab123456", 0, "", 0},
      {"127.0.0.1", "00000000", "SE000899", 0, "", 0},
      {"127.0.0.1", "00000000", "SE001000", 0, nullptr, 0},
      {"", "00000000", "SE000001", 0, "", 1},
      {nullptr, "00000000", "SE000001", 0, "", 1},
      {"   ", "00000000", "SE000001", 0, "", 1},
      {"host com espaco", "00000000", "SE000001", 0, "", 1},
      {"10.0.0.1;;10.0.0.2", "00000000", "SE000001", 0, "", 1},
      {"", "", "", 0, "", 1},
      {"127.0.0.1", "", "SE000001", 0, "", 2},
      {"127.0.0.1", nullptr, "SE000001", 0, "", 2},
      {"127.0.0.1", "123456789", "SE000001", 0, "", 2},
      {"127.0.0.1", "00-00", "SE000001", 0, "", 2},
      {"127.0.0.1", "00000000", "", 0, "", 3},
      {"127.0.0.1", "00000000", "SE00001", 0, "", 3},
      {"127.0.0.1", "00000000", "SE0000001", 0, "", 3},
      {"127.0.0.1", "00000000", "12345678", 0, "", 3},
      {"127.0.0.1", "00000000", "SE00000A", 0, "", 3},
      {"127.0.0.1", "00000000", "SE000900", 0, "", 3},
      {"127.0.0.1", "00000000", "SE000950", 0, "", 3},
      {"127.0.0.1", "00000000", "SE000999", 0, "", 3},
      {"127.0.0.1", "00000000", "SE000001", 1, "", 11},
      {"127.0.0.1", "00000000", "SE000001", 0, "[A=1;", 11},
      {"127.0.0.1", "00000000", "SE000001", 0, "{A=1;}}", 11},
  };
  for (const Caso& c : casos) {
    // Each call reconfigures the fixture's library. The null-safe printing names the failing row.
    EXPECT_EQ(c.esperado, api().Configura(c.servidor, c.loja, c.terminal, c.reservado, c.parametros))
        << (c.servidor ? c.servidor : "(null)") << " / " << (c.loja ? c.loja : "(null)") << " / " << c.terminal
        << " / " << c.reservado << " / " << (c.parametros ? c.parametros : "(null)");
  }
}

TEST_F(SimuladorConfiguracao, FunctionsNeedASuccessfulConfiguration) {
  // This is a second private copy that is never configured, so its state is separate from the
  // fixture's library.
  Biblioteca nova(CLISITEF_SIM_BIBLIOTECA);
  ASSERT_TRUE(nova.Carregada()) << nova.Erro();
  Api a(nova);
  char rascunho[4] = {};
  EXPECT_EQ(-1, a.Inicia(2, "10,00", "1", kData, kHora, "", ""));
  EXPECT_EQ(-1, a.LeTrilha3(rascunho));
  // With no configuration, start, track 3 and continue all return -1.
  EXPECT_EQ(-1, Passos(a).Continua().sts);

  ASSERT_EQ(0, a.Configura("127.0.0.1", "00000000", "SE000001", 0, ""));
  EXPECT_EQ(kContinua, a.Inicia(2, "10,00", "1", kData, kHora, "", ""));

  // A failed configuration leaves the library unconfigured, and drops the function that was running.
  EXPECT_EQ(3, a.Configura("127.0.0.1", "00000000", "SE000900", 0, ""));
  // A failed configuration drops the function that was running, so continue finds none.
  EXPECT_EQ(-1, Passos(a).Continua().sts);
  EXPECT_EQ(-1, a.Inicia(2, "10,00", "1", kData, kHora, "", ""));
}

TEST_F(SimuladorConfiguracao, ChecksTheStartArguments) {
  struct Caso {
    int funcao;
    const char* valor;
    const char* data;
    const char* hora;
    int esperado;
  };
  // Functions 2 and 3 need a positive amount, with a comma or dot and at most two decimals.
  // Functions 114, 111 and 200 accept an empty or null amount, but 122 does not. Unknown functions
  // return -3. A bad amount, date or time returns -20, including a day missing from its month and
  // hour 25.
  const Caso casos[] = {
      {2, "12,50", kData, kHora, kContinua},  {2, "12.5", kData, kHora, kContinua},
      {3, "1000", kData, kHora, kContinua},   {114, "", kData, kHora, kContinua},
      {111, nullptr, kData, kHora, kContinua}, {200, "0,00", kData, kHora, kContinua},
      {999, "10,00", kData, kHora, -3},       {4, "10,00", kData, kHora, -3},
      {2, "", kData, kHora, -20},             {2, "0,00", kData, kHora, -20},
      {122, nullptr, kData, kHora, -20},      {2, "12,5x", kData, kHora, -20},
      {2, "12,505", kData, kHora, -20},       {2, "-1,00", kData, kHora, -20},
      {2, "12,50", "2025011", kHora, -20},    {2, "12,50", "20250230", kHora, -20},
      {2, "12,50", nullptr, kHora, -20},      {2, "12,50", kData, "250000", -20},
      {2, "12,50", kData, "1015", -20},
  };
  for (const Caso& c : casos) {
    EXPECT_EQ(c.esperado, api().Inicia(c.funcao, c.valor, "1", c.data, c.hora, "", ""))
        << c.funcao << " " << (c.valor ? c.valor : "(null)") << " " << (c.data ? c.data : "(null)") << " " << c.hora;
    // A started function is interrupted, so the next start finds none running.
    if (c.esperado == kContinua) {
      // An interrupt (-1) returns -2 and ends the function.
      EXPECT_EQ(-2, Passos(api()).Continua(-1).sts);
    }
  }
}

TEST_F(SimuladorConfiguracao, ContinueWithoutARunningFunctionFails) {
  EXPECT_EQ(-1, Passos(api()).Continua().sts);
  // The communication test needs no answers, so it runs to status 0 at once.
  Resultado r = Roda(111, "");
  ASSERT_EQ(0, r.sts);
  EXPECT_EQ(-1, Passos(api()).Continua().sts) << "the function ended";
}

// --- debit ---

TEST_F(SimuladorDebito, ApprovedReturnsTheTransactionFields) {
  // With the default answers, debit asks only the entry-mode menu and ends approved.
  Resultado r = Roda(2, "12,50");
  ASSERT_EQ(0, r.sts);
  ASSERT_FALSE(r.passos.empty());
  EXPECT_EQ(4, r.passos[0].comando) << "a title comes before the first menu";
  const Retorno* menu = r.Primeiro(21);
  ASSERT_NE(nullptr, menu);
  EXPECT_EQ(kMenuEntrada, menu->texto);

  // Field 100 is "01000" for debit. The credit test expects 02000, 02020 or 02030.
  EXPECT_EQ("01000", r.campos[100]);
  EXPECT_FALSE(r.campos[101].empty());
  EXPECT_FALSE(r.campos[102].empty());
  EXPECT_EQ("20250115101500", r.campos[105]);
  EXPECT_TRUE(std::regex_match(r.campos[131], std::regex("[0-9]{5}")));
  EXPECT_TRUE(std::regex_match(r.campos[132], std::regex("[0-9]{5}")));
  EXPECT_TRUE(std::regex_match(r.campos[133], std::regex("[0-9]{9}"))) << r.campos[133];
  EXPECT_TRUE(std::regex_match(r.campos[134], std::regex("[0-9]{6}"))) << r.campos[134];
  EXPECT_TRUE(std::regex_match(r.campos[135], std::regex("[0-9]{6}"))) << r.campos[135];
  EXPECT_FALSE(r.campos[156].empty());
  EXPECT_EQ("000000000000000", r.campos[157]);
  // The masked card keeps six leading digits, stars and four trailing digits. Field 800 is sixteen
  // uppercase hex characters.
  EXPECT_TRUE(std::regex_match(r.campos[2021], std::regex("[0-9]{6}\\*+[0-9]{4}"))) << r.campos[2021];
  EXPECT_TRUE(std::regex_match(r.campos[800], std::regex("[0-9A-F]{16}"))) << r.campos[800];
  EXPECT_EQ(0u, r.campos.count(505)) << "no instalments for debit";

  // Field 121 holds the customer's copy of the receipt and field 122 the establishment's copy.
  // Both must carry the same transaction data.
  const std::string& via1 = r.campos[121];
  const std::string& via2 = r.campos[122];
  EXPECT_NE(std::string::npos, via1.find("VIA DO CLIENTE"));
  EXPECT_NE(std::string::npos, via2.find("VIA DO ESTABELECIMENTO"));
  for (const std::string* via : {&via1, &via2}) {
    EXPECT_GE(std::count(via->begin(), via->end(), '\n'), 5);
    EXPECT_NE(std::string::npos, via->find("AUTORIZA\xC7\xC3O " + r.campos[135])) << "Windows-1252 accents";
    EXPECT_NE(std::string::npos, via->find(r.campos[134]));
    EXPECT_NE(std::string::npos, via->find("R$ 12,50"));
    EXPECT_NE(std::string::npos, via->find("15/01/2025 10:15:00"));
    EXPECT_NE(std::string::npos, via->find("OPERADOR: Operador"));
    EXPECT_NE(std::string::npos, via->find(r.campos[2021]));
  }
  // The sale is approved but not finalised, so exactly one transaction is pending.
  EXPECT_EQ(1, Pendentes());
}

TEST_F(SimuladorDebito, RefusesATypedCardAndAsksAgain) {
  ASSERT_EQ(kContinua, Inicia(2, "12,50"));
  Passos p(api());
  Retorno menu = p.AtePergunta();
  ASSERT_EQ(21, menu.comando);
  ASSERT_EQ(kMenuEntrada, menu.texto);
  // Option 2 (typed) is refused for debit with a command 3 message, and the same menu is then
  // shown again.
  Retorno mensagem = p.Continua(0, "2");
  EXPECT_EQ(3, mensagem.comando);
  EXPECT_NE(std::string::npos, mensagem.texto.find("digitado"));
  Retorno denovo = p.AtePergunta();
  EXPECT_EQ(21, denovo.comando);
  EXPECT_EQ(kMenuEntrada, denovo.texto);
  // The "1" answers the menu that AtePergunta left shown, and Executa then runs on the same Passos
  // to the end.
  EXPECT_EQ(0, Executa(api(), Padrao(), &p, "1").sts);
}

// --- credit ---

TEST_F(SimuladorCredito, TypedCardWithOrWithoutInstalments) {
  struct Caso {
    const char* forma;
    const char* parcelas;
    const char* modalidade;
    const char* campo505;
  };
  // The instalment count chooses field 100: 02000 for a single payment, 02020 for 2 to 6 and 02030
  // for 7 to 12. Field 505 comes back as two digits, so "2" becomes "02".
  const Caso casos[] = {
      {"1", "", "02000", "01"},  {"2", "2", "02020", "02"}, {"2", "06", "02020", "06"},
      {"2", "7", "02030", "07"}, {"2", "12", "02030", "12"},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(std::string(c.forma) + "/" + c.parcelas);
    Respostas respostas = Padrao();
    respostas.menus[kMenuEntrada] = "2";
    respostas.menus[kMenuParcelamento] = c.forma;
    respostas.campos[505] = c.parcelas;
    Resultado r = Roda(3, "100,00", respostas);
    ASSERT_EQ(0, r.sts);
    // A typed card asks the number, the expiry date and the security code, in that order. The
    // instalment count is asked only when option 2 is chosen.
    std::vector<int> esperados = {512, 513, 514};
    if (std::string(c.forma) == "2") esperados.push_back(505);
    EXPECT_EQ(esperados, r.Pedidos());
    const Retorno* cartao = r.Primeiro(30);
    ASSERT_NE(nullptr, cartao);
    EXPECT_EQ(13, cartao->minimo);
    EXPECT_EQ(19, cartao->maximo);
    EXPECT_EQ(c.modalidade, r.campos[100]);
    EXPECT_EQ(c.campo505, r.campos[505]);
    EXPECT_EQ("411111******1111", r.campos[2021]);
    EXPECT_EQ("00001", r.campos[132]) << "VISA";
    EXPECT_EQ(std::string::npos, r.campos[121].find("SENHA")) << "a typed card is not authorised with the PIN";
    EXPECT_NE(std::string::npos, r.campos[122].find("ASSINATURA"));
    // Each case is confirmed, so each one leaves nothing pending for the next.
    api().FinalizaFuncao(1, "1", kData, kHora, "");
  }
}

TEST_F(SimuladorCredito, ChipCardAsksNoCardData) {
  Resultado r = Roda(3, "80,00");
  ASSERT_EQ(0, r.sts);
  // The chip option reads the card itself, so no command 30, 31 or 34 appears.
  EXPECT_TRUE(r.Pedidos().empty());
  EXPECT_EQ("02000", r.campos[100]);
  EXPECT_NE(std::string::npos, r.campos[121].find("SENHA"));
  EXPECT_TRUE(std::regex_match(r.campos[2021], std::regex("411111\\*+[0-9]{4}")));
}

TEST_F(SimuladorCredito, InvalidAnswersAreAskedAgain) {
  struct Caso {
    int campo;
    const char* resposta;
    bool valida;
  };
  // Field 512 needs 13 to 19 digits with no spaces and a valid check digit. Field 513 is MMYY, not
  // expired. Field 514 needs 3 or 4 digits. Field 505 needs 2 to 12 in at most two characters, so
  // "012" fails.
  const Caso casos[] = {
      {512, "4111111111111112", false}, {512, "411111111111", false}, {512, "41111111111111111111", false},
      {512, "4111 1111 1111 1111", false}, {512, "5555555555554444", true}, {512, "378282246310005", true},
      {513, "1224", false}, {513, "1325", false}, {513, "0025", false}, {513, "12a5", false}, {513, "123", false},
      {513, "0125", true}, {513, "0199", true},
      {514, "12", false}, {514, "12345", false}, {514, "1a3", false}, {514, "1234", true},
      {505, "1", false}, {505, "13", false}, {505, "x", false}, {505, "012", false}, {505, "12", true},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(std::to_string(c.campo) + " " + c.resposta);
    Respostas respostas = Padrao();
    respostas.menus[kMenuEntrada] = "2";
    respostas.menus[kMenuParcelamento] = "2";
    // Only the first answer is bad. The re-ask gets the valid default from campos.
    respostas.primeiraVez[c.campo] = c.resposta;
    Resultado r = Roda(3, "50,00", respostas);
    EXPECT_EQ(0, r.sts);
    std::vector<int> pedidos = r.Pedidos();
    // A refused answer causes exactly one more ask, and a valid one causes none.
    EXPECT_EQ(c.valida ? 1 : 2, std::count(pedidos.begin(), pedidos.end(), c.campo));
    if (!c.valida) {
      // The error message comes right before the question is asked again.
      auto segunda = std::find_if(r.passos.begin(), r.passos.end(), [&, n = 0](const Retorno& x) mutable {
        return x.comando != 0 && x.campo == c.campo && ++n == 2;
      });
      ASSERT_NE(r.passos.end(), segunda);
      EXPECT_EQ(3, (segunda - 1)->comando);
      EXPECT_FALSE((segunda - 1)->texto.empty());
    }
    api().FinalizaFuncao(1, "1", kData, kHora, "");
  }
}

TEST_F(SimuladorCredito, ExpiredCardIsRefusedByMonth) {
  Respostas respostas = Padrao();
  respostas.menus[kMenuEntrada] = "2";
  respostas.primeiraVez[513] = "1224";
  Resultado r = Roda(3, "50,00", respostas);
  ASSERT_EQ(0, r.sts);
  // The message text is compared byte for byte in Windows-1252, so its accent is the single byte
  // 0xE3.
  bool vencido = std::any_of(r.passos.begin(), r.passos.end(),
                             [](const Retorno& x) { return x.comando == 3 && x.texto == "Cart\xE3o vencido"; });
  EXPECT_TRUE(vencido);
}

TEST_F(SimuladorCredito, GivesUpAfterThreeInvalidAnswers) {
  Respostas respostas = Padrao();
  respostas.menus[kMenuEntrada] = "2";
  // The default is replaced, so every ask gets the same refused number.
  respostas.campos[512] = "1234567890123";
  Resultado r = Roda(3, "50,00", respostas);
  // After the third refused answer the function ends with -20 and leaves nothing pending.
  EXPECT_EQ(-20, r.sts);
  std::vector<int> pedidos = r.Pedidos();
  EXPECT_EQ(3, std::count(pedidos.begin(), pedidos.end(), 512));
  EXPECT_EQ(0, Pendentes());
}

// --- PIX ---

TEST_F(SimuladorPix, ShowsAQrCodeThenApproves) {
  // The helper is checked against the standard check value before it is trusted on the QR code.
  ASSERT_EQ(0x29B1, Crc16CcittFalse("123456789")) << "the test's own CRC";
  // Function 122 goes straight to PIX. Function 0 first shows the payment menu, which the script
  // answers with 3.
  for (int funcao : {122, 0}) {
    SCOPED_TRACE(funcao);
    Respostas respostas = Padrao();
    respostas.menus[kMenuPagamento] = "3";
    Resultado r = Roda(funcao, "25,00", respostas);
    ASSERT_EQ(0, r.sts);
    const Retorno* qr = r.Primeiro(50);
    ASSERT_NE(nullptr, qr);
    EXPECT_EQ(584, qr->campo);
    const std::string& codigo = qr->texto;
    ASSERT_GT(codigo.size(), 8u);
    // The code uses the EMV QR layout of a two-digit id, a two-digit length and a value.
    // "540525.00" is id 54, length 05, value 25.00. The code ends with id 63, length 04 and four
    // hex CRC digits.
    EXPECT_EQ(0u, codigo.rfind("000201", 0));
    EXPECT_NE(std::string::npos, codigo.find("br.gov.bcb.pix"));
    EXPECT_NE(std::string::npos, codigo.find("540525.00"));
    EXPECT_EQ("6304", codigo.substr(codigo.size() - 8, 4));
    char crc[5];
    // The CRC covers everything up to and including "6304". For example, for a 100-character code
    // it covers characters 0 to 95.
    std::snprintf(crc, sizeof crc, "%04X", Crc16CcittFalse(codigo.substr(0, codigo.size() - 4)));
    EXPECT_EQ(crc, codigo.substr(codigo.size() - 4));
    EXPECT_GE(r.Quantos(23), 2) << "waits for the payment";
    // The QR code must appear before the first payment wait.
    auto posQr = std::find_if(r.passos.begin(), r.passos.end(), [](const Retorno& x) { return x.comando == 50; });
    auto posEspera = std::find_if(r.passos.begin(), r.passos.end(), [](const Retorno& x) { return x.comando == 23; });
    EXPECT_LT(posQr, posEspera);
    EXPECT_EQ("PIX", r.campos[107]);
    EXPECT_EQ("25,00", r.campos[109]);
    EXPECT_EQ(32u, r.campos[106].size());
    EXPECT_FALSE(r.campos[121].empty());
    EXPECT_EQ(0u, r.campos.count(2021)) << "no card";
    EXPECT_EQ(1, Pendentes());
    api().FinalizaFuncao(1, "1", kData, kHora, "");
  }
}

TEST_F(SimuladorPix, InterruptedWhileWaitingForThePayment) {
  Respostas respostas = Padrao();
  // Function 122 never shows the payment menu, so the default answers are enough. The run is
  // interrupted at its first wait.
  respostas.interromperNaEspera = 1;
  Resultado r = Roda(122, "25,00", respostas);
  EXPECT_EQ(-2, r.sts);
  EXPECT_EQ(1, r.Quantos(50));
  EXPECT_EQ(0, Pendentes());
}

TEST_F(SimuladorPix, TheAmountChoosesWhetherAndWhenItIsPaid) {
  struct Caso {
    const char* valor;
    int sts;             // with the wait over at once (its variable at 0)
    const char* antes;   // command 3 text right before the end, "" for an approval
  };
  // Cents .55 are never paid and end with status 5 after an expiry message. Cents .56 are paid
  // once the wait is over.
  const Caso casos[] = {
      {"25,55", 5, "QR Code expirado@Pagamento PIX n\xE3o realizado"},  // never paid: the network gives up
      {"25,56", 0, ""},                                                   // paid later
  };
  // Both waits are set to 0 so that each is shown once and ends at once.
  setenv("CLISITEF_SIM_WAIT_MS", "0", 1);
  setenv("CLISITEF_SIM_PIX_MS", "0", 1);
  for (const Caso& c : casos) {
    for (int funcao : {122, 0}) {
      SCOPED_TRACE(std::string(c.valor) + " " + std::to_string(funcao));
      Respostas respostas = Padrao();
      respostas.menus[kMenuPagamento] = "3";
      Resultado r = Roda(funcao, c.valor, respostas);
      EXPECT_EQ(c.sts, r.sts);
      EXPECT_EQ(1, r.Quantos(50)) << "the QR code is shown";
      EXPECT_EQ(1, r.Quantos(23)) << "a wait of 0 ms is shown once";
      ASSERT_GE(r.passos.size(), 2u);
      // An empty antes marks an approval, for which no closing message is checked.
      if (*c.antes) {
        EXPECT_EQ(3, r.passos[r.passos.size() - 2].comando);
        EXPECT_EQ(c.antes, r.passos[r.passos.size() - 2].texto);
      }
      EXPECT_EQ(c.sts == 0 ? 1 : 0, Pendentes());
      api().FinalizaFuncao(1, "1", kData, kHora, "");
    }
  }
}

TEST_F(SimuladorPix, UnpaidItWaitsUntilTheOperatorGivesUp) {
  // Each wait takes its limit from its own variable: the other one, at 0, must not end it.
  struct Caso {
    const char* valor;
    const char* longa;
    const char* curta;
  };
  const Caso casos[] = {{"25,55", "CLISITEF_SIM_WAIT_MS", "CLISITEF_SIM_PIX_MS"},
                        {"25,56", "CLISITEF_SIM_PIX_MS", "CLISITEF_SIM_WAIT_MS"}};
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.valor);
    // Both variables are set in every case, so the first case's values cannot leak into the
    // second. If the short variable governed this wait, the 0 would end it at once, and the loop
    // would see an end instead of another 23.
    setenv(c.longa, "600000", 1);
    setenv(c.curta, "0", 1);
    ASSERT_EQ(kContinua, Inicia(122, c.valor));
    Passos p(api());
    Retorno espera = p.AtePergunta();
    ASSERT_EQ(23, espera.comando);
    EXPECT_EQ("Aguardando pagamento do PIX...", espera.texto);
    for (int i = 0; i < 3; ++i) {
      Retorno denovo = p.Continua();
      ASSERT_EQ(kContinua, denovo.sts);
      EXPECT_EQ(23, denovo.comando) << "still waiting for the payment";
    }
    EXPECT_EQ(-2, p.Continua(-1).sts);
    EXPECT_EQ(0, Pendentes());
  }
}

// --- outcomes chosen by the cents ---

TEST_F(SimuladorDesfecho, CentsChooseTheOutcome) {
  setenv("CLISITEF_SIM_WAIT_MS", "0", 1);
  struct Caso {
    int funcao;
    const char* valor;
    int esperado;
    int comandoAntes;  // shown last before the end; -1 = nothing in particular
    const char* texto;
  };
  // The cents choose the outcome. .51 is refused with status 5. .53 gives -5 after a key wait
  // (22). .52 gives -5 after a wait (23). .54 gives -5 with no particular last step. Other cents
  // approve. This holds across functions, including "0,54".
  const Caso casos[] = {
      {2, "12,51", 5, 3, "negada"},           {3, "100,51", 5, 3, "negada"},
      {122, "10,51", 5, 3, "negada"},         {1, "10,51", 5, 3, "negada"},
      {2, "12,53", -5, 22, "Sem conexao SiTef"}, {122, "12,53", -5, 22, "Sem conexao SiTef"},
      {2, "12,52", -5, 23, ""},               {3, "12,52", -5, 23, ""},
      {2, "12,54", -5, -1, ""},               {122, "9,54", -5, -1, ""},
      {2, "12,50", 0, -1, ""},                {2, "12,55", 0, -1, ""},
      {2, "51,00", 0, -1, ""},                {3, "0,54", -5, -1, ""},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(std::to_string(c.funcao) + " " + c.valor);
    Resultado r = Roda(c.funcao, c.valor);
    EXPECT_EQ(c.esperado, r.sts);
    ASSERT_GE(r.passos.size(), 2u);
    // The second-to-last step is the last one shown before the step that carries the end status.
    const Retorno& antes = r.passos[r.passos.size() - 2];
    if (c.comandoAntes >= 0) {
      EXPECT_EQ(c.comandoAntes, antes.comando);
      EXPECT_NE(std::string::npos, antes.texto.find(c.texto)) << antes.texto;
    }
    // Key waits and waits appear only in the outcomes whose rows expect them.
    if (c.comandoAntes != 22) {
      EXPECT_EQ(0, r.Quantos(22));
    }
    if (c.comandoAntes != 23) {
      EXPECT_EQ(0, r.Quantos(23));
    }
    EXPECT_EQ(c.esperado == 0 ? 1 : 0, Pendentes());
    // Field 133 is returned only when the sale is approved.
    EXPECT_EQ(c.esperado == 0, r.campos.count(133) == 1) << "fields only with an approval";
    api().FinalizaFuncao(1, "1", kData, kHora, "");
  }
}

TEST_F(SimuladorDesfecho, LongWaitEndsWithoutConnectionWhenTheTimeRunsOut) {
  setenv("CLISITEF_SIM_WAIT_MS", "0", 1);
  Resultado r = Roda(2, "12,52");
  EXPECT_EQ(-5, r.sts);
  // With the wait at 0 ms, it is shown once and then the function ends with -5.
  EXPECT_EQ(1, r.Quantos(23)) << "a wait of 0 ms shows the wait once";
}

TEST_F(SimuladorDesfecho, LongWaitRepeatsUntilInterrupted) {
  setenv("CLISITEF_SIM_WAIT_MS", "600000", 1);
  ASSERT_EQ(kContinua, Inicia(2, "12,52"));
  Passos p(api());
  ASSERT_EQ(21, p.AtePergunta().comando);
  // "1" answers the entry menu, which leads to the long wait of cents .52.
  Retorno espera = p.AtePergunta(0, "1");
  ASSERT_EQ(23, espera.comando);
  Retorno denovo = p.Continua(0, "");
  EXPECT_EQ(kContinua, denovo.sts);
  EXPECT_EQ(23, denovo.comando) << "still waiting";
  // Each continue during the wait shows the same text again, until -1 interrupts with -2.
  EXPECT_EQ(espera.texto, denovo.texto);
  EXPECT_EQ(-2, p.Continua(-1, "").sts);
}

TEST_F(SimuladorDesfecho, LongWaitWithTheDefaultTimeIsInterruptedAtOnce) {
  Respostas respostas = Padrao();
  // SetUp cleared the wait variable, so the default wait applies. The run is interrupted at its
  // first wait.
  respostas.interromperNaEspera = 1;
  Resultado r = Roda(3, "30,52", respostas);
  EXPECT_EQ(-2, r.sts);
  EXPECT_EQ(1, r.Quantos(23));
  EXPECT_EQ(0, Pendentes());
}

// --- going back and interrupting ---

TEST_F(SimuladorNavegacao, BackReturnsToThePreviousQuestion) {
  // Function 0 asks the payment menu first. "2" then leads to the entry menu, and "2" again leads
  // to the typed card number, field 512.
  ASSERT_EQ(kContinua, Inicia(0, "40,00"));
  Passos p(api());
  Retorno pagamento = p.AtePergunta();
  ASSERT_EQ(kMenuPagamento, pagamento.texto);
  Retorno entrada = p.AtePergunta(0, "2");
  ASSERT_EQ(kMenuEntrada, entrada.texto);
  Retorno cartao = p.AtePergunta(0, "2");
  ASSERT_EQ(30, cartao.comando);
  ASSERT_EQ(512, cartao.campo);

  std::vector<Retorno> vistos;
  // A continua of 1 goes back one question. The entry menu's title (command 4) comes right before
  // the menu itself.
  Retorno volta = p.AtePergunta(1, "", &vistos);
  EXPECT_EQ(21, volta.comando);
  EXPECT_EQ(kMenuEntrada, volta.texto);
  ASSERT_GE(vistos.size(), 2u);
  EXPECT_EQ(4, vistos[vistos.size() - 2].comando) << "the menu's title is shown again";

  // A second back returns to the payment menu.
  EXPECT_EQ(kMenuPagamento, p.AtePergunta(1, "").texto);

  // A different answer now leads elsewhere: debit instead of credit.
  EXPECT_EQ(kMenuEntrada, p.AtePergunta(0, "1").texto);
  // "1" answers the entry menu that was shown again, and the run ends as a debit.
  Resultado r = Executa(api(), Padrao(), &p, "1");
  ASSERT_EQ(0, r.sts);
  EXPECT_EQ("01000", r.campos[100]);
}

TEST_F(SimuladorNavegacao, BackAtTheFirstQuestionCancels) {
  ASSERT_EQ(kContinua, Inicia(2, "40,00"));
  Passos p(api());
  ASSERT_EQ(21, p.AtePergunta().comando);
  // Going back from the first question ends the function with -2, the same status as an interrupt.
  EXPECT_EQ(-2, p.Continua(1, "").sts);
}

TEST_F(SimuladorNavegacao, AnAnswerLongerThanTheMaximumIsAskedAgain) {
  ASSERT_EQ(kContinua, Inicia(0, "10,00"));
  Passos p(api());
  Retorno menu = p.AtePergunta();
  ASSERT_EQ(21, menu.comando);
  // The menu's maximum of 2 bounds the answer length, so "123" is refused before its option is
  // looked up.
  ASSERT_EQ(2, menu.maximo);
  Retorno r = p.Continua(0, "123");
  EXPECT_EQ(3, r.comando);
  EXPECT_EQ("Tamanho m\xE1ximo excedido", r.texto);
  EXPECT_EQ(kMenuPagamento, p.AtePergunta().texto);
  // Within the maximum an unknown code gets the menu's own message.
  r = p.Continua(0, "12");
  EXPECT_EQ(3, r.comando);
  EXPECT_EQ("Op\xE7\xE3o inv\xE1lida", r.texto);
  EXPECT_EQ(-2, p.Continua(-1).sts);
}

TEST_F(SimuladorNavegacao, InterruptingAQuestionCancels) {
  struct Caso {
    int funcao;
    std::vector<std::string> respostas;  // answers before the interrupted question
  };
  // Function 200 reaches its yes/no question after the cancellation menu ("1"), field 515, field
  // 516 and the amount, field 146.
  const Caso casos[] = {
      {2, {}},                       // the entry-mode menu
      {3, {"2"}},                    // the card number
      {3, {"2", "4111111111111111"}},  // the expiry date
      {200, {"1", "14012025", "123456", "12,50"}},  // the yes/no question
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.funcao);
    ASSERT_EQ(kContinua, Inicia(c.funcao, c.funcao == 200 ? "" : "40,00"));
    Passos p(api());
    Retorno r = p.AtePergunta();
    for (const std::string& resposta : c.respostas) r = p.AtePergunta(0, resposta);
    // The check confirms the scripted answers still stop at a question, so the interrupt hits the
    // question the row describes.
    ASSERT_TRUE(EhPergunta(r.comando));
    EXPECT_EQ(-2, p.Continua(-1, "").sts);
    EXPECT_EQ(0, Pendentes());
  }
}

// --- reprint ---

TEST_F(SimuladorReimpressao, ReprintsTheLastReceipt) {
  Resultado venda = Roda(3, "75,00");
  ASSERT_EQ(0, venda.sts);
  api().FinalizaFuncao(1, "1", kData, kHora, "");
  // Functions 112, 113 and 114 all reprint the last confirmed sale. They ask nothing and leave
  // nothing pending.
  for (int funcao : {112, 113, 114}) {
    SCOPED_TRACE(funcao);
    Resultado r = Roda(funcao, "");
    ASSERT_EQ(0, r.sts);
    EXPECT_TRUE(r.Pedidos().empty());
    EXPECT_EQ(1u, r.campos.count(56)) << "marks a reprint";
    EXPECT_EQ(venda.campos[133], r.campos[133]);
    EXPECT_EQ(venda.campos[135], r.campos[135]);
    EXPECT_NE(std::string::npos, r.campos[121].find("REIMPRESS\xC3O"));
    // The reprint receipt contains the whole original receipt text under its reprint heading.
    EXPECT_NE(std::string::npos, r.campos[121].find(venda.campos[121]));
    EXPECT_NE(std::string::npos, r.campos[122].find(venda.campos[122]));
    EXPECT_EQ(0, Pendentes()) << "nothing to confirm";
  }
}

TEST_F(SimuladorReimpressao, DoesNotUndoAPendingTransaction) {
  ASSERT_EQ(0, Roda(2, "75,00").sts);
  // The journal starts after the sale, so it holds only the reprint's calls, and none of them may
  // undo the pending sale.
  UsaDiario();
  ASSERT_EQ(0, Roda(114, "").sts);
  EXPECT_EQ(1, Pendentes());
  EXPECT_EQ(std::string::npos, DiarioInteiro().find("\"undo\""));
}

TEST_F(SimuladorReimpressao, NothingToReprintAfterAFreshLoad) {
  Resultado r = Roda(114, "");
  // A fresh copy has no last receipt, so it ends with status 1 after a message and returns no
  // receipt.
  EXPECT_EQ(1, r.sts);
  ASSERT_GE(r.passos.size(), 2u);
  EXPECT_EQ(3, r.passos[r.passos.size() - 2].comando);
  EXPECT_EQ(0u, r.campos.count(121));
}

// --- administrative functions ---

TEST_F(SimuladorAdministrativo, MenuLeadsToTheChosenFunction) {
  const Resultado venda = VendaConfirmada(2, "20,00");
  struct Caso {
    const char* opcao;
    int pendentes;
    int campoEsperado;  // a field that shows where the menu led
  };
  // Option 1 is the communication test, which returns no fields. Option 2 reprints and returns
  // field 56. Option 3 cancels the sale, returns field 110 and leaves one pending.
  const Caso casos[] = {{"1", 0, 0}, {"2", 0, 56}, {"3", 1, 110}};
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.opcao);
    Respostas respostas = Padrao();
    respostas.menus[kMenuAdministrativo] = c.opcao;
    // The cancellation is of the debit just made, with its NSU, date and amount.
    respostas.campos[515] = "15012025";
    // at() throws if the sale returned no NSU, instead of quietly scripting an empty answer.
    respostas.campos[516] = venda.campos.at(134);
    respostas.campos[146] = "20,00";
    Resultado r = Roda(110, "", respostas);
    ASSERT_EQ(0, r.sts);
    ASSERT_NE(nullptr, r.Primeiro(21));
    EXPECT_EQ(kMenuAdministrativo, r.Primeiro(21)->texto);
    if (c.campoEsperado) {
      EXPECT_EQ(1u, r.campos.count(c.campoEsperado));
    }
    if (!c.campoEsperado) {
      EXPECT_TRUE(r.campos.empty());
    }
    EXPECT_EQ(c.pendentes, Pendentes());
    api().FinalizaFuncao(1, "1", kData, kHora, "");
  }
}

TEST_F(SimuladorAdministrativo, CommunicationTestShowsMessagesAndReturnsNothing) {
  Resultado r = Roda(111, "");
  ASSERT_EQ(0, r.sts);
  EXPECT_GE(r.Quantos(3), 1);
  EXPECT_TRUE(r.campos.empty());
  EXPECT_EQ(0, Pendentes());
}

// --- cheque ---

TEST_F(SimuladorCheque, SendsPersonDocumentDateAndChequeData) {
  Resultado r = Roda(1, "150,00");
  ASSERT_EQ(0, r.sts);
  // A cheque asks fields 501, 502, 506 and 517 in that order. Field 517 is asked with command 31.
  EXPECT_EQ((std::vector<int>{501, 502, 506, 517}), r.Pedidos());
  ASSERT_NE(nullptr, r.Primeiro(31));
  EXPECT_EQ(517, r.Primeiro(31)->campo);
  EXPECT_FALSE(r.campos[121].empty());
  EXPECT_EQ(1, Pendentes());
}

TEST_F(SimuladorCheque, InvalidDataIsAskedAgain) {
  struct Caso {
    int campo;
    const char* resposta;
  };
  // Each row is a refused first answer, which must be asked exactly twice. The last row joins two
  // adjacent literals into "2:" plus 29 digits, the same length as kCheque but with another
  // prefix.
  const Caso casos[] = {{501, "2"}, {502, "123"}, {506, "14012025"}, {506, "32012025"}, {517, "0:123"},
                        {517, "2:" "12345678901234567890123456789"}};
  for (const Caso& c : casos) {
    SCOPED_TRACE(std::to_string(c.campo) + " " + c.resposta);
    Respostas respostas = Padrao();
    respostas.primeiraVez[c.campo] = c.resposta;
    // Fields 502 and 506 get non-empty values in every case, so the re-ask of these fields sends a
    // real document and date.
    respostas.campos[502] = "12345678901";
    respostas.campos[506] = "20012025";
    Resultado r = Roda(1, "150,00", respostas);
    EXPECT_EQ(0, r.sts);
    std::vector<int> pedidos = r.Pedidos();
    EXPECT_EQ(2, std::count(pedidos.begin(), pedidos.end(), c.campo));
    api().FinalizaFuncao(1, "1", kData, kHora, "");
  }
}

// --- journal ---

TEST_F(SimuladorDiario, FinalizationShowsTheConfirmFlagFirst) {
  UsaDiario();
  // Each call becomes one JSON line holding the call name and its arguments in order. The confirm
  // flag comes first, and a null string is written as JSON null.
  api().FinalizaFuncao(1, "42", kData, kHora, "");
  api().FinalizaFuncao(0, "43", kData, kHora, nullptr);
  api().FinalizaTransacao(0, "44", kData, kHora);
  std::vector<std::string> esperado = {
      "{\"call\":\"FinalizaFuncaoSiTefInterativo\",\"args\":[1,\"42\",\"20250115\",\"101500\",\"\"]}",
      "{\"call\":\"FinalizaFuncaoSiTefInterativo\",\"args\":[0,\"43\",\"20250115\",\"101500\",null]}",
      "{\"call\":\"FinalizaTransacaoSiTefInterativo\",\"args\":[0,\"44\",\"20250115\",\"101500\"]}",
  };
  EXPECT_EQ(esperado, Diario());
}

TEST_F(SimuladorDiario, EveryCallIsOneLine) {
  UsaDiario();
  // This configuration is called again after UsaDiario, because the one in SetUp came before the
  // journal existed.
  ASSERT_EQ(0, Configura());
  // The operator is given in Windows-1252 and appears in the journal in UTF-8.
  ASSERT_EQ(kContinua, api().Inicia(2, "12,50", "123", kData, kHora, "Jos\xE9", "[10];"));
  Resultado r = Executa(api(), Padrao());
  ASSERT_EQ(0, r.sts);
  EXPECT_EQ(1, api().PinPad());
  EXPECT_EQ(0, api().EscreveMensagem("OK"));
  char rascunho[4] = {};
  api().LeTrilha3(rascunho);
  char m[25] = {}, t1[129] = {}, t2[129] = {};
  // Only the number 30 is logged for this call. Its output buffers and the null pointer are left
  // out.
  api().LeCartaoDiretoEx(m, t1, t2, 30, nullptr);
  api().LeCartaoSeguro("x");
  api().LeCartaoDiretoSeguro("y", t1, t2, 7);

  std::vector<std::string> linhas = Diario();
  // The journal holds one line for configure, one for start, one for each Continua step, and six
  // for the calls after the run.
  ASSERT_EQ(2 + r.passos.size() + 6, linhas.size());
  EXPECT_EQ(
      "{\"call\":\"ConfiguraIntSiTefInterativoEx\",\"args\":[\"127.0.0.1\",\"00000000\",\"SE000001\",0,"
      "\"[];{ValorIncluiTaxa=0;};\"]}",
      linhas[0]);
  EXPECT_EQ(
      "{\"call\":\"IniciaFuncaoSiTefInterativo\",\"args\":[2,\"12,50\",\"123\",\"20250115\",\"101500\","
      "\"Jos\xC3\xA9\",\"[10];\"]}",
      linhas[1]);
  // A Continua line holds the continua value and the answer sent. The first call sends none.
  EXPECT_EQ("{\"call\":\"ContinuaFuncaoSiTefInterativo\",\"args\":[0,\"\"]}", linhas[2]);
  // The answer to the menu travels with the call that follows it.
  auto menu = std::find_if(r.passos.begin(), r.passos.end(), [](const Retorno& x) { return x.comando == 21; });
  ASSERT_NE(r.passos.end(), menu);
  EXPECT_EQ("{\"call\":\"ContinuaFuncaoSiTefInterativo\",\"args\":[0,\"1\"]}",
            linhas[2 + (menu - r.passos.begin()) + 1]);
  size_t n = 2 + r.passos.size();
  EXPECT_EQ("{\"call\":\"VerificaPresencaPinPad\",\"args\":[]}", linhas[n]);
  EXPECT_EQ("{\"call\":\"EscreveMensagemPermanentePinPad\",\"args\":[\"OK\"]}", linhas[n + 1]);
  EXPECT_EQ("{\"call\":\"LeTrilha3\",\"args\":[]}", linhas[n + 2]);
  EXPECT_EQ("{\"call\":\"LeCartaoDiretoEx\",\"args\":[30]}", linhas[n + 3]);
  EXPECT_EQ("{\"call\":\"LeCartaoSeguro\",\"args\":[\"x\"]}", linhas[n + 4]);
  EXPECT_EQ("{\"call\":\"LeCartaoDiretoSeguro\",\"args\":[\"y\",7]}", linhas[n + 5]);
}

TEST_F(SimuladorDiario, TextsAreEscapedJsonInUtf8) {
  struct Caso {
    const char* entrada;  // Windows-1252
    const char* json;     // UTF-8, escaped
  };
  const Caso casos[] = {
      {"Jos\xE9", "\"Jos\xC3\xA9\""},
      {"Cart\xE3o \xC0 vista", "\"Cart\xC3\xA3o \xC3\x80 vista\""},
      {"a\"b\\c/d", "\"a\\\"b\\\\c/d\""},
      {"l1\nl2\tx\r\b\f", "\"l1\\nl2\\tx\\r\\b\\f\""},
      {"\x01\x1F", "\"\\u0001\\u001F\""},
      {"\x80 5", "\"\xE2\x82\xAC 5\""},
      {"\x93" "aspas\x94", "\"\xE2\x80\x9C" "aspas\xE2\x80\x9D\""},
      {"\x81\xFF", "\"\xC2\x81\xC3\xBF\""},
      {"", "\"\""},
  };
  UsaDiario();
  for (const Caso& c : casos) api().EscreveMensagem(c.entrada);
  // A null message is logged as JSON null.
  api().EscreveMensagem(nullptr);
  std::vector<std::string> linhas = Diario();
  ASSERT_EQ(std::size(casos) + 1, linhas.size());
  for (size_t i = 0; i < std::size(casos); ++i)
    EXPECT_EQ(std::string("{\"call\":\"EscreveMensagemPermanentePinPad\",\"args\":[") + casos[i].json + "]}",
              linhas[i]);
  EXPECT_EQ("{\"call\":\"EscreveMensagemPermanentePinPad\",\"args\":[null]}", linhas.back());
}

TEST_F(SimuladorDiario, FollowsTheEnvironmentAtEachCall) {
  // This first call comes before any journal is set, so it goes nowhere.
  api().EscreveMensagem("sem diario");
  UsaDiario();
  std::string primeiro = diario_;
  api().EscreveMensagem("um");
  // The second UsaDiario points diario_ at a new file. Only "dois" lands there, and "nenhum" is
  // logged nowhere once the variable is unset.
  UsaDiario();
  api().EscreveMensagem("dois");
  unsetenv("CLISITEF_SIM_JOURNAL");
  api().EscreveMensagem("nenhum");
  EXPECT_EQ((std::vector<std::string>{"{\"call\":\"EscreveMensagemPermanentePinPad\",\"args\":[\"dois\"]}"}),
            Diario());
  std::ifstream f(primeiro);
  std::string linha;
  std::getline(f, linha);
  EXPECT_EQ("{\"call\":\"EscreveMensagemPermanentePinPad\",\"args\":[\"um\"]}", linha);
  EXPECT_FALSE(std::getline(f, linha));
  // TearDown removes only diario_, so the first file is removed here.
  std::filesystem::remove(primeiro);
}

TEST_F(SimuladorDiario, TypedCardDataIsMasked) {
  UsaDiario();
  Respostas respostas = Padrao();
  respostas.menus[kMenuEntrada] = "2";
  // A refused number is masked in the same way as the accepted one.
  respostas.primeiraVez[512] = "4111111111111112";  // a typo is masked as well
  respostas.campos[512] = "5555555555554444";
  respostas.campos[513] = "0827";
  respostas.campos[514] = "7391";
  Resultado r = Roda(3, "10,00", respostas);
  ASSERT_EQ(0, r.sts);
  std::vector<std::string> linhas = Diario();
  auto resposta = [&](const std::string& texto) {
    return std::count(linhas.begin(), linhas.end(),
                      "{\"call\":\"ContinuaFuncaoSiTefInterativo\",\"args\":[0,\"" + texto + "\"]}");
  };
  // A card number keeps its first six and last four digits, with six stars between them.
  EXPECT_EQ(1, resposta("411111******1112"));
  EXPECT_EQ(1, resposta("555555******4444"));
  std::string todo = DiarioInteiro();
  // None of the typed values appears unmasked anywhere in the journal.
  for (const char* segredo : {"4111111111111112", "5555555555554444", "0827", "7391"})
    EXPECT_EQ(std::string::npos, todo.find(segredo)) << segredo;
  // The expiry date and the security code are each logged as four stars, whatever their length.
  EXPECT_EQ(2, std::count_if(linhas.begin(), linhas.end(), [](const std::string& l) {
              return l == "{\"call\":\"ContinuaFuncaoSiTefInterativo\",\"args\":[0,\"****\"]}";
            })) << "expiry and security code";
}

// --- buffer limits ---

TEST_F(SimuladorBuffer, LongTextsAreCutAt20000Characters) {
  // 25000 characters in the operator name push both receipts past 20000 characters.
  std::string operador(25000, 'x');  // printed on the receipts
  for (int tamanho : {kTamanho, 30000}) {
    SCOPED_TRACE(tamanho);
    ASSERT_EQ(kContinua, Inicia(2, "10,00", "1", operador.c_str()));
    Passos p(api(), tamanho);
    Resultado r = Executa(api(), Padrao(), &p);
    ASSERT_EQ(0, r.sts);
    // With either buffer size the receipts are cut to 20000 characters. The library caps its texts
    // itself and does not only fill the space it is given.
    EXPECT_EQ(20000u, r.campos[121].size()) << "never more than 20000 characters, whatever the size given";
    EXPECT_EQ(20000u, r.campos[122].size());
    // The receipt's opening line is unchanged, so the cut removes the end of the text.
    EXPECT_EQ(0u, r.campos[121].rfind("           SIMULADOR SITEF", 0)) << "the start of the text is kept";
    api().FinalizaFuncao(1, "1", kData, kHora, "");
  }
}

TEST_F(SimuladorBuffer, ASmallerBufferSizeIsHonoured) {
  ASSERT_EQ(kContinua, Inicia(2, "10,00"));
  Passos pequeno(api(), 64);
  Resultado r = Executa(api(), Padrao(), &pequeno);
  ASSERT_EQ(0, r.sts);
  // With a 64-byte buffer, 63 characters and the zero fit. Passos checks that the guard after the
  // buffer is untouched.
  EXPECT_EQ(63u, r.campos[121].size());
}

TEST_F(SimuladorBuffer, AnAnswerWithoutTerminatorIsReadUpToTheLimit) {
  ASSERT_EQ(kContinua, Inicia(2, "10,00"));
  Passos p(api());
  ASSERT_EQ(21, p.AtePergunta().comando);
  // Exactly 20001 bytes and no zero: the sanitizer catches any read past them.
  auto buffer = std::make_unique<char[]>(kTamanho);
  std::memset(buffer.get(), '1', kTamanho);
  int comando = 0, campo = 0;
  short minimo = 0, maximo = 0;
  EXPECT_EQ(kContinua, api().Continua(&comando, &campo, &minimo, &maximo, buffer.get(), kTamanho, 0));
  // The answer is taken as its first 20000 ones, which is longer than the menu's maximum, so a
  // command 3 message follows.
  EXPECT_EQ(3, comando) << "20000 ones are not a menu option";
}

TEST_F(SimuladorBuffer, MissingOutputsAreRefused) {
  ASSERT_EQ(kContinua, Inicia(2, "10,00"));
  char buffer[16] = {};
  int comando = 0, campo = 0;
  short minimo = 0, maximo = 0;
  // A null command output, a null buffer and a zero size each return -20.
  EXPECT_EQ(-20, api().Continua(nullptr, &campo, &minimo, &maximo, buffer, sizeof buffer, 0));
  EXPECT_EQ(-20, api().Continua(&comando, &campo, &minimo, &maximo, nullptr, sizeof buffer, 0));
  EXPECT_EQ(-20, api().Continua(&comando, &campo, &minimo, &maximo, buffer, 0, 0));
  // The refused calls do not end the function: a call with every output in place still continues.
  EXPECT_EQ(kContinua, api().Continua(&comando, &campo, &minimo, &maximo, buffer, sizeof buffer, 0))
      << "the function is still there";
}

// --- the two libraries and the PIN pad ---

TEST(SimuladorBibliotecas, TheVariantLacksOnlyVerificaPresencaPinPad) {
  struct Caso {
    std::string caminho;
    bool temPinPad;
  };
  const Caso casos[] = {
      {CLISITEF_SIM_BIBLIOTECA, true},
      {CLISITEF_SIM_BIBLIOTECA_SEM_PINPAD, false},
      {std::string(CLISITEF_SIM_DIR_SEM_PINPAD) + "/libclisitef.so", false},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.caminho);
    // Each library is loaded in place with copia false, and no configuration is needed to look up
    // its symbols.
    Biblioteca b(c.caminho, false);
    ASSERT_TRUE(b.Carregada()) << b.Erro();
    for (const char* nome : kEntradas) {
      // Every entry point must be exported, except VerificaPresencaPinPad in the variant library,
      // which must be missing.
      bool esperado = c.temPinPad || std::string(nome) != "VerificaPresencaPinPad";
      EXPECT_EQ(esperado, b.Simbolo(nome) != nullptr) << nome;
    }
  }
  // This checks that the default library is the libclisitef.so inside CLISITEF_SIM_DIR.
  EXPECT_EQ(std::string(CLISITEF_SIM_DIR) + "/libclisitef.so", CLISITEF_SIM_BIBLIOTECA);
}

TEST_F(SimuladorPinPad, PresenceFollowsTheEnvironment) {
  EXPECT_EQ(1, api().PinPad()) << "unset";
  struct Caso {
    const char* valor;
    int esperado;
  };
  // Presence is 1 when the variable is unset. "0" and "-1" return themselves, and so does " 0 "
  // with its spaces. Any other value, including "" and "2", returns 1.
  const Caso casos[] = {{"1", 1}, {"0", 0}, {"-1", -1}, {" 0 ", 0}, {"2", 1}, {"abc", 1}, {"", 1}};
  for (const Caso& c : casos) {
    setenv("CLISITEF_SIM_PINPAD", c.valor, 1);
    EXPECT_EQ(c.esperado, api().PinPad()) << "\"" << c.valor << "\"";
  }
  EXPECT_EQ(0, api().EscreveMensagem("** BOA VIAGEM **"));
}

// --- card readings ---

TEST_F(SimuladorCartao, Track3AsksTheNumberAndReturnsItInTheBuffer) {
  char rascunho[4] = {'a', 'b', 'c', 'd'};
  // LeTrilha3 starts a function driven through Continua and does not touch the buffer passed to
  // it.
  ASSERT_EQ(kContinua, api().LeTrilha3(rascunho));
  EXPECT_EQ(0, std::memcmp(rascunho, "abcd", 4)) << "the scratch buffer is left alone";
  Passos p(api());
  Retorno campo = p.AtePergunta();
  ASSERT_EQ(30, campo.comando);
  EXPECT_EQ(1, campo.minimo);
  EXPECT_EQ(10, campo.maximo);
  // "12a" is refused with a message, and then the same field is asked again.
  Retorno erro = p.Continua(0, "12a");
  EXPECT_EQ(3, erro.comando);
  EXPECT_EQ(30, p.AtePergunta().comando);
  Retorno fim = p.AtePergunta(0, "12345");
  ASSERT_EQ(0, fim.sts);
  ASSERT_GE(fim.texto.size(), 11u);
  // The number is zero-padded to ten digits, starting at the second byte of the final text.
  EXPECT_EQ("0000012345", fim.texto.substr(1, 10)) << "the driver reads bytes 2 to 11";
  EXPECT_EQ(0, Pendentes());
}

TEST_F(SimuladorCartao, DirectReadingFillsBothTracks) {
  // Each track gets 129 bytes plus a guard. The message buffer is filled with kMarca to show that
  // the call writes nothing into it.
  char mensagem[25];
  char trilhas[2][129 + kGuarda];
  std::memset(mensagem, kMarca, sizeof mensagem);
  std::memset(trilhas, kMarca, sizeof trilhas);
  // The direct reading returns both tracks at once, without going through Continua, and leaves
  // nothing pending.
  EXPECT_EQ(0, api().LeCartaoDiretoEx(mensagem, trilhas[0], trilhas[1], 0, nullptr));
  for (auto& t : trilhas) {
    size_t n = strnlen(t, 129);
    EXPECT_GT(n, 10u);
    EXPECT_LT(n, 129u);
    EXPECT_TRUE(std::all_of(t + 129, t + 129 + kGuarda, [](char c) { return c == kMarca; }));
  }
  // Each track starts with its own ISO start sentinel: '%' for track 1 and ';' for track 2.
  EXPECT_EQ('%', trilhas[0][0]);
  EXPECT_EQ(';', trilhas[1][0]);
  EXPECT_TRUE(std::all_of(mensagem, mensagem + sizeof mensagem, [](char c) { return c == kMarca; }));
  // Both secure reads are refused with -1.
  EXPECT_EQ(-1, api().LeCartaoSeguro("Passe o cartao"));
  EXPECT_EQ(-1, api().LeCartaoDiretoSeguro("Passe o cartao", trilhas[0], trilhas[1], 30));
}

}  // namespace
