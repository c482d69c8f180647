// The response of the file-exchange protocol: its field-code table and approval rule.
#include <algorithm>
#include <cctype>

#include "tef/KoCliSiTefClass.h"
#include "tef/KoCliSiTefUtil.h"

namespace {

// A receipt line loses one leading and one trailing double quote.
std::string Unquote(const AnsiString& text) {
  // A view is trimmed, so the text is not copied until FromAnsi; a value made of one lone quote
  // loses it at the front and comes back empty, and "abc" with quotes becomes abc.
  AnsiStringView v(text);
  if (!v.empty() && v.front() == '"') v.remove_prefix(1);
  if (!v.empty() && v.back() == '"') v.remove_suffix(1);
  return FromAnsi(v);
}

// The instalment keys hold three digits, so no response can address more instalments.
constexpr int kMaxParcelas = 999;

}  // namespace

// Approved when the trimmed status parses as the integer 0 ("0", "00", "+0" and "-0" all count) or
// equals "P1" in any letter case. Text that does not parse yields -1 and so is approved only as
// P1.
bool TKoCliSiTefRespTXT::GetTransacaoAprovada() const {
  const std::string status = Trim(fpStatusTransacao);
  if (StrToIntDef(status, -1) == 0) return true;
  std::string upper = status;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  return upper == "P1";
}

