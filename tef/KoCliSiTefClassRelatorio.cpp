// Receipt report printing on the fiscal printer, then confirmation or undo of the transaction.
#include "platform/Clock.h"
#include "tef/KoCliSiTef.h"
#include "tef/KoCliSiTefClass.h"
#include "tef/KoCliSiTefUtil.h"

namespace {

// Special texts stay on show at least this long after printing.
constexpr auto kTempoTextosEspeciais = std::chrono::seconds(5);

// Command that frees the fiscal printer from the state it reports (false: none).
bool ComandoParaLiberar(char estado, TKoCliSiTefOperacaoECF& comando) {
  // 'C' maps to closing the linked receipt, 'G' and 'R' to closing the gerencial report, and 'N',
  // 'P' and 'V' to cancelling the coupon. Any other state, 'L' included, returns false.
  switch (estado) {
    case 'C': comando = opeFechaVinculado; return true;
    case 'G':
    case 'R': comando = opeFechaGerencial; return true;
    case 'N':
    case 'P':
    case 'V': comando = opeCancelaCupom; return true;
    default: return false;
  }
}

}  // namespace

// Without receipt lines, returns before taking the keyboard lock. Otherwise it locks the keyboard
// and retries printing for as long as the operator agrees. DecidirBackup then confirms or undoes
// the transaction and releases the lock on every path, and EKoCliSiTefECF is thrown if nothing was
// printed.
void TKoCliSiTefClass::ImprimirRelatorio() {
  ChecarRequisicaoIniciada();
  TKoCliSiTefResp& resp = Resp();
  if (resp.QtdLinhasComprovante() < 1) return;

  GravaLog(Name() + " ImprimirRelatorio: " + Req().Header());
  if (fpSalvarArquivoBackup) {
    std::string arq;
    CopiarResposta(arq);
  }

  bool impresso = false;
  bool textosExibidos = false;
  fComponente.BloquearMouseTeclado(true);
  try {
    while (!impresso) {
      Clock::TimePoint inicio = Clock::Now();
      try {
        char estado = fComponente.EstadoECF();
        // Freeing the printer is tried once per attempt. If the state is still not 'L', the
        // attempt fails as a printer error and the operator is asked whether to retry.
        if (estado != 'L') {
          TKoCliSiTefOperacaoECF comando;
          if (ComandoParaLiberar(estado, comando)) fComponente.ComandarECF(comando);
          estado = fComponente.EstadoECF();
          if (estado != 'L') throw EKoCliSiTefECF("ECF não está LIVRE");
        }

        // Reset just before the special texts are shown, so the wait at the end counts from there.
        inicio = Clock::Now();
        if (!resp.TextoEspecialOperador().empty()) {
          textosExibidos = true;
          fComponente.DoExibeMsg(opmExibirMsgOperador, resp.TextoEspecialOperador());
        }
        if (!resp.TextoEspecialCliente().empty()) {
          textosExibidos = true;
          fComponente.DoExibeMsg(opmExibirMsgCliente, resp.TextoEspecialCliente());
        }

        bool gerencialAberto = false;
        // The first copy that has lines opens the gerencial report. Each later copy skips lines
        // and asks the operator to tear off the previous one, and empty copies are skipped.
        for (int via = 1; via <= NumVias(); ++via) {
          const std::vector<std::string>& linhas =
              via == 1 ? resp.ImagemComprovante1aVia() : resp.ImagemComprovante2aVia();
          if (linhas.empty()) continue;
          if (!gerencialAberto) {
            fComponente.ComandarECF(opeAbreGerencial);
            gerencialAberto = true;
          } else {
            fComponente.ComandarECF(opePulaLinhas);
            fComponente.DoExibeMsg(opmDestaqueVia, "Destaque a " + std::to_string(via) + "ª Via");
          }
          fComponente.ECFImprimeVia(trGerencial, via, linhas);
        }
        if (gerencialAberto) fComponente.ComandarECF(opeFechaGerencial);
        impresso = true;
      } catch (const EKoCliSiTefECF&) {
        // A printer error ends only this attempt. Any other error takes down the special texts,
        // and the outer handler runs DecidirBackup before it propagates.
        impresso = false;
      } catch (...) {
        if (textosExibidos) {
          fComponente.DoExibeMsg(opmRemoverMsgOperador, "");
          fComponente.DoExibeMsg(opmRemoverMsgCliente, "");
        }
        throw;
      }

      if (textosExibidos) {
        // The wait runs only after a successful print, so a failed attempt removes the texts at
        // once.
        if (impresso) fComponente.AguardarDesde(inicio, kTempoTextosEspeciais, fComponente.EsperaSleep());
        fComponente.DoExibeMsg(opmRemoverMsgOperador, "");
        fComponente.DoExibeMsg(opmRemoverMsgCliente, "");
      }

      if (!impresso &&
          fComponente.DoExibeMsg(opmYesNo, "Impressora não responde\r\nDeseja imprimir novamente ?") != mrYes)
        break;
    }
  } catch (...) {
    DecidirBackup(impresso);
    throw;
  }
  DecidirBackup(impresso);

  if (!impresso) throw EKoCliSiTefECF("Impressão de Relatório Falhou");
}

// The loop runs while the backup file exists, ignoring CNF and NCN failures. If the file cannot be
// removed, it logs and stops, so a locked file cannot keep it looping. The keyboard is always
// unlocked, which balances the lock taken in ImprimirRelatorio.
void TKoCliSiTefClass::DecidirBackup(bool impresso) {
  // Confirmed when printed, undone otherwise; the backup goes either way, so the transaction
  // is not looked at again at the next initialization.
  const std::string arquivo = Resp().ArqBackup();
  while (!arquivo.empty() && ArquivoExiste(arquivo)) {
    try {
      if (impresso) CNF();
      else NCN();
    } catch (...) {
    }
    std::remove(arquivo.c_str());
    if (ArquivoExiste(arquivo)) {
      GravaLog(Name() + " ImprimirRelatorio: não foi possível apagar " + arquivo);
      break;
    }
  }
  fComponente.BloquearMouseTeclado(false);
}
