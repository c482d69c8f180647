// The CliSiTef response: returned fields stored escaped and derived into the response properties.
#include "tef/KoCliSiTefTef.h"

#include <gtest/gtest.h>

namespace {

// Each field code is paired with its raw text; Preencher writes the fields in list order, so a
// repeated code becomes a new occurrence rather than overwriting the earlier one.
struct Campo { int tipo; const char* texto; };

// Properties are derived once, after all fields are written. A field written later straight into
// Conteudo, as in the total test, needs another ConteudoToProperty call before its property reads
// correctly.
void Preencher(TKoCliSiTefRespCliSiTef& r, std::initializer_list<Campo> campos) {
  for (const auto& c : campos) r.GravaInformacao(c.tipo, AnsiString(c.texto));
  r.ConteudoToProperty();
}

}  // namespace

TEST(RespCliSiTef, PaymentModeSetsDebitCreditAndInstalmentKind) {
  struct Case {
    const char* modalidade;
    bool debito, credito;
    TKoCliSiTefRespTipoOperacao operacao;
    TKoCliSiTefRespParceladoPor parcelado;
  };
  // Field 100 alone sets the debit and credit flags, the operation kind and who finances the
  // instalments. Both five-character and four-character codes are checked. The unrecognized "xx"
  // leaves both flags false, opAvista and parcNenhum.
  const Case cases[] = {
      {"02030", false, true, opParcelado, parcADM},
      {"02020", false, true, opParcelado, parcLoja},
      {"01000", true, false, opAvista, parcNenhum},
      {"0101", true, false, opPreDatado, parcNenhum},
      {"0105", true, false, opOutras, parcNenhum},
      {"xx", false, false, opAvista, parcNenhum},
  };
  for (const auto& c : cases) {
    TKoCliSiTefRespCliSiTef r;
    Preencher(r, {{100, c.modalidade}});
    // ModalidadePagto hands back the raw text unchanged, including the unrecognized "xx".
    EXPECT_EQ(r.ModalidadePagto(), c.modalidade);
    EXPECT_EQ(r.Debito(), c.debito) << c.modalidade;
    EXPECT_EQ(r.Credito(), c.credito) << c.modalidade;
    EXPECT_EQ(r.TipoOperacao(), c.operacao) << c.modalidade;
    EXPECT_EQ(r.ParceladoPor(), c.parcelado) << c.modalidade;
  }
}

TEST(RespCliSiTef, InstalmentsAreStoredInArrivalOrder) {
  TKoCliSiTefRespCliSiTef r;
  // Field 505 gives the instalment count. Each 141/142 pair becomes one instalment: the date text
  // is read day-month-year ("10012027" is 10 Jan 2027) and the value as cents ("5050" is 50.50).
  Preencher(r, {{505, "2"}, {141, "10012027"}, {142, "5000"}, {141, "10022027"}, {142, "5050"}});
  // The second argument picks the occurrence: 1 reads the first 141 that arrived and 2 reads the
  // second 142.
  EXPECT_EQ(r.Conteudo().LeInformacao(141, 1).AsString(), AnsiString("10012027"));
  EXPECT_EQ(r.Conteudo().LeInformacao(142, 2).AsString(), AnsiString("5050"));
  ASSERT_EQ(r.Parcelas().Count(), 2);
  EXPECT_EQ(r.Parcelas().Objects(0).Vencimento(), EncodeDate(2027, 1, 10));
  EXPECT_EQ(r.Parcelas().Objects(0).Valor(), Currency::FromCents(5000));
  EXPECT_EQ(r.Parcelas().Objects(1).Vencimento(), EncodeDate(2027, 2, 10));
  EXPECT_EQ(r.Parcelas().Objects(1).Valor(), Currency::FromCents(5050));

  // Without field 505 the instalment fields stay in the content, but Parcelas stays empty.
  TKoCliSiTefRespCliSiTef semQuantidade;
  Preencher(semQuantidade, {{141, "10012027"}, {142, "5000"}});
  EXPECT_EQ(semQuantidade.Parcelas().Count(), 0);
}

TEST(RespCliSiTef, ReceiptsAreEscapedInTheContentAndSplitIntoLines) {
  TKoCliSiTefRespCliSiTef r;
  EXPECT_FALSE(r.fMsgImpressao);
  Preencher(r, {{121, "VIA CLIENTE\nCART\xC3O\n\nTOTAL 10,00\n"}, {122, "VIA LOJA\r\nOK"}});
  EXPECT_TRUE(r.fMsgImpressao);
  // No stored line may hold CR or LF, so each field stays on a single content line.
  for (const auto& linha : r.Conteudo().Conteudo()) {
    EXPECT_EQ(linha.find('\n'), AnsiString::npos);
    EXPECT_EQ(linha.find('\r'), AnsiString::npos);
  }
  // Each LF is stored as the four-character escape \x0A. The non-ASCII byte is stored as an escape
  // of the same form, while plain text such as "TOTAL 10,00" is kept as is.
  EXPECT_EQ(r.Conteudo().LeInformacao(121, 0).AsString(),
            AnsiString("VIA CLIENTE\\x0ACART\\xC3O\\x0A\\x0ATOTAL 10,00\\x0A"));
  // When split, the trailing newline adds no empty last line but the blank middle line is kept.
  // The escaped byte comes back as a two-byte sequence, and the CRLF in 122 counts as a single
  // break.
  EXPECT_EQ(r.ImagemComprovante1aVia(), (std::vector<std::string>{"VIA CLIENTE", "CART\xC3\x83O", "", "TOTAL 10,00"}));
  EXPECT_EQ(r.ImagemComprovante2aVia(), (std::vector<std::string>{"VIA LOJA", "OK"}));
  // The count matches the four lines of the first copy, not the six lines of both copies.
  EXPECT_EQ(r.QtdLinhasComprovante(), 4);

  TKoCliSiTefRespCliSiTef vazio;
  vazio.GravaInformacao(122, "");
  EXPECT_TRUE(vazio.fMsgImpressao);
}

