// TDmSitef payments that must survive a crash: the library, the sales API and the journal as the
// payment's state machine sees them, the registration of an approved result, the reconciliation of
// what an earlier run left open, the notices that tell the API a payment did not happen (retried
// with growing pauses until heard), and the status of an operation a page lost sight of.
#include <algorithm>
#include <cstdlib>
#include <thread>

#include "platform/Exception.h"
#include "routes/ntDmSitef.h"
#include "routes/uRest.h"
#include "tef/KoCliSiTefUtil.h"

namespace {

using Estado = TKoCliSiTefPagtoEstado;

TDateTime DataDoRegistro(const std::string& yyyymmdd) {
  TDateTime d = 0;
  DateTimeFields f;
  f.year = std::atoi(yyyymmdd.substr(0, 4).c_str());
  f.month = std::atoi(yyyymmdd.substr(4, 2).c_str());
  f.day = std::atoi(yyyymmdd.substr(6, 2).c_str());
  TryEncodeDateTime(f, d);
  return d;
}

}  // namespace

// ---- The state machine's counterparts ----

// The library: on the live path through the TEF component (which tells the page), afterwards by
// the function's coupon, date and time.
class TDmSitef::TBibliotecaPagamentos : public IPaymentLibrary {
 public:
  TBibliotecaPagamentos(TDmSitef& dm, bool aoVivo, std::string documento)
      : fDm(dm), fAoVivo(aoVivo), fDocumento(std::move(documento)) {}

  bool Finalize(const TKoCliSiTefPagamento& p, bool confirma) override {
    if (confirma) fDm.Pausa("before_confirm");
    bool ok = false;
    if (fAoVivo) {
      ok = fDm.fKoCliSiTef->ConfirmarTransacao(confirma, fDocumento);
    } else {
      try {
        ok = fDm.CliSiTef().FinalizarFuncao(confirma, p.Cupom, p.Data, p.Hora);
      } catch (const std::exception& e) {
        fDm.fHost.GravaLog("Falha ao finalizar pagamento (" + IdentificacaoPagamento(p) + "): " + e.what());
      }
    }
    if (confirma && ok) fDm.Pausa("after_confirm");
    return ok;
  }

  bool Pending(const TKoCliSiTefPagamento& p) override {
    const int n = fDm.CliSiTef().ObtemQuantidadeTransacoesPendentes(DataDoRegistro(p.Data), ToAnsi(p.Cupom));
    if (n < 0) throw Exception("ObtemQuantidadeTransacoesPendentes retornou " + std::to_string(n));
    return n > 0;
  }

 private:
  TDmSitef& fDm;
  bool fAoVivo;
  std::string fDocumento;
};

// The sales API: on the live path the registration is logged and a failure to reach the API is
// told to the page, as the result handler does.
class TDmSitef::TApiPagamentos : public ISalesApi {
 public:
  TApiPagamentos(TDmSitef& dm, bool aoVivo) : fDm(dm), fAoVivo(aoVivo) {}

  TRetornoApi Register(const TKoCliSiTefPagamento& p) override {
    if (fAoVivo) return fDm.SendTransactionCallback(p);
    return fDm.PostarCallback(p.Destino, p.Corpo, p.NSU, fDm.Limite("callback_timeout_ms", fDm.fTempoCallback));
  }

  TRetornoApi NotifyCanceled(const TKoCliSiTefPagamento& p) override {
    return fDm.PostarCallback(p.Destino, CorpoCancelado(p.Corpo), p.NSU,
                              fDm.Limite("callback_timeout_ms", kTempoAvisoCancelamento));
  }

 private:
  TDmSitef& fDm;
  bool fAoVivo;
};

// ---- The sales API ----

TRetornoApi TDmSitef::PostarCallback(const std::string& destino, const std::string& corpo, const std::string& nsu,
                                     std::chrono::milliseconds limite) {
  std::string base = destino;
  if (!base.empty() && base.back() != '/') base += '/';
  const std::string url = base + "v1/sales/tef/callback/" + GenerateJWT(Segredo(), nullptr);
  TRestOptions opcoes;
  opcoes.timeout = limite;
  opcoes.extraCaFile = fHost.ExeFolder() + "Certificado/ca_cert.pem";
  opcoes.verifyTls = fHost.IniConfig().ReadInteger("sitef", "callback_verify_tls", 1) != 0;
  if (!opcoes.verifyTls)
    fHost.GravaLog("Atenção: certificado da API de vendas não verificado (callback_verify_tls=0).");
  TRestResponse resposta;
  try {
    resposta = ExecuteRestRequest("POST", url, {}, corpo, opcoes);
  } catch (const std::exception& e) {
    TRetornoApi r;
    r.erro = e.what();
    return r;
  }
  return ClassificarRegistro(resposta.StatusCode, resposta.StatusText, resposta.Content, nsu);
}

