// TEF request and response records, the file-exchange response table and the shared enumerations.
#include "tef/KoCliSiTefClass.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <initializer_list>

#include "TefTestSupport.h"

using teftest::A;
using teftest::PinnedClock;
using teftest::TempFolder;
using teftest::WriteBytes;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// Returns the text after the first line that starts with the formatted key plus " = ", or an empty
// string when no line matches. With code 3 and sequence 0, the line "003-000 = 1234" yields
// "1234".
AnsiString Campo(const TKoCliSiTefArquivo& conteudo, int code, int sequence) {
  const AnsiString prefix = FormataChave(code, sequence) + " = ";
  for (const auto& line : conteudo.Conteudo())
    if (line.compare(0, prefix.size(), prefix) == 0) return line.substr(prefix.size());
  return AnsiString();
}

// Checks only whether the key is present. It is needed because Campo returns an empty string both
// for a missing field and for a field whose value is empty.
bool TemCampo(const TKoCliSiTefArquivo& conteudo, int code, int sequence) {
  const AnsiString prefix = FormataChave(code, sequence) + " = ";
  for (const auto& line : conteudo.Conteudo())
    if (line.compare(0, prefix.size(), prefix) == 0) return true;
  return false;
}

// ---- request ----

struct TextoReq {
  // Label passed to SCOPED_TRACE, so a failure names the property under test.
  const char* name;
  // Pointer-to-member setter, called through the `.*` operator on a fresh request.
  void (TKoCliSiTefReq::*set)(const std::string&);
  const std::string& (TKoCliSiTefReq::*get)() const;
  // Field code the setter is expected to write, always at sequence 0.
  int code;
};

// Each plain text setter writes its own single line at once. An empty value removes the line
// instead of writing "key = ".
TEST(Req, TextSettersWriteTheirFieldAtOnceAndEmptyRemovesIt) {
  const TextoReq cases[] = {
      {"Header", &TKoCliSiTefReq::SetHeader, &TKoCliSiTefReq::Header, 0},
      {"CMC7", &TKoCliSiTefReq::SetCMC7, &TKoCliSiTefReq::CMC7, 5},
      {"DocumentoPessoa", &TKoCliSiTefReq::SetDocumentoPessoa, &TKoCliSiTefReq::DocumentoPessoa, 7},
      {"Rede", &TKoCliSiTefReq::SetRede, &TKoCliSiTefReq::Rede, 10},
      {"Finalizacao", &TKoCliSiTefReq::SetFinalizacao, &TKoCliSiTefReq::Finalizacao, 27},
      {"Banco", &TKoCliSiTefReq::SetBanco, &TKoCliSiTefReq::Banco, 33},
      {"Agencia", &TKoCliSiTefReq::SetAgencia, &TKoCliSiTefReq::Agencia, 34},
      {"AgenciaDC", &TKoCliSiTefReq::SetAgenciaDC, &TKoCliSiTefReq::AgenciaDC, 35},
      {"Conta", &TKoCliSiTefReq::SetConta, &TKoCliSiTefReq::Conta, 36},
      {"ContaDC", &TKoCliSiTefReq::SetContaDC, &TKoCliSiTefReq::ContaDC, 37},
      {"Cheque", &TKoCliSiTefReq::SetCheque, &TKoCliSiTefReq::Cheque, 38},
      {"ChequeDC", &TKoCliSiTefReq::SetChequeDC, &TKoCliSiTefReq::ChequeDC, 39},
  };
  // A new request for each case keeps the content down to the one line the case writes.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TKoCliSiTefReq req;
    (req.*c.set)("Cartões 1");
    // The getter returns the UTF-8 text as given, while the stored line holds Windows-1252 bytes.
    // The literal is split after \xF5 because "\xF5es" would otherwise be read as one longer hex
    // escape.
    EXPECT_EQ((req.*c.get)(), "Cartões 1");
    EXPECT_THAT(req.Conteudo().Conteudo(), ElementsAre(FormataChave(c.code, 0) + A(" = Cart\xF5" "es 1")));
    (req.*c.set)("");
    EXPECT_EQ((req.*c.get)(), "");
    // A count of zero shows the empty value deleted the line rather than leaving an empty field
    // behind.
    EXPECT_EQ(req.Conteudo().Count(), 0);
  }
}

// These setters drop every non-digit before storing. "12.345-6" becomes "123456" and "A1B2"
// becomes "12".
TEST(Req, DigitOnlyFieldsKeepOnlyDigitsInPropertyAndField) {
  TKoCliSiTefReq req;
  req.SetDocumentoVinculado("12.345-6");
  req.SetNSU("A1B2");
  EXPECT_EQ(req.DocumentoVinculado(), "123456");
  EXPECT_EQ(req.NSU(), "12");
  EXPECT_THAT(req.Conteudo().Conteudo(), ElementsAre(A("002-000 = 123456"), A("012-000 = 12")));
  // "sem" has no digits, so both the property and field 012 become empty.
  req.SetNSU("sem");
  EXPECT_EQ(req.NSU(), "");
  // TemCampo is used here because Campo cannot tell an absent field from an empty one.
  EXPECT_FALSE(TemCampo(req.Conteudo(), 12, 0));
}

