// TDmSitef payments that must survive a crash: every approved payment is written to the journal
// before the sales API hears of it, and each later step (the API's answer, the confirmation or
// undo in the library, telling the API a payment did not happen) is on disk before the next
// external call. Reconciliation finishes whatever an earlier run left open.
#include <cctype>
#include <cstdlib>
#include <thread>

#include "platform/Exception.h"
#include "routes/ntDmSitef.h"
#include "routes/uRest.h"
#include "tef/KoCliSiTefUtil.h"

namespace {

using Estado = TKoCliSiTefPagtoEstado;

// A payment id is a positive whole number: 0 is what a failed registration reports.
bool PaymentIdValido(const TJsonValue* data, std::string& id) {
  // Members are read as text: 123 and "123" are the same id.
  if (!data || (data->GetKind() != TJsonValue::Kind::Number && data->GetKind() != TJsonValue::Kind::String))
    return false;
  const std::string t = data->AsText();
  if (t.empty() || t.size() > 18 || t[0] == '0') return false;
  for (char c : t)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  id = t;
  return true;
}

std::string Identificacao(const TKoCliSiTefPagamento& p) {
  return "venda " + std::to_string(p.VendaId) + ", NSU " + p.NSU;
}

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

// ---- The sales API ----

TRetornoApi TDmSitef::PostarCallback(const std::string& destino, const std::string& corpo,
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

  TRetornoApi r;
  TRestResponse resposta;
  try {
    resposta = ExecuteRestRequest("POST", url, {}, corpo, opcoes);
  } catch (const std::exception& e) {
    r.erro = e.what();
    r.resposta = TRespostaApi::SemResposta;
    return r;
  }
  r.status = resposta.StatusCode;
  const std::optional<TJsonValue> json = ParseJson(resposta.Content);
  const bool objeto = json && json->IsObject();
  if (resposta.StatusCode < 200 || resposta.StatusCode > 204) {
    const TJsonValue* mensagem = objeto ? json->Find("message") : nullptr;
    r.motivo = mensagem ? "Code: " + std::to_string(resposta.StatusCode) + " - Message: " + mensagem->AsText()
                        : std::to_string(resposta.StatusCode) + " - " + resposta.StatusText;
    r.resposta = TRespostaApi::Recusada;
  } else if (!PaymentIdValido(objeto ? json->Find("data") : nullptr, r.paymentId)) {
    r.motivo = "resposta sem payment id válido: " + resposta.Content.substr(0, 200);
    r.resposta = TRespostaApi::SemPaymentId;
  } else {
    r.resposta = TRespostaApi::Aceita;
  }
  return r;
}

std::string TDmSitef::CorpoCancelado(const std::string& corpo) {
  std::optional<TJsonValue> r = ParseJson(corpo);
  if (!r || !r->IsObject()) return corpo;
  r->Remove("status");
  r->Remove("message");
  r->Add("status", "canceled").Add("message", "Ocorreu um erro durante o processo, a transação TEF não será confirmada.");
  return WriteJson(*r);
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

bool TDmSitef::Finalizar(TKoCliSiTefPagamento& p, bool confirma, bool comoFuncaoAtual, const std::string& documento) {
  if (comoFuncaoAtual) return fKoCliSiTef->ConfirmarTransacao(confirma, documento);
  try {
    return CliSiTef().FinalizarFuncao(confirma, p.Cupom, p.Data, p.Hora);
  } catch (const std::exception& e) {
    fHost.GravaLog("Falha ao finalizar pagamento (" + Identificacao(p) + "): " + e.what());
    return false;
  }
}

bool TDmSitef::RegistrarEConfirmar(TJsonValue& resultado, const std::string& documento) {
  TKoCliSiTefCliSiTef& driver = CliSiTef();
  const TKoCliSiTefResp& resp = fKoCliSiTef->Resp();
  TKoCliSiTefPagamento p;
  p.Cupom = driver.CupomFuncao().empty() ? documento : driver.CupomFuncao();
  p.Data = driver.DataFuncao().empty() ? FormatDateTime("yyyymmdd", Now()) : driver.DataFuncao();
  p.Hora = driver.HoraFuncao().empty() ? FormatDateTime("hhnnss", Now()) : driver.HoraFuncao();
  p.VendaId = fVenda_Id;
  p.NSU = resp.NSU();
  p.Autorizacao = resp.CodigoAutorizacaoTransacao();
  p.Valor = resp.ValorTotal();
  p.Chave = fChaveRequisicao;
  p.Destino = fCallbackURL;
  p.Empresa = fEmpresa_Id;
  p.Corpo = WriteJson(resultado);

  auto gravar = [&](const char* passo) {
    try {
      fDiario->Gravar(p);
      return true;
    } catch (const std::exception& e) {
      fHost.GravaLog(std::string("Diário de pagamentos: falha ao gravar (") + passo + ", " + Identificacao(p) +
                     "): " + e.what());
      return false;
    }
  };
  auto naoConfirmado = [&](bool avisar) {
    p.Estado = Estado::pgDesfazendo;
    p.AvisarCancelamento = avisar;
    gravar("desfazimento");
    const bool desfeito = Finalizar(p, false, true, documento);
    resultado.Remove("status");
    resultado.Remove("message");
    resultado.Add("status", "canceled")
        .Add("message", "Ocorreu um erro durante o processo, a transação TEF não será confirmada.");
    p.Resultado = WriteJson(resultado);
    // An undo that did not reach the library stays "undoing" for the next reconciliation.
    if (desfeito) p.Estado = avisar ? Estado::pgAvisoCancelamento : Estado::pgDesfeito;
    gravar("desfeito");
    fHost.GravaLog(std::string("Pagamento desfeito") + (avisar ? " (a API de vendas será avisada)" : "") + ": " +
                   Identificacao(p) + ".");
    return false;
  };

  // Nothing leaves for the sales API before the payment is on disk.
  struct Guarda {
    TDmSitef& dm;
    TKoCliSiTefPagamento& p;
    ~Guarda() { dm.fPagamentoAtual = p; }
  } guarda{*this, p};
  if (!gravar("aprovado")) return naoConfirmado(false);
  Pausa("before_callback");
  switch (SendTransactionCallback(resultado)) {
    case TRespostaApi::Aceita: {
      p.Resultado = WriteJson(resultado);
      p.Estado = Estado::pgAceito;
      gravar("aceito");
      Pausa("before_confirm");
      p.Estado = Estado::pgConfirmando;
      gravar("confirmando");
      if (!Finalizar(p, true, true, documento)) return naoConfirmado(true);
      Pausa("after_confirm");
      p.Estado = Estado::pgConfirmado;
      gravar("confirmado");
      fHost.GravaLog("Pagamento confirmado: " + Identificacao(p) + ".");
      return true;
    }
    case TRespostaApi::Recusada:
      return naoConfirmado(false);
    case TRespostaApi::SemPaymentId:
    case TRespostaApi::SemResposta:
      // The API may have recorded it: it must hear that the payment did not happen.
      return naoConfirmado(true);
  }
  return false;
}

// ---- What an earlier run left open ----

void TDmSitef::ReconcilePayments() {
  try {
    if (!fDiario->HaAbertos()) return;
    TKoCliSiTefCliSiTef& driver = CliSiTef();
    if (!fKoCliSiTef->Inicializado(gpCliSiTef) || !driver.Inicializado()) return;
    for (TKoCliSiTefPagamento& p : fDiario->Abertos()) {
      if (p.Estado == Estado::pgAvisoCancelamento) continue;
      const int quantidade = driver.ObtemQuantidadeTransacoesPendentes(DataDoRegistro(p.Data), ToAnsi(p.Cupom));
      const bool pendente = quantidade > 0;
      std::string linha;
      auto desfazer = [&](bool avisar) {
        p.AvisarCancelamento = p.AvisarCancelamento || avisar;
        p.Estado = Estado::pgDesfazendo;
        fDiario->Gravar(p);
        if (pendente && !Finalizar(p, false, false, "")) return;  // stays "undoing" for the next run
        p.Resultado = CorpoCancelado(p.Corpo);
        p.Estado = p.AvisarCancelamento ? Estado::pgAvisoCancelamento : Estado::pgDesfeito;
      };
      auto confirmar = [&]() {
        p.Estado = Estado::pgConfirmando;
        fDiario->Gravar(p);
        if (Finalizar(p, true, false, "")) p.Estado = Estado::pgConfirmado;
      };
      switch (p.Estado) {
        case Estado::pgAceito:
        case Estado::pgConfirmando:
          if (pendente) {
            confirmar();
            linha = "confirmado na conciliação";
          } else if (p.Estado == Estado::pgConfirmando) {
            // The confirmation reached the library before the interruption.
            p.Estado = Estado::pgConfirmado;
            linha = "já confirmado antes da interrupção";
          } else {
            desfazer(true);
            linha = "não está mais pendente na biblioteca; a API de vendas será avisada do cancelamento";
          }
          break;
        case Estado::pgAprovado:
          if (!pendente) {
            desfazer(true);
            linha = "não está mais pendente na biblioteca; a API de vendas será avisada do cancelamento";
            break;
          }
          {
            // The API never answered: the same registration again, then confirm or undo.
            const TRetornoApi r = PostarCallback(p.Destino, p.Corpo, Limite("callback_timeout_ms", fTempoCallback));
            if (r.resposta == TRespostaApi::Aceita) {
              std::optional<TJsonValue> resultado = ParseJson(p.Corpo);
              if (resultado) {
                SetTransactionDataValue(*resultado, "payment_id", TJsonValue::Number(r.paymentId));
                SetTransactionDataValue(*resultado, "company_id", TJsonValue::Integer(p.Empresa));
                p.Resultado = WriteJson(*resultado);
              }
              p.Estado = Estado::pgAceito;
              fDiario->Gravar(p);
              confirmar();
              linha = "registrado novamente na API e confirmado na conciliação";
            } else {
              desfazer(r.resposta != TRespostaApi::Recusada);
              linha = "registro repetido na API sem sucesso (" + (r.erro.empty() ? r.motivo : r.erro) + "); desfeito";
            }
          }
          break;
        case Estado::pgDesfazendo:
          desfazer(false);
          linha = "desfeito na conciliação";
          break;
        default:
          break;
      }
      fDiario->Gravar(p);
      fHost.GravaLog("Conciliação de pagamento: " + Identificacao(p) + ": " + linha + ".");
    }
    fDiario->Expurgar(Now() - kDiasDiario);
  } catch (const std::exception& e) {
    // What could not be settled stays in the journal for the next try.
    fHost.GravaLog(std::string("Conciliação de pagamentos interrompida: ") + e.what());
  }
  IniciarAvisos();
}

void TDmSitef::IniciarAvisos() {
  {
    std::lock_guard lock(fEstado);
    if (fEncerrando) return;
  }
  bool haAvisos = false;
  try {
    for (const TKoCliSiTefPagamento& p : fDiario->Abertos())
      haAvisos = haAvisos || p.Estado == Estado::pgAvisoCancelamento;
  } catch (const std::exception&) {
  }
  if (haAvisos) {
    FimDeTrabalhos(false);
    auto trabalho = std::make_unique<TTrabalho>();
    TTrabalho* t = trabalho.get();
    {
      std::lock_guard lock(fEstado);
      fTrabalhos.push_back(std::move(trabalho));
    }
    t->thread = std::thread([this, t] {
      AvisarCancelamentos();
      t->fim = true;
    });
  }
}

void TDmSitef::AvisarCancelamentos() {
  std::unique_lock vez(fAvisando, std::try_to_lock);
  if (!vez.owns_lock()) return;
  try {
    for (TKoCliSiTefPagamento& p : fDiario->Abertos()) {
      if (p.Estado != Estado::pgAvisoCancelamento) continue;
      {
        std::lock_guard lock(fEstado);
        if (fEncerrando) return;
      }
      const TRetornoApi r =
          PostarCallback(p.Destino, CorpoCancelado(p.Corpo), Limite("callback_timeout_ms", kTempoAvisoCancelamento));
      // Any answer but a server failure means the API has heard: 4xx is its way of saying it
      // holds nothing to cancel.
      const bool ouvida = r.resposta != TRespostaApi::SemResposta && r.status < 500;
      if (ouvida) {
        p.Estado = Estado::pgDesfeito;
        fDiario->Gravar(p);
        fHost.GravaLog("API de vendas avisada do cancelamento do pagamento: " + Identificacao(p) + ".");
      } else {
        fHost.GravaLog("Aviso de cancelamento à API de vendas falhou (" + (r.erro.empty() ? r.motivo : r.erro) +
                       "); nova tentativa no próximo início: " + Identificacao(p) + ".");
      }
    }
  } catch (const std::exception& e) {
    fHost.GravaLog(std::string("Aviso de cancelamento interrompido: ") + e.what());
  }
}
