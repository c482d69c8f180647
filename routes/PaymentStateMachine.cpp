// The life of a payment: transitions, the journal write before each external call, and what a
// failed write leaves the payment as.
#include "routes/PaymentStateMachine.h"

#include "routes/Json.h"

namespace {

using Estado = TKoCliSiTefPagtoEstado;

std::string Motivo(const TRetornoApi& r) { return r.erro.empty() ? r.motivo : r.erro; }

// What the library no longer holding the function means, read from the record: an undo may be
// made without a record of its own only where that reading is "undone".
bool LidoComoDesfeito(Estado e) {
  return e == Estado::pgIniciado || e == Estado::pgAprovado || e == Estado::pgAceito || e == Estado::pgDesfazendo;
}

// The function the library approved, as the record names it.
void ComAprovacao(TKoCliSiTefPagamento& p, const TApproval& a) {
  p.Cupom = a.cupom;
  p.Data = a.data;
  p.Hora = a.hora;
  p.NSU = a.nsu;
  p.Autorizacao = a.autorizacao;
  p.Valor = a.valor;
  p.Corpo = a.corpo;
}

}  // namespace

std::string IdentificacaoPagamento(const TKoCliSiTefPagamento& p) {
  return "venda " + std::to_string(p.VendaId) + ", NSU " + p.NSU;
}

TKoCliSiTefPagamento RegistroDoPedido(const TTransactionFields& c) {
  TKoCliSiTefPagamento p;
  p.Tipo = c.tipo;
  p.Operacao = c.fOperacao;
  p.VendaId = c.fVenda_Id;
  p.Empresa = c.fEmpresa_Id;
  p.Destino = c.fCallbackURL;
  p.Chave = c.fChaveRequisicao;
  p.Loja = c.fLoja;
  p.Terminal = c.fTerminal;
  // A reprint has no amount: what the fields keep from an earlier request is not part of it.
  if (c.tipo != "reprint") {
    p.ValorPedido = c.fValorTransacao;
    p.Parcelas = c.fQtdParcelas;
  }
  if (c.tipo == "cancellation")
    p.Cancelamento = c.fNsuCancelamento + "|" + FormatDateTime("yyyymmddhhnnss", c.fDataCancelamento);
  return p;
}

bool MesmoPedido(const TKoCliSiTefPagamento& r, const TTransactionFields& campos) {
  const TKoCliSiTefPagamento p = RegistroDoPedido(campos);
  return r.Tipo == p.Tipo && r.Operacao == p.Operacao && r.VendaId == p.VendaId && r.Empresa == p.Empresa &&
         r.Loja == p.Loja && r.Terminal == p.Terminal && r.Cancelamento == p.Cancelamento &&
         r.ValorPedido == p.ValorPedido && r.Parcelas == p.Parcelas;
}

// ---- Transitions ----

bool TPaymentStateMachine::Permitida(Estado de, Estado para) {
  switch (de) {
    case Estado::pgIniciado:
      return para == Estado::pgAprovado || para == Estado::pgNaoAprovado || para == Estado::pgDesfeito;
    case Estado::pgAprovado:
      // Aprovado again: the registration is sent once more (after a crash).
      return para == Estado::pgAprovado || para == Estado::pgAceito || para == Estado::pgDesfazendo ||
             para == Estado::pgAvisoCancelamento || para == Estado::pgDesfeito;
    case Estado::pgAceito:
      return para == Estado::pgConfirmando || para == Estado::pgDesfazendo || para == Estado::pgAvisoCancelamento ||
             para == Estado::pgDesfeito;
    case Estado::pgConfirmando:
      return para == Estado::pgConfirmado || para == Estado::pgDesfazendo;
    case Estado::pgDesfazendo:
      return para == Estado::pgAvisoCancelamento || para == Estado::pgDesfeito;
    case Estado::pgAvisoCancelamento:
      return para == Estado::pgDesfeito;
    case Estado::pgConfirmado:
    case Estado::pgDesfeito:
    case Estado::pgNaoAprovado:
      // A finished record is only rewritten to say whether the page got its result.
      return para == de;
  }
  return false;
}

