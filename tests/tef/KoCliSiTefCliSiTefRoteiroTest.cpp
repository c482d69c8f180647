// The CliSiTef driver's interactive loop against scripted functions of the stand-in: every command of
// the loop, its special texts and automatic answers. Each scripted step says what the driver must
// answer; the stand-in ends the function with -20 when it answers anything else.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include "CliSiTefBancada.h"
#include "platform/Regional.h"

using namespace teftest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// One scripted step: command, field type, text, what the driver must send back (answer and
// continuation code) and the maximum length.
struct P {
  // Brace lists in the tests rely on these defaults. For example, {14} is command 14 with field
  // type 0, empty text, no answer, no continuation and no maximum, so Roteiro writes none of the
  // three optional keys for it.
  P(int c, int tipo = 0, std::string t = "", std::optional<std::string> r = std::nullopt,
    std::optional<int> cont = std::nullopt, int max = 0)
      : comando(c), campo(tipo), texto(std::move(t)), resposta(std::move(r)), continua(cont), maximo(max) {}
  int comando;
  int campo;
  std::string texto;
  std::optional<std::string> resposta;
  std::optional<int> continua;
  int maximo;
};

// Quotes the text as a JSON string. A quote or backslash gets a backslash before it, a newline
// becomes backslash and n, and every other character, control characters included, is copied
// unchanged.
std::string Json(const std::string& texto) {
  std::string s = "\"";
  for (char c : texto) {
    if (c == '"' || c == '\\') s += '\\';
    // The newline case has to skip the plain append below, or the raw newline would be written
    // after its escape.
    if (c == '\n') {
      s += "\\n";
      continue;
    }
    s += c;
  }
  return s + "\"";
}

// A script that ends in approval, with nothing left pending in the library.
std::string Roteiro(const std::vector<P>& passos, int resultado = 0) {
  // Builds the whole script. For example, Roteiro({{21, 0, "1:A;", "1"}}) gives
  // {"passos":[{"comando":21,"campo":0,"texto":"1:A;","resposta":"1"}],"resultado":0,"pendente":false}.
  std::string s = "{\"passos\":[";
  for (std::size_t i = 0; i < passos.size(); ++i) {
    const P& p = passos[i];
    // The comma goes before every step but the first, so the array never ends in a comma.
    s += (i ? "," : "") + std::string("{\"comando\":") + std::to_string(p.comando) + ",\"campo\":" +
         std::to_string(p.campo) + ",\"texto\":" + Json(p.texto);
    // maximo, resposta and continua are written only when set, and a zero maximum counts as unset.
    if (p.maximo) s += ",\"maximo\":" + std::to_string(p.maximo);
    if (p.resposta) s += ",\"resposta\":" + Json(*p.resposta);
    if (p.continua) s += ",\"continua\":" + std::to_string(*p.continua);
    s += "}";
  }
  return s + "],\"resultado\":" + std::to_string(resultado) + ",\"pendente\":false}";
}

// A session as the service opens one, running scripted functions.
struct Roteirizado : CliSiTefBancada {
  // Every test starts from an initialized component whose pending answers have been cleared.
  Roteirizado() {
    Inicializar();
    tef->RespostasPendentes().Clear();
  }
  bool Crt(int operacao, const std::string& parcelas = "", const std::string& cartao = "",
           const std::string& vencimento = "", const std::string& cvv = "") {
    // The operation must be set on the driver before CRT runs, because the driver's automatic menu
    // answers depend on it, as the tele-sale and debit cases show.
    driver->SetOperacaoCRT(operacao);
    // The amount is always 12.50. The card number, expiry and security code feed the driver's
    // answers to fields 512, 513 and 514, and parcelas feeds its answer to 505.
    return tef->CRT(12.50, "01", "", 0, cartao, vencimento, cvv, parcelas);
  }
  // The stand-in's verdict on each answer, for failure messages.
  std::string Veredictos() const {
    std::string s;
    for (const auto& l : LinhasDiario("script")) s += l + "\n";
    return s;
  }
  // Reads occurrence 0 of the field from the driver's stored response; the tests expect an empty
  // string for a field that was never stored.
  std::string Guardado(int campo) { return FromAnsi(driver->Resp().LeInformacao(campo, 0).AsString()); }
};

// Both removal texts end in a space because a removal carries an empty text after the command
// name.
const char* const kRemoveOperador = "opmRemoverMsgOperador ";
const char* const kRemoveCliente = "opmRemoverMsgCliente ";

}  // namespace

// ---- Messages, titles, returned fields, QR codes ----