// Each typed setter writes its text form. Cents are written with no decimal point (1234 cents
// gives "1234"). A date is written as DDMMYYYY. A date-time is split into field 022 (DDMMYYYY) and
// field 023 (hhmmss).
TEST(Req, TypedSettersWriteTheirConversions) {
  TKoCliSiTefReq req;
  req.SetID(7);
  req.SetValorTotal(Currency::FromCents(1234));
  req.SetMoeda(986);
  req.SetTipoPessoa('F');
  req.SetDataCheque(EncodeDate(2024, 3, 5));
  req.SetDataHoraTransacaoComprovante(EncodeDateTime({2024, 3, 6, 14, 30, 15, 0}));
  EXPECT_THAT(req.Conteudo().Conteudo(),
              ElementsAre(A("001-000 = 7"), A("003-000 = 1234"), A("004-000 = 986"), A("006-000 = F"),
                          A("008-000 = 05032024"), A("022-000 = 06032024"), A("023-000 = 143015")));
  EXPECT_EQ(req.ID(), 7);
  EXPECT_EQ(req.ValorTotal(), Currency::FromCents(1234));
  EXPECT_EQ(req.TipoPessoa(), 'F');

  // Amounts round to cents half away from zero on the exact value, not on a binary float.
  const struct { std::int64_t raw; const char* texto; } valores[] = {
      {500, "005"}, {10050, "101"}, {10150, "102"}, {26750, "268"}, {10049, "100"}, {-10050, "-101"}};
  // A raw unit is a hundredth of a cent: 500 raw writes "005", padded to three digits. 10050 raw
  // is 100.5 cents and rounds to "101", while 10049 is 100.49 and gives "100". 26750 is the value
  // whose nearest double falls just below the half.
  for (const auto& v : valores) {
    req.SetValorTotal(Currency::FromRaw(v.raw));
    EXPECT_EQ(Campo(req.Conteudo(), 3, 0), A(v.texto)) << v.raw;
  }

  // A zero ID, an empty amount and zero dates remove their fields. The zero date-time removes both
  // 022 and 023. Moeda and TipoPessoa are left as they were.
  req.SetID(0);
  req.SetValorTotal(Currency());
  req.SetDataCheque(0);
  req.SetDataHoraTransacaoComprovante(0);
  EXPECT_THAT(req.Conteudo().Conteudo(), ElementsAre(A("004-000 = 986"), A("006-000 = F")));
}

// Clear empties the content. Header and ID read back as empty and zero, but Rede and ValorTotal
// keep their stored values even though field 010 is gone.
TEST(Req, ClearEmptiesTheContentButKeepsTheOtherProperties) {
  TKoCliSiTefReq req;
  req.SetHeader("CRT");
  req.SetID(3);
  req.SetRede("Cielo");
  req.SetValorTotal(Currency::FromCents(500));
  req.Clear();
  EXPECT_EQ(req.Conteudo().Count(), 0);
  EXPECT_EQ(req.Header(), "");
  EXPECT_EQ(req.ID(), 0);
  EXPECT_EQ(req.Rede(), "Cielo");
  EXPECT_EQ(req.ValorTotal(), Currency::FromCents(500));
  EXPECT_FALSE(TemCampo(req.Conteudo(), 10, 0));
}

// GravaInformacao takes any code and sequence, including 999-999. It converts the UTF-8 text to
// Windows-1252, so ã becomes \xE3. Writing an empty value deletes only that one line.
TEST(Req, GravaInformacaoWritesAnyFieldInWindows1252) {
  TKoCliSiTefReq req;
  req.GravaInformacao(701, 0, "Versão 1");
  req.GravaInformacao(999, 999, "0");
  EXPECT_THAT(req.Conteudo().Conteudo(), ElementsAre(A("701-000 = Vers\xE3o 1"), A("999-999 = 0")));
  req.GravaInformacao(701, 0, "");
  EXPECT_THAT(req.Conteudo().Conteudo(), ElementsAre(A("999-999 = 0")));
}

// ---- response base ----

TEST(Resp, WritableFieldsAreMirroredInTheContent) {
  // The three writable response properties live in field 899, at sequences 1, 2 and 3.
  TKoCliSiTefResp resp;
  resp.SetCNFEnviado(true);
  resp.SetIndiceFPG_ECF("03");
  resp.SetOrdemPagamento(2);
  EXPECT_THAT(resp.Conteudo().Conteudo(), ElementsAre(A("899-001 = S"), A("899-002 = 03"), A("899-003 = 2")));
  EXPECT_TRUE(resp.CNFEnviado());
  EXPECT_EQ(resp.IndiceFPG_ECF(), "03");
  EXPECT_EQ(resp.OrdemPagamento(), 2);

  // A false CNFEnviado is written as "N" and not removed, whereas an empty IndiceFPG_ECF deletes
  // 899-002.
  resp.SetCNFEnviado(false);
  resp.SetIndiceFPG_ECF("");
  EXPECT_THAT(resp.Conteudo().Conteudo(), ElementsAre(A("899-001 = N"), A("899-003 = 2")));

  // ArqBackup trims leading and trailing blanks, including the tab.
  resp.SetArqBackup("  /tmp/KoCliSiTef_CliSiTef_001.tef \t");
  EXPECT_EQ(resp.ArqBackup(), "/tmp/KoCliSiTef_CliSiTef_001.tef");
}