TPaymentStateMachine::TPaymentStateMachine(IPaymentJournal& journal, Log log, Clock agora)
    : fJournal(journal), fLog(std::move(log)), fAgora(std::move(agora)) {}

std::optional<TPaymentStateMachine::TGravado> TPaymentStateMachine::Mover(TKoCliSiTefPagamento& p, Estado para,
                                                                         std::string* falha) {
  // A record without a file is new: only its first state may be written.
  if (!p.Arquivo.empty() && !Permitida(p.Estado, para))
    throw std::logic_error(std::string("Transição de pagamento inválida: ") + TKoCliSiTefDiario::NomeEstado(p.Estado) +
                           " -> " + TKoCliSiTefDiario::NomeEstado(para));
  const Estado anterior = p.Estado;
  p.Estado = para;
  try {
    fJournal.Write(p);
    return TGravado(para);
  } catch (const std::exception& e) {
    p.Estado = anterior;
    fLog(std::string("Diário de pagamentos: falha ao gravar (") + TKoCliSiTefDiario::NomeEstado(para) + ", " +
         IdentificacaoPagamento(p) + "): " + e.what());
    if (falha && falha->empty()) *falha = e.what();
    return std::nullopt;
  }
}

TRetornoApi TPaymentStateMachine::Registrar(const TGravado& g, const TKoCliSiTefPagamento& p, ISalesApi& api) {
  // Only a payment on disk as approved, with its body, may reach the sales API.
  if (g.estado != Estado::pgAprovado) throw std::logic_error("Registro sem o pagamento gravado como aprovado");
  return api.Register(p);
}

bool TPaymentStateMachine::Confirmar(const TGravado& g, const TKoCliSiTefPagamento& p, IPaymentLibrary& biblioteca) {
  // A confirmation must read as one after a crash: only "confirming" on disk allows it.
  if (g.estado != Estado::pgConfirmando) throw std::logic_error("Confirmação sem o estado gravado");
  if (!biblioteca.Finalize(p, true)) return false;
  try {
    return !biblioteca.Pending(p);
  } catch (const std::exception&) {
    return true;  // the call went through; the library cannot tell more
  }
}

bool TPaymentStateMachine::DesfazerNaBiblioteca(const TGravado& g, const TKoCliSiTefPagamento& p,
                                               IPaymentLibrary& biblioteca) {
  if (!LidoComoDesfeito(g.estado)) throw std::logic_error("Desfazimento com o pagamento gravado em confirmação");
  if (!biblioteca.Finalize(p, false)) return false;
  try {
    return !biblioteca.Pending(p);
  } catch (const std::exception&) {
    return true;
  }
}

// ---- Sequences ----

TPaymentResult TPaymentStateMachine::RegistrarEDecidir(const TGravado& g, TKoCliSiTefPagamento& p,
                                                       IPaymentLibrary& biblioteca, ISalesApi& api, TPaymentResult r) {
  r.api = Registrar(g, p, api);
  switch (r.api->resposta) {
    case TRespostaApi::Aceita: {
      p.PaymentId = r.api->paymentId;
      p.Resultado = ResultadoAprovado(p.Corpo, p.PaymentId, p.Empresa);
      if (!Mover(p, Estado::pgAceito, &r.falhaDiario)) return Desfazer(p, true, &biblioteca, std::move(r));
      return ConfirmarAceito(p, biblioteca, std::move(r));
    }
    case TRespostaApi::Recusada:
      return Desfazer(p, false, &biblioteca, std::move(r));
    case TRespostaApi::Indefinida:
      break;
  }
  // The API may have recorded it: it must hear that the payment did not happen.
  return Desfazer(p, true, &biblioteca, std::move(r));
}

