// Driver base: the TEF operations of a file-exchange GP (ATV, ADM, CRT, CHQ, CNC, CNF, NCN) and the
// processing of their responses.
#include "platform/Regional.h"
#include "tef/KoCliSiTef.h"
#include "tef/KoCliSiTefClass.h"
#include "tef/KoCliSiTefUtil.h"

namespace {

std::string Valor(Currency v) { return Regional::FormatFixed(v.ToDouble(), 2); }

}  // namespace

// Starts a request with 0 as its second argument and writes it out without reading any response;
// the other operations here use the default second argument.
void TKoCliSiTefClass::ATV() {
  IniciarRequisicao("ATV", 0);
  FinalizarRequisicao();
}

// Only starts the request; adding identification, writing, reading and processing are left to
// ExecutarAdministrativa.
bool TKoCliSiTefClass::ADM() {
  IniciarRequisicao("ADM");
  return ExecutarAdministrativa();
}

// Shared by ADM and both CNC overloads once they have filled the request. FinalizarResposta(true)
// runs on both the normal and the exception path, so the response is finalized even when
// processing throws, and the original exception is then rethrown.
bool TKoCliSiTefClass::ExecutarAdministrativa() {
  IncluirIdentificacao();
  FinalizarRequisicao();
  LerRespostaRequisicao();
  // Approval is taken from the response as read, before processing and finalizing run, so their
  // later work does not change what is returned.
  const bool aprovada = Resp().TransacaoAprovada();
  try {
    ProcessarResposta();
  } catch (...) {
    FinalizarResposta(true);
    throw;
  }
  FinalizarResposta(true);
  return aprovada;
}

// The card number, expiry, CVV and installment arguments are not put into the request.
bool TKoCliSiTefClass::CRT(Currency valor, const std::string& indiceFPG_ECF, const std::string& /*numeroCartao*/,
                           const std::string& /*dataVencimento*/, const std::string& /*cvv*/,
                           const std::string& /*qtdParcela*/, const std::string& documentoVinculado, int moeda) {
  // Validated before IniciarRequisicao, so an invalid amount throws before any request is started.
  ValidarValorPagamento(valor);
  IniciarRequisicao("CRT");
  Req().SetDocumentoVinculado(documentoVinculado);
  Req().SetValorTotal(valor);
  Req().SetMoeda(moeda);
  IncluirIdentificacao();
  FinalizarRequisicao();
  // Unlike CHQ, nothing is read here: ProcessarRespostaPagamento reads the response itself.
  return ProcessarRespostaPagamento(indiceFPG_ECF, valor);
}

bool TKoCliSiTefClass::CHQ(Currency valor, const std::string& indiceFPG_ECF, const std::string& documentoVinculado,
                           const std::string& cmc7, char tipoPessoa, const std::string& documentoPessoa,
                           TDateTime dataCheque, const std::string& banco, const std::string& agencia,
                           const std::string& agenciaDC, const std::string& conta, const std::string& contaDC,
                           const std::string& cheque, const std::string& chequeDC,
                           const std::string& /*compensacao*/) {
  ValidarValorPagamento(valor);
  IniciarRequisicao("CHQ");
  TKoCliSiTefReq& req = Req();
  req.SetDocumentoVinculado(documentoVinculado);
  req.SetValorTotal(valor);
  req.SetCMC7(cmc7);
  // A blank tipoPessoa means not informed, so the field is left unset rather than set to a space.
  if (tipoPessoa != ' ') req.SetTipoPessoa(tipoPessoa);
  req.SetDocumentoPessoa(documentoPessoa);
  req.SetDataCheque(dataCheque);
  req.SetBanco(banco);
  req.SetAgencia(agencia);
  req.SetAgenciaDC(agenciaDC);
  req.SetConta(conta);
  req.SetContaDC(contaDC);
  req.SetCheque(cheque);
  req.SetChequeDC(chequeDC);
  // Cheque requests always carry currency 0, whereas CRT passes the caller's moeda.
  req.SetMoeda(0);
  IncluirIdentificacao();
  FinalizarRequisicao();
  LerRespostaRequisicao();
  // A consultation approved without a receipt is processed here; the payment step reads it again.
  if (Resp().QtdLinhasComprovante() <= 0 && Resp().StatusTransacao() == "0") {
    try {
      ProcessarResposta();
    } catch (...) {
      // When processing the consultation throws, the payment step still handles the response. Its
      // result is discarded and the first exception is rethrown.
      ProcessarRespostaPagamento(indiceFPG_ECF, valor);
      throw;
    }
  }
  return ProcessarRespostaPagamento(indiceFPG_ECF, valor);
}