TEST(CliSiTefLaco, MessagesTitlesAndQrCodesReachTheHost) {
  Roteirizado v;
  // Menu answers are zero-based positions: 1 picks option code 2 of "1:A;2:B;" and 0 picks code 10
  // of "10:Dez;20:Vinte;", as the script's answers require.
  v.menus = {1, 0};
  // Steps with answer "" and continuation 0 only need an acknowledgement; the step {14} carries no
  // answer key at all.
  v.Roteiro(Roteiro({
      {1, 0, "Operador@linha 2", "", 0},
      {2, 0, "Cliente/nlinha 2", "", 0},
      {3, 0, "Para ambos", "", 0},
      {11, 0, "", "", 0},
      {12, 0, "", "", 0},
      {13, 0, "", "", 0},
      {4, 0, "Escolha a forma", "", 0},
      {21, 0, "1:A;2:B;", "2"},
      {14},
      {21, 0, "10:Dez;20:Vinte;", "10"},
      {50, 584, "00020101QR", "", 0},
      {50, 1, "nao e um QR", "", 0},
      {52, 4128, "PIX@copia e cola", "", 0},
      {52, 7, "Texto/ndo PIX", "", 0},
      {23, 0, "Aguarde", "", 0},
      {99, 0, "desconhecido", "", 0},
  }));
  ASSERT_TRUE(v.Crt(0)) << v.Veredictos();
  // Both '@' and "/n" become a CRLF, and command 3 shows its text to the operator and then to the
  // client. Commands 11 to 13 give four removals in all. Command 52 with field 4128 gives a QR
  // code message, while with field 7 it shows its text to both. Command 50 with field 1, command
  // 23 and the unknown 99 show nothing.
  EXPECT_THAT(v.mensagens,
              ElementsAre("opmExibirMsgOperador Operador\r\nlinha 2", "opmExibirMsgCliente Cliente\r\nlinha 2",
                          "opmExibirMsgOperador Para ambos", "opmExibirMsgCliente Para ambos", kRemoveOperador,
                          kRemoveCliente, kRemoveOperador, kRemoveCliente, "opmQRCode PIX\r\ncopia e cola",
                          "opmExibirMsgOperador Texto\r\ndo PIX", "opmExibirMsgCliente Texto\r\ndo PIX"));
  EXPECT_THAT(v.menusVistos, ElementsAre("1:A;2:B;", "10:Dez;20:Vinte;"));
  // The title from command 4 goes with the first menu; command 14 clears it, so the second menu
  // gets an empty title.
  EXPECT_THAT(v.titulos, ElementsAre("Escolha a forma", ""));
  // Only command 50 with field 584 reaches the QR code list.
  EXPECT_THAT(v.qrcodes, ElementsAre("00020101QR"));
  EXPECT_EQ(v.esperas, 1);
}

TEST(CliSiTefLaco, ReturnedFieldsAreStoredAndSomeActAtOnce) {
  Roteirizado v;
  // Command 0 hands back a returned field; the driver sends no answer and stores the text or acts
  // on it.
  v.Roteiro(Roteiro({
      {0, 15, "S"},
      {0, 25, "qualquer"},
      {0, 131, "00005"},
      {0, 131, "99999"},
      {0, 132, "00001"},
      {0, 133, "123456789"},
      {0, 134, "654321"},
      {0, 135, "AUT123"},
      {0, 106, "E2E"},
      {0, 107, "Carteira"},
      {0, 108, "Bandeira"},
      {0, 109, "25,00"},
      {0, 502, "12345678909"},
      {0, 503, "12345678000199"},
      {0, 504, "11999990000"},
      {0, 500, "Senha do supervisor"},
      {0, 732, "Aviso@importante"},
      {0, 800, "HASH1"},
      {0, 800, "HASH2"},
      {0, 110, "1"},
      {0, 56, "1"},
  }));
  ASSERT_TRUE(v.Crt(0)) << v.Veredictos();
  // Fields 15 and 25 are stored as "True" whatever their text, here "S" and "qualquer".
  EXPECT_EQ(v.Guardado(15), "True");
  EXPECT_EQ(v.Guardado(25), "True");
  EXPECT_EQ(v.Guardado(134), "654321");
  EXPECT_EQ(v.tef->fCodigoRede, "00005") << "only while still empty";
  EXPECT_EQ(v.tef->fCodigoBandeira + "|" + v.tef->fCodigoNSU + "|" + v.tef->fCodigoNSUHost + "|" +
                v.tef->fCodigoAutorizacao,
            "00001|123456789|654321|AUT123");
  EXPECT_EQ(v.tef->fIdDaCarteiraDigital + "|" + v.tef->fNomeCarteiraDigital + "|" + v.tef->fBandeiraCarteiraDigital +
                "|" + v.tef->fValorAprovadoCarteiraDigital,
            "E2E|Carteira|Bandeira|25,00");
  EXPECT_EQ(v.tef->fCPFCliente + "|" + v.tef->FCNPJCliente + "|" + v.tef->fTelefoneCliente,
            "12345678909|12345678000199|11999990000");
  // Field 500 passes its text to the password handler, and field 732 is shown to the operator with
  // '@' as a line break.
  EXPECT_THAT(v.senhas, ElementsAre("Senha do supervisor"));
  EXPECT_THAT(v.mensagens, ElementsAre("opmExibirMsgOperador Aviso\r\nimportante"));
  // Of the two 800 values, the first is kept.
  EXPECT_EQ(v.driver->CodigoHASH(), "HASH1");
  // Fields 110 and 56 set the driver's refund and reprint flags.
  EXPECT_TRUE(v.driver->Devolucao());
  EXPECT_TRUE(v.driver->Reimpressao());
}

