// CliSiTef response field mapping.
#include <algorithm>

#include "tef/KoCliSiTefTef.h"
#include "tef/KoCliSiTefUtil.h"

namespace {

// Instalment keys hold three digits.
constexpr int kMaxParcelas = 999;

// Amounts pass through a double on their way to Currency.
Currency Montante(const TKoCliSiTefInformacao& info) { return Currency::FromDouble(info.AsFloat()); }

// The receipt text split into lines (LF or CR LF breaks).
std::vector<std::string> Linhas(const std::string& texto) {
  // Lines break at LF only, and a CR just before the LF is dropped, so "a\r\nb\n" gives "a" and
  // "b". A final break adds no empty line, and empty text gives no lines.
  std::vector<std::string> linhas;
  std::size_t inicio = 0;
  while (inicio < texto.size()) {
    std::size_t fim = texto.find('\n', inicio);
    if (fim == std::string::npos) fim = texto.size();
    std::size_t corte = fim;
    if (corte > inicio && texto[corte - 1] == '\r') --corte;
    linhas.push_back(texto.substr(inicio, corte - inicio));
    inicio = fim + 1;
  }
  return linhas;
}

// Text that is not a number gives 0.
int InteiroDe(const std::string& texto) { return StrToIntDef(texto, 0); }

}  // namespace

void TKoCliSiTefRespCliSiTef::GravaInformacao(int identificacao, AnsiStringView informacao) {
  int sequencia = 0;
  // Identifications 141 and 142 go to the first empty sequence from 1, so each call appends: a
  // third 141 lands in sequence 3. The search stops at 999, so once 1 to 998 are taken every
  // further one lands on 999. All other identifications use sequence 0.
  if (identificacao == 141 || identificacao == 142) {
    sequencia = 1;
    while (sequencia < kMaxParcelas && !fpConteudo.LeInformacao(identificacao, sequencia).AsString().empty())
      ++sequencia;
  }
  // 121 and 122 hold the receipt images, and either of them sets fMsgImpressao.
  if (identificacao == 121 || identificacao == 122) fMsgImpressao = true;
  // Values are stored escaped, and ConteudoToProperty undoes this with DesescapaBinario.
  fpConteudo.GravaInformacao(identificacao, sequencia, EscapaBinario(informacao));
}