// Cancels the transaction held in the current response, the last one read, by copying into the new
// request every field the cancel can use. It then runs through ExecutarAdministrativa like ADM.
bool TKoCliSiTefClass::CNC() {
  // Starting the request clears the response: the transaction to cancel is copied first.
  TKoCliSiTefRespTXT copia;
  copia.Assign(Resp());
  IniciarRequisicao("CNC");
  TKoCliSiTefReq& req = Req();
  req.SetDocumentoVinculado(copia.DocumentoVinculado());
  req.SetValorTotal(copia.ValorTotal());
  req.SetCMC7(copia.CMC7());
  if (copia.TipoPessoa() != ' ') req.SetTipoPessoa(copia.TipoPessoa());
  req.SetDocumentoPessoa(copia.DocumentoPessoa());
  req.SetDataCheque(copia.DataCheque());
  req.SetRede(copia.Rede());
  req.SetNSU(copia.NSU());
  req.SetDataHoraTransacaoComprovante(copia.DataHoraTransacaoComprovante());
  req.SetBanco(copia.Banco());
  req.SetAgencia(copia.Agencia());
  req.SetAgenciaDC(copia.AgenciaDC());
  req.SetConta(copia.Conta());
  req.SetContaDC(copia.ContaDC());
  req.SetCheque(copia.Cheque());
  req.SetChequeDC(copia.ChequeDC());
  req.SetMoeda(copia.Moeda());
  return ExecutarAdministrativa();
}

// Identifies the transaction to cancel only by network, NSU, receipt date-time and value.
// Document, cheque data and currency are left unset.
bool TKoCliSiTefClass::CNC(const std::string& rede, const std::string& nsu, TDateTime dataHoraTransacao,
                           Currency valor) {
  IniciarRequisicao("CNC");
  Req().SetValorTotal(valor);
  Req().SetRede(rede);
  Req().SetNSU(nsu);
  Req().SetDataHoraTransacaoComprovante(dataHoraTransacao);
  return ExecutarAdministrativa();
}

// Only writes the request: no response is read or processed for a confirmation.
void TKoCliSiTefClass::CNF(const std::string& rede, const std::string& nsu, const std::string& finalizacao,
                           const std::string& documentoVinculado) {
  IniciarRequisicao("CNF");
  Req().SetDocumentoVinculado(documentoVinculado);
  Req().SetRede(rede);
  Req().SetNSU(nsu);
  Req().SetFinalizacao(finalizacao);
  FinalizarRequisicao();
}

void TKoCliSiTefClass::NCN(const std::string& rede, const std::string& nsu, const std::string& finalizacao,
                           Currency valor, const std::string& documentoVinculado) {
  IniciarRequisicao("NCN");
  Req().SetDocumentoVinculado(documentoVinculado);
  Req().SetRede(rede);
  Req().SetNSU(nsu);
  Req().SetFinalizacao(finalizacao);
  FinalizarRequisicao();

  // The details are built only from the parts that are present. For example, rede "X", nsu "123"
  // and valor 10 give "Rede: X\r\nNSU: 123\r\nValor: " plus the two-decimal value, placed after a
  // blank line. With every part empty, the message is the heading alone.
  std::string detalhes;
  if (!rede.empty()) detalhes += "Rede: " + rede + "\r\n";
  if (!nsu.empty()) detalhes += "NSU: " + nsu + "\r\n";
  // A zero value, equal to a default Currency, is left out of the message.
  if (valor != Currency()) detalhes += "Valor: " + Valor(valor);
  std::string mensagem = "Última Transação TEF foi cancelada";
  if (!detalhes.empty()) mensagem += "\r\n\r\n" + detalhes;
  // Operators of the gpTefAuttar type are not shown this message.
  if (fpTipo != gpTefAuttar) fComponente.DoExibeMsg(opmOK, mensagem);
}

// ---- Processing the response ----

void TKoCliSiTefClass::ProcessarResposta() {
  // Throws unless a request was started.
  ChecarRequisicaoIniciada();
  GravaLog(Name() + " ProcessarResposta: " + Req().Header());
  fComponente.SetEstadoResp(respProcessando);
  TKoCliSiTefResp& resp = Resp();
  // With receipt lines, a copy goes into the pending list so that ImprimirRelatorio and
  // OnDepoisConfirmarTransacoes see it. The list is cleared whether or not they throw. Without
  // receipt lines, only the operator's special text is shown, if there is one.
  if (resp.QtdLinhasComprovante() > 0) {
    TKoCliSiTefRespostasPendentes& pendentes = fComponente.RespostasPendentes();
    try {
      auto copia = std::make_unique<TKoCliSiTefRespTXT>();
      copia->Assign(resp);
      pendentes.Add(std::move(copia));
      ImprimirRelatorio();
      if (fComponente.OnDepoisConfirmarTransacoes) fComponente.OnDepoisConfirmarTransacoes(pendentes);
    } catch (...) {
      pendentes.Clear();
      throw;
    }
    pendentes.Clear();
  } else if (!resp.TextoEspecialOperador().empty()) {
    fComponente.DoExibeMsg(opmOK, resp.TextoEspecialOperador());
  }
}