// ---- Questions ----

TEST(CliSiTefLaco, YesNoQuestionsAnswerZeroForYesAndOneOtherwise) {
  struct Caso {
    const char* texto;
    int modal;
    const char* pergunta;
    const char* resposta;
  };
  // An empty text is shown as "CONFIRMA ?". mrYes answers "0", and every other result, here mrNo
  // and mrOk, answers "1".
  const Caso casos[] = {{"", mrYes, "CONFIRMA ?", "0"},
                        {"", mrNo, "CONFIRMA ?", "1"},
                        {"Imprimir a segunda via?", mrYes, "Imprimir a segunda via?", "0"},
                        {"Imprimir a segunda via?", mrOk, "Imprimir a segunda via?", "1"}};
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.pergunta);
    Roteirizado v;
    v.respostaSimNao = c.modal;
    v.Roteiro(Roteiro({{20, 0, c.texto, c.resposta}}));
    ASSERT_TRUE(v.Crt(0)) << v.Veredictos();
    EXPECT_THAT(v.mensagens, ElementsAre(std::string("opmYesNo ") + c.pergunta));
  }
}

TEST(CliSiTefLaco, MenusAreAnsweredByTheHostOrGoBackOrEnd) {
  {
    Roteirizado v;
    // kMenuVoltar makes the driver send continuation 1 with no answer. The library repeats the
    // menu, and position 2 then answers "3".
    v.menus = {CliSiTefBancada::kMenuVoltar, 2};
    v.Roteiro(Roteiro({{21, 0, "1:A;2:B;3:C;", "", 1}, {21, 0, "1:A;2:B;3:C;", "3"}}));
    ASSERT_TRUE(v.Crt(0)) << v.Veredictos();
    EXPECT_THAT(v.mensagens, ElementsAre(kRemoveOperador, kRemoveCliente)) << "going back removes both messages";
  }
  {
    Roteirizado v;
    // Position 3 is past the last of three options, so the driver sends -1 and the function ends
    // cancelled.
    v.menus = {3};
    v.Roteiro(Roteiro({{21, 0, "1:A;2:B;3:C;", std::nullopt, -1}}));
    EXPECT_FALSE(v.Crt(0)) << v.Veredictos();
    EXPECT_THAT(v.mensagens, ElementsAre(kRemoveOperador, kRemoveCliente,
                                         "opmExcept Operação cancelada pelo operador"));
  }
}

TEST(CliSiTefLaco, TeleSaleAndDebitOrCreditAnswerKnownMenusByThemselves) {
  const char* const kEntrada = "1:Magnetico/Chip;2:Digitado;";
  const char* const kVista = "1:A Vista;2:Parcelado;";
  struct Caso {
    bool televenda;
    int operacao;
    const char* parcelas;
    std::string menu;
    const char* resposta;  // nullptr: the host is asked (and picks the second option)
  };
  // Rows with an answer are answered by the driver itself; nullptr rows must reach the host. In
  // tele-sale, the entry menu gets "2", and a two-item debit/credit cancellation menu gets "2" in
  // any letter case. Otherwise, debit (2) picks the first item of the entry menu, of a VISA
  // ELECTRON menu and of an "A Vista" menu. Credit (3) picks "A Vista" for "01" and "Parcelado"
  // for "03" or no instalments. Extra items, other operations or other menus leave the choice to
  // the host.
  const Caso casos[] = {
      {true, 0, "", kEntrada, "2"},
      {true, 0, "", "1:Cancelamento de Cartao de Debito;2:Cancelamento de Cartao de Credito;", "2"},
      {true, 0, "", "1:CANCELAMENTO DE CARTAO DE DEBITO;2:cancelamento de cartao de credito;", "2"},
      {true, 0, "", "1:Cancelamento de Cartao de Debito;2:Outro;", nullptr},
      {true, 2, "", kEntrada, "2"},
      {true, 2, "", kVista, nullptr},
      {true, 0, "", "1:Magnetico/Chip;2:Digitado;3:Outro;", nullptr},
      {false, 2, "", kEntrada, "1"},
      {false, 2, "", "1:VISA ELECTRON;2:ELO;", "1"},
      {false, 2, "", "1:A Vista;2:Parcelado pela loja;", "1"},
      {false, 2, "", "1:Credito;2:Debito;", nullptr},
      {false, 3, "01", kEntrada, "1"},
      {false, 3, "01", kVista, "1"},
      {false, 3, "03", kVista, "2"},
      {false, 3, "", kVista, "2"},
      {false, 3, "03", "1:VISA ELECTRON;2:ELO;", nullptr},
      {false, 0, "", kEntrada, nullptr},
      {false, 0, "", kVista, nullptr},
      {false, 122, "", kVista, nullptr},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(std::string(c.televenda ? "tele-sale " : "") + std::to_string(c.operacao) + " " + c.menu);
    Roteirizado v;
    v.driver->fTelevenda = c.televenda;
    // The host picks position 1, that is "2", so the nullptr rows pass only if the host was really
    // asked.
    v.menus = {1};
    v.Roteiro(Roteiro({{21, 0, c.menu, c.resposta ? c.resposta : "2"}}));
    ASSERT_TRUE(v.Crt(c.operacao, c.parcelas)) << v.Veredictos();
    // menusVistos counts host prompts, so it stays empty when the driver answered by itself.
    EXPECT_EQ(v.menusVistos.size(), c.resposta ? 0u : 1u);
  }
}

