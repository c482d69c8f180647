// Backups of responses and the three recovery walks over pending work.
#include <algorithm>
#include <cstdio>

#include "tef/KoCliSiTef.h"
#include "tef/KoCliSiTefClass.h"
#include "tef/KoCliSiTefUtil.h"

namespace {

// Backup names carry a three-digit counter from 001 to this limit; once every number is taken,
// ProximoArquivoBackup throws instead of reusing a name.
constexpr int kMaxBackups = 999;

// Responses with these headers are moved to the front of the undo walk, together with those whose
// CNF was never sent.
bool EhCancelamentoOuAdm(const std::string& header) { return header == "CNC" || header == "ADM"; }

// Compares network, NSU, finalization and total when porDadosDaRede is set; otherwise only the
// linked document, so two responses with an equal document count as one transaction.
bool MesmaTransacao(const TKoCliSiTefResp& a, const TKoCliSiTefResp& b, bool porDadosDaRede) {
  if (porDadosDaRede)
    return a.Rede() == b.Rede() && a.NSU() == b.NSU() && a.Finalizacao() == b.Finalizacao() &&
           a.ValorTotal() == b.ValorTotal();
  return a.DocumentoVinculado() == b.DocumentoVinculado();
}

std::string MensagemDe(const std::exception& e) { return e.what(); }

}  // namespace

std::vector<std::string> TKoCliSiTefClass::ListarBackups() const {
  std::vector<std::string> lista;
  // Zero padding makes string order match numeric order, so _009 sorts before _010.
  ListaArquivos(CaminhoComBarra(fComponente.PathBackup()) + "KoCliSiTef_" + Name() + "_*.tef", lista, true);
  // The folder listing order of this platform is arbitrary; names sort in creation order.
  std::sort(lista.begin(), lista.end());
  return lista;
}

std::string TKoCliSiTefClass::ProximoArquivoBackup() const {
  const std::string base = CaminhoComBarra(fComponente.PathBackup()) + "KoCliSiTef_" + Name() + "_";
  // Returns the lowest free number, so a gap left by a deleted file is reused before higher
  // numbers: with _001 and _003 present, _002 comes back.
  for (int n = 1; n <= kMaxBackups; ++n) {
    const std::string nome = base + FromAnsi(InteiroComZeros(3, n)) + ".tef";
    if (!ArquivoExiste(nome)) return nome;
  }
  throw EKoCliSiTefArquivo("Não há nome livre para o backup da resposta TEF: os " + std::to_string(kMaxBackups) +
                           " arquivos \"" + base + "NNN.tef\" já existem.");
}

void TKoCliSiTefClass::CopiarResposta(std::string& arqBackup) {
  const std::string nome = ProximoArquivoBackup();
  TKoCliSiTefResp& resp = Resp();
  GravaLog(fComponente.Name() + " CopiarResposta: " + resp.Header() + " - " + std::to_string(resp.ID()) +
           " Arq: " + nome);
  // The path is stored both in the response and in the out parameter only after the write has
  // returned.
  resp.Conteudo().GravarArquivo(nome, true);
  resp.SetArqBackup(nome);
  arqBackup = nome;
}

void TKoCliSiTefClass::ConfirmarTransacoesGravadas() {
  TKoCliSiTefRespostasPendentes& pendentes = fComponente.RespostasPendentes();
  pendentes.Clear();
  std::vector<std::string> lista = ListarBackups();
  // TransacaoConfirmada and the closing message depend on files being listed, not on any of them
  // being confirmed.
  const bool haviaArquivos = !lista.empty();
  fComponente.SetTransacaoConfirmada(haviaArquivos);
  std::string nsus, documentos;

  for (const std::string& arquivo : lista) {
    // A listed file may already be gone by the time it is reached; it is skipped without a log
    // line.
    if (!ArquivoExiste(arquivo)) continue;
    try {
      Resp().LeArquivo(arquivo);
      // The CNF is sent before the copy is made; if it throws, the file is neither added to the
      // list nor deleted.
      CNF();
      auto copia = InstanciarResposta(Resp().TipoGP());
      copia->Assign(Resp());
      copia->SetPendente(true);
      pendentes.Add(std::move(copia));
      if (!Trim(Resp().NSU()).empty()) nsus += Resp().NSU() + "\r\n";
      if (!Trim(Resp().DocumentoVinculado()).empty()) documentos += Resp().DocumentoVinculado() + "\r\n";
      ExcluirArquivoVerificado(arquivo);
    } catch (const std::exception& e) {
      // The file stays for the next initialization; this walk goes on without it.
      GravaLog(Name() + " ConfirmarTransacoesGravadas: falha em " + arquivo + ", arquivo mantido: " + MensagemDe(e));
    }
  }

  // The host callback sees the confirmed copies, and the list is cleared whether it returns or
  // throws, so none of them stay pending.
  if (pendentes.Count() > 0) {
    try {
      if (fComponente.OnDepoisConfirmarTransacoes) fComponente.OnDepoisConfirmarTransacoes(pendentes);
    } catch (...) {
      pendentes.Clear();
      throw;
    }
    pendentes.Clear();
  }

  if (haviaArquivos) {
    fComponente.DoExibeMsg(opmOK, "Transação TEF efetuada.\r\nFavor reimprimir último Cupom.\r\nNSU: " + nsus +
                                      "\r\nNº Documento: " + documentos +
                                      "\r\n(Para Cielo utilizar os 6 últimos dígitos.)");
  }
}

