// CliSiTef operations: each TEF operation of the driver base run as one CliSiTef function.
#include "platform/Regional.h"
#include "tef/KoCliSiTef.h"
#include "tef/KoCliSiTefTef.h"
#include "tef/KoCliSiTefUtil.h"

namespace {

// Amount as regional two-decimal text, the same format IniciarFuncaoSiTef sends, used for preset
// answers.
AnsiString Valor00(Currency valor) { return ToAnsi(Regional::FormatFixed(valor.ToDouble(), 2)); }

// Digits of the trimmed text, left-padded with zeros or cut to width.
AnsiString Parte(const std::string& texto, int largura) {
  // For example, Parte(" 12-3", 4) keeps the digits "123" and pads them to "0123".
  return CompletaEsquerda(ToAnsi(SomenteDigitos(Trim(texto))), largura, '0');
}

}  // namespace

// Runs the command loop only when starting returned kContinuar; any other start status is final.
// The result is kept in fUltimoRetorno, and any nonzero result goes to AvaliaErro before it is
// returned.
int TKoCliSiTefCliSiTef::ExecutarFuncao(int funcao, const AnsiString& nome, Currency valor,
                                       const AnsiString& restricoes, const std::string& numeroCartao,
                                       const std::string& dataVencimento, const std::string& cvv,
                                       const std::string& qtdParcela) {
  int sts = IniciarFuncaoSiTef(funcao, nome, valor, AnsiString(), restricoes);
  if (sts == kContinuar) sts = ContinuarFuncaoSiTef(false, numeroCartao, dataVencimento, cvv, qtdParcela);
  fUltimoRetorno = sts;
  if (sts != 0) AvaliaErro(sts);
  return sts;
}

void TKoCliSiTefCliSiTef::ATV() {
  // With qtdParcela "0", an installments prompt, if one comes, is asked of the operator rather
  // than answered.
  if (ExecutarFuncao(fOperacaoATV, "ATV", Currency(), AnsiString(), "", "", "", "0") == 0) ProcessarResposta();
}

bool TKoCliSiTefCliSiTef::ADM() {
  if (ExecutarFuncao(fOperacaoADM, "ADM", Currency(), fRestricoes, "", "", "", "0") != 0) return false;
  ProcessarResposta();
  return true;
}

bool TKoCliSiTefCliSiTef::CRT(Currency valor, const std::string& indiceFPG_ECF, const std::string& numeroCartao,
                             const std::string& dataVencimento, const std::string& cvv, const std::string& qtdParcela,
                             const std::string& /*documentoVinculado*/, int /*moeda*/) {
  ValidarValorPagamento(valor);
  // For fOperacaoCRT 201, the amount is preset for types 146 and 147 so the loop starts those
  // prompts with the amount already filled.
  if (fOperacaoCRT == 201) {
    fRespostas[146] = Valor00(valor);
    fRespostas[147] = Valor00(valor);
  }
  // An empty fRestricoes falls back to "[10];".
  const int sts = ExecutarFuncao(fOperacaoCRT, "CRT", valor, fRestricoes.empty() ? AnsiString("[10];") : fRestricoes,
                                 numeroCartao, dataVencimento, cvv, qtdParcela);
  GravaLog(std::string("CRT -> Result: ") + (sts == 0 ? "-1" : "0"));
  if (sts != 0) return false;
  return ProcessarRespostaPagamento(indiceFPG_ECF, valor);
}

bool TKoCliSiTefCliSiTef::CHQ(Currency valor, const std::string& indiceFPG_ECF, const std::string& /*documentoVinculado*/,
                             const std::string& cmc7, char tipoPessoa, const std::string& documentoPessoa,
                             TDateTime dataCheque, const std::string& banco, const std::string& agencia,
                             const std::string& agenciaDC, const std::string& conta, const std::string& contaDC,
                             const std::string& cheque, const std::string& chequeDC, const std::string& compensacao) {
  ValidarValorPagamento(valor);
  // These presets feed the command loop. 501, 502 and 506 are sent as they are without asking, and
  // 517 is answered from its preset by command 31. A tipoPessoa other than 'J' sends "0".
  fRespostas[501] = tipoPessoa == 'J' ? "1" : "0";
  if (!documentoPessoa.empty()) fRespostas[502] = ToAnsi(SomenteDigitos(Trim(documentoPessoa)));
  if (dataCheque != 0) fRespostas[506] = ToAnsi(FormatDateTime("ddmmyyyy", dataCheque));
  if (!cmc7.empty()) {
    fRespostas[517] = "1:" + ToAnsi(cmc7);
  } else {
    // Without CMC7, the typed fields form a fixed block of 3+3+4+1+10+1+6+1 = 29 digits, each part
    // padded by Parte.
    fRespostas[517] = "0:" + Parte(compensacao, 3) + Parte(banco, 3) + Parte(agencia, 4) + Parte(agenciaDC, 1) +
                      Parte(conta, 10) + Parte(contaDC, 1) + Parte(cheque, 6) + Parte(chequeDC, 1);
  }
  const int sts = ExecutarFuncao(fOperacaoCHQ, "CHQ", valor, fRestricoes.empty() ? AnsiString("[15;25]") : fRestricoes,
                                 "", "", "", "0");
  if (sts != 0) return false;
  return ProcessarRespostaPagamento(indiceFPG_ECF, valor);
}

bool TKoCliSiTefCliSiTef::CNC(const std::string& /*rede*/, const std::string& nsu, TDateTime dataHoraTransacao,
                             Currency valor) {
  // The cancellation presets cover the amount, the date as ddmmyyyy and the NSU; the function
  // itself starts with a zero amount.
  fRespostas[146] = Valor00(valor);
  fRespostas[147] = Valor00(valor);
  fRespostas[515] = ToAnsi(FormatDateTime("ddmmyyyy", dataHoraTransacao));
  fRespostas[516] = ToAnsi(nsu);
  if (ExecutarFuncao(fOperacaoCNC, "CNC", Currency(), AnsiString(), "", "", "", "0") != 0) return false;
  ProcessarResposta();
  return true;
}

void TKoCliSiTefCliSiTef::CNF(const std::string& /*rede*/, const std::string& /*nsu*/, const std::string& /*finalizacao*/,
                             const std::string& documentoVinculado) {
  // Confirmation acts only in service mode, while NCN always finalizes, passing false.
  if (FTEFModoServico) FinalizarTransacao(true, ToAnsi(documentoVinculado));
}

void TKoCliSiTefCliSiTef::NCN(const std::string& /*rede*/, const std::string& /*nsu*/, const std::string& /*finalizacao*/,
                             Currency /*valor*/, const std::string& documentoVinculado) {
  FinalizarTransacao(false, ToAnsi(documentoVinculado));
}