TPaymentResult TPaymentStateMachine::ConfirmarAceito(TKoCliSiTefPagamento& p, IPaymentLibrary& biblioteca,
                                                     TPaymentResult r) {
  if (p.Estado != Estado::pgConfirmando && !Mover(p, Estado::pgConfirmando, &r.falhaDiario))
    return Desfazer(p, true, &biblioteca, std::move(r));
  if (!Confirmar(NoDisco(p), p, biblioteca)) {
    fLog("Confirmação não aceita pela biblioteca: " + IdentificacaoPagamento(p) + "; o pagamento será desfeito.");
    return Desfazer(p, true, &biblioteca, std::move(r));
  }
  // "Confirming" with nothing pending already reads as confirmed.
  Mover(p, Estado::pgConfirmado);
  r.outcome = TPaymentOutcome::Confirmed;
  return r;
}

TPaymentResult TPaymentStateMachine::Desfazer(TKoCliSiTefPagamento& p, bool avisar, IPaymentLibrary* biblioteca,
                                              TPaymentResult r) {
  // A payment never recorded as approved was never registered: there is nobody to tell.
  p.AvisarCancelamento = p.Estado != Estado::pgIniciado && (p.AvisarCancelamento || avisar);
  if (biblioteca) {
    // "Undoing" goes on disk first, unless the record already reads as undone without it.
    const bool escrever = p.Estado != Estado::pgIniciado && p.Estado != Estado::pgDesfazendo;
    const std::optional<TGravado> g = escrever ? Mover(p, Estado::pgDesfazendo, &r.falhaDiario) : std::nullopt;
    if (!g && !LidoComoDesfeito(p.Estado)) {
      // The disk says it is being confirmed, and an undo would make it read as confirmed: it stays
      // pending for the next reconciliation, which confirms it.
      fLog("Pagamento mantido pendente para a conciliação (o diário não pôde registrar o desfazimento): " +
           IdentificacaoPagamento(p) + ".");
      r.outcome = TPaymentOutcome::Unsettled;
      return r;
    }
    if (!p.Corpo.empty()) p.Resultado = ResultadoDesfeito(p.Corpo, p.Empresa);
    if (!DesfazerNaBiblioteca(g ? *g : NoDisco(p), p, *biblioteca)) {
      // The undo is tried again by the reconciliation; the library's next function undoes it too.
      fLog("Desfazimento não aceito pela biblioteca: " + IdentificacaoPagamento(p) + "; nova tentativa na conciliação.");
      r.outcome = TPaymentOutcome::Undone;
      return r;
    }
  }
  // Unwritten, the state on disk still reads as undone, and as needing the notice where it does.
  if (!p.Corpo.empty()) p.Resultado = ResultadoDesfeito(p.Corpo, p.Empresa);
  Mover(p, p.AvisarCancelamento ? Estado::pgAvisoCancelamento : Estado::pgDesfeito, &r.falhaDiario);
  r.avisar = p.AvisarCancelamento;
  r.outcome = TPaymentOutcome::Undone;
  return r;
}

TPaymentResult TPaymentStateMachine::NoAtual(const std::function<TPaymentResult(TKoCliSiTefPagamento&)>& passo) {
  std::optional<TKoCliSiTefPagamento> p;
  {
    std::lock_guard trava(fTrava);
    // Without a first record (it could not be written, or nobody started one) the step's own
    // write is the first.
    p = fAtual ? *fAtual : RegistroDoPedido(fCampos);
  }
  // The steps make external calls: the lock is not held across them; only this operation's
  // thread changes its record.
  TPaymentResult r = passo(*p);
  std::lock_guard trava(fTrava);
  fAtual = std::move(p);
  return r;
}

// ---- The running operation ----

void TPaymentStateMachine::Begin(const TTransactionFields& campos) {
  std::lock_guard trava(fTrava);
  fCampos = campos;
  fConcluido = false;
  fAtual.reset();
}

