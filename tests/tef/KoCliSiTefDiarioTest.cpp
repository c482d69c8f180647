// The payment journal: records survive byte for byte, finished ones leave the open folder, a move
// cut short by a crash is finished on the next reading, unreadable records stay for a person.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/Clock.h"
#include "platform/Files.h"
#include "tef/KoCliSiTefDiario.h"

namespace fs = std::filesystem;
using Estado = TKoCliSiTefPagtoEstado;
using ::testing::HasSubstr;

namespace {

struct Diario : ::testing::Test {
  fs::path pasta = fs::temp_directory_path() / ("diario-" + std::to_string(::getpid()) + "-" +
                                                ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::vector<std::string> log;
  TKoCliSiTefDiario diario{pasta.string(), [this](const std::string& t) { log.push_back(t); }};

  void TearDown() override { fs::remove_all(pasta); }

  static TKoCliSiTefPagamento Pagamento(const std::string& cupom, const std::string& chave = "") {
    TKoCliSiTefPagamento p;
    p.Cupom = cupom;
    p.Data = "20261212";
    p.Hora = "101500";
    p.VendaId = 123;
    p.NSU = "000123";
    p.Autorizacao = "AB12";
    p.Valor = Currency::FromCents(1250);
    p.Chave = chave;
    p.Destino = "https://vendas.example/api/";
    p.Empresa = 7;
    return p;
  }
  std::size_t Arquivos(const fs::path& p) {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(p))
      if (e.is_regular_file()) ++n;
    return n;
  }
};

}  // namespace

TEST_F(Diario, ARecordReadsBackByteForByte) {
  TKoCliSiTefPagamento p = Pagamento("36900", "pedido %1 \"x\"\r\nlinha");
  p.Corpo = "{\"type\":\"result\",\"payer_name\":\"Jos\\u00E9\",\"x\":\"50%\"}";
  p.Resultado = "linha 1\nlinha 2 = com igual\t\xC3\xA7";  // line breaks, '=', tab and UTF-8 bytes
  p.Estado = Estado::pgAvisoCancelamento;
  p.AvisarCancelamento = true;
  p.Entregue = true;
  diario.Gravar(p);
  const TKoCliSiTefPagamento lido = TKoCliSiTefDiario::Ler(p.Arquivo);
  EXPECT_EQ(lido.Estado, Estado::pgAvisoCancelamento);
  EXPECT_EQ(lido.Cupom, "36900");
  EXPECT_EQ(lido.Data + lido.Hora, "20261212101500");
  EXPECT_EQ(lido.VendaId, 123);
  EXPECT_EQ(lido.NSU, "000123");
  EXPECT_EQ(lido.Autorizacao, "AB12");
  EXPECT_EQ(lido.Valor, Currency::FromCents(1250));
  EXPECT_TRUE(lido.AvisarCancelamento);
  EXPECT_EQ(lido.Chave, p.Chave);
  EXPECT_EQ(lido.Destino, p.Destino);
  EXPECT_EQ(lido.Empresa, 7);
  EXPECT_EQ(lido.Corpo, p.Corpo);
  EXPECT_EQ(lido.Resultado, p.Resultado);
  EXPECT_TRUE(lido.Entregue);
  // One line per field: nothing of the texts can start a line of its own.
  const std::string bruto = Files::ReadAll(p.Arquivo);
  EXPECT_EQ(std::count(bruto.begin(), bruto.end(), '\n'), 16);
}