TEST(CliSiTefLaco, KeyWaitsShowOnlyTheirSpecialTextsAndAlwaysGoBack) {
  Roteirizado v;
  // Command 22 waits for a key, and every step expects continuation 1 with no answer.
  v.Roteiro(Roteiro({
      {22, 0, "", std::nullopt, 1},
      {22, 0, "Unauthorized", std::nullopt, 1},
      {22, 0, "  Unauthorized", std::nullopt, 1},
      {22, 0, "Transacao ja efetuada", std::nullopt, 1},
      {22, 0, "Falha de comunicacao", std::nullopt, 1},
  }));
  ASSERT_TRUE(v.Crt(0)) << v.Veredictos();
  // Each wait first removes both messages. "Unauthorized", with or without leading spaces, then
  // adds an error with the trimmed text, "Transacao ja efetuada" adds an OK notice, and the empty
  // and other texts add nothing.
  EXPECT_THAT(v.mensagens,
              ElementsAre(kRemoveOperador, kRemoveCliente, "opmExcept Unauthorized", kRemoveOperador, kRemoveCliente,
                          "opmExcept Unauthorized", kRemoveOperador, kRemoveCliente,
                          "opmOK Transação já efetuada no sitef\r\nImprima o ultimo comprovante de pagamento e "
                          "informe o pagamento manual.",
                          kRemoveOperador, kRemoveCliente, kRemoveOperador, kRemoveCliente));
}

TEST(CliSiTefLaco, AWaitTheHostInterruptsEndsTheFunction) {
  Roteirizado v;
  // The host lets one wait pass and interrupts the next, so the driver continues the second wait
  // with -1 and the step "nunca" never runs; esperas counts both waits.
  v.esperasAntesDeInterromper = 1;
  v.Roteiro(Roteiro({{23, 0, "Aguarde", "", 0}, {23, 0, "Aguarde", std::nullopt, -1}, {1, 0, "nunca"}}));
  EXPECT_FALSE(v.Crt(0)) << v.Veredictos();
  EXPECT_EQ(v.esperas, 2);
  EXPECT_TRUE(v.Mostrou("opmExcept Operação cancelada pelo operador"));
}

// ---- Fields ----

TEST(CliSiTefLaco, ChequeDataIsSentFromThePresetsWithoutAsking) {
  Roteirizado v;
  const std::string cheque = "0:000" "001" "1234" "0" "0000000000" "0" "000000" "0";
  v.Roteiro(Roteiro({
      {30, 501, "Pessoa", "1"},
      {30, 502, "Documento", "12345678000199"},
      {30, 506, "Data", "20062025"},
      {31, 517, "Cheque", cheque},
  }));
  // From these presets the driver answers 501 with "1" for 'J' and 502 with the document's digits
  // only. It answers 506 with the date as ddmmyyyy, "20062025", and 517 with a cheque text built
  // from the other arguments. Neither the field handler nor the cheque handler is asked.
  ASSERT_TRUE(v.tef->CHQ(50, "01", "", "", 'J', "12.345.678/0001-99", EncodeDate(2025, 6, 20), "1", "123-4", "", "",
                         "", "", "", ""))
      << v.Veredictos();
  EXPECT_TRUE(v.camposPedidos.empty());
  EXPECT_TRUE(v.cheques.empty());
  EXPECT_EQ(v.Guardado(502), "") << "presets are sent, not stored";

  // Without a document or date their answers are empty, still without asking.
  Roteirizado w;
  // Type 'F' answers "0", and an empty document and a zero date give empty answers.
  w.Roteiro(Roteiro({{30, 501, "Pessoa", "0"}, {30, 502, "Documento", ""}, {30, 506, "Data", ""}}));
  ASSERT_TRUE(w.tef->CHQ(50, "01", "", "", 'F', "", 0, "", "", "", "", "", "", "", "")) << w.Veredictos();
  EXPECT_TRUE(w.camposPedidos.empty());
}

