// CliSiTef finalization (confirm or undo in the library), response processing, and the
// PIN-pad and card-reading services.
#include <cstring>

#include "platform/Regional.h"
#include "tef/KoCliSiTef.h"
#include "tef/KoCliSiTefTef.h"
#include "tef/KoCliSiTefUtil.h"

namespace {

const char* kErroBiblioteca = "Erro ao iniciar \"TEF\"";

std::string SemBrancosFinais(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

}  // namespace

void TKoCliSiTefCliSiTef::ExigirBiblioteca() const {
  if (!BibliotecaCarregada()) throw Exception(kErroBiblioteca);
}

// The stored responses and the request flag are cleared first, so a reprint returns with them
// already cleared. In service mode the function is finalized in the library. Otherwise the library
// is called only when the response carries fMsgImpressao and the component has not confirmed the
// transaction. Every path that is not confirmed ends with the "not done" notice and a log line.
void TKoCliSiTefCliSiTef::FinalizarTransacao(bool confirma, const AnsiString& documentoVinculado) {
  TKoCliSiTef& componente = Componente();
  fRespostas.clear();
  fIniciouRequisicao = false;
  if (fReimpressao) return;

  const TDateTime agora = Now();
  const std::string documento = FromAnsi(documentoVinculado);
  if (FTEFModoServico) {
    // The library knows the function by the date and time it was started with; the clock has
    // moved on since, and a finalization with other values would leave the function open.
    const bool mesmaFuncao = !fDataFuncao.empty() && documento == fCupomFuncao;
    const std::string d = mesmaFuncao ? fDataFuncao : FormatDateTime("yyyymmdd", agora);
    const std::string h = mesmaFuncao ? fHoraFuncao : FormatDateTime("hhnnss", agora);
    LogFinalizaFuncao(confirma, documento, d, h);
    ExigirBiblioteca();
    ChamarFinalizaFuncao(confirma, documento, d, h);
    // The library has been told: a failing notice must not make the caller think otherwise.
    try {
      if (fDevolucao) componente.DoExibeMsg(opmOK, "Transação efetuada com sucesso.\r\nFavor reter o Cupom");
    } catch (const std::exception& e) {
      GravaLog(std::string("FinalizarTransacao: ") + e.what());
    }
  } else if (Resp().fMsgImpressao && !componente.TransacaoConfirmada()) {
    // Starts at -1, so a handler that leaves it unchanged counts as confirmation outside service
    // mode, because only 0 means undo.
    int retornoImpressao = -1;
    if (!componente.OnComandaImpressao) throw Exception("Evento \"OnComandaImpressão\" não programado");
    componente.OnComandaImpressao(retornoImpressao, Resp(), fDevolucao);
    if (!componente.ModoServico()) confirma = retornoImpressao != 0;
    const std::string d = FormatDateTime("yyyymmdd", agora);
    const std::string h = FormatDateTime("hhnnss", agora);
    GravaLog(std::string(confirma ? "*** FinalizaTransacaoSiTefInterativo -> Confirmação: SIM Documento: "
                                  : "*** FinalizaTransacaoSiTefInterativo -> Cancelamento: NÃO Documento: ") +
             documento + " Data: " + d + " Hora: " + h);
    ExigirBiblioteca();
    // The caller's AnsiString document is passed unchanged, while the log uses its converted form.
    xFinalizaTransacaoSiTefInterativo(confirma ? 1 : 0, documentoVinculado.c_str(), d.c_str(), h.c_str());
    if (fDevolucao) MostrarCaixaMensagem("Transação efetuada com sucesso.\r\nFavor reter o Cupom");
  }
  if (!confirma) {
    componente.DoExibeMsg(opmOK, "Transação \"TEF\" não efetuada.");
    GravaLog("Transação não efetuada, Documento: " + documento);
  }
}

void TKoCliSiTefCliSiTef::LogFinalizaFuncao(bool confirma, const std::string& documento, const std::string& d,
                                            const std::string& h) {
  GravaLog(std::string(confirma ? "*** FinalizaFuncaoSiTefInterativo -> Confirmação: SIM Documento: "
                                : "*** FinalizaFuncaoSiTefInterativo -> Cancelamento: NÃO Documento: ") +
           documento + " Data: " + d + " Hora: " + h + " ParamAdc: ");
}

void TKoCliSiTefCliSiTef::ChamarFinalizaFuncao(bool confirma, const std::string& documento, const std::string& d,
                                              const std::string& h) {
  const AnsiString cupom = ToAnsi(documento);
  xFinalizaFuncaoSiTefInterativo(confirma ? 1 : 0, cupom.c_str(), d.c_str(), h.c_str(), "");
  // Whoever reads the log after a crash must know whether the library was told.
  GravaLog(std::string("*** FinalizaFuncaoSiTefInterativo retornou -> ") + (confirma ? "Confirmação" : "Cancelamento") +
           " Documento: " + documento + " Data: " + d + " Hora: " + h);
}

// A variant that does not throw. It logs the intent first, then returns false without calling when
// the library or the entry point is missing.
bool TKoCliSiTefCliSiTef::FinalizarFuncao(bool confirma, const std::string& cupom, const std::string& data,
                                         const std::string& hora) {
  LogFinalizaFuncao(confirma, cupom, data, hora);
  if (!BibliotecaCarregada() || !xFinalizaFuncaoSiTefInterativo) {
    GravaLog(std::string(kErroBiblioteca));
    return false;
  }
  ChamarFinalizaFuncao(confirma, cupom, data, hora);
  return true;
}

// Unlike the base version, it does not check that a request was started and shows no operator text
// when there are no receipt lines.
void TKoCliSiTefCliSiTef::ProcessarResposta() {
  TKoCliSiTef& componente = Componente();
  GravaLog(componente.Name() + " ProcessarResposta: " + Req().Header());
  componente.SetEstadoResp(respProcessando);
  if (Resp().QtdLinhasComprovante() <= 0) return;
  TKoCliSiTefRespostasPendentes& pendentes = componente.RespostasPendentes();
  try {
    auto copia = std::make_unique<TKoCliSiTefRespCliSiTef>();
    copia->Assign(Resp());
    pendentes.Add(std::move(copia));
    ImprimirRelatorio();
    if (componente.OnDepoisConfirmarTransacoes) componente.OnDepoisConfirmarTransacoes(pendentes);
  } catch (...) {
    pendentes.Clear();
    throw;
  }
  pendentes.Clear();
}

// The pending copy is added before the service-mode check, so both paths see it.
bool TKoCliSiTefCliSiTef::ProcessarRespostaPagamento(const std::string& indiceFPG_ECF, Currency valor) {
  TKoCliSiTef& componente = Componente();
  GravaLog("ProcessarRespostaPagamento: " + Resp().Header() + " - " + std::to_string(Resp().ID()) +
           " Indice: " + indiceFPG_ECF + " Valor:" + Regional::FormatFixed(valor.ToDouble(), 2));
  Resp().SetIndiceFPG_ECF(indiceFPG_ECF);
  TKoCliSiTefRespostasPendentes& pendentes = componente.RespostasPendentes();
  auto nova = std::make_unique<TKoCliSiTefRespCliSiTef>();
  nova->Assign(componente.Resp());
  TKoCliSiTefResp& copia = pendentes.Add(std::move(nova));
  GravaLog("ProcessarRespostaPagamento: RespostasPendentes (" + std::to_string(pendentes.Count()) + ")");

  // In service mode no printer is used: the pending list goes to OnDepoisConfirmarTransacoes,
  // which must be assigned, and the result is true.
  if (componente.ModoServico()) {
    if (pendentes.Count() > 0) {
      if (!componente.OnDepoisConfirmarTransacoes)
        throw Exception("Evento \"OnDepoisConfirmarTransacoes\" não programado");
      componente.OnDepoisConfirmarTransacoes(pendentes);
    }
    return true;
  }

  std::string arquivo;
  CopiarResposta(arquivo);
  bool registrado = !componente.AutoEfetuarPagamento();
  try {
    // Unlike the base driver, the loop does not lock the keyboard around the printer call, and the
    // order is always Count()+1.
    while (!registrado) {
      try {
        componente.ECFPagamento(indiceFPG_ECF, valor.ToDouble());
        pendentes.SetSaldoAPagar((pendentes.SaldoAPagar() - valor).RoundTo2());
        copia.SetOrdemPagamento(pendentes.Count() + 1);
        registrado = true;
      } catch (const EKoCliSiTefECF&) {
        if (componente.DoExibeMsg(opmYesNo, "Impressora não responde\r\nDeseja imprimir novamente ?") != mrYes) {
          try {
            componente.ComandarECF(opeCancelaCupom);
          } catch (...) {
          }
          break;
        }
      }
    }
  } catch (...) {
    if (!componente.ModoServico()) componente.CancelarTransacoesPendentes();
    throw;
  }
  if (!registrado && !componente.ModoServico()) componente.CancelarTransacoesPendentes();
  // Auto-finalization tests SaldoAPagar, where the base driver tests SaldoRestante.
  if (pendentes.SaldoAPagar() <= Currency() && componente.AutoFinalizarCupom()) {
    GravaLog(std::string("AutoFinalizarCupom ..."));
    componente.FinalizarCupom(false);
    componente.ImprimirTransacoesPendentes();
  }
  return true;
}

int TKoCliSiTefCliSiTef::DefineMensagemPermanentePinPad(const AnsiString& mensagem) {
  ExigirBiblioteca();
  // Returns the library's code unchanged.
  return xEscreveMensagemPermanentePinPad(mensagem.c_str());
}

std::string TKoCliSiTefCliSiTef::VerificarPresencaPinPad() {
  ExigirBiblioteca();
  // The entry point is checked separately from the library being loaded.
  if (!xVerificaPresencaPinPad) throw Exception(kErroBiblioteca);
  switch (xVerificaPresencaPinPad()) {
    case 1: return "PINPAD conectado com sucesso...";
    case 0: return "Nenhum PINPAD conectado...";
    case -1: return "Erro na DLL ou arquivo .INI do PINPAD";
    // Any other return value gives an empty string.
    default: return "";
  }
}

int TKoCliSiTefCliSiTef::ObtemQuantidadeTransacoesPendentes(TDateTime data, const AnsiString& cupomFiscal) {
  ExigirBiblioteca();
  const std::string d = FormatDateTime("yyyymmdd", data);
  // The date is sent as an eight-digit year-month-day string, and an empty coupon is passed as a
  // null pointer.
  return xObtemQuantidadeTransacoesPendentes(d.c_str(), cupomFiscal.empty() ? nullptr : cupomFiscal.c_str());
}

int TKoCliSiTefCliSiTef::LerTrilha3(AnsiString& /*aResposta*/) {
  DefineMensagemPermanentePinPad("ID Amigo");
  char rascunho[4] = {0, 0, 0, 0};
  const int r = xLeTrilha3(rascunho);
  // On kContinuar, the interactive function is continued with fixed arguments. The pin-pad message
  // is set again afterwards either way.
  if (r == kContinuar) ContinuarFuncaoSiTef(true, "", "", "", "0");
  DefineMensagemPermanentePinPad("** BOA VIAGEM **");
  return r;
}

int TKoCliSiTefCliSiTef::LerCartaoSeguro() {
  TKoCliSiTef& componente = Componente();
  ExigirBiblioteca();
  componente.DoExibeMsg(opmExibirMsgOperador, "Passe o cartão");
  componente.DoExibeMsg(opmExibirMsgCliente, "Passe o cartão");
  // The buffers are zero-filled, and strnlen is bounded by the buffer size, so a track with no
  // terminator still gives at most 129 characters.
  char mensagem[25] = {};
  char trilha1[129] = {};
  char trilha2[129] = {};
  const int r = xLeCartaoDiretoEx(mensagem, trilha1, trilha2, 0, nullptr);
  const std::string a = SemBrancosFinais(FromAnsi(AnsiString(trilha1, strnlen(trilha1, sizeof trilha1))));
  const std::string b = SemBrancosFinais(FromAnsi(AnsiString(trilha2, strnlen(trilha2, sizeof trilha2))));
  // Holds track 1 alone, or track 1, "\r ( ", track 2 and " )" when track 2 is not empty. For
  // example, "A" and "B" give "A\r ( B )".
  componente.FIDAmigo = b.empty() ? a : a + "\r ( " + b + " )";
  componente.DoExibeMsg(opmExibirMsgOperador, "");
  componente.DoExibeMsg(opmExibirMsgCliente, "");
  DefineMensagemPermanentePinPad("** BOA VIAGEM **");
  return r;
}