TEST(Resp, PlainResponseIsAlwaysApprovedAndDerivesNothing) {
  // On the base response, ConteudoToProperty derives no properties. TransacaoAprovada stays true
  // even with status "FF", while the raw field can still be read with LeInformacao.
  TKoCliSiTefResp resp;
  resp.Conteudo().GravaInformacao(9, 0, A("FF"));
  resp.Conteudo().GravaInformacao(0, 0, A("CRT"));
  resp.ConteudoToProperty();
  EXPECT_TRUE(resp.TransacaoAprovada());
  EXPECT_EQ(resp.Header(), "");
  EXPECT_EQ(resp.StatusTransacao(), "");
  EXPECT_EQ(resp.LeInformacao(9, 0).AsString(), A("FF"));
}

TEST(Parcelas, OwningListAddsInsertsAndReplaces) {
  TKoCliSiTefRespParcelas list;
  // Add and Insert return a reference to the element they take over, so a setter can be chained on
  // the result.
  list.Add(std::make_unique<TKoCliSiTefRespParcela>()).SetNSUParcela("b");
  list.Insert(0, std::make_unique<TKoCliSiTefRespParcela>()).SetNSUParcela("a");
  auto c = std::make_unique<TKoCliSiTefRespParcela>();
  c->SetNSUParcela("c");
  // SetObject replaces the element at index 1 ("b"); the count stays at 2.
  list.SetObject(1, std::move(c));
  ASSERT_EQ(list.Count(), 2);
  EXPECT_EQ(list.Objects(0).NSUParcela(), "a");
  EXPECT_EQ(list.GetObject(1).NSUParcela(), "c");
  // A new parcel starts with a zero due date and a zero amount.
  EXPECT_EQ(list.Objects(0).Vencimento(), 0);
  EXPECT_EQ(list.Objects(0).Valor(), Currency());
  // Both an index past the end on read and an Insert position of 3 in a two-element list throw
  // std::out_of_range.
  EXPECT_THROW(list.GetObject(2), std::out_of_range);
  EXPECT_THROW(list.Insert(3, std::make_unique<TKoCliSiTefRespParcela>()), std::out_of_range);
}

// ---- file-exchange response ----

// A whole answer as a payment manager would write it: out of key order, Windows-1252 bytes.
constexpr const char* kRespostaCRT =
    "999-999 = 0\r\n"
    "000-000 = CRT\r\n"
    "001-000 = 123\r\n"
    "002-000 = 4567\r\n"
    "003-000 = 12345\r\n"
    "004-000 = 1\r\n"
    "005-000 = <cmc7>\r\n"
    "006-000 = J\r\n"
    "007-000 = 12345678000199\r\n"
    "008-000 = 05032024\r\n"
    "009-000 = 0\r\n"
    "010-000 = Cart\xF5" "es\r\n"
    "011-000 = 11\r\n"
    "012-000 = 987654\r\n"
    "013-000 = AUT123\r\n"
    "014-000 = 42\r\n"
    "015-000 = 0503143015\r\n"
    "016-000 = 0503143016\r\n"
    "017-000 = 1\r\n"
    "018-000 = 2\r\n"
    "019-001 = 05042025\r\n"
    "019-002 = 05052025\r\n"
    "020-001 = 6173\r\n"
    "020-002 = 6172\r\n"
    "021-001 = 111\r\n"
    "021-002 = 222\r\n"
    "022-000 = 05032025\r\n"
    "023-000 = 143015\r\n"
    "024-000 = 10032025\r\n"
    "025-000 = 555\r\n"
    "026-000 = 0403101010\r\n"
    "027-000 = FIN01\r\n"
    "028-000 = 2\r\n"
    "029-002 = \"  VIA CLIENTE \"\r\n"
    "029-001 = \"COMPROVANTE\"\r\n"
    "030-000 = Operador\r\n"
    "031-000 = Cliente\r\n"
    "032-000 = AUTENT\r\n"
    "033-000 = 001\r\n"
    "034-000 = 1234\r\n"
    "035-000 = 5\r\n"
    "036-000 = 98765\r\n"
    "037-000 = 4\r\n"
    "038-000 = 000123\r\n"
    "039-000 = 7\r\n"
    "040-000 = VISA\r\n"
    "707-000 = 13000\r\n"
    "708-000 = 500\r\n"
    "709-000 = 55\r\n"
    "899-001 = S\r\n"
    "899-002 = 03\r\n"
    "899-003 = 2\r\n";

// Fixture giving each test a temporary folder and a pinned clock. The expected years of date
// fields that carry no year depend on that clock.
class RespTXTTest : public ::testing::Test {
 protected:
  // Writes the raw bytes to resp.001 inside the temporary folder and returns its path for
  // LeArquivo.
  std::string Arquivo(std::string_view bytes) {
    const std::string f = dir / "resp.001";
    WriteBytes(f, bytes);
    return f;
  }
  // A response derived from the given lines.
  static void Deriva(TKoCliSiTefResp& resp, std::initializer_list<const char*> lines) {
    // Clearing first matters when one object is derived twice: lines from an earlier call would
    // otherwise still take part.
    resp.Conteudo().Clear();
    for (const char* l : lines) resp.Conteudo().Add(A(l));
    // The derivation step that fills the properties from the content lines.
    resp.ConteudoToProperty();
  }

  TempFolder dir;
  PinnedClock clock{teftest::k2025June15};
};

