// TKoCliSiTef: the sale's pending responses: confirming or undoing them all, grouping them by
// payment method, and printing their receipts through the fiscal-printer events.
#include <algorithm>
#include <chrono>

#include "tef/KoCliSiTef.h"

namespace {

// Empties the list after the notification, also when the notification raises.
template <typename Evento>
void NotificarEEsvaziar(const Evento& evento, TKoCliSiTefRespostasPendentes& lista) {
  // The list is cleared after the event on both paths, so a throwing handler leaves no responses
  // behind and its exception still reaches the caller.
  try {
    if (evento) evento(lista);
  } catch (...) {
    lista.Clear();
    throw;
  }
  lista.Clear();
}

// Via 2 gives "Destaque a 2ª Via".
std::string TextoDestaqueVia(int via) { return "Destaque a " + std::to_string(via) + "ª Via"; }

}  // namespace

void TKoCliSiTef::FinalizarCupom(bool desbloquearMouseTecladoNoTermino) {
  // Only writes to the log; the flag changes nothing but the text written.
  GravaLog(desbloquearMouseTecladoNoTermino ? "FinalizarCupom, DesbloquearMouseTecladoNoTermino" : "FinalizarCupom");
}

void TKoCliSiTef::CancelarTransacoesPendentes() {
  // In service mode neither the drivers nor the event are touched, and the list is kept.
  if (FTEFModoServico) return;
  for (int i = 0; i < fTEFList->Count(); ++i) {
    TKoCliSiTefClass& d = fTEFList->Objects(i);
    if (d.Habilitado()) d.CancelarTransacoesPendentesClass();
  }
  NotificarEEsvaziar(OnDepoisCancelarTransacoes, *fpRespostasPendentes);
}

void TKoCliSiTef::ConfirmarTransacoesPendentes() {
  GravaLog("ConfirmarTransacoesPendentes");
  for (int i = 0; i < fpRespostasPendentes->Count(); ++i) {
    TKoCliSiTefResp& resp = fpRespostasPendentes->Objects(i);
    // A confirmation that keeps failing must not hold the sale forever: after a few tries the
    // files stay on disk, so the recovery at the next initialization takes the transaction up.
    std::string erro;
    bool confirmada = false;
    // Tries at most kTentativasConfirmacao times, sleeping between tries but not after the last
    // one.
    for (int tentativa = 1; tentativa <= kTentativasConfirmacao && !confirmada; ++tentativa) {
      try {
        SelecionarGP(resp.TipoGP());
        // CNFEnviado marks a confirmation already sent, so a retry caused by a failed file
        // deletion does not send the confirmation again.
        if (!resp.CNFEnviado()) {
          CNF(resp.Rede(), resp.NSU(), resp.Finalizacao(), resp.DocumentoVinculado());
          resp.SetCNFEnviado(true);
        }
        TKoCliSiTefClass::ExcluirArquivoVerificado(resp.ArqRespPendente());
        TKoCliSiTefClass::ExcluirArquivoVerificado(resp.ArqBackup());
        confirmada = true;
      } catch (const std::exception& e) {
        erro = e.what();
        if (tentativa < kTentativasConfirmacao) Dormir(kPausaConfirmacaoMs);
      }
    }
    // A response that still failed is only logged. The loop goes on to the next response, and the
    // list is emptied below just as for a confirmed one.
    if (!confirmada) {
      std::string arquivos = resp.ArqBackup();
      if (!resp.ArqRespPendente().empty()) arquivos += (arquivos.empty() ? "" : ", ") + resp.ArqRespPendente();
      GravaLog("ConfirmarTransacoesPendentes: confirmação falhou após " + std::to_string(kTentativasConfirmacao) +
               " tentativas, NSU: " + resp.NSU() + ", arquivo mantido: " + arquivos + ", erro: " + erro);
    }
  }
  NotificarEEsvaziar(OnDepoisConfirmarTransacoes, *fpRespostasPendentes);
}

void TKoCliSiTef::AgruparRespostasPendentes(TKoCliSiTefArrayGrupoRespostasPendentes& grupo) {
  grupo.clear();
  for (int i = 0; i < fpRespostasPendentes->Count(); ++i) {
    const TKoCliSiTefResp& resp = fpRespostasPendentes->Objects(i);
    // Responses are grouped by payment-method index and payment order together, and their totals
    // are summed. For example, ("01", 1, 10.00), ("02", 2, 5.00) and ("01", 1, 3.00) give the
    // groups ("01", 1, 13.00) and ("02", 2, 5.00).
    auto it = std::find_if(grupo.begin(), grupo.end(), [&](const TKoCliSiTefGrupoRespostasPendentes& g) {
      return g.IndiceFPG_ECF == resp.IndiceFPG_ECF() && g.OrdemPagamento == resp.OrdemPagamento();
    });
    if (it == grupo.end()) {
      grupo.push_back({resp.IndiceFPG_ECF(), resp.OrdemPagamento(), Currency()});
      it = grupo.end() - 1;
    }
    it->Total += resp.ValorTotal();
  }
  // stable_sort keeps groups with the same order in the order in which they first appeared.
  std::stable_sort(grupo.begin(), grupo.end(),
                   [](const auto& a, const auto& b) { return a.OrdemPagamento < b.OrdemPagamento; });
}