TEST(CliSiTefLaco, ChequeFieldsWithoutPresetAskTheHost) {
  Roteirizado v;
  // Without presets, the cheque text comes from the cheque handler, and field 518 comes from the
  // field handler, asked as a CMC7 read.
  v.respostaCheque = "1:<34191>0001<12345678>";
  v.campos[518] = {"999888"};
  v.Roteiro(Roteiro({{31, 517, "Leia o cheque", "1:<34191>0001<12345678>"}, {31, 518, "CMC7", "999888"}}));
  ASSERT_TRUE(v.Crt(0)) << v.Veredictos();
  EXPECT_THAT(v.cheques, ElementsAre("Leia o cheque"));
  ASSERT_EQ(v.camposVistos.size(), 1u);
  EXPECT_EQ(v.camposVistos[0].operacao, tcCMC7);
  // Without a cheque handler the empty answer goes on.
  Roteirizado w;
  w.tef->OnObtemCheque = nullptr;
  w.Roteiro(Roteiro({{31, 517, "Leia o cheque", ""}}));
  ASSERT_TRUE(w.Crt(0)) << w.Veredictos();
}

TEST(CliSiTefLaco, SecurityCodeAndPasswordAreNeverStored) {
  {
    Roteirizado v;
    v.Roteiro(Roteiro({{30, 514, "CVV", "321"}, {30, 500, "Senha", ""}}));
    // The security code given to CRT answers 514 directly; the password prompt goes to the
    // password handler and is answered empty.
    ASSERT_TRUE(v.Crt(0, "", "", "", "321")) << v.Veredictos();
    EXPECT_TRUE(v.camposPedidos.empty());
    EXPECT_THAT(v.senhas, ElementsAre("Senha"));
    EXPECT_EQ(v.Guardado(514) + v.Guardado(500), "");
  }
  {
    Roteirizado v;
    v.campos[514] = {"999"};
    // Without a preset, the security code is asked of the host as tcSeguranca, and still nothing
    // is stored.
    v.Roteiro(Roteiro({{30, 514, "Codigo de seguranca", "999"}}));
    ASSERT_TRUE(v.Crt(0)) << v.Veredictos();
    ASSERT_EQ(v.camposVistos.size(), 1u);
    EXPECT_EQ(v.camposVistos[0].operacao, tcSeguranca);
    EXPECT_EQ(v.Guardado(514), "");
  }
}

TEST(CliSiTefLaco, TypedCardDataAnswersItsFieldsAndSilencesTheOthers) {
  Roteirizado v;
  v.Roteiro(Roteiro({
      {30, 512, "Cartao", "4111111111111111"},
      {30, 513, "Vencimento", "1230"},
      {30, 600, "Outro campo", ""},
  }));
  // With card data given, 512 and 513 are answered from it and stored, and field 600 gets an empty
  // answer without reaching the host.
  ASSERT_TRUE(v.Crt(0, "", "4111111111111111", "1230")) << v.Veredictos();
  EXPECT_TRUE(v.camposPedidos.empty());
  EXPECT_EQ(v.Guardado(512), "4111111111111111");
  EXPECT_EQ(v.Guardado(513), "1230");
}

TEST(CliSiTefLaco, OtherFieldsAskTheHostOfferingThePreset) {
  Roteirizado v;
  v.campos[516] = {"778899"};
  v.campos[700] = {"livre"};
  v.Roteiro(Roteiro({{30, 516, "NSU", "778899", std::nullopt, 12}, {30, 700, "Campo livre", "livre"}}));
  // CNC's second argument presets field 516, so the host is offered "778899" as the initial value
  // with the step's maximum of 12; field 700 has no preset and starts empty.
  v.driver->SetOperacaoCNC(200);
  ASSERT_TRUE(v.tef->CNC("REDE", "778899", Today(), 10.5)) << v.Veredictos();
  ASSERT_EQ(v.camposVistos.size(), 2u);
  EXPECT_EQ(v.camposVistos[0].inicial, "778899");
  EXPECT_EQ(v.camposVistos[0].maximo, 12);
  EXPECT_EQ(v.camposVistos[0].operacao, tcString);
  EXPECT_EQ(v.camposVistos[1].inicial, "");
  EXPECT_EQ(v.Guardado(700), "livre");
}