TRetornoApi TDmSitef::SendTransactionCallback(const TKoCliSiTefPagamento& p) {
  Pausa("before_callback");
  const TRetornoApi r = PostarCallback(p.Destino, p.Corpo, p.NSU, Limite("callback_timeout_ms", fTempoCallback));
  if (r.resposta == TRespostaApi::Aceita) return r;
  if (!r.erro.empty()) {
    // No answer: the log keeps the result as it stood.
    fHost.GravaLog("Erro ao registrar transação na API: " + r.erro);
    fHost.GravaLog(ResultadoAprovado(p.Corpo, "0", p.Empresa));
    SendError("Erro ao registrar transação: " + r.erro);
  } else if (r.status >= 200 && r.status <= 204) {
    fHost.GravaLog("Erro ao registrar transação na API: " + r.motivo);
    SendError("Erro ao registrar transação: " + r.motivo.substr(0, r.motivo.find(':')));
  } else {
    fHost.GravaLog("Erro ao registrar transação na API: " + r.motivo);
  }
  return r;
}

void TDmSitef::Pausa(const char* momento) {
  // Test-only: "payment_test_pause=<moment>:<ms>" holds the payment at that moment so that a
  // test can kill the service there.
  const std::string cfg = fHost.IniConfig().ReadString("sitef", "payment_test_pause", "");
  const std::size_t dois = cfg.find(':');
  if (dois == std::string::npos || cfg.substr(0, dois) != momento) return;
  fHost.GravaLog(std::string("Pausa de teste: ") + momento);
  std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(cfg.c_str() + dois + 1)));
}

// ---- A payment approved now ----

TApproval TDmSitef::Aprovacao(const TJsonValue& resultado, const std::string& documento) {
  TKoCliSiTefCliSiTef& driver = CliSiTef();
  const TKoCliSiTefResp& resp = fKoCliSiTef->Resp();
  TApproval a;
  a.cupom = driver.CupomFuncao().empty() ? documento : driver.CupomFuncao();
  a.data = driver.DataFuncao().empty() ? FormatDateTime("yyyymmdd", Now()) : driver.DataFuncao();
  a.hora = driver.HoraFuncao().empty() ? FormatDateTime("hhnnss", Now()) : driver.HoraFuncao();
  a.nsu = resp.NSU();
  a.autorizacao = resp.CodigoAutorizacaoTransacao();
  a.valor = resp.ValorTotal();
  a.corpo = WriteJson(resultado);
  return a;
}

void TDmSitef::DesfazerAprovacao(const TJsonValue& resultado, const std::string& documento) {
  TBibliotecaPagamentos biblioteca(*this, true, documento);
  fPagamentos->Refused(Aprovacao(resultado, documento), biblioteca);
}

void TDmSitef::RegistrarEConfirmar(TJsonValue& resultado, const std::string& documento, bool vazio) {
  TBibliotecaPagamentos biblioteca(*this, true, documento);
  const TApproval aprovacao = Aprovacao(resultado, documento);
  if (vazio) {
    // Nothing to register: undone, and the operation ends without a payment.
    fPagamentos->Refused(aprovacao, biblioteca);
    resultado.Remove("status");
    resultado.Remove("message");
    resultado.Add("status", "canceled")
        .Add("message", "Ocorreu um erro durante o processo, a transação TEF não será confirmada.");
    fPagamentos->EndWithoutApproval(WriteJson(resultado));
    return;
  }
  TApiPagamentos api(*this, true);
  const TPaymentResult r = fPagamentos->Approved(aprovacao, biblioteca, api);
  const std::optional<TKoCliSiTefPagamento> p = fPagamentos->Current();
  const bool aprovado = r.outcome == TPaymentOutcome::Confirmed || r.outcome == TPaymentOutcome::Unsettled;
  const std::string texto = p && !p->Resultado.empty()
                                ? p->Resultado
                                : (aprovado ? ResultadoAprovado(aprovacao.corpo, p ? p->PaymentId : "0",
                                                                p ? p->Empresa : 0)
                                            : ResultadoDesfeito(aprovacao.corpo, p ? p->Empresa : 0));
  if (std::optional<TJsonValue> lido = ParseJson(texto); lido && lido->IsObject()) resultado = std::move(*lido);
  if (p && r.outcome == TPaymentOutcome::Confirmed) fHost.GravaLog("Pagamento confirmado: " + IdentificacaoPagamento(*p) + ".");
  if (p && r.outcome == TPaymentOutcome::Undone)
    fHost.GravaLog(std::string("Pagamento desfeito") + (r.avisar ? " (a API de vendas será avisada)" : "") + ": " +
                   IdentificacaoPagamento(*p) + ".");
  if (p && r.avisar) AgendarAviso(*p);
  if (!r.falhaDiario.empty() && !aprovado)
    ConfirmarErro("Não foi possível gravar o diário de pagamentos (" + r.falhaDiario +
                  "): a transação TEF foi desfeita.");
}