// Walks the content lines in order and routes each by its field code; for a code that sets one
// value, a later line with the same code overwrites an earlier one. Codes 19 to 21 are read by
// sequence after the loop rather than here.
void TKoCliSiTefRespTXT::ConteudoToProperty() {
  // Codes 22 and 23 add a date and a time into this one value, so it must start at zero on every
  // call; a repeated 22 line would be added twice.
  fpDataHoraTransacaoComprovante = 0;
  fpImagemComprovante1aVia.clear();
  fpImagemComprovante2aVia.clear();
  // viu710 makes the 710/711 receipt take precedence: 710 clears whatever the first copy held, and
  // any 712/713 line after it is ignored.
  bool temParcelas = false, viu710 = false;

  for (int i = 0; i < fpConteudo.Count(); ++i) {
    const TKoCliSiTefLinha& linha = fpConteudo.GetLinha(i);
    const TKoCliSiTefInformacao& info = linha.Informacao();
    const AnsiString& valor = info.AsString();
    const std::string texto = FromAnsi(valor);
    switch (linha.Identificacao()) {
      case 0: fpHeader = texto; break;
      case 1: fpID = info.AsInteger(); break;
      case 2: fpDocumentoVinculado = texto; break;
      case 3: fpValorTotal = Currency::FromDouble(info.AsFloat()); break;
      case 4: fpMoeda = info.AsInteger(); break;
      case 5: fpCMC7 = texto; break;
      // Padding to width 1 with a blank guarantees that index 0 exists: an empty value gives ' ',
      // and "FJ" is cut to 'F'.
      case 6: fpTipoPessoa = CompletaDireita(valor, 1, ' ')[0]; break;
      case 7: fpDocumentoPessoa = texto; break;
      case 8: fpDataCheque = info.AsDate(); break;
      case 9: fpStatusTransacao = texto; break;
      case 10: fpRede = texto; break;
      case 11: fpTipoTransacao = info.AsInteger(); break;
      case 12: fpNSU = texto; break;
      case 13: fpCodigoAutorizacaoTransacao = texto; break;
      case 14: fpNumeroLoteTransacao = info.AsInteger(); break;
      case 15: fpDataHoraTransacaoHost = info.AsTimeStamp(); break;
      case 16: fpDataHoraTransacaoLocal = info.AsTimeStamp(); break;
      case 17:
        fpTipoParcelamento = info.AsInteger();
        // 0 gives parcLoja, 1 gives parcADM, and any other value gives parcNenhum; transaction
        // type 40 below overrides this with parcADM.
        fpParceladoPor = fpTipoParcelamento == 0 ? parcLoja : fpTipoParcelamento == 1 ? parcADM : parcNenhum;
        break;
      case 18: fpQtdParcelas = info.AsInteger(); break;
      case 19: temParcelas = true; break;
      case 22: fpDataHoraTransacaoComprovante += info.AsDate(); break;
      case 23: fpDataHoraTransacaoComprovante += info.AsTime(); break;
      case 24: fpDataPreDatado = info.AsDate(); break;
      case 25: fpNSUTransacaoCancelada = texto; break;
      case 26: fpDataHoraTransacaoCancelada = info.AsTimeStamp(); break;
      case 27: fpFinalizacao = texto; break;
      case 28:
        fpImagemComprovante1aVia.clear();
        fpQtdLinhasComprovante = info.AsInteger();
        break;
      case 29: fpImagemComprovante1aVia.push_back(Unquote(valor)); break;
      case 30: fpTextoEspecialOperador = texto; break;
      case 31: fpTextoEspecialCliente = texto; break;
      case 32: fpAutenticacao = texto; break;
      case 33: fpBanco = texto; break;
      case 34: fpAgencia = texto; break;
      case 35: fpAgenciaDC = texto; break;
      case 36: fpConta = texto; break;
      case 37: fpContaDC = texto; break;
      case 38: fpCheque = texto; break;
      case 39: fpChequeDC = texto; break;
      case 40: fpNomeAdministradora = texto; break;
      case 707: fpValorOriginal = Currency::FromDouble(info.AsFloat()); break;
      case 708: fpSaque = Currency::FromDouble(info.AsFloat()); break;
      case 709: fpDesconto = Currency::FromDouble(info.AsFloat()); break;
      case 710:
        fpImagemComprovante1aVia.clear();
        fpQtdLinhasComprovante = info.AsInteger();
        viu710 = true;
        break;
      case 711: fpImagemComprovante1aVia.push_back(Unquote(valor)); break;
      case 712:
        if (!viu710) {
          fpImagemComprovante1aVia.clear();
          fpQtdLinhasComprovante = info.AsInteger();
        }
        break;
      case 713:
        if (!viu710) fpImagemComprovante1aVia.push_back(Unquote(valor));
        break;
      case 714: fpImagemComprovante2aVia.clear(); break;
      case 715: fpImagemComprovante2aVia.push_back(Unquote(valor)); break;
      case 899:
        if (linha.Sequencia() == 1) {
          // Only an exact "S" or "s" sets the flag; sequences other than 1 to 3 are ignored.
          fpCNFEnviado = valor == "S" || valor == "s";
        } else if (linha.Sequencia() == 2) {
          fpIndiceFPG_ECF = texto;
        } else if (linha.Sequencia() == 3) {
          fpOrdemPagamento = info.AsInteger();
        }
        break;
      case 999: fpTrailer = texto; break;
      default: break;
    }
  }

  // With no 715 line the second copy repeats the first; a 714 line alone only clears it, so it
  // falls back as well.
  if (fpImagemComprovante2aVia.empty()) fpImagemComprovante2aVia = fpImagemComprovante1aVia;

  fpParcelas.Clear();
  if (temParcelas) {
    // The count comes from the last code 18 line. Zero or a negative count gives no instalments,
    // and a larger count is capped at 999. Instalment s reads codes 19, 20 and 21 at sequence s,
    // so a count of 3 reads sequences 1 to 3.
    const int n = std::min(fpQtdParcelas, kMaxParcelas);
    for (int s = 1; s <= n; ++s) {
      auto parcela = std::make_unique<TKoCliSiTefRespParcela>();
      parcela->SetVencimento(fpConteudo.LeInformacao(19, s).AsDate());
      parcela->SetValor(Currency::FromDouble(fpConteudo.LeInformacao(20, s).AsFloat()));
      parcela->SetNSUParcela(FromAnsi(fpConteudo.LeInformacao(21, s).AsString()));
      fpParcelas.Add(std::move(parcela));
    }
  }

  // For example, t=22 is debit and instalments, t=11 is credit and instalments, and t=40 is debit
  // and instalments by the administrator whatever code 17 said; t=30 is neither debit nor credit
  // and falls to opOutras.
  const int t = fpTipoTransacao;
  fpDebito = (t >= 20 && t <= 25) || t == 40;
  fpCredito = t >= 10 && t <= 12;
  if (t == 10 || t == 20 || t == 23) {
    fpTipoOperacao = opAvista;
  } else if (t == 11 || t == 12 || t == 22) {
    fpTipoOperacao = opParcelado;
  } else if (t == 21 || t == 24 || t == 25) {
    fpTipoOperacao = opPreDatado;
  } else if (t == 40) {
    fpTipoOperacao = opParcelado;
    fpParceladoPor = parcADM;
  } else {
    fpTipoOperacao = opOutras;
  }
}