// The file is read as Windows-1252, so "Cart\xF5es" becomes "Cartões". Receipt lines are ordered
// by sequence, not by file position, which puts 029-001 before 029-002.
TEST_F(RespTXTTest, LeArquivoFillsEveryPropertyOfTheTable) {
  TKoCliSiTefRespTXT r;
  r.LeArquivo(Arquivo(kRespostaCRT));
  EXPECT_EQ(r.Header(), "CRT");
  EXPECT_EQ(r.ID(), 123);
  EXPECT_EQ(r.DocumentoVinculado(), "4567");
  EXPECT_EQ(r.ValorTotal(), Currency::FromCents(12345));
  EXPECT_EQ(r.Moeda(), 1);
  EXPECT_EQ(r.CMC7(), "<cmc7>");
  EXPECT_EQ(r.TipoPessoa(), 'J');
  EXPECT_EQ(r.DocumentoPessoa(), "12345678000199");
  EXPECT_EQ(r.DataCheque(), EncodeDate(2024, 3, 5));
  EXPECT_EQ(r.StatusTransacao(), "0");
  EXPECT_EQ(r.Rede(), "Cartões");
  EXPECT_EQ(r.TipoTransacao(), 11);
  EXPECT_EQ(r.NSU(), "987654");
  EXPECT_EQ(r.CodigoAutorizacaoTransacao(), "AUT123");
  EXPECT_EQ(r.NumeroLoteTransacao(), 42);
  // Fields 015 and 016 hold DDMMhhmmss with no year. "0503143015" reads as 5 March at 14:30:15,
  // and the year 2025 matches the pinned clock.
  EXPECT_DOUBLE_EQ(r.DataHoraTransacaoHost(), EncodeDateTime({2025, 3, 5, 14, 30, 15, 0}));
  EXPECT_DOUBLE_EQ(r.DataHoraTransacaoLocal(), EncodeDateTime({2025, 3, 5, 14, 30, 16, 0}));
  EXPECT_EQ(r.TipoParcelamento(), 1);
  EXPECT_EQ(r.QtdParcelas(), 2);
  // The receipt date-time joins field 022 (05032025) with field 023 (143015).
  EXPECT_DOUBLE_EQ(r.DataHoraTransacaoComprovante(), EncodeDateTime({2025, 3, 5, 14, 30, 15, 0}));
  EXPECT_EQ(r.DataPreDatado(), EncodeDate(2025, 3, 10));
  EXPECT_EQ(r.NSUTransacaoCancelada(), "555");
  EXPECT_DOUBLE_EQ(r.DataHoraTransacaoCancelada(), EncodeDateTime({2025, 3, 4, 10, 10, 10, 0}));
  EXPECT_EQ(r.Finalizacao(), "FIN01");
  EXPECT_EQ(r.QtdLinhasComprovante(), 2);
  EXPECT_THAT(r.ImagemComprovante1aVia(), ElementsAre("COMPROVANTE", "  VIA CLIENTE "));
  // With no second copy of its own, the second copy repeats the first.
  EXPECT_EQ(r.ImagemComprovante2aVia(), r.ImagemComprovante1aVia());
  EXPECT_EQ(r.TextoEspecialOperador(), "Operador");
  EXPECT_EQ(r.TextoEspecialCliente(), "Cliente");
  EXPECT_EQ(r.Autenticacao(), "AUTENT");
  EXPECT_EQ(r.Banco(), "001");
  EXPECT_EQ(r.Agencia(), "1234");
  EXPECT_EQ(r.AgenciaDC(), "5");
  EXPECT_EQ(r.Conta(), "98765");
  EXPECT_EQ(r.ContaDC(), "4");
  EXPECT_EQ(r.Cheque(), "000123");
  EXPECT_EQ(r.ChequeDC(), "7");
  EXPECT_EQ(r.NomeAdministradora(), "VISA");
  EXPECT_EQ(r.ValorOriginal(), Currency::FromCents(13000));
  EXPECT_EQ(r.Saque(), Currency::FromCents(500));
  EXPECT_EQ(r.Desconto(), Currency::FromCents(55));
  EXPECT_TRUE(r.CNFEnviado());
  EXPECT_EQ(r.IndiceFPG_ECF(), "03");
  EXPECT_EQ(r.OrdemPagamento(), 2);
  EXPECT_EQ(r.Trailer(), "0");
  EXPECT_TRUE(r.TrailerOk());
  EXPECT_TRUE(r.TransacaoAprovada());
  // Type 11 is credit and instalment. Field 017 = 1 gives parcADM.
  EXPECT_TRUE(r.Credito());
  EXPECT_FALSE(r.Debito());
  EXPECT_EQ(r.TipoOperacao(), opParcelado);
  EXPECT_EQ(r.ParceladoPor(), parcADM);
  // Sequences 1 and 2 of fields 019, 020 and 021 become the two parcels, holding due date, cents
  // and NSU.
  ASSERT_EQ(r.Parcelas().Count(), 2);
  EXPECT_EQ(r.Parcelas().Objects(0).Vencimento(), EncodeDate(2025, 4, 5));
  EXPECT_EQ(r.Parcelas().Objects(0).Valor(), Currency::FromCents(6173));
  EXPECT_EQ(r.Parcelas().Objects(0).NSUParcela(), "111");
  EXPECT_EQ(r.Parcelas().Objects(1).Vencimento(), EncodeDate(2025, 5, 5));
  EXPECT_EQ(r.Parcelas().Objects(1).Valor(), Currency::FromCents(6172));
  EXPECT_EQ(r.Parcelas().Objects(1).NSUParcela(), "222");
}