TEST(RespCliSiTef, TotalIsAmountPlusWithdrawalMinusDiscountInAnyOrder) {
  TKoCliSiTefRespCliSiTef r;
  // Total = 1250 (899/103) + 500 withdrawal (130) − 100 discount (4029) = 1650 cents. The amount
  // is written last, so the result does not depend on field order.
  Preencher(r, {{4029, "100"}, {130, "500"}});
  r.Conteudo().GravaInformacao(899, 103, "1250");
  r.ConteudoToProperty();
  EXPECT_EQ(r.ValorTotal(), Currency::FromCents(1650));
  EXPECT_EQ(r.Saque(), Currency::FromCents(500));
  EXPECT_EQ(r.Desconto(), Currency::FromCents(100));
  // Derived again from the same content, the total does not accumulate.
  r.ConteudoToProperty();
  EXPECT_EQ(r.ValorTotal(), Currency::FromCents(1650));
}

TEST(RespCliSiTef, FieldTableFillsTheProperties) {
  TKoCliSiTefRespCliSiTef r;
  Preencher(r, {{105, "20261212153045"}, {131, "REDE X"}, {132, "VISA"}, {133, "000123"}, {134, "999"},
                {135, "AUT01"}, {156, "CIELO"}, {157, "EST1"}, {501, "1"}, {502, "12345678900"},
                {515, "01122026"}, {516, "777"}, {527, "31122030"}, {613, "1234567890123456789012345678901234"},
                {626, "001"}, {800, "HASH"}, {2021, "411111******1111"}, {120, "AUTENT"}});
  // Field 105 is read as year, month, day, hour, minute, second. The receipt timestamp repeats the
  // host timestamp.
  EXPECT_EQ(r.DataHoraTransacaoHost(), EncodeDateTime({2026, 12, 12, 15, 30, 45, 0}));
  EXPECT_EQ(r.DataHoraTransacaoComprovante(), r.DataHoraTransacaoHost());
  EXPECT_EQ(r.Instituicao(), "REDE X");
  EXPECT_EQ(r.Bandeira(), "VISA");
  EXPECT_EQ(r.NSU(), "000123");
  EXPECT_EQ(r.NSUComprovante(), "999");
  EXPECT_EQ(r.CodigoAutorizacaoTransacao(), "AUT01");
  EXPECT_EQ(r.Rede(), "CIELO");
  EXPECT_EQ(r.CodigoEstabelecimento(), "EST1");
  EXPECT_EQ(r.TipoPessoa(), 'F');
  EXPECT_EQ(r.DocumentoPessoa(), "12345678900");
  // Fields 515 and 527 are read day-month-year; "01122026" gives 1 Dec 2026.
  EXPECT_EQ(r.DataHoraTransacaoCancelada(), EncodeDate(2026, 12, 1));
  EXPECT_EQ(r.NSUTransacaoCancelada(), "777");
  EXPECT_EQ(r.DataVencimento(), EncodeDate(2030, 12, 31));
  // No cheque field is sent; "123456" is taken out of the 34-character CMC7 text in 613.
  EXPECT_EQ(r.Cheque(), "123456");
  EXPECT_EQ(r.CMC7(), "1234567890123456789012345678901234");
  EXPECT_EQ(r.Banco(), "001");
  EXPECT_EQ(r.CodigoHASH(), "HASH");
  EXPECT_EQ(r.NumeroCartao(), "411111******1111");
  EXPECT_EQ(r.Autenticacao(), "AUTENT");
  // Checked only for this set of fields; the test does not single out which field makes the
  // transaction count as approved.
  EXPECT_TRUE(r.TransacaoAprovada());

  TKoCliSiTefRespCliSiTef juridica;
  Preencher(juridica, {{501, "0"}});
  EXPECT_EQ(juridica.TipoPessoa(), 'J');
}

TEST(RespCliSiTef, DriverFieldsAndSettersRoundTrip) {
  TKoCliSiTefRespCliSiTef r;
  // Fields 899/100–102 hold Header, ID and DocumentoVinculado. ID is parsed into 42, while
  // DocumentoVinculado keeps its leading zeros.
  r.Conteudo().GravaInformacao(899, 100, "CRT");
  r.Conteudo().GravaInformacao(899, 101, "42");
  r.Conteudo().GravaInformacao(899, 102, "000042");
  r.SetCNFEnviado(true);
  r.SetIndiceFPG_ECF("03");
  r.SetOrdemPagamento(2);
  TKoCliSiTefRespCliSiTef copia;
  // Assign carries over both the content-derived values and the three values that exist only
  // through setters.
  copia.Assign(r);
  EXPECT_EQ(copia.Header(), "CRT");
  EXPECT_EQ(copia.ID(), 42);
  EXPECT_EQ(copia.DocumentoVinculado(), "000042");
  EXPECT_TRUE(copia.CNFEnviado());
  EXPECT_EQ(copia.IndiceFPG_ECF(), "03");
  EXPECT_EQ(copia.OrdemPagamento(), 2);
}