void TKoCliSiTefRespCliSiTef::ConteudoToProperty() {
  // Only these fields are reset. The others keep their value unless their identification appears
  // in the content.
  fpValorTotal = Currency();
  fpImagemComprovante1aVia.clear();
  fpImagemComprovante2aVia.clear();
  fpDebito = false;
  fpCredito = false;
  bool temParcelas = false;

  for (int i = 0; i < fpConteudo.Count(); ++i) {
    const TKoCliSiTefLinha& linha = fpConteudo.GetLinha(i);
    const TKoCliSiTefInformacao& info = linha.Informacao();
    const std::string t = FromAnsi(DesescapaBinario(info.AsString()));
    switch (linha.Identificacao()) {
      case 100: {
        fpModalidadePagto = t;
        // The first two characters give debit (01) or credit (02), and the next two give the kind.
        // So "0203" is credit, parcelled by ADM. A value of 00, or a text of two characters or
        // fewer, gives opAvista; 01 gives pre-dated; any other value gives opOutras.
        const int tipo = InteiroDe(t.substr(0, 2));
        if (tipo == 1) fpDebito = true;
        if (tipo == 2) fpCredito = true;
        const int y = InteiroDe(t.size() > 2 ? t.substr(2, 2) : std::string());
        if (y == 2) fpParceladoPor = parcLoja;
        if (y == 3) fpParceladoPor = parcADM;
        fpTipoOperacao = y == 0 ? opAvista : y == 1 ? opPreDatado : (y == 2 || y == 3) ? opParcelado : opOutras;
        break;
      }
      case 101: fpModalidadePagtoExtenso = t; break;
      case 102: fpModalidadePagtoDescrita = t; break;
      case 105:
        fpDataHoraTransacaoComprovante = fpDataHoraTransacaoHost = fpDataHoraTransacaoLocal = info.AsTimeStampSQL();
        break;
      case 120: fpAutenticacao = t; break;
      case 121: fpImagemComprovante1aVia = Linhas(t); break;
      case 122: fpImagemComprovante2aVia = Linhas(t); break;
      // fpValorTotal starts at zero and adds this withdrawal, adds 899/103 and subtracts the 4029
      // discount, in any order. For example, 100.00, 20.00 and 5.00 give 115.00.
      case 130:
        fpSaque = Montante(info);
        fpValorTotal += fpSaque;
        break;
      case 131: fpInstituicao = t; break;
      case 132: fpBandeira = t; break;
      case 133: fpNSU = t; break;
      case 134: fpNSUComprovante = t; break;
      case 135: fpCodigoAutorizacaoTransacao = t; break;
      case 139: fpValorEntradaCDC = Montante(info); break;
      case 140: fpDataEntradaCDC = info.AsDate(); break;
      case 141: temParcelas = true; break;
      case 156: fpRede = t; break;
      case 157: fpCodigoEstabelecimento = t; break;
      // 0 gives 'J' and any other value gives 'F'.
      case 501: fpTipoPessoa = info.AsInteger() == 0 ? 'J' : 'F'; break;
      case 502: fpDocumentoPessoa = t; break;
      case 505:
      case 511: fpQtdParcelas = info.AsInteger(); break;
      case 506: fpDataPreDatado = info.AsDate(); break;
      case 515: fpDataHoraTransacaoCancelada = info.AsDate(); break;
      case 516: fpNSUTransacaoCancelada = t; break;
      case 527: fpDataVencimento = info.AsDate(); break;
      case 613:
        // The cheque number is the six characters from offset 20. It is empty when the text has 20
        // characters or fewer.
        fpCheque = t.size() > 20 ? t.substr(20, 6) : std::string();
        fpCMC7 = t;
        break;
      case 626: fpBanco = t; break;
      case 627: fpAgencia = t; break;
      case 628: fpAgenciaDC = t; break;
      case 629: fpConta = t; break;
      case 630: fpContaDC = t; break;
      case 800: fpCodigoHASH = t; break;
      case 899:
        switch (linha.Sequencia()) {
          // Sequence 1 is read without unescaping, and only S or s counts as sent.
          case 1: fpCNFEnviado = info.AsString() == "S" || info.AsString() == "s"; break;
          case 2: fpIndiceFPG_ECF = FromAnsi(info.AsString()); break;
          case 3: fpOrdemPagamento = info.AsInteger(); break;
          case 100: fpHeader = t; break;
          case 101: fpID = info.AsInteger(); break;
          case 102: fpDocumentoVinculado = t; break;
          case 103: fpValorTotal += Montante(info); break;
          default: break;
        }
        break;
      case 2021: fpNumeroCartao = t; break;
      case 4029:
        fpDesconto = Montante(info);
        fpValorTotal -= fpDesconto;
        break;
      default: break;
    }
  }

  // The line count is the length of the longer of the two images.
  fpQtdLinhasComprovante = static_cast<std::int32_t>(
      std::max(fpImagemComprovante1aVia.size(), fpImagemComprovante2aVia.size()));

  fpParcelas.Clear();
  // Instalments are built only when a 141 line exists and the count is positive, capped at 999.
  // Each one takes its due date from sequence s of 141 and its amount from sequence s of 142.
  if (temParcelas && fpQtdParcelas > 0) {
    const int n = std::min(fpQtdParcelas, kMaxParcelas);
    for (int s = 1; s <= n; ++s) {
      auto parcela = std::make_unique<TKoCliSiTefRespParcela>();
      parcela->SetVencimento(fpConteudo.LeInformacao(141, s).AsDate());
      parcela->SetValor(Montante(fpConteudo.LeInformacao(142, s)));
      fpParcelas.Add(std::move(parcela));
    }
  }
}