// ---- Printing ----

// Closes what the fiscal printer has open; an open sale is only acted on outside the passes.
void TKoCliSiTef::LiberarECF(bool agirNoCupom) {
  const char estado = EstadoECF();
  // 'L' is the only state taken as free. Every other state handled below gets the command that
  // closes its document, and the state is read again afterwards.
  if (estado == 'L') return;
  switch (estado) {
    case 'C':
      ComandarECF(opeFechaVinculado);
      break;
    case 'G':
    case 'R':
      ComandarECF(opeFechaGerencial);
      break;
    case 'N':
    case 'P':
    case 'V':
      // With agirNoCupom false an open sale is left alone, so the check below throws.
      if (agirNoCupom) FinalizarCupom(false);
      break;
    default:
      break;
  }
  // EKoCliSiTefECF is the error that ImprimirTransacoesPendentes treats as a printer failure the
  // user may retry.
  if (EstadoECF() != 'L') throw EKoCliSiTefECF("ECF não está LIVRE");
}

// Selects the response's driver, shows its special texts; returns how many copies to print.
int TKoCliSiTef::IniciarImpressaoResposta(const TKoCliSiTefResp& resp, Clock::TimePoint& inicio) {
  SelecionarGP(resp.TipoGP());
  // The start time is taken before the texts are shown, so the display time that
  // ConcluirImpressaoResposta waits out includes the printing.
  inicio = Clock::Now();
  int vias = TefAtual().NumVias();
  // A missing second image limits printing to one copy, and a missing first image to none,
  // whatever NumVias says.
  if (resp.ImagemComprovante2aVia().empty()) vias = 1;
  if (resp.ImagemComprovante1aVia().empty()) vias = 0;

  const std::string& operador = resp.TextoEspecialOperador();
  const std::string& cliente = resp.TextoEspecialCliente();
  if (vias == 0) {
    // With nothing to print, the texts appear in one dialog the user must acknowledge, joined by a
    // blank line when both exist. They are not flagged for removal.
    if (!operador.empty() || !cliente.empty())
      DoExibeMsg(opmOK, operador.empty() ? cliente : operador + "\r\n\r\n" + cliente);
  } else {
    if (!operador.empty()) {
      // fMensagensExibidas tells the later steps that the texts must be removed, and this holds
      // after a failure too.
      fMensagensExibidas = true;
      DoExibeMsg(opmExibirMsgOperador, operador);
    }
    if (!cliente.empty()) {
      fMensagensExibidas = true;
      DoExibeMsg(opmExibirMsgCliente, cliente);
    }
  }
  return vias;
}

void TKoCliSiTef::RemoverMensagensExibidas() {
  fMensagensExibidas = false;
  DoExibeMsg(opmRemoverMsgOperador, "");
  DoExibeMsg(opmRemoverMsgCliente, "");
}

void TKoCliSiTef::AguardarDesde(Clock::TimePoint inicio, std::chrono::milliseconds duracao, int passoMs) {
  Clock::TimePoint anterior = inicio;
  Clock::TimePoint::duration decorrido{};
  for (;;) {
    const Clock::TimePoint agora = Clock::Now();
    // Only forward clock steps are added, so a clock set back does not lengthen the wait. If the
    // duration has already passed since inicio, the method returns without sleeping.
    if (agora > anterior) decorrido += agora - anterior;
    anterior = agora;
    if (decorrido >= duracao) return;
    Dormir(passoMs);
  }
}

// The special texts stay on show for a while so that people can read them.
void TKoCliSiTef::ConcluirImpressaoResposta(const TKoCliSiTefResp& resp, int indice, Clock::TimePoint inicio,
                                            std::string& autenticacao) {
  if (fMensagensExibidas) {
    AguardarDesde(inicio, std::chrono::milliseconds(kExibicaoTextosEspeciaisMs), fEsperaSTS);
    RemoverMensagensExibidas();
  }
  if (fExibirMsgAutenticacao && !resp.Autenticacao().empty())
    autenticacao = "Favor anotar no verso do Cheque:\r\n" + resp.Autenticacao();
  // For every response except the last, the authentication is shown at once. The last one stays in
  // autenticacao, and ImprimirTransacoesPendentes shows it after confirming or cancelling.
  if (indice < fpRespostasPendentes->Count() - 1 && !autenticacao.empty()) {
    DoExibeMsg(opmOK, autenticacao);
    autenticacao.clear();
  }
}

void TKoCliSiTef::PularLinhasEDestacarVia(int via) {
  ComandarECF(opePulaLinhas);
  DoExibeMsg(opmDestaqueVia, TextoDestaqueVia(via));
}