TTransactionFields TPaymentStateMachine::Fields() const {
  std::lock_guard trava(fTrava);
  return fCampos;
}

void TPaymentStateMachine::ClearCancellationNsu() {
  std::lock_guard trava(fTrava);
  fCampos.fNsuCancelamento.clear();
}

bool TPaymentStateMachine::Concluido() const {
  std::lock_guard trava(fTrava);
  return fConcluido;
}

void TPaymentStateMachine::SetConcluido(bool v) {
  std::lock_guard trava(fTrava);
  fConcluido = v;
}

std::optional<TKoCliSiTefPagamento> TPaymentStateMachine::Current() const {
  std::lock_guard trava(fTrava);
  return fAtual;
}

bool TPaymentStateMachine::Start(std::string& erro) {
  TKoCliSiTefPagamento p;
  {
    std::lock_guard trava(fTrava);
    p = RegistroDoPedido(fCampos);
    fAtual.reset();
  }
  p.Criado = fAgora();
  if (!Mover(p, Estado::pgIniciado, &erro)) return false;
  std::lock_guard trava(fTrava);
  fAtual = std::move(p);
  return true;
}

TPaymentResult TPaymentStateMachine::Approved(const TApproval& a, IPaymentLibrary& biblioteca, ISalesApi& api) {
  return NoAtual([&](TKoCliSiTefPagamento& p) {
    ComAprovacao(p, a);
    p.Registrado = fAgora();
    TPaymentResult r;
    // Nothing leaves for the sales API before the payment is on disk; unwritten, it was never
    // registered and is only undone.
    const std::optional<TGravado> g = Mover(p, Estado::pgAprovado, &r.falhaDiario);
    if (!g) return Desfazer(p, false, &biblioteca, std::move(r));
    return RegistrarEDecidir(*g, p, biblioteca, api, std::move(r));
  });
}

TPaymentResult TPaymentStateMachine::Refused(const TApproval& a, IPaymentLibrary& biblioteca) {
  return NoAtual([&](TKoCliSiTefPagamento& p) {
    // Never recorded as approved, the record already reads as "not approved": the undo needs no
    // write, and the operation's end records what the page got.
    ComAprovacao(p, a);
    p.Corpo.clear();
    TPaymentResult r;
    if (p.Estado != Estado::pgIniciado) return r;
    r.outcome = DesfazerNaBiblioteca(NoDisco(p), p, biblioteca) ? TPaymentOutcome::Undone : TPaymentOutcome::Left;
    if (r.outcome == TPaymentOutcome::Left)
      fLog("Desfazimento não aceito pela biblioteca: " + IdentificacaoPagamento(p) + ".");
    return r;
  });
}

void TPaymentStateMachine::EndWithoutApproval(const std::string& resultado) {
  NoAtual([&](TKoCliSiTefPagamento& p) {
    if (p.Estado == Estado::pgIniciado && !p.Arquivo.empty()) {
      p.Resultado = resultado;
      Mover(p, Estado::pgNaoAprovado);
    }
    return TPaymentResult{};
  });
}

void TPaymentStateMachine::Delivered(bool entregue) {
  NoAtual([&](TKoCliSiTefPagamento& p) {
    if (!p.Arquivo.empty() && p.Concluido() && p.Entregue != entregue) {
      p.Entregue = entregue;
      Mover(p, p.Estado);
    }
    return TPaymentResult{};
  });
}

// ---- What an earlier run left open ----