TEST(CliSiTefLaco, InstalmentsComeFromTheOperationOrFromTheHost) {
  struct Caso {
    const char* parcelas;
    std::vector<std::string> digitadas;
    std::vector<const char*> respostas;  // to two successive 505 questions
    std::size_t perguntas;
  };
  // Instalments of "03" answer both 505 questions without asking. "00" asks once and then reuses
  // the typed value, while "01" and no instalments ask on each question.
  const std::vector<Caso> casos = {
      {"03", {}, {"03", "03"}, 0},
      {"00", {"04"}, {"04", "04"}, 1},  // typed once, then taken for the rest of the run
      {"01", {"01", "01"}, {"01", "01"}, 2},
      {"", {"05", "06"}, {"05", "06"}, 2},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.parcelas);
    Roteirizado v;
    v.campos[505] = {c.digitadas.begin(), c.digitadas.end()};
    v.Roteiro(Roteiro({{30, 505, "Parcelas", c.respostas[0]}, {30, 505, "Parcelas", c.respostas[1]}}));
    ASSERT_TRUE(v.Crt(0, c.parcelas)) << v.Veredictos();
    EXPECT_EQ(v.camposPedidos.size(), c.perguntas);
    EXPECT_EQ(v.Guardado(505), c.respostas[1]);
  }
  Roteirizado v;
  v.Roteiro(Roteiro({{30, 505, "Parcelas"}}));
  // A non-numeric instalment text makes CRT throw, and the driver must not be left waiting for an
  // answer.
  EXPECT_THROW(v.Crt(0, "x"), Exception);
  EXPECT_FALSE(v.driver->AguardandoResposta());
}

TEST(CliSiTefLaco, ACancellationAnswersFromTheCancelledTransaction) {
  Roteirizado v;
  v.driver->SetCancelandoTransacaoTEF(true);
  v.driver->SetCancelandoTransacaoNSU("4455");
  v.driver->SetCancelandoTransacaoDATA(EncodeDate(2025, 6, 14));
  v.driver->SetCancelandoTransacaoVALOR(Currency::FromCents(1250));
  // While cancelling, fields 515, 516 and 146 are answered from the cancelled transaction, under
  // both command 30 and command 34: the date as ddmmyyyy, the NSU, and 1250 cents as "12,50". All
  // three answers are stored.
  v.Roteiro(Roteiro({
      {30, 515, "Data", "14062025"},
      {30, 516, "NSU", "4455"},
      {30, 146, "Valor", "12,50"},
      {34, 146, "Valor", "12,50"},
  }));
  ASSERT_TRUE(v.Crt(200)) << v.Veredictos();
  EXPECT_TRUE(v.camposPedidos.empty());
  EXPECT_EQ(v.Guardado(515) + "|" + v.Guardado(516) + "|" + v.Guardado(146), "14062025|4455|12,50");
}

TEST(CliSiTefLaco, AmountsAreNormalisedAndFeesAnsweredZeroUnlessAsked) {
  {
    Roteirizado v;
    v.campos[146] = {"12.5"};
    v.campos[147] = {"abc"};
    // Fee prompts recognised by their text are answered "0,00" without asking. The host's amounts
    // are normalised: "12.5" becomes "12,50" and the unreadable "abc" becomes "0,00".
    v.Roteiro(Roteiro({
        {34, 0, "Forneca a taxa de embarque", "0,00"},
        {34, 0, "Forneca a taxa de servico", "0,00"},
        {34, 0, "VISA ELECTRON\nSAQUE", "0,00"},
        {34, 146, "Valor da compra", "12,50"},
        {34, 147, "Valor do troco", "0,00"},
    }));
    ASSERT_TRUE(v.Crt(0)) << v.Veredictos();
    ASSERT_EQ(v.camposVistos.size(), 2u);
    // Only 146 and 147 reach the host, both as currency fields.
    EXPECT_EQ(v.camposVistos[0].operacao, tcCurrency);
  }
  {
    Roteirizado v;
    v.tef->SetFornecerTaxaDeEmbarque(true);
    v.tef->SetFornecerTaxaDeServico(true);
    // Once the component is set to supply the fees, 2001 and 2002 go to the host, and "3,5" and
    // "7" are sent as "3,50" and "7,00".
    v.campos[2001] = {"3,5"};
    v.campos[2002] = {"7"};
    v.Roteiro(Roteiro({
        {34, 2001, "Forneca a taxa de embarque", "3,50"},
        {34, 2002, "Forneca a taxa de servico", "7,00"},
    }));
    ASSERT_TRUE(v.Crt(0)) << v.Veredictos();
    EXPECT_EQ(v.camposPedidos, (std::vector<int>{2001, 2002}));
  }
}

TEST(CliSiTefLaco, BarCodesAreAskedAsSuch) {
  Roteirizado v;
  v.campos[600] = {"34191790010104351004791020150008291070026000"};
  v.Roteiro(Roteiro({{35, 600, "Leia o codigo de barras", "34191790010104351004791020150008291070026000"}}));
  ASSERT_TRUE(v.Crt(0)) << v.Veredictos();
  ASSERT_EQ(v.camposVistos.size(), 1u);
  // Command 35 asks as tcBarCode, with the prompt text as the title.
  EXPECT_EQ(v.camposVistos[0].operacao, tcBarCode);
  EXPECT_EQ(v.camposVistos[0].titulo, "Leia o codigo de barras");
}