// ---- What an earlier run left open ----

bool TDmSitef::ReconcilePayments() {
  bool livre = true;
  try {
    // Finished records are kept for repeated request_ids a few days; every operation leaves one.
    const TDateTime agora = Now();
    if (agora - fUltimoExpurgo > 1.0 / 24) {
      fDiario->Expurgar(agora - kDiasDiario);
      fUltimoExpurgo = agora;
    }
    if (!fDiario->HaAbertos()) return true;
    TKoCliSiTefCliSiTef& driver = CliSiTef();
    if (!fKoCliSiTef->Inicializado(gpCliSiTef) || !driver.Inicializado()) return true;
    TBibliotecaPagamentos biblioteca(*this, false, "");
    TApiPagamentos api(*this, false);
    for (TKoCliSiTefPagamento& p : fDiario->Abertos()) {
      if (p.Estado == Estado::pgAvisoCancelamento) {
        AgendarAviso(p);
        continue;
      }
      {
        // Its notice is on its way: the journal could not record where it stands.
        std::lock_guard trava(fTravaAvisos);
        if (fAvisos.count(p.Arquivo)) continue;
      }
      const TPaymentResult r = fPagamentos->Reconcile(p, biblioteca, api);
      // The library undoes at its next function what it still holds: a payment that must still
      // be confirmed blocks new functions.
      if (r.outcome == TPaymentOutcome::Unsettled ||
          (r.outcome == TPaymentOutcome::Left && p.Estado == Estado::pgConfirmando))
        livre = false;
      if (r.avisar) AgendarAviso(p);
      if (!r.linha.empty())
        fHost.GravaLog("Conciliação de pagamento: " + IdentificacaoPagamento(p) + ": " + r.linha + ".");
    }
  } catch (const std::exception& e) {
    // What could not be settled stays in the journal for the next try.
    fHost.GravaLog(std::string("Conciliação de pagamentos interrompida: ") + e.what());
  }
  return livre;
}

// ---- Notices ----

void TDmSitef::AgendarAviso(const TKoCliSiTefPagamento& p) {
  {
    std::lock_guard trava(fTravaAvisos);
    auto [it, novo] = fAvisos.try_emplace(p.Arquivo);
    it->second.pagamento = p;
    if (novo) it->second.proxima = std::chrono::steady_clock::now();
  }
  fMudouAvisos.notify_all();
}

void TDmSitef::LacoDeAvisos() {
  TApiPagamentos api(*this, false);
  std::unique_lock trava(fTravaAvisos);
  while (!fAvisosEncerrando) {
    if (!fAvisosLidos) {
      // Notices an earlier run could not deliver.
      trava.unlock();
      std::vector<TKoCliSiTefPagamento> abertos;
      try {
        abertos = fDiario->Abertos();
      } catch (const std::exception& e) {
        fHost.GravaLog(std::string("Avisos de cancelamento: diário ilegível: ") + e.what());
      }
      for (const TKoCliSiTefPagamento& p : abertos)
        if (p.Estado == Estado::pgAvisoCancelamento) AgendarAviso(p);
      trava.lock();
      fAvisosLidos = true;
      continue;
    }
    auto proximo = std::min_element(fAvisos.begin(), fAvisos.end(),
                                    [](const auto& a, const auto& b) { return a.second.proxima < b.second.proxima; });
    if (proximo == fAvisos.end()) {
      fMudouAvisos.wait(trava);
      continue;
    }
    if (proximo->second.proxima > std::chrono::steady_clock::now()) {
      fMudouAvisos.wait_until(trava, proximo->second.proxima);
      continue;
    }
    const std::string arquivo = proximo->first;
    TKoCliSiTefPagamento p = proximo->second.pagamento;
    trava.unlock();
    fPagamentos->SetAssentamento(Limite("cancel_notice_settle_ms", TPaymentStateMachine::kAssentamento));
    bool ouvido = false;
    std::string motivo;
    try {
      ouvido = fPagamentos->Notify(p, api, motivo);
    } catch (const std::exception& e) {
      motivo = e.what();
    }
    const std::chrono::milliseconds base = Limite("cancel_notice_retry_ms", kIntervaloAviso);
    trava.lock();
    auto it = fAvisos.find(arquivo);
    if (it == fAvisos.end()) continue;
    if (ouvido) {
      fAvisos.erase(it);
      continue;
    }
    TAviso& a = it->second;
    a.pagamento = p;
    a.pausa = a.pausa.count() == 0 ? base : std::min(a.pausa * 2, std::max(base, kIntervaloAvisoMaximo));
    a.proxima = std::chrono::steady_clock::now() + a.pausa;
    fHost.GravaLog("Aviso de cancelamento à API de vendas falhou (" + motivo + "); nova tentativa em " +
                   std::to_string(a.pausa.count()) + " ms: " + IdentificacaoPagamento(p) + ".");
  }
}