bool TKoCliSiTefClass::ProcessarRespostaPagamento(const std::string& indiceFPG_ECF, Currency valor) {
  LerRespostaRequisicao();
  TKoCliSiTefResp& resp = Resp();
  GravaLog(Name() + " ProcessarRespostaPagamento: " + Req().Header() + " - " + std::to_string(resp.ID()) +
           " Indice: " + indiceFPG_ECF + " Valor:" + Valor(valor));
  TKoCliSiTefRespostasPendentes& pendentes = fComponente.RespostasPendentes();
  const bool aprovada = resp.TransacaoAprovada();
  // Computed before this payment is added. With a remaining balance of 100, a value of 100 gives
  // true and a value of 40 gives false.
  const bool cobreOSaldo = valor >= pendentes.SaldoRestante();

  // For a declined payment, the response is processed and finalized. When this payment would have
  // covered the rest and earlier payments are pending, the operator may decline to continue with
  // other forms of payment. That cancels the coupon and, outside service mode, the pending
  // transactions. Either way the result is false.
  if (!aprovada) {
    ProcessarResposta();
    FinalizarResposta(true);
    if (cobreOSaldo && pendentes.Count() > 0 &&
        fComponente.DoExibeMsg(opmYesNo, "Gostaria de continuar a transação com outra(s) forma(s) de pagamento ?") !=
            mrYes) {
      fComponente.ComandarECF(opeCancelaCupom);
      if (!fComponente.ModoServico()) fComponente.CancelarTransacoesPendentes();
    }
    return false;
  }

  // For an approved payment, the response gets the ECF index and is copied to a file. A copy that
  // names the pending response file is added to the list, and copia refers to it so its order can
  // be set once the payment is registered.
  resp.SetIndiceFPG_ECF(indiceFPG_ECF);
  std::string arquivo;
  CopiarResposta(arquivo);
  auto nova = std::make_unique<TKoCliSiTefRespTXT>();
  nova->Assign(resp);
  nova->SetArqRespPendente(fArqResp);
  TKoCliSiTefResp& copia = pendentes.Add(std::move(nova));

  // With AutoEfetuarPagamento off, the payment counts as registered already and the loop is
  // skipped.
  bool registrado = !fComponente.AutoEfetuarPagamento();
  try {
    while (!registrado) {
      // The lock state is read on each attempt, so only a lock taken here is released, on both
      // success and failure.
      const bool bloqueado = fComponente.TecladoBloqueado();
      try {
        if (!bloqueado) fComponente.BloquearMouseTeclado(true);
        try {
          fComponente.ECFPagamento(indiceFPG_ECF, valor.ToDouble());
          pendentes.SetSaldoAPagar((pendentes.SaldoAPagar() - valor).RoundTo2());
          // A cheque printed in a gerencial report gets order 999. Any other payment gets
          // Count()+1, which already includes this copy: with two pending it gets 3.
          copia.SetOrdemPagamento(copia.Header() == "CHQ" && fComponente.CHQEmGerencial() ? 999
                                                                                          : pendentes.Count() + 1);
          registrado = true;
        } catch (...) {
          if (!bloqueado) fComponente.BloquearMouseTeclado(false);
          throw;
        }
        if (!bloqueado) fComponente.BloquearMouseTeclado(false);
      } catch (const EKoCliSiTefECF&) {
        // The printer did not take the payment: asked below whether to try again.
      }
      // When the operator declines a retry, cancelling the coupon is attempted, any failure is
      // ignored, and the loop ends with the payment unregistered.
      if (!registrado &&
          fComponente.DoExibeMsg(opmYesNo, "Impressora não responde\r\nDeseja imprimir novamente ?") != mrYes) {
        try {
          fComponente.ComandarECF(opeCancelaCupom);
        } catch (...) {
        }
        break;
      }
    }
  } catch (...) {
    // Only EKoCliSiTefECF is caught inside the loop. Any other exception lands here, cancels the
    // pending transactions outside service mode and propagates.
    if (!fComponente.ModoServico()) fComponente.CancelarTransacoesPendentes();
    throw;
  }
  // An unregistered payment cancels the pending transactions outside service mode and still
  // returns true.
  if (!registrado) {
    if (!fComponente.ModoServico()) fComponente.CancelarTransacoesPendentes();
    return true;
  }

  FinalizarResposta(false);
  // The coupon is closed and the pending transactions printed only when AutoFinalizarCupom is on
  // and nothing remains to pay.
  if (fComponente.AutoFinalizarCupom() && pendentes.SaldoRestante() <= Currency()) {
    fComponente.FinalizarCupom(false);
    fComponente.ImprimirTransacoesPendentes();
  }
  return true;
}