TEST(CliSiTefLaco, FieldsTheHostGivesUpOnOrGoesBackFrom) {
  for (int comando : {30, 34, 35}) {
    SCOPED_TRACE(comando);
    Roteirizado v;
    // The host first goes back, which the driver sends as continuation 1 so the same prompt
    // repeats. It then answers "1", sent as "1,00" for an amount. Field 601 has no entry in
    // campos, and its step expects -1.
    v.campos[600] = {CliSiTefBancada::kVoltar, "1"};
    v.Roteiro(Roteiro({{comando, 600, "Campo", std::nullopt, 1}, {comando, 600, "Campo", comando == 34 ? "1,00" : "1"},
                       {comando, 601, "Outro", std::nullopt, -1}}));
    EXPECT_FALSE(v.Crt(0)) << v.Veredictos();
    EXPECT_TRUE(v.Mostrou("opmExcept Operação cancelada pelo operador")) << v.Veredictos();
  }
}

// ---- Missing handlers and a library that is not there ----

TEST(CliSiTefLaco, WithoutAMenuOrFieldHandlerThePromptIsAbandoned) {
  struct Caso {
    const char* nome;
    P passo;
    bool semMenu;
  };
  const Caso casos[] = {
      {"menu", {21, 0, "1:A;2:B;", std::nullopt, -1}, true},
      {"field", {30, 512, "Cartao", std::nullopt, -1}, false},
      {"amount", {34, 146, "Valor", std::nullopt, -1}, false},
      {"cheque field", {31, 518, "CMC7", std::nullopt, -1}, false},
      {"bar code", {35, 600, "Codigo", std::nullopt, -1}, false},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nome);
    Roteirizado v;
    // Clearing the handler a prompt needs makes the driver continue with -1, so the following step
    // never runs.
    if (c.semMenu) v.tef->OnExibeMenu = nullptr;
    else v.tef->OnObtemCampo = nullptr;
    v.Roteiro(Roteiro({c.passo, {1, 0, "nunca"}}));
    EXPECT_FALSE(v.Crt(0)) << v.Veredictos();
    EXPECT_THAT(v.mensagens, ElementsAre(kRemoveOperador, kRemoveCliente,
                                         "opmExcept Operação cancelada pelo operador"));
  }
}

TEST(CliSiTefLaco, OperationsWithoutTheLibraryRaiseTheNotInitializedError) {
  const std::pair<const char*, std::function<void(TKoCliSiTef&)>> operacoes[] = {
      {"CRT", [](TKoCliSiTef& t) { t.CRT(10, "01"); }},
      {"ADM", [](TKoCliSiTef& t) { t.ADM(); }},
      {"ATV", [](TKoCliSiTef& t) { t.ATV(); }},
      {"CHQ", [](TKoCliSiTef& t) { t.CHQ(10, "01", "", "", 'F', "", 0, "", "", "", "", "", "", "", ""); }},
      {"CNC", [](TKoCliSiTef& t) { t.CNC("REDE", "1", Today(), 10); }},
  };
  // The empty folder is used below as a place with no library at all.
  TempFolder vazia;
  const std::pair<const char*, std::function<void(CliSiTefBancada&)>> situacoes[] = {
      {"never loaded", [](CliSiTefBancada&) {}},
      {"after DesInicializar",
       [](CliSiTefBancada& b) {
         b.Inicializar();
         b.tef->DesInicializar(gpCliSiTef);
       }},
  };
  // Each operation is tried on a driver that was never loaded and on one that was loaded and then
  // taken down.
  for (const auto& [situacao, preparar] : situacoes) {
    for (const auto& [nome, operacao] : operacoes) {
      SCOPED_TRACE(std::string(situacao) + " " + nome);
      CliSiTefBancada b;
      b.tef->Inicializado(gpCliSiTef);
      preparar(b);
      // Only EKoCliSiTefGPNaoInicializado with this exact text passes. No exception at all adds a
      // failure, and any other exception type fails the test as uncaught.
      try {
        operacao(*b.tef);
        ADD_FAILURE() << "no error";
      } catch (const EKoCliSiTefGPNaoInicializado& e) {
        EXPECT_STREQ(e.what(), "Gerenciador Padrão: CliSiTef não foi inicializado");
      }
      // Neither situation may leave the driver waiting for an answer.
      EXPECT_FALSE(b.driver->AguardandoResposta());
    }
  }
  // A failed load, through the component: it takes the driver down again, which unbinds it.
  for (const std::string& pasta : {vazia.Path(), std::string(CLISITEF_SIM_SEM_PINPAD_DIR)}) {
    CliSiTefBancada b(pasta);
    EXPECT_THROW(b.Inicializar(), Exception);
    EXPECT_THROW(b.tef->CRT(10, "01"), EKoCliSiTefGPNaoInicializado) << pasta;
  }
  // Loaded but for the last entry point, and left so: the function reaches the library, which
  // refuses it because it was never configured.
  CliSiTefBancada s(CLISITEF_SIM_SEM_PINPAD_DIR);
  s.tef->Inicializado(gpCliSiTef);
  // The binding fails on the missing entry point, yet CRT is still attempted: it returns false and
  // shows the -1 text "Módulo não inicializado".
  EXPECT_THROW(s.driver->Inicializar(), Exception);
  EXPECT_FALSE(s.tef->CRT(10, "01"));
  EXPECT_TRUE(s.Mostrou("opmExcept Módulo não inicializado"));
}