void TDmSitef::IniciarAvisos() {
  fThreadAvisos = std::thread([this] { LacoDeAvisos(); });
}

void TDmSitef::EncerrarAvisos() {
  {
    std::lock_guard trava(fTravaAvisos);
    fAvisosEncerrando = true;
  }
  fMudouAvisos.notify_all();
  if (fThreadAvisos.joinable()) fThreadAvisos.join();
}

// ---- "/transaction/status" ----

void TDmSitef::TransactionStatus(const std::string& pContent, TSession& pSession) {
  const std::optional<TJsonValue> objeto = ParseJson(pContent);
  const TJsonValue* chaveMembro = objeto->Find("request_id");
  const TJsonValue* vendaMembro = objeto->Find("sale_id");
  if (!chaveMembro && !vendaMembro) {
    SendError("Campo request_id nao encontrado.");
    return;
  }
  std::string loja, terminal;
  int empresa = 0, venda = 0;
  {
    std::lock_guard lock(fEstado);
    loja = pSession.fCodigoLoja;
    terminal = pSession.fNumeroTerminal;
    empresa = pSession.fEmpresa_Id;
    venda = pSession.fVenda_Id;
  }
  const std::string chave = chaveMembro ? chaveMembro->AsText() : std::string();
  if (!chaveMembro) {
    std::int32_t v = 0;
    if (!TryStrToInt(Trim(vendaMembro->AsText()), v)) {
      SendError("'" + vendaMembro->AsText() + "' não é um valor inteiro válido");
      return;
    }
    venda = v;
  }
  std::optional<TKoCliSiTefPagamento> p =
      chaveMembro ? fDiario->PorChave(chave) : fDiario->UltimoDaVenda(loja, terminal, empresa, venda);
  // Another terminal's operations are not this page's to see.
  if (p && (p->Loja != loja || p->Terminal != terminal || p->Empresa != empresa)) p.reset();

  // Running: the operation holds the TEF component now (before its first record too) and has not
  // ended (its result may be on its way while the thread finishes).
  const std::optional<TKoCliSiTefPagamento> atual = fPagamentos->Current();
  const TTransactionFields campos = fPagamentos->Fields();
  bool emCurso = false;
  {
    std::lock_guard lock(fEstado);
    if (fTransacao && !(p && p->Concluido())) {
      emCurso = (p && atual && atual->Arquivo == p->Arquivo) ||
                (!chave.empty() && fTransacao->chave == chave && campos.fLoja == loja && campos.fTerminal == terminal &&
                 campos.fEmpresa_Id == empresa);
    }
  }
  std::string estado = "unknown";
  if (emCurso) {
    estado = "running";
  } else if (p) {
    switch (p->Estado) {
      case Estado::pgConfirmado: estado = "approved"; break;
      case Estado::pgDesfeito:
      case Estado::pgAvisoCancelamento: estado = "undone"; break;
      case Estado::pgNaoAprovado: estado = "not_approved"; break;
      default: estado = "settling"; break;
    }
  }
  TJsonValue resposta = TJsonValue::Object();
  resposta.Add("type", "transaction_status")
      .Add("request_id", p && !emCurso ? p->Chave : chave)
      .Add("sale_id", TJsonValue::Integer(p ? p->VendaId : venda))
      .Add("state", estado);
  if (p && !emCurso && estado != "settling") {
    if (std::optional<TJsonValue> r = ParseJson(p->Resultado); r && r->IsObject()) resposta.Add("result", std::move(*r));
  }
  SendClientMessage(WriteJson(resposta));
}
