// Driver base: the file exchange with a GP program (request, status and response field-line files),
// its initialization and the GP's activation.
#include <chrono>
#include <cstdio>

#include "tef/KoCliSiTef.h"
#include "tef/KoCliSiTefClass.h"
#include "tef/KoCliSiTefUtil.h"

namespace {

// The window mode of a program started normally.
constexpr int kJanelaNormal = 1;

// Only ASCII letters are changed and other bytes pass through, enough to compare field 9 against
// "FF" regardless of case.
std::string Maiusculas(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

}  // namespace

// ---- Initialization and the GP's liveness ----

void TKoCliSiTefClass::Inicializar() {
  // A second call returns at once, so the undo walk and the liveness check run once per
  // initialization.
  if (fpInicializado) return;
  // A leftover request or status file from an earlier run is removed first; a failed removal
  // throws before fpInicializado is set.
  ExcluirArquivoVerificado(fArqTmp);
  ExcluirArquivoVerificado(fArqReq);
  ExcluirArquivoVerificado(fArqSTS);
  // Set before the undo walk and the ATV below, since both send requests that require
  // VerificaInicializado to pass.
  fpInicializado = true;
  GravaLog(Name() + " Inicializado");
  if (!fArqResp.empty() && ArquivoExiste(fArqResp)) {
    // A response left by an earlier run: a failed one (FF) goes, any other stays for the undo walk.
    Resp().LeArquivo(fArqResp);
    if (Maiusculas(FromAnsi(Resp().Conteudo().LeInformacao(9, 0).AsString())) == "FF")
      ExcluirArquivoVerificado(fArqResp);
    // Only the in-memory copy is cleared; a kept file is picked up by
    // CancelarTransacoesPendentesClass, which appends ArqResp last.
    Resp().Clear();
  }
  CancelarTransacoesPendentesClass();
  VerificaAtivo();
}

void TKoCliSiTefClass::VerificaAtivo() {
  try {
    ATV();
  } catch (const EKoCliSiTefGPNaoResponde&) {
    // With auto-activation off, a silent GP is tolerated here; otherwise the GP is started, and a
    // failure of the second ATV propagates.
    if (!fAutoAtivarGP) return;
    fComponente.DoExibeMsg(opmOK, "O Gerenciador Padrão não está ativo e será ativado automaticamente!");
    AtivarGP();
    ATV();
  }
}

void TKoCliSiTefClass::AtivarGP() {
  if (fGPExeName.empty()) throw EKoCliSiTefErro("Nome do executável do Gerenciador Padrão não definido");
  VerificaInicializado();
  ExecutaPrograma(fGPExeName, "", false, kJanelaNormal);
  // Waits kEsperaAtivacaoMs for the program to come up, then brings focus back to the application.
  fComponente.Dormir(kEsperaAtivacaoMs);
  fComponente.RestaurarFocoAplicacao();
}

// ---- The request ----

void TKoCliSiTefClass::IniciarRequisicao(const std::string& aHeader, int aID) {
  // The flag is set only inside AguardarArquivo, so a call made from a wait callback is refused.
  if (fpAguardandoResposta) throw Exception("Requisição anterior não concluida");
  GravaLog(Name() + " IniciarRequisicao: " + aHeader);
  VerificaInicializado();
  // With multiple cards, earlier payments get their CNF before a new payment starts.
  if (EhPagamento(aHeader) && fComponente.MultiplosCartoes()) ConfirmarTransacoesAnteriores();
  if (aHeader != "ATV") VerificaAtivo();

  fComponente.SetEstadoReq(reqIniciando);
  Req().Clear();
  Resp().Clear();
  // Every exchange file is removed so that a stale status or response cannot be taken as the
  // answer to this request.
  ExcluirArquivoVerificado(fArqTmp);
  ExcluirArquivoVerificado(fArqReq);
  ExcluirArquivoVerificado(fArqResp);
  ExcluirArquivoVerificado(fArqSTS);

  // A positive aID is used as given; otherwise the counter advances. It starts at the seconds
  // since midnight when the driver was built: 10:15:30 gives 36930, so the next request gets
  // 36931.
  fpIDSeq = aID > 0 ? aID : fpIDSeq + 1;
  Req().SetHeader(aHeader);
  Req().SetID(fpIDSeq);
  // The request goes to the temporary file first; FinalizarRequisicao renames it, so the GP never
  // sees half a request.
  Req().Conteudo().GravarArquivo(fArqTmp, false);
}

void TKoCliSiTefClass::IncluirIdentificacao() {
  TKoCliSiTefIdentificacao& id = fComponente.Identificacao();
  bool incluiu = false;
  // Name and version are tested concatenated before trimming, so both empty skip field 701.
  if (!(id.NomeAplicacao() + id.VersaoAplicacao()).empty()) {
    Req().GravaInformacao(701, 0, Trim(id.NomeAplicacao() + " " + id.VersaoAplicacao()));
    incluiu = true;
  }
  if (!id.RazaoSocial().empty()) {
    Req().GravaInformacao(716, 0, id.RazaoSocial());
    incluiu = true;
  }
  // Field 706 is written only when 701 or 716 was: "3" when the subtotal callback exists and
  // payment is not automatic, "1" otherwise.
  if (incluiu)
    Req().GravaInformacao(706, 0,
                          fComponente.OnComandaECFSubtotaliza && !fComponente.AutoEfetuarPagamento() ? "3" : "1");
}

void TKoCliSiTefClass::FinalizarRequisicao() {
  ChecarRequisicaoIniciada();
  const std::string header = Req().Header();
  const std::string prefixo = Name() + " FinalizarRequisicao: " + header + ", ";
  fComponente.SetEstadoReq(reqCriandoArquivo);
  if (fComponente.OnAntesFinalizarRequisicao) fComponente.OnAntesFinalizarRequisicao(Req());

  GravaLog(prefixo + "Fechando arquivo: " + fArqTmp);
  // Field 999-999 is written last as the closing line of the request.
  Req().GravaInformacao(999, 999, "0");
  Req().Conteudo().GravarArquivo(fArqTmp, true);

  GravaLog(prefixo + "Renomeando: " + fArqTmp + " para: " + fArqReq);
  // The rename hands the request to the GP; if it fails, both files stay where they are.
  if (std::rename(fArqTmp.c_str(), fArqReq.c_str()) != 0)
    throw EKoCliSiTefArquivo("Erro ao Renomear:\r\n" + fArqTmp + "para:" + "\r\n" + fArqReq);

  fComponente.SetEstadoReq(reqAguardandoResposta);
  bool interromper = false;
  // Waits at most fEsperaSTS seconds for the status file; the exception thrown when it is missing
  // is the one VerificaAtivo catches.
  if (!AguardarArquivo("FinalizarRequisicao", fArqSTS, fComponente.ArqSTS(), fEsperaSTS, interromper))
    throw EKoCliSiTefGPNaoResponde("O gerenciador padrão " + Name() + " não está ativo !");

  fComponente.SetEstadoReq(reqConferindoResposta);
  GravaLog(prefixo + "Verificando conteudo de: " + fArqSTS);
  Resp().LeArquivo(fArqSTS);
  ExcluirArquivoVerificado(fArqTmp);
  ExcluirArquivoVerificado(fArqSTS);
  // A status that does not match this request clears both request and response and removes any
  // response file.
  if (!ConferirResposta()) {
    ExcluirArquivoVerificado(fArqResp);
    Req().Clear();
    Resp().Clear();
    throw EKoCliSiTefSTSInvalido("Falha na comunicação com o Gereciador Padrão: " + Name());
  }
  fComponente.SetEstadoReq(reqFinalizada);
}

bool TKoCliSiTefClass::ConferirResposta() {
  const auto* txt = dynamic_cast<const TKoCliSiTefRespTXT*>(&Resp());
  // Only TXT responses are checked for header, ID and trailer; other response types are accepted
  // as they are.
  if (txt == nullptr) return true;
  return txt->Header() == Req().Header() && txt->ID() == Req().ID() && txt->TrailerOk();
}

void TKoCliSiTefClass::ChecarRequisicaoIniciada() {
  if (Req().Header().empty()) throw EKoCliSiTefErro("Nenhuma Requisição Iniciada");
}

// ---- The response ----

void TKoCliSiTefClass::LerRespostaRequisicao() {
  ChecarRequisicaoIniciada();
  Resp().Clear();
  const std::string header = Req().Header();
  // Input blocked earlier is released for every request except CNF and ATV.
  if (header != "CNF" && header != "ATV" && fComponente.TecladoBloqueado()) fComponente.BloquearMouseTeclado(false);
  fComponente.SetEstadoResp(respAguardandoResposta);

  // Runs on both the normal and the exception path: it records the GP type, resets the state and
  // removes the request file, ignoring failure.
  auto concluir = [this] {
    Resp().SetTipoGP(fpTipo);
    fComponente.SetEstadoResp(respNenhum);
    std::remove(fArqReq.c_str());
  };
  try {
    bool interromper = false;
    for (;;) {
      // A limit of -1 never times out, so the wait ends only when the file appears or the host
      // sets interromper.
      AguardarArquivo("LerRespostaRequisicao", fArqResp, fComponente.ArqResp(), -1, interromper);
      GravaLog(Name() + " LerRespostaRequisicao: " + header + ", Verificando conteudo de: " + fArqResp);
      Resp().LeArquivo(fArqResp);
      if (ConferirResposta()) break;
      // A response to another request: dropped, and the wait starts again.
      GravaLog(Name() + " LerRespostaRequisicao: " + header + ", Arquivo inválido desprezado: \"" + fArqResp +
               "\"\r\n" + ConteudoResposta());
      Resp().Clear();
      ExcluirArquivoVerificado(fArqResp);
      // After an interruption the loop ends with the response cleared.
      if (interromper) break;
    }
  } catch (...) {
    concluir();
    throw;
  }
  concluir();
}

void TKoCliSiTefClass::FinalizarResposta(bool apagarArqResp) {
  fComponente.SetEstadoResp(respConcluida);
  GravaLog(Name() + " FinalizarResposta: " + Req().Header());
  // Callers that keep the response file pass false; the request and response are cleared either
  // way.
  if (apagarArqResp) ExcluirArquivoVerificado(fArqResp);
  Req().Clear();
  Resp().Clear();
}

// ---- Waiting for the GP ----

bool TKoCliSiTefClass::AguardarArquivo(const std::string& metodo, const std::string& arquivo,
                                       const std::string& arquivoEvento, int limiteSegundos, bool& interromper) {
  const std::string prefixo = Name() + " " + metodo + ": " + Req().Header() + ", ";
  GravaLog(prefixo + "Aguardando: " + arquivo);
  fpAguardandoResposta = true;
  // Runs on every exit, and the final OnAguardaResp call with -1 tells the host the wait is over.
  auto encerrar = [&] {
    fpAguardandoResposta = false;
    bool ignorado = false;
    if (fComponente.OnAguardaResp) fComponente.OnAguardaResp(arquivoEvento, -1, ignorado);
  };
  bool recebido = false;
  try {
    // Time is summed step by step, so a clock set back does not stretch the wait.
    const auto limite = std::chrono::seconds(limiteSegundos);
    Clock::TimePoint anterior = Clock::Now();
    Clock::TimePoint::duration decorrido{};
    for (;;) {
      fComponente.Dormir(fComponente.EsperaSleep());
      const Clock::TimePoint agora = Clock::Now();
      // Only forward steps are added: if the clock jumps back 5 s, that step adds nothing.
      if (agora > anterior) decorrido += agora - anterior;
      anterior = agora;
      const auto segundos = std::chrono::duration_cast<std::chrono::seconds>(
          limiteSegundos >= 0 ? limite - decorrido : decorrido);
      if (fComponente.OnAguardaResp)
        fComponente.OnAguardaResp(arquivoEvento, static_cast<int>(segundos.count()), interromper);
      recebido = ArquivoExiste(arquivo);
      // The limit test is strict and comes after the first poll, so even a limit of 0 checks for
      // the file at least once.
      if (recebido || interromper || (limiteSegundos >= 0 && decorrido > limite)) break;
    }
    GravaLog(prefixo + "Fim da Espera de: " + arquivo + " " + (recebido ? "Recebido" : "Não recebido"));
  } catch (...) {
    encerrar();
    throw;
  }
  encerrar();
  return recebido;
}

// Lines are joined with CRLF and no trailing break; an empty response gives an empty string.
std::string TKoCliSiTefClass::ConteudoResposta() {
  std::string texto;
  const auto& linhas = Resp().Conteudo().Conteudo();
  for (std::size_t i = 0; i < linhas.size(); ++i) {
    if (i > 0) texto += "\r\n";
    texto += FromAnsi(linhas[i]);
  }
  return texto;
}