// ---- What the library refuses, and how the driver copes ----

TEST(CliSiTefLaco, AnAnswerLongerThanTheFieldIsRefusedAndAskedAgain) {
  Roteirizado v;
  v.campos[512] = {"41111111111111111111", "4111111111111111"};
  v.Roteiro(Roteiro({{30, 512, "Cartao", "4111111111111111", std::nullopt, 19}}));
  ASSERT_TRUE(v.Crt(0)) << v.Veredictos();
  EXPECT_EQ(v.camposPedidos, (std::vector<int>{512, 512}));
  EXPECT_TRUE(v.Mostrou("opmExibirMsgOperador Tamanho máximo excedido"));
  const auto veredictos = v.LinhasDiario("script");
  ASSERT_EQ(veredictos.size(), 2u);
  EXPECT_THAT(veredictos[0], HasSubstr("\"longa\""));
  EXPECT_THAT(veredictos[1], HasSubstr("\"ok\""));
}

TEST(CliSiTefLaco, AFinalizationWithAnotherCouponIsRefusedAndTheSaleUndoneLater) {
  Roteirizado v;
  // A script with a single returned field 134 and no other keys; the function is approved and
  // leaves one transaction pending under its coupon.
  v.Roteiro(R"({"passos":[{"comando":0,"campo":134,"texto":"1"}]})");
  ASSERT_TRUE(v.Crt(0));
  const std::string cupom = v.aprovadas.at(0).documento;
  EXPECT_EQ(v.driver->ObtemQuantidadeTransacoesPendentes(Today(), ToAnsi(cupom)), 1);
  // A coupon different from the sale's makes the library refuse the finalization, yet
  // ConfirmarTransacao still returns true and the transaction stays pending.
  ASSERT_TRUE(v.tef->ConfirmarTransacao(true, cupom + "9")) << "the driver does not see the refusal";
  ASSERT_EQ(v.LinhasDiario("refused").size(), 1u);
  EXPECT_THAT(v.LinhasDiario("refused")[0], HasSubstr("FinalizaFuncaoSiTefInterativo"));
  EXPECT_EQ(v.driver->ObtemQuantidadeTransacoesPendentes(Today(), ""), 1);
  // The next function undoes the transaction that was never confirmed.
  ASSERT_TRUE(v.Crt(0));
  ASSERT_EQ(v.LinhasDiario("undo").size(), 1u);
  EXPECT_THAT(v.LinhasDiario("undo")[0], HasSubstr("\"" + cupom + "\""));
  ASSERT_TRUE(v.tef->ConfirmarTransacao(true, v.aprovadas.at(1).documento));
  EXPECT_EQ(v.LinhasDiario("finalized").size(), 1u);
  EXPECT_EQ(v.driver->ObtemQuantidadeTransacoesPendentes(Today(), ""), 0);
}

TEST(CliSiTefLaco, AFailedPromptEndsTheLibraryFunctionSoTheNextStartWorks) {
  Roteirizado v;
  auto pergunta = v.tef->OnObtemCampo;
  // A handler that throws makes the prompt fail partway through the library function.
  v.tef->OnObtemCampo = [](const std::string&, int, int, int, TKoCliSiTefCliSiTefOperacaoCampo, AnsiString&, bool&,
                           bool&) { throw Exception("cliente desconectado"); };
  v.campos[512] = {"4111111111111111"};
  v.Roteiro(Roteiro({{30, 512, "Cartao", "4111111111111111"}}));
  EXPECT_THROW(v.Crt(0), Exception);
  EXPECT_FALSE(v.driver->AguardandoResposta());
  // The failure did not leave the library's function open: it was continued with -1 to its end.
  const auto continuacoes = v.LinhasDiario("ContinuaFuncaoSiTefInterativo");
  ASSERT_FALSE(continuacoes.empty());
  EXPECT_THAT(continuacoes.back(), HasSubstr("[-1,"));
  EXPECT_TRUE(v.driver->FuncaoInterrompida());
  // With the handler restored, a fresh CRT must be approved exactly once.
  v.tef->OnObtemCampo = pergunta;
  ASSERT_TRUE(v.Crt(0)) << v.Veredictos();
  EXPECT_FALSE(v.Mostrou("opmExcept Operadora do cartão de crédito off-line (-12)")) << "nothing was left open";
  EXPECT_EQ(v.aprovadas.size(), 1u);
}