TPaymentResult TPaymentStateMachine::Reconcile(TKoCliSiTefPagamento& p, IPaymentLibrary& biblioteca, ISalesApi& api) {
  TPaymentResult r;
  if (p.Estado == Estado::pgIniciado) {
    // Interrupted before any approval was recorded: whatever the library may still hold is undone
    // by its next function, and the API never heard of it.
    p.Resultado = ResultadoNaoRealizado("canceled");
    r.outcome = Mover(p, Estado::pgNaoAprovado) ? TPaymentOutcome::NotApproved : TPaymentOutcome::Left;
    r.linha = "interrompido antes da aprovação";
    return r;
  }
  if (p.Estado == Estado::pgAvisoCancelamento || p.Concluido()) return r;
  bool pendente = false;
  try {
    pendente = biblioteca.Pending(p);
  } catch (const std::exception& e) {
    r.linha = std::string("a biblioteca não informou se está pendente (") + e.what() + ")";
    return r;
  }
  switch (p.Estado) {
    case Estado::pgAprovado:
      if (!pendente) break;
      {
        // The API never answered: the same registration again, then confirm or undo.
        p.Registrado = fAgora();
        const std::optional<TGravado> g = Mover(p, Estado::pgAprovado, &r.falhaDiario);
        if (!g) {
          r = Desfazer(p, true, &biblioteca, std::move(r));
          r.linha = "desfeito (o diário não pôde registrar o novo envio à API)";
          return r;
        }
        r = RegistrarEDecidir(*g, p, biblioteca, api, std::move(r));
        r.linha = r.outcome == TPaymentOutcome::Confirmed
                      ? "registrado novamente na API e confirmado na conciliação"
                      : "registro repetido na API sem sucesso (" + Motivo(*r.api) + "); desfeito";
        return r;
      }
    case Estado::pgAceito:
      if (!pendente) break;
      r = ConfirmarAceito(p, biblioteca, std::move(r));
      r.linha = r.outcome == TPaymentOutcome::Confirmed ? "confirmado na conciliação" : "confirmação falhou; desfeito";
      return r;
    case Estado::pgConfirmando:
      if (!pendente) {
        // The confirmation reached the library before the interruption.
        Mover(p, Estado::pgConfirmado);
        r.outcome = TPaymentOutcome::Confirmed;
        r.linha = "já confirmado antes da interrupção";
        return r;
      }
      r = ConfirmarAceito(p, biblioteca, std::move(r));
      r.linha = r.outcome == TPaymentOutcome::Confirmed ? "confirmado na conciliação" : "confirmação falhou; desfeito";
      return r;
    case Estado::pgDesfazendo:
      r = Desfazer(p, false, pendente ? &biblioteca : nullptr, std::move(r));
      r.linha = p.Estado == Estado::pgDesfazendo ? "desfazimento falhou; nova tentativa na próxima conciliação"
                                                 : "desfeito na conciliação";
      return r;
    default:
      return r;
  }
  // Approved or accepted, and the library holds nothing any more: it was undone (by the network, by
  // the library's next function); the API may have recorded it.
  r = Desfazer(p, true, nullptr, std::move(r));
  r.linha = "não está mais pendente na biblioteca; a API de vendas será avisada do cancelamento";
  return r;
}

bool TPaymentStateMachine::Notify(TKoCliSiTefPagamento& p, ISalesApi& api, std::string& motivo) {
  const TRetornoApi r = api.NotifyCanceled(p);
  const TDateTime desde = p.Registrado != 0 ? p.Registrado : p.Criado;
  const double decorridoMs = (fAgora() - desde) * 86400000.0;
  const bool assentado = decorridoMs >= static_cast<double>(fAssentamento.count());
  const bool quatrocentos = r.status >= 400 && r.status <= 499;
  // A 2xx is heard. A 4xx says the API holds nothing to cancel: believed only once a registration
  // still being saved would have been saved.
  const bool ouvido = (r.status >= 200 && r.status <= 299) || (quatrocentos && assentado);
  if (!ouvido) {
    motivo = quatrocentos ? Motivo(r) + ", recebido antes do prazo de assentamento do registro" : Motivo(r);
    return false;
  }
  fLog("API de vendas avisada do cancelamento do pagamento (" + std::to_string(r.status) + "): " +
       IdentificacaoPagamento(p) + ".");
  Mover(p, Estado::pgDesfeito);
  return true;
}