void TKoCliSiTef::PassoGerencial(std::string& autenticacao) {
  LiberarECF(false);
  // One management report holds every response. It is opened only when the first copy is about to
  // print, so nothing is opened when there is nothing to print.
  bool relatorioAberto = false;
  const int n = fpRespostasPendentes->Count();
  for (int i = 0; i < n; ++i) {
    const TKoCliSiTefResp& resp = fpRespostasPendentes->Objects(i);
    Clock::TimePoint inicio;
    const int vias = IniciarImpressaoResposta(resp, inicio);
    for (int via = 1; via <= vias; ++via) {
      if (!relatorioAberto) {
        ComandarECF(opeAbreGerencial);
        relatorioAberto = true;
      }
      ECFImprimeVia(trGerencial, via, via == 1 ? resp.ImagemComprovante1aVia() : resp.ImagemComprovante2aVia());
      // A separator follows every copy except the very last: with two responses of two copies
      // each, one follows each of the first three copies.
      if (i < n - 1 || via < vias) PularLinhasEDestacarVia(via);
    }
    ConcluirImpressaoResposta(resp, i, inicio, autenticacao);
  }
  if (relatorioAberto) ComandarECF(opeFechaGerencial);
}

void TKoCliSiTef::PassoVinculado(const TKoCliSiTefArrayGrupoRespostasPendentes& grupos, bool& modoGerencial,
                                 std::string& autenticacao) {
  int ultimaOrdemAberta = -1;
  bool gerencialAberto = false;
  for (const auto& grupo : grupos) {
    // A cheque printed as a management report: this pass and every retry print reports.
    if (grupo.OrdemPagamento >= 999) modoGerencial = true;
    // Responses are matched on payment order alone and are printed in their list order.
    for (int i = 0; i < fpRespostasPendentes->Count(); ++i) {
      const TKoCliSiTefResp& resp = fpRespostasPendentes->Objects(i);
      if (resp.OrdemPagamento() != grupo.OrdemPagamento) continue;
      Clock::TimePoint inicio;
      const int vias = IniciarImpressaoResposta(resp, inicio);
      // A document is opened once per payment order, at the first response that has copies. A
      // linked receipt is opened for the group's summed total.
      if (vias > 0 && resp.OrdemPagamento() != ultimaOrdemAberta) {
        ultimaOrdemAberta = resp.OrdemPagamento();
        if (modoGerencial) {
          ComandarECF(opeAbreGerencial);
          gerencialAberto = true;
        } else {
          ECFAbreVinculado(resp.DocumentoVinculado(), grupo.IndiceFPG_ECF, grupo.Total.ToDouble());
        }
      }
      for (int via = 1; via <= vias; ++via) {
        ECFImprimeVia(modoGerencial ? trGerencial : trVinculado, via,
                      via == 1 ? resp.ImagemComprovante1aVia() : resp.ImagemComprovante2aVia());
        // Copies in a linked receipt get no separator between them; copies in a management report
        // do.
        if (modoGerencial && via < vias) PularLinhasEDestacarVia(via);
      }
      ConcluirImpressaoResposta(resp, i, inicio, autenticacao);
    }
    // Once any document has been opened, each group ends with a close: the report when one is open
    // here, otherwise the linked receipt.
    if (ultimaOrdemAberta >= 0) {
      if (gerencialAberto) {
        ComandarECF(opeFechaGerencial);
        gerencialAberto = false;
      } else {
        ComandarECF(opeFechaVinculado);
      }
    }
  }
}

void TKoCliSiTef::ImprimirTransacoesPendentes() {
  // With nothing pending, the printer is not touched.
  if (fpRespostasPendentes->Count() == 0) return;
  GravaLog("ImprimirTransacoesPendentes");
  // An open sale is finished first, and a printer that is still not free throws to the caller
  // before any receipt is printed.
  LiberarECF(true);

  std::string autenticacao;
  TKoCliSiTefArrayGrupoRespostasPendentes grupos;
  AgruparRespostasPendentes(grupos);
  bool modoGerencial = false;
  bool impresso = false;
  fMensagensExibidas = false;
  while (true) {
    try {
      if (modoGerencial)
        PassoGerencial(autenticacao);
      else
        PassoVinculado(grupos, modoGerencial, autenticacao);
      impresso = true;
    } catch (const EKoCliSiTefECF&) {
      impresso = false;
    } catch (...) {
      if (fMensagensExibidas) RemoverMensagensExibidas();
      throw;
    }
    if (fMensagensExibidas) RemoverMensagensExibidas();
    if (impresso) break;
    if (DoExibeMsg(opmYesNo, "Impressora não responde\r\nDeseja imprimir novamente ?") != mrYes) break;
    // Every retry goes through PassoGerencial, whatever the first pass used.
    modoGerencial = true;
  }

  // The component and the CliSiTef driver are put in service mode together.
  if (!impresso) {
    try {
      // Errors from the cancellation are ignored, so the pending transactions are still cancelled.
      ComandarECF(opeCancelaCupom);
    } catch (...) {
    }
    if (!FTEFModoServico) CancelarTransacoesPendentes();
  } else if (!FTEFModoServico) {
    ConfirmarTransacoesPendentes();
  }
  // The authentication held back for the last response is shown only after the transactions have
  // been settled.
  if (!autenticacao.empty()) DoExibeMsg(opmOK, autenticacao);
  // The list is cleared here too, because in service mode neither settling path clears it.
  fpRespostasPendentes->Clear();
}