// Clear resets every transaction property, including both file paths, and TipoPessoa goes back to
// a blank.
TEST_F(RespTXTTest, ClearResetsTheTransactionButNotTheDriverKind) {
  TKoCliSiTefRespTXT r;
  r.LeArquivo(Arquivo(kRespostaCRT));
  r.SetArqBackup("/b/x.tef");
  r.SetArqRespPendente("/gp/resp.001");
  r.SetTipoGP(gpCliSiTef);
  r.SetPendente(true);
  r.fMsgImpressao = true;
  r.Clear();

  EXPECT_EQ(r.Conteudo().Count(), 0);
  EXPECT_EQ(r.Header(), "");
  EXPECT_EQ(r.ID(), 0);
  EXPECT_EQ(r.DocumentoVinculado(), "");
  EXPECT_EQ(r.ValorTotal(), Currency());
  EXPECT_EQ(r.ValorOriginal(), Currency());
  EXPECT_EQ(r.Saque(), Currency());
  EXPECT_EQ(r.Desconto(), Currency());
  EXPECT_EQ(r.Moeda(), 0);
  EXPECT_EQ(r.CMC7(), "");
  EXPECT_EQ(r.TipoPessoa(), ' ');
  EXPECT_EQ(r.DocumentoPessoa(), "");
  EXPECT_EQ(r.DataCheque(), 0);
  EXPECT_EQ(r.Rede(), "");
  EXPECT_EQ(r.NSU(), "");
  EXPECT_EQ(r.Finalizacao(), "");
  EXPECT_EQ(r.StatusTransacao(), "");
  EXPECT_FALSE(r.TransacaoAprovada());
  EXPECT_EQ(r.TipoTransacao(), 0);
  EXPECT_EQ(r.CodigoAutorizacaoTransacao(), "");
  EXPECT_EQ(r.NumeroLoteTransacao(), 0);
  EXPECT_EQ(r.DataHoraTransacaoHost(), 0);
  EXPECT_EQ(r.DataHoraTransacaoLocal(), 0);
  EXPECT_EQ(r.DataHoraTransacaoComprovante(), 0);
  EXPECT_EQ(r.TipoParcelamento(), 0);
  EXPECT_EQ(r.QtdParcelas(), 0);
  EXPECT_EQ(r.Parcelas().Count(), 0);
  EXPECT_EQ(r.DataPreDatado(), 0);
  EXPECT_EQ(r.NSUTransacaoCancelada(), "");
  EXPECT_EQ(r.DataHoraTransacaoCancelada(), 0);
  EXPECT_EQ(r.QtdLinhasComprovante(), 0);
  EXPECT_THAT(r.ImagemComprovante1aVia(), IsEmpty());
  EXPECT_THAT(r.ImagemComprovante2aVia(), IsEmpty());
  EXPECT_EQ(r.TextoEspecialOperador(), "");
  EXPECT_EQ(r.TextoEspecialCliente(), "");
  EXPECT_EQ(r.Autenticacao(), "");
  EXPECT_EQ(r.Banco(), "");
  EXPECT_EQ(r.Agencia(), "");
  EXPECT_EQ(r.AgenciaDC(), "");
  EXPECT_EQ(r.Conta(), "");
  EXPECT_EQ(r.ContaDC(), "");
  EXPECT_EQ(r.Cheque(), "");
  EXPECT_EQ(r.ChequeDC(), "");
  EXPECT_EQ(r.NomeAdministradora(), "");
  EXPECT_EQ(r.Trailer(), "");
  EXPECT_FALSE(r.TrailerOk());
  EXPECT_EQ(r.ArqBackup(), "");
  EXPECT_EQ(r.ArqRespPendente(), "");
  EXPECT_EQ(r.IndiceFPG_ECF(), "");
  EXPECT_FALSE(r.CNFEnviado());
  EXPECT_EQ(r.OrdemPagamento(), 0);
  EXPECT_FALSE(r.Debito());
  EXPECT_FALSE(r.Credito());
  EXPECT_EQ(r.ParceladoPor(), parcNenhum);
  EXPECT_EQ(r.TipoOperacao(), opOutras);
  EXPECT_EQ(r.ValorEntradaCDC(), Currency());
  EXPECT_EQ(r.DataEntradaCDC(), 0);
  // Left alone.
  EXPECT_EQ(r.TipoGP(), gpCliSiTef);
  EXPECT_TRUE(r.Pendente());
  EXPECT_TRUE(r.fMsgImpressao);
}

// A failed read clears the earlier transaction before throwing EKoCliSiTefArquivo, so no stale
// data remains.
TEST_F(RespTXTTest, MissingFileRaisesAfterClearing) {
  TKoCliSiTefRespTXT r;
  r.LeArquivo(Arquivo(kRespostaCRT));
  EXPECT_THROW(r.LeArquivo(dir / "falta.001"), EKoCliSiTefArquivo);
  EXPECT_EQ(r.Conteudo().Count(), 0);
  EXPECT_EQ(r.Header(), "");
  EXPECT_EQ(r.ValorTotal(), Currency());
  EXPECT_THAT(r.ImagemComprovante1aVia(), IsEmpty());
}

