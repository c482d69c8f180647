// Card data never reaches the TEF log in clear.
#include "tef/KoCliSiTefMascaraLog.h"

#include <gtest/gtest.h>

TEST(MascaraLog, CardNumbersKeepFirstSixAndLastFour) {
  struct Case { const char* in; const char* out; };
  const Case cases[] = {
      {"4111111111111111", "411111******1111"},
      {"4111 1111 1111 1111", "4111 11** **** 1111"},
      {"1234567890", "**********"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(TKoCliSiTefMascaraLog::MascararCartao(AnsiString(c.in)), AnsiString(c.out)) << c.in;
  EXPECT_EQ(TKoCliSiTefMascaraLog::Ocultar("123"), AnsiString("***"));
}

TEST(MascaraLog, CardNumbersInsideFreeTextAreMaskedOnlyWhenTheyPassLuhn) {
  struct Case { const char* in; const char* out; };
  const Case cases[] = {
      {"Cartao 5555555555554444 ok", "Cartao 555555******4444 ok"},
      // Card numbers run from 13 to 19 digits; Luhn-valid runs just outside stay as they are.
      {"Cartao 4222222222222 ok", "Cartao 422222***2222 ok"},
      {"Cartao 6353123456789012344 ok", "Cartao 635312*********2344 ok"},
      {"Codigo 422222222222 ok", "Codigo 422222222222 ok"},
      {"Codigo 63531234567890123452 ok", "Codigo 63531234567890123452 ok"},
      // A zero-filled code passes the check but is no card number.
      {"157-000 = 000000000000000", "157-000 = 000000000000000"},
      // A 14-digit time stamp that fails the check stays readable; short numbers are untouched.
      {"105-000 = 20261212153001 NSU 123456", "105-000 = 20261212153001 NSU 123456"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(TKoCliSiTefMascaraLog::MascararNumerosDeCartao(c.in), AnsiString(c.out)) << c.in;
}

TEST(MascaraLog, AnswersToCardFieldsAreMaskedInTheLoopLines) {
  struct Case { int tipo; const char* resposta; const char* mascarada; };
  const Case cases[] = {
      {512, "4000000000000002", "400000******0002"},
      {513, "1228", "****"},
      {514, "123", "***"},
  };
  for (const auto& c : cases) {
    TKoCliSiTefMascaraLog m;
    const std::string retornos = "ContinuaFuncaoSiTefInterativo, Retornos: STS = 10000 ProximoComando = 30 TipoCampo = " +
                                 std::to_string(c.tipo) + " Buffer = Digite o dado Tam.Min = 3 Tam.Max = 19";
    EXPECT_EQ(m.Mascarar(AnsiString(retornos.c_str())), AnsiString(retornos.c_str()));
    // A message line in between does not end the watch.
    m.Mascarar("CliSiTef DoExibeMsg: Oper: opmExibirMsgOperador Mensagem: Aguarde");
    const std::string chamando = std::string("ContinuaFuncaoSiTefInterativo, Chamando: Continua = 0 Buffer = ") + c.resposta;
    const std::string esperado = std::string("ContinuaFuncaoSiTefInterativo, Chamando: Continua = 0 Buffer = ") + c.mascarada;
    EXPECT_EQ(m.Mascarar(AnsiString(chamando.c_str())), AnsiString(esperado.c_str())) << c.tipo;
    // Only the one answer: the next call of the loop is logged as it is.
    EXPECT_EQ(m.Mascarar("ContinuaFuncaoSiTefInterativo, Chamando: Continua = 0 Buffer = 1228"),
              AnsiString("ContinuaFuncaoSiTefInterativo, Chamando: Continua = 0 Buffer = 1228"));
  }
}

TEST(MascaraLog, OtherFieldAnswersAreLoggedAsTheyAre) {
  TKoCliSiTefMascaraLog m;
  m.Mascarar("ContinuaFuncaoSiTefInterativo, Retornos: STS = 10000 ProximoComando = 30 TipoCampo = 505 Buffer = Parcelas");
  EXPECT_EQ(m.Mascarar("ContinuaFuncaoSiTefInterativo, Chamando: Continua = 0 Buffer = 03"),
            AnsiString("ContinuaFuncaoSiTefInterativo, Chamando: Continua = 0 Buffer = 03"));
}

TEST(MascaraLog, ResponseContentDumpMasksCardFieldsLineByLine) {
  TKoCliSiTefMascaraLog m;
  const AnsiString dump =
      "133-000 = 123456\r\n512-000 = 4111111111111111\r\n513-000 = 1228\r\n2021-000 = 4111111111111111\r\n899-100 = CRT";
  EXPECT_EQ(m.Mascarar(dump), AnsiString("133-000 = 123456\r\n512-000 = 411111******1111\r\n513-000 = ****\r\n"
                                         "2021-000 = 411111******1111\r\n899-100 = CRT"));
}