void TKoCliSiTefClass::ConfirmarTransacoesAnteriores() {
  GravaLog(std::string("ConfirmarTransacoesAnteriores"));
  TKoCliSiTefRespostasPendentes& pendentes = fComponente.RespostasPendentes();
  for (int i = 0; i < pendentes.Count(); ++i) {
    TKoCliSiTefResp& r = pendentes.Objects(i);
    // Only unconfirmed CRT or CHQ responses of the active GP get a CNF; every other entry is left
    // untouched.
    if (r.CNFEnviado() || r.TipoGP() != fComponente.GPAtual() || !EhPagamento(r.Header())) continue;
    CNF(r.Rede(), r.NSU(), r.Finalizacao(), r.DocumentoVinculado());
    r.SetCNFEnviado(true);
    // The backup is rewritten after the flag is set, and the pending response file is then
    // deleted; an empty name is ignored by ExcluirArquivoVerificado.
    if (!r.ArqBackup().empty()) r.Conteudo().GravarArquivo(r.ArqBackup(), true);
    ExcluirArquivoVerificado(r.ArqRespPendente());
  }
}

void TKoCliSiTefClass::CancelarTransacoesPendentesClass() {
  GravaLog(Name() + " CancelarTransacoesPendentesClass ");
  std::vector<std::string> lista = ListarBackups();

  // Transactions to undo (unconfirmed, cancellations, administrative) go first.
  std::size_t i = 0, j = lista.empty() ? 0 : lista.size() - 1;
  // Partition from the back: with [a,b,c] all to be undone, c moves to 0 giving [c,a,b], then b
  // moves to 1 giving [c,b,a], so undo entries end up newest first. A file that cannot be read
  // stays behind them.
  while (i < j) {
    bool primeiro = false;
    try {
      Resp().LeArquivo(lista[j]);
      primeiro = EhCancelamentoOuAdm(Resp().Header()) || !Resp().CNFEnviado();
    } catch (const std::exception&) {
      primeiro = false;
    }
    if (primeiro) {
      std::string entrada = lista[j];
      lista.erase(lista.begin() + static_cast<std::ptrdiff_t>(j));
      lista.insert(lista.begin() + static_cast<std::ptrdiff_t>(i), entrada);
      ++i;
    } else {
      --j;
    }
  }
  // The live response file, if one is present, is handled last, after every backup.
  if (!ArqResp().empty() && ArquivoExiste(ArqResp())) lista.push_back(ArqResp());

  std::vector<std::unique_ptr<TKoCliSiTefResp>> tratadas;
  for (const std::string& arquivo : lista) {
    if (!ArquivoExiste(arquivo)) continue;
    try {
      Resp().LeArquivo(arquivo);
      const bool duplicada = std::any_of(tratadas.begin(), tratadas.end(), [&](const auto& copia) {
        // Copies come from InstanciarResposta(Tipo()), so only a gpCliSiTef driver compares by
        // linked document; every other driver compares by network data.
        const bool porDadosDaRede = dynamic_cast<const TKoCliSiTefRespTXT*>(copia.get()) != nullptr || Tipo() == gpVeSPague;
        return MesmaTransacao(*copia, Resp(), porDadosDaRede);
      });
      // A repeat of a transaction already undone in this walk is deleted without sending a second
      // undo.
      if (duplicada) {
        ExcluirArquivoVerificado(arquivo);
        continue;
      }
      auto copia = InstanciarResposta(Tipo());
      copia->Assign(Resp());
      try {
        if (fComponente.OnAntesCancelarTransacao) fComponente.OnAntesCancelarTransacao(*copia);
      } catch (...) {
        // The host's notification does not stop the undo.
      }
      // Unconfirmed and cheque responses get NCN; confirmed ones need CNC, and a false result
      // throws, so the catch below keeps the file.
      if (!Resp().CNFEnviado() || Resp().Header() == "CHQ") {
        NCN();
      } else if (!CNC()) {
        throw EKoCliSiTefErro("CNC nao efetuado");
      }
      // The file is deleted and recorded only after the undo succeeded.
      ExcluirArquivoVerificado(arquivo);
      tratadas.push_back(std::move(copia));
    } catch (const std::exception& e) {
      GravaLog(Name() + " CancelarTransacoesPendentesClass: falha em " + arquivo + ", arquivo mantido: " +
               MensagemDe(e));
    }
  }

  if (Tipo() == gpTefAuttar && !tratadas.empty())
    fComponente.DoExibeMsg(opmOK, "Transação TEF não Efetuada Reter o Cupom Fiscal!");
}