// A named set of content lines, with the expected first copy, second copy and line count.
struct ReciboCase {
  const char* name;
  std::initializer_list<const char*> lines;
  std::vector<std::string> first;
  std::vector<std::string> second;
  int quantity;
};

// With field 710, the 711 lines replace both copies and 710 gives the count. Without 710, the 713
// lines with count 712 win over 029. A 711 line without 710 is appended to the 029 lines and keeps
// count 028. Fields 714 and 715 give only the second copy its own lines.
TEST_F(RespTXTTest, ReceiptCopiesFollowTheirPrecedence) {
  const ReciboCase cases[] = {
      {"711 over 713 over 029",
       {"028-000 = 1", "029-001 = A029", "710-000 = 2", "711-001 = A711", "711-002 = B711", "712-000 = 3",
        "713-001 = A713"},
       {"A711", "B711"},
       {"A711", "B711"},
       2},
      {"713 over 029 without 710",
       {"028-000 = 1", "029-001 = A029", "712-000 = 3", "713-001 = A713", "713-002 = B713"},
       {"A713", "B713"},
       {"A713", "B713"},
       3},
      {"only 029", {"028-000 = 1", "029-001 = A029"}, {"A029"}, {"A029"}, 1},
      {"711 without 710 adds to 029", {"028-000 = 1", "029-001 = A029", "711-001 = A711"}, {"A029", "A711"},
       {"A029", "A711"}, 1},
      {"own second copy",
       {"028-000 = 1", "029-001 = A029", "714-000 = 2", "715-001 = A715", "715-002 = B715"},
       {"A029"},
       {"A715", "B715"},
       1},
      {"no receipt", {"009-000 = 0"}, {}, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TKoCliSiTefRespTXT r;
    Deriva(r, c.lines);
    EXPECT_EQ(r.ImagemComprovante1aVia(), c.first);
    EXPECT_EQ(r.ImagemComprovante2aVia(), c.second);
    EXPECT_EQ(r.QtdLinhasComprovante(), c.quantity);
  }
}

// One leading and one trailing quote are removed independently, and inner quotes stay. "\"\"x\"\""
// keeps one quote on each side, and a lone quote leaves an empty line.
TEST_F(RespTXTTest, ReceiptLinesLoseOneOuterQuoteOnEachEnd) {
  const std::pair<const char*, std::string> cases[] = {
      {"029-001 = \"  a  b \"", "  a  b "},
      {"029-001 = abc\"", "abc"},
      {"029-001 = \"abc", "abc"},
      {"029-001 = a\"b", "a\"b"},
      {"029-001 = \"\"x\"\"", "\"x\""},
      {"029-001 = \"", ""},
      {"029-001 = \"S\xE3o\"", "São"},
  };
  for (const auto& [line, expected] : cases) {
    SCOPED_TRACE(line);
    TKoCliSiTefRespTXT r;
    Deriva(r, {line});
    EXPECT_THAT(r.ImagemComprovante1aVia(), ElementsAre(expected));
  }
}

// In these cases the status is trimmed. Zeros ("0", "00") and P1 in either case approve, while
// "0A", "P2", "FF", "5" and an empty status do not.
TEST_F(RespTXTTest, ApprovalFollowsTheStatusCode) {
  const std::pair<const char*, bool> cases[] = {
      {" 0 ", true}, {"0", true}, {"00", true}, {"p1", true}, {"P1", true},
      {"FF", false}, {"5", false}, {"", false}, {"P2", false}, {"0A", false},
  };
  for (const auto& [status, approved] : cases) {
    SCOPED_TRACE(std::string("[") + status + "]");
    TKoCliSiTefRespTXT r;
    const std::string line = std::string("009-000 = ") + status;
    Deriva(r, {line.c_str()});
    EXPECT_EQ(r.TransacaoAprovada(), approved);
  }
}

// One transaction type with the debit, credit, operation and financing flags it should derive.
struct TipoCase {
  int tipo;
  bool debito;
  bool credito;
  TKoCliSiTefRespTipoOperacao operacao;
  TKoCliSiTefRespParceladoPor parceladoPor;
};

// Types 10 to 12 are credit and 20 to 25 are debit. Type 40 is debit instalment financed by the
// administrator. Types 13, 26 and 0 fall into opOutras with neither flag.
TEST_F(RespTXTTest, TransactionTypeGivesTheDerivedFlags) {
  const TipoCase cases[] = {
      {10, false, true, opAvista, parcNenhum},     {11, false, true, opParcelado, parcNenhum},
      {12, false, true, opParcelado, parcNenhum},  {13, false, false, opOutras, parcNenhum},
      {20, true, false, opAvista, parcNenhum},     {21, true, false, opPreDatado, parcNenhum},
      {22, true, false, opParcelado, parcNenhum},  {23, true, false, opAvista, parcNenhum},
      {24, true, false, opPreDatado, parcNenhum},  {25, true, false, opPreDatado, parcNenhum},
      {26, false, false, opOutras, parcNenhum},    {40, true, false, opParcelado, parcADM},
      {0, false, false, opOutras, parcNenhum},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tipo);
    TKoCliSiTefRespTXT r;
    const std::string line = "011-000 = " + std::to_string(c.tipo);
    Deriva(r, {line.c_str()});
    EXPECT_EQ(r.TipoTransacao(), c.tipo);
    EXPECT_EQ(r.Debito(), c.debito);
    EXPECT_EQ(r.Credito(), c.credito);
    EXPECT_EQ(r.TipoOperacao(), c.operacao);
    EXPECT_EQ(r.ParceladoPor(), c.parceladoPor);
  }
}

