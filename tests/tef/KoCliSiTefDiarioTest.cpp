// The payment journal: records survive byte for byte, finished ones leave the open folder, a move
// cut short by a crash is finished on the next reading, unreadable records stay for a person.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <tuple>

#include "platform/Clock.h"
#include "platform/Files.h"
#include "tef/KoCliSiTefDiario.h"

namespace fs = std::filesystem;
using Estado = TKoCliSiTefPagtoEstado;
using ::testing::HasSubstr;

namespace {

// Each test gets its own folder, named by process id and test name, so records never leak between
// tests or parallel runs. TearDown deletes the folder with everything under it. The journal
// reports problems through the lambda, which appends each message to log for the tests to inspect.
struct Diario : ::testing::Test {
  fs::path pasta = fs::temp_directory_path() / ("diario-" + std::to_string(::getpid()) + "-" +
                                                ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::vector<std::string> log;
  // Declared after pasta and log because members are initialized in declaration order, and the
  // journal needs both when it is built.
  TKoCliSiTefDiario diario{pasta.string(), [this](const std::string& t) { log.push_back(t); }};

  void TearDown() override { fs::remove_all(pasta); }

  // An approved payment for sale 123 of company 7, worth 12.50, at a fixed date and time. Tests
  // tell records apart by the coupon, by Hora or by the key.
  static TKoCliSiTefPagamento Pagamento(const std::string& cupom, const std::string& chave = "") {
    TKoCliSiTefPagamento p;
    p.Estado = Estado::pgAprovado;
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
  // directory_iterator does not descend, and only regular files are counted, so the Concluidos
  // subfolder and anything inside it stay out of the count.
  std::size_t Arquivos(const fs::path& p) {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(p))
      if (e.is_regular_file()) ++n;
    return n;
  }
};

}  // namespace

TEST_F(Diario, ARecordReadsBackByteForByte) {
  // The key holds '%', quotes and a CRLF, all of which must pass through the record unchanged.
  TKoCliSiTefPagamento p = Pagamento("36900", "pedido %1 \"x\"\r\nlinha");
  p.Corpo = "{\"type\":\"result\",\"payer_name\":\"Jos\\u00E9\",\"x\":\"50%\"}";
  p.Resultado = "linha 1\nlinha 2 = com igual\t\xC3\xA7";  // line breaks, '=', tab and UTF-8 bytes
  p.Estado = Estado::pgAvisoCancelamento;
  p.AvisarCancelamento = true;
  p.Entregue = true;
  p.Loja = "loja\r\n950-001 = CONFIRMADO";
  p.PaymentId = "0042";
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
  EXPECT_EQ(lido.Loja, p.Loja);
  EXPECT_EQ(lido.PaymentId, "0042");
  // One line per field: nothing of the texts can start a line of its own.
  const std::string bruto = Files::ReadAll(p.Arquivo);
  std::size_t linhas = 0;
  // Jumps i past each CRLF. It relies on every line, the last one included, ending in CRLF, so
  // that i lands exactly on the size and the loop stops. Every line has to open with a "950-"
  // field tag.
  for (std::size_t i = 0; i < bruto.size(); i = bruto.find("\r\n", i) + 2, ++linhas)
    EXPECT_EQ(bruto.compare(i, 4, "950-"), 0) << bruto.substr(i, 40);
  // 21 lines, one per field. A line break in any text that got through unescaped would raise this
  // count or fail the prefix check above.
  EXPECT_EQ(linhas, 21u);
}

TEST_F(Diario, StepsRewriteOneFileAndFinishedRecordsLeaveTheOpenFolder) {
  // b is written first but has the later time. Abertos below lists a before b, so the order
  // follows date and time rather than the order of writing.
  TKoCliSiTefPagamento a = Pagamento("100"), b = Pagamento("200", "k1");
  b.Hora = "101501";
  diario.Gravar(b);
  diario.Gravar(a);
  EXPECT_TRUE(diario.HaAbertos());
  // Each step goes through Gravar on the same payment, which rewrites its one file in place.
  for (Estado e : {Estado::pgAceito, Estado::pgConfirmando}) {
    b.Estado = e;
    diario.Gravar(b);
  }
  EXPECT_EQ(Arquivos(pasta), 2u) << "each step replaces the record, no temporary file is left";
  auto abertos = diario.Abertos();
  ASSERT_EQ(abertos.size(), 2u);
  EXPECT_EQ(abertos[0].Estado, Estado::pgAprovado);
  EXPECT_EQ(abertos[1].Estado, Estado::pgConfirmando);

  // pgConfirmado and pgDesfeito are finished states, so both records leave the open folder.
  // PorChave still finds b's record afterwards.
  b.Estado = Estado::pgConfirmado;
  b.Resultado = "resultado de b";
  diario.Gravar(b);
  a.Estado = Estado::pgDesfeito;
  diario.Gravar(a);
  EXPECT_FALSE(diario.HaAbertos());
  EXPECT_TRUE(diario.Abertos().empty());
  ASSERT_TRUE(diario.PorChave("k1").has_value());
  EXPECT_EQ(diario.PorChave("k1")->Resultado, "resultado de b");
  EXPECT_FALSE(diario.PorChave("k2").has_value());
  EXPECT_FALSE(diario.PorChave("").has_value()) << "no key, no match";
}

TEST_F(Diario, TheLatestRecordOfAKeyOrASaleAnswersOpenOrFinished) {
  const auto agora = std::chrono::system_clock::from_time_t(1765574400);
  TKoCliSiTefPagamento desfeito = Pagamento("1", "k"), aberto = Pagamento("2", "k"), outra = Pagamento("3", "x");
  for (auto* p : {&desfeito, &aberto, &outra}) {
    p->Loja = "00000000";
    p->Terminal = "AG100101";
  }
  outra.VendaId = 124;
  desfeito.Estado = Estado::pgDesfeito;
  // The test clock gives each record its own registration time. The undone record for key k is the
  // oldest, and the retry that is still open comes a minute later.
  Clock::SetNowForTests(agora - std::chrono::minutes(2));
  diario.Gravar(desfeito);
  Clock::SetNowForTests(agora - std::chrono::minutes(1));
  diario.Gravar(aberto);
  Clock::SetNowForTests(agora);
  diario.Gravar(outra);
  // Resets the test clock so that later code reads the real clock again.
  Clock::SetNowForTests(std::nullopt);
  EXPECT_EQ(diario.PorChave("k")->Cupom, "2") << "the retry after an undone attempt is the latest";
  // A sale is matched by store, terminal, company and sale id. Sale 123 has two records, and the
  // later one, coupon "2", answers.
  EXPECT_EQ(diario.UltimoDaVenda("00000000", "AG100101", 7, 123)->Cupom, "2");
  EXPECT_EQ(diario.UltimoDaVenda("00000000", "AG100101", 7, 124)->Cupom, "3");
  EXPECT_FALSE(diario.UltimoDaVenda("00000000", "AG100102", 7, 123).has_value()) << "another terminal";
  EXPECT_FALSE(diario.UltimoDaVenda("00000000", "AG100101", 8, 123).has_value()) << "another company";
}

TEST_F(Diario, AStartedRecordNeedsNoFunctionAndOldRecordsReadWithoutTheNewFields) {
  // A record built with the default state and no coupon. It is written and read back as pgIniciado
  // without error.
  TKoCliSiTefPagamento iniciado;
  iniciado.Chave = "k";
  iniciado.Tipo = "cancellation";
  iniciado.Operacao = 200;
  iniciado.Parcelas = 3;
  iniciado.ValorPedido = Currency::FromCents(4590);
  iniciado.Cancelamento = "204942|20261212101500";
  // 250 ms past the second. EXPECT_NEAR with 1e-9 shows the fraction survives the round trip.
  iniciado.Registrado = EncodeDateTime({2026, 12, 12, 10, 15, 0, 250});
  diario.Gravar(iniciado);
  const TKoCliSiTefPagamento lido = TKoCliSiTefDiario::Ler(iniciado.Arquivo);
  EXPECT_EQ(lido.Estado, Estado::pgIniciado);
  EXPECT_EQ((std::tuple{lido.Tipo, lido.Operacao, lido.Parcelas, lido.Cancelamento}),
            (std::tuple{std::string("cancellation"), 200, 3, std::string("204942|20261212101500")}));
  EXPECT_EQ(lido.ValorPedido, Currency::FromCents(4590));
  EXPECT_NEAR(lido.Registrado, iniciado.Registrado, 1e-9) << "kept to the millisecond";
  // A record an earlier version wrote has none of the request's fields.
  TKoCliSiTefPagamento antigo = Pagamento("500");
  std::string bruto = TKoCliSiTefDiario::Serializar(antigo);
  // Cutting the text at the first "950-017" tag drops that line and every line after it, which
  // gives a record without the request's fields.
  bruto = bruto.substr(0, bruto.find("950-017"));
  const fs::path arquivo = pasta / "KoCliSiTefPagto_20261212101500_500.tef";
  std::ofstream(arquivo, std::ios::binary) << bruto;
  const TKoCliSiTefPagamento velho = TKoCliSiTefDiario::Ler(arquivo.string());
  // The missing fields read as zero, and the state still comes back as approved.
  EXPECT_EQ((std::tuple{velho.Estado, velho.Operacao, velho.Registrado}), (std::tuple{Estado::pgAprovado, 0, 0.0}));
  // An approved record must name its function.
  antigo.Cupom.clear();
  // An approved record with an empty Cupom makes Ler throw.
  std::ofstream(arquivo, std::ios::binary) << TKoCliSiTefDiario::Serializar(antigo);
  EXPECT_THROW(TKoCliSiTefDiario::Ler(arquivo.string()), std::exception);
}

TEST_F(Diario, AWriteThatFailsLeavesTheOldStateAndSaysSo) {
  TKoCliSiTefPagamento p = Pagamento("600");
  diario.Gravar(p);
  const std::string antes = Files::ReadAll(p.Arquivo);
  // The temporary copy cannot be made (a folder stands in its way), as on a full disk.
  fs::create_directory(p.Arquivo + ".tmp" + std::to_string(::getpid()));
  p.Estado = Estado::pgAceito;
  EXPECT_THROW(diario.Gravar(p), std::exception);
  EXPECT_EQ(Files::ReadAll(p.Arquivo), antes);
  EXPECT_EQ(TKoCliSiTefDiario::Ler(p.Arquivo).Estado, Estado::pgAprovado);
}

TEST_F(Diario, AMoveCutShortIsFinishedAndARepeatedIdentityGetsItsOwnFile) {
  TKoCliSiTefPagamento p = Pagamento("300");
  diario.Gravar(p);
  // Same date, time and coupon as p. The second record still gets a file of its own instead of
  // overwriting p's.
  TKoCliSiTefPagamento repetido = Pagamento("300");  // the same date, time and coupon (a clock set back)
  diario.Gravar(repetido);
  EXPECT_NE(repetido.Arquivo, p.Arquivo);
  // A crash between writing the final state and moving the file leaves it in the open folder.
  p.Estado = Estado::pgConfirmado;
  // WriteAtomic bypasses Gravar, so the finished state is written but the file stays in the open
  // folder. Calling Abertos must then move it into Concluidos and list only the record that is
  // really open.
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
  // A record with one field only cannot be read. Abertos skips it, logs a single message naming
  // the file, and leaves the file where it is.
  std::ofstream(ruim) << "950-001 = QUALQUER\r\n";
  EXPECT_EQ(diario.Abertos().size(), 1u);
  EXPECT_TRUE(fs::exists(ruim));
  ASSERT_EQ(log.size(), 1u);
  EXPECT_THAT(log[0], HasSubstr(ruim.filename().string()));
}

TEST_F(Diario, PurgingRemovesOnlyOldFinishedRecords) {
  const auto agora = std::chrono::system_clock::from_time_t(1765574400);
  // velho and aberto are registered 72 hours before novo.
  Clock::SetNowForTests(agora - std::chrono::hours(72));
  TKoCliSiTefPagamento velho = Pagamento("1"), aberto = Pagamento("2");
  velho.Estado = Estado::pgConfirmado;
  diario.Gravar(velho);
  diario.Gravar(aberto);
  Clock::SetNowForTests(agora);
  TKoCliSiTefPagamento novo = Pagamento("3");
  novo.Estado = Estado::pgDesfeito;
  diario.Gravar(novo);
  // The cutoff falls after velho's time and before novo's. Only the finished record older than the
  // cutoff is deleted, while the open one survives although it is just as old.
  diario.Expurgar(Now() - 2.0);
  Clock::SetNowForTests(std::nullopt);
  EXPECT_FALSE(fs::exists(velho.Arquivo));
  EXPECT_TRUE(fs::exists(novo.Arquivo));
  EXPECT_TRUE(fs::exists(aberto.Arquivo)) << "an open record is never purged";
}