TEST_F(Diario, StepsRewriteOneFileAndFinishedRecordsLeaveTheOpenFolder) {
  TKoCliSiTefPagamento a = Pagamento("100"), b = Pagamento("200", "k1");
  b.Hora = "101501";
  diario.Gravar(b);
  diario.Gravar(a);
  EXPECT_TRUE(diario.HaAbertos());
  for (Estado e : {Estado::pgAceito, Estado::pgConfirmando}) {
    b.Estado = e;
    diario.Gravar(b);
  }
  EXPECT_EQ(Arquivos(pasta), 2u) << "each step replaces the record, no temporary file is left";
  auto abertos = diario.Abertos();
  ASSERT_EQ(abertos.size(), 2u);
  EXPECT_EQ(abertos[0].Estado, Estado::pgAprovado);
  EXPECT_EQ(abertos[1].Estado, Estado::pgConfirmando);

  b.Estado = Estado::pgConfirmado;
  b.Resultado = "resultado de b";
  diario.Gravar(b);
  a.Estado = Estado::pgDesfeito;
  diario.Gravar(a);
  EXPECT_FALSE(diario.HaAbertos());
  EXPECT_TRUE(diario.Abertos().empty());
  ASSERT_TRUE(diario.ConfirmadoPorChave("k1").has_value());
  EXPECT_EQ(diario.ConfirmadoPorChave("k1")->Resultado, "resultado de b");
  EXPECT_FALSE(diario.ConfirmadoPorChave("k2").has_value());
  EXPECT_FALSE(diario.ConfirmadoPorChave("").has_value()) << "no key, no match";
}

TEST_F(Diario, OnlyConfirmedRecordsAnswerForTheirKey) {
  TKoCliSiTefPagamento desfeito = Pagamento("1", "k"), confirmado = Pagamento("2", "k");
  desfeito.Estado = Estado::pgDesfeito;
  diario.Gravar(desfeito);
  EXPECT_FALSE(diario.ConfirmadoPorChave("k").has_value()) << "an undone payment may be tried again";
  confirmado.Estado = Estado::pgConfirmado;
  diario.Gravar(confirmado);
  EXPECT_EQ(diario.ConfirmadoPorChave("k")->Cupom, "2");
}

TEST_F(Diario, AMoveCutShortIsFinishedAndARepeatedIdentityGetsItsOwnFile) {
  TKoCliSiTefPagamento p = Pagamento("300");
  diario.Gravar(p);
  TKoCliSiTefPagamento repetido = Pagamento("300");  // the same date, time and coupon (a clock set back)
  diario.Gravar(repetido);
  EXPECT_NE(repetido.Arquivo, p.Arquivo);
  // A crash between writing the final state and moving the file leaves it in the open folder.
  p.Estado = Estado::pgConfirmado;
  Files::WriteAtomic(p.Arquivo, TKoCliSiTefDiario::Serializar(p));
  const auto abertos = diario.Abertos();
  ASSERT_EQ(abertos.size(), 1u);
  EXPECT_EQ(abertos[0].Arquivo, repetido.Arquivo);
  EXPECT_TRUE(fs::exists(pasta / "Concluidos" / fs::path(p.Arquivo).filename()));
  EXPECT_FALSE(fs::exists(p.Arquivo));
}

TEST_F(Diario, AnUnreadableRecordIsLoggedAndKept) {
  TKoCliSiTefPagamento bom = Pagamento("400");
  diario.Gravar(bom);
  const fs::path ruim = pasta / "KoCliSiTefPagto_20261212101500_999.tef";
  std::ofstream(ruim) << "950-001 = QUALQUER\r\n";
  EXPECT_EQ(diario.Abertos().size(), 1u);
  EXPECT_TRUE(fs::exists(ruim));
  ASSERT_EQ(log.size(), 1u);
  EXPECT_THAT(log[0], HasSubstr(ruim.filename().string()));
}

TEST_F(Diario, PurgingRemovesOnlyOldFinishedRecords) {
  const auto agora = std::chrono::system_clock::from_time_t(1765574400);
  Clock::SetNowForTests(agora - std::chrono::hours(72));
  TKoCliSiTefPagamento velho = Pagamento("1"), aberto = Pagamento("2");
  velho.Estado = Estado::pgConfirmado;
  diario.Gravar(velho);
  diario.Gravar(aberto);
  Clock::SetNowForTests(agora);
  TKoCliSiTefPagamento novo = Pagamento("3");
  novo.Estado = Estado::pgDesfeito;
  diario.Gravar(novo);
  diario.Expurgar(Now() - 2.0);
  Clock::SetNowForTests(std::nullopt);
  EXPECT_FALSE(fs::exists(velho.Arquivo));
  EXPECT_TRUE(fs::exists(novo.Arquivo));
  EXPECT_TRUE(fs::exists(aberto.Arquivo)) << "an open record is never purged";
}