// With type 11, field 017 value 0 gives parcLoja, 1 gives parcADM and 2 gives parcNenhum. "x" also
// gives parcLoja, as it reads like 0.
TEST_F(RespTXTTest, InstalmentTypeSaysWhoFinances) {
  const std::pair<const char*, TKoCliSiTefRespParceladoPor> cases[] = {
      {"017-000 = 0", parcLoja}, {"017-000 = 1", parcADM}, {"017-000 = 2", parcNenhum}, {"017-000 = x", parcLoja},
  };
  for (const auto& [line, parceladoPor] : cases) {
    SCOPED_TRACE(line);
    TKoCliSiTefRespTXT r;
    Deriva(r, {"011-000 = 11", line});
    EXPECT_EQ(r.ParceladoPor(), parceladoPor);
  }
  // Type 40 forces parcADM whatever field 017 holds, while TipoParcelamento still reports 0.
  TKoCliSiTefRespTXT r;
  Deriva(r, {"011-000 = 40", "017-000 = 0"});
  EXPECT_EQ(r.ParceladoPor(), parcADM) << "type 40 overrides field 017";
  EXPECT_EQ(r.TipoParcelamento(), 0);
}

// Field 018 asks for three parcels and they are built because a 019 line exists. Parcel 2 has no
// 021-002, so its NSU is empty, and parcel 3 has no lines at all and keeps its defaults.
TEST_F(RespTXTTest, InstalmentsExistOnlyWithA019Line) {
  TKoCliSiTefRespTXT r;
  Deriva(r, {"018-000 = 3", "019-001 = 05042025", "020-001 = 1000", "021-001 = 11", "019-002 = 05052025",
             "020-002 = 2000"});
  ASSERT_EQ(r.Parcelas().Count(), 3);
  EXPECT_EQ(r.Parcelas().Objects(1).Vencimento(), EncodeDate(2025, 5, 5));
  EXPECT_EQ(r.Parcelas().Objects(1).Valor(), Currency::FromCents(2000));
  EXPECT_EQ(r.Parcelas().Objects(1).NSUParcela(), "");
  EXPECT_EQ(r.Parcelas().Objects(2).Vencimento(), 0);
  EXPECT_EQ(r.Parcelas().Objects(2).Valor(), Currency());
  EXPECT_EQ(r.Parcelas().Objects(2).NSUParcela(), "");

  // Without any 019 line no parcel is built, though QtdParcelas still reads 2.
  Deriva(r, {"018-000 = 2", "020-001 = 1000", "021-001 = 11"});
  EXPECT_EQ(r.QtdParcelas(), 2);
  EXPECT_EQ(r.Parcelas().Count(), 0);
}

// TipoPessoa keeps only the first character ("JX" gives 'J') and becomes a blank when the field is
// empty.
TEST_F(RespTXTTest, TipoPessoaIsTheFirstCharacterOrABlank) {
  const std::pair<const char*, char> cases[] = {{"006-000 = F", 'F'}, {"006-000 = JX", 'J'}, {"006-000 = ", ' '}};
  for (const auto& [line, tipo] : cases) {
    SCOPED_TRACE(line);
    TKoCliSiTefRespTXT r;
    Deriva(r, {"000-000 = CHQ", line});
    EXPECT_EQ(r.TipoPessoa(), tipo);
  }
}

// Only a value of exactly S, in either case, sets the flag. "SIM" and " S", which keeps its extra
// blank, do not, and neither does sequence 4.
TEST_F(RespTXTTest, Field899Sequence1SetsCNFEnviadoOnlyForS) {
  const std::pair<const char*, bool> cases[] = {
      {"899-001 = S", true}, {"899-001 = s", true},   {"899-001 = N", false},
      {"899-001 = SIM", false}, {"899-001 =  S", false}, {"899-004 = S", false},
  };
  for (const auto& [line, enviado] : cases) {
    SCOPED_TRACE(line);
    TKoCliSiTefRespTXT r;
    Deriva(r, {line});
    EXPECT_EQ(r.CNFEnviado(), enviado);
  }
}

// Each derivation starts over, so a second content without 022, 023 or 029 leaves the receipt date
// and both copies empty.
TEST_F(RespTXTTest, DerivationStartsTheReceiptAndItsDateAfresh) {
  TKoCliSiTefRespTXT r;
  Deriva(r, {"022-000 = 05032025", "023-000 = 143015", "028-000 = 1", "029-001 = A"});
  ASSERT_NE(r.DataHoraTransacaoComprovante(), 0);
  Deriva(r, {"009-000 = 0"});
  EXPECT_EQ(r.DataHoraTransacaoComprovante(), 0);
  EXPECT_THAT(r.ImagemComprovante1aVia(), IsEmpty());
  EXPECT_THAT(r.ImagemComprovante2aVia(), IsEmpty());
}

// Assign copies the content, and the target reads the 899 fields back from it.
TEST_F(RespTXTTest, WritableFieldsReadBackThroughTheContent) {
  TKoCliSiTefRespTXT r;
  r.SetCNFEnviado(true);
  r.SetIndiceFPG_ECF("07");
  r.SetOrdemPagamento(4);
  TKoCliSiTefRespTXT copia;
  copia.Assign(r);
  EXPECT_TRUE(copia.CNFEnviado());
  EXPECT_EQ(copia.IndiceFPG_ECF(), "07");
  EXPECT_EQ(copia.OrdemPagamento(), 4);
}

// The TXT target replaces its own content, so the 777 line is gone, and derives it with its own
// table. ArqBackup (already trimmed) and TipoGP are copied, but ArqRespPendente and Pendente are
// not.
TEST_F(RespTXTTest, AssignDerivesWithTheTargetsOwnTable) {
  TKoCliSiTefRespTXT fonte;
  fonte.LeArquivo(Arquivo(kRespostaCRT));
  fonte.SetArqBackup(" /b/KoCliSiTef_CliSiTef_001.tef ");
  fonte.SetArqRespPendente("/gp/resp.001");
  fonte.SetTipoGP(gpCliSiTef);
  fonte.SetPendente(true);

  TKoCliSiTefRespTXT txt;
  txt.Conteudo().GravaInformacao(777, 0, A("velho"));
  txt.Assign(fonte);
  EXPECT_EQ(txt.Conteudo().Conteudo(), fonte.Conteudo().Conteudo());
  EXPECT_EQ(txt.Header(), "CRT");
  EXPECT_EQ(txt.ValorTotal(), Currency::FromCents(12345));
  EXPECT_EQ(txt.Parcelas().Count(), 2);
  EXPECT_THAT(txt.ImagemComprovante1aVia(), ElementsAre("COMPROVANTE", "  VIA CLIENTE "));
  EXPECT_EQ(txt.ArqBackup(), "/b/KoCliSiTef_CliSiTef_001.tef");
  EXPECT_EQ(txt.TipoGP(), gpCliSiTef);
  EXPECT_EQ(txt.ArqRespPendente(), "");
  EXPECT_FALSE(txt.Pendente());

  // A base-class target gets the same content and paths but derives nothing, so even CNFEnviado
  // stays false despite 899-001 = S.
  TKoCliSiTefResp plain;
  plain.Assign(fonte);
  EXPECT_EQ(plain.Conteudo().Conteudo(), fonte.Conteudo().Conteudo());
  EXPECT_EQ(plain.ArqBackup(), "/b/KoCliSiTef_CliSiTef_001.tef");
  EXPECT_EQ(plain.TipoGP(), gpCliSiTef);
  EXPECT_EQ(plain.Header(), "");
  EXPECT_EQ(plain.ValorTotal(), Currency());
  EXPECT_EQ(plain.Parcelas().Count(), 0);
  EXPECT_THAT(plain.ImagemComprovante1aVia(), IsEmpty());
  EXPECT_FALSE(plain.CNFEnviado());
  EXPECT_EQ(plain.ArqRespPendente(), "");
  EXPECT_FALSE(plain.Pendente());
}

// Copying from a base response still derives on the TXT target. Status FF is not approved, and
// CNFEnviado comes from the 899-001 line that SetCNFEnviado wrote.
TEST_F(RespTXTTest, AssignFromAPlainResponseReadsItsContent) {
  TKoCliSiTefResp fonte;
  fonte.Conteudo().GravaInformacao(0, 0, A("ADM"));
  fonte.Conteudo().GravaInformacao(9, 0, A("FF"));
  fonte.SetCNFEnviado(true);
  TKoCliSiTefRespTXT alvo;
  alvo.Assign(fonte);
  EXPECT_EQ(alvo.Header(), "ADM");
  EXPECT_EQ(alvo.StatusTransacao(), "FF");
  EXPECT_FALSE(alvo.TransacaoAprovada());
  EXPECT_TRUE(alvo.CNFEnviado());
}

// ---- enumerations ----

TEST(Enumeracoes, NamesAndPositionsAreFixed) {
  // GetEnumName returns each enumerator's identifier and an empty string for a value outside the
  // enumeration, such as 16.
  const std::pair<const char*, const char*> names[] = {
      {GetEnumName(gpNenhum), "gpNenhum"},
      {GetEnumName(gpCliSiTef), "gpCliSiTef"},
      {GetEnumName(gpConvCard), "gpConvCard"},
      {GetEnumName(static_cast<TKoCliSiTefTipo>(16)), ""},
      {GetEnumName(reqFinalizada), "reqFinalizada"},
      {GetEnumName(respConcluida), "respConcluida"},
      {GetEnumName(parcLoja), "parcLoja"},
      {GetEnumName(opPreDatado), "opPreDatado"},
      {GetEnumName(opmYesNoCustom), "opmYesNoCustom"},
      {GetEnumName(opmQRCode), "opmQRCode"},
      {GetEnumName(opeImprimePagamentos), "opeImprimePagamentos"},
      {GetEnumName(trVinculado), "trVinculado"},
      {GetEnumName(ineTotalAPagar), "ineTotalAPagar"},
  };
  for (const auto& [actual, expected] : names) EXPECT_STREQ(actual, expected);
  // These checks pin the numeric positions, so inserting or reordering enumerators makes them
  // fail.
  EXPECT_EQ(gpCliSiTef, 4);
  EXPECT_EQ(gpVeSPague, 6);
  EXPECT_EQ(gpTefAuttar, 8);
  EXPECT_EQ(opmQRCode, 9);
  EXPECT_EQ(reqFinalizada, 5);
}

}  // namespace
