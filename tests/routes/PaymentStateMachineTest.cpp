// The payment's state machine against a journal, a library and a sales API that can each fail:
// every external call comes after the write that lets a later run finish it, and whatever the disk
// holds when a step fails, reconciliation reads it the way the payment really ended.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <set>
#include <stdexcept>

#include "routes/PaymentStateMachine.h"

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using Estado = TKoCliSiTefPagtoEstado;

namespace {

// Gives the state name used in event strings such as "grava:APROVADO", so expected events are
// written as text.
std::string Nome(Estado e) { return TKoCliSiTefDiario::NomeEstado(e); }

// Everything the machine does, in order: "grava:<STATE>" (or "falha:<STATE>"), "registro",
// "aviso", "confirma", "desfaz".
using Eventos = std::vector<std::string>;

// Fake journal. Each write attempt goes into the shared event list, and each success stores a copy
// keyed by file name. That copy is all a later run can see.
struct DiarioFalso : IPaymentJournal {
  Eventos& eventos;
  // Writes of these states fail; after the first failure of a full disk every write fails.
  std::set<Estado> falhar;
  // discoCheio decides whether the first failure sticks. cheio records that it has happened and
  // makes every later write fail too.
  bool discoCheio = false;
  bool cheio = false;
  std::map<std::string, TKoCliSiTefPagamento> disco;
  int arquivos = 0;
  explicit DiarioFalso(Eventos& e) : eventos(e) {}
  void Write(TKoCliSiTefPagamento& p) override {
    // With discoCheio false, only the states listed in falhar fail. With it true, the first listed
    // failure sets cheio, and all writes after it fail whatever their state.
    if (cheio || falhar.count(p.Estado)) {
      cheio = cheio || discoCheio;
      eventos.push_back("falha:" + Nome(p.Estado));
      // Start is expected to return this exception's message in erro.
      throw std::runtime_error("Não foi possível gravar: disco cheio");
    }
    // The first successful write names the file "registro1", "registro2" and so on. p is the
    // machine's own record, so later writes overwrite the same entry. If the first write fails,
    // Arquivo stays empty and disco stays empty.
    if (p.Arquivo.empty()) p.Arquivo = "registro" + std::to_string(++arquivos);
    disco[p.Arquivo] = p;
    eventos.push_back("grava:" + Nome(p.Estado));
  }
  // at throws if nothing was ever written under that name.
  const TKoCliSiTefPagamento& NoDisco(const std::string& arquivo) { return disco.at(arquivo); }
};

struct BibliotecaFalsa : IPaymentLibrary {
  Eventos& eventos;
  bool pendente = true;
  bool confirmacaoNaoPega = false, desfazimentoNaoPega = false;  // the call returns, the function stays pending
  bool chamadaFalha = false;                                      // the call itself fails
  bool indeterminada = false;                                     // cannot tell whether it is pending
  bool confirmada = false;
  explicit BibliotecaFalsa(Eventos& e) : eventos(e) {}
  // A library with one function pending, as after an approval.
  void Reiniciar() {
    pendente = true;
    confirmacaoNaoPega = desfazimentoNaoPega = chamadaFalha = indeterminada = confirmada = false;
  }
  // The call is logged before anything else, so a failed call still shows in the order.
  // chamadaFalha returns false and leaves the function pending. The NaoPega flags return true yet
  // leave it pending. confirmada changes only while something is pending, so finalizing nothing
  // again does not change it.
  bool Finalize(const TKoCliSiTefPagamento&, bool confirma) override {
    eventos.push_back(confirma ? "confirma" : "desfaz");
    if (chamadaFalha) return false;
    if (confirma ? confirmacaoNaoPega : desfazimentoNaoPega) return true;
    if (pendente) confirmada = confirma;
    pendente = false;
    return true;
  }
  bool Pending(const TKoCliSiTefPagamento&) override {
    // A library that cannot be asked throws, and reconciliation must then leave the record alone.
    if (indeterminada) throw std::runtime_error("biblioteca não carregada");
    return pendente;
  }
};

// Builds answers with the real ClassificarRegistro and the NSU that Aprovacao uses, so the fakes
// get the same Aceita, Recusada or Indefinida decisions that the ClassificarRegistro test checks.
TRetornoApi Resposta(long status, const std::string& corpo = "") {
  return ClassificarRegistro(status, "Status", corpo, "100204942");
}

struct ApiFalsa : ISalesApi {
  Eventos& eventos;
  std::deque<TRetornoApi> registros;  // answers to the registrations in order (then 201 with 123)
  std::deque<TRetornoApi> avisos;     // answers to the notices in order (then 200)
  std::vector<std::string> corpos;
  explicit ApiFalsa(Eventos& e) : eventos(e) {}
  TRetornoApi Register(const TKoCliSiTefPagamento& p) override {
    eventos.push_back("registro");
    corpos.push_back(p.Corpo);
    // With no queued answer, the registration is accepted with payment id "123".
    return Proxima(registros, Resposta(201, R"({"data":123})"));
  }
  TRetornoApi NotifyCanceled(const TKoCliSiTefPagamento& p) override {
    eventos.push_back("aviso");
    // Stores the body the notice would carry, so tests can check the canceled status text.
    corpos.push_back(CorpoCancelado(p.Corpo));
    return Proxima(avisos, Resposta(200));
  }
  // Pops the next queued answer. Once the queue is empty it returns the default every time.
  static TRetornoApi Proxima(std::deque<TRetornoApi>& fila, TRetornoApi padrao) {
    if (fila.empty()) return padrao;
    TRetornoApi r = fila.front();
    fila.pop_front();
    return r;
  }
};

// A transport failure: an error text and no status.
TRetornoApi SemResposta() {
  TRetornoApi r;
  r.erro = "Request Error Timeout was reached";
  return r;
}

// The approved result body for sale 123 and NSU 204942. It is what Registro and the sales API
// receive, and what gets rewritten as canceled when the payment is undone.
const char* kCorpo =
    R"({"type":"result","status":"approved","message":"Transa\u00E7\u00E3o TEF conclu\u00EDda com sucesso.",)"
    R"("transaction_data":[{"sale_id":123,"operation":"debit","nsu_code":"204942","receipt":[]}]})";

// Journal, library and API share one event list, so tests check the order across all three.
struct Maquina : ::testing::Test {
  Eventos eventos;
  DiarioFalso diario{eventos};
  BibliotecaFalsa biblioteca{eventos};
  ApiFalsa api{eventos};
  std::vector<std::string> log;
  // TDateTime counts days, so one minute is 1/1440. The injected clock returns this value, so
  // timestamps and the settling window are exact.
  TDateTime agora = 46000.5;
  // Members are built in declaration order, so eventos and the fakes exist before the machine
  // takes references to them.
  TPaymentStateMachine maquina{diario, [this](const std::string& t) { log.push_back(t); }, [this] { return agora; }};

  // The amount of 1250 cents matches the approval's valor. MesmoPedido compares these fields, so
  // changing one alters which requests count as the same.
  static TTransactionFields Campos() {
    TTransactionFields c;
    c.tipo = "transaction";
    c.fOperacao = 2;
    c.fValorTransacao = Currency::FromCents(1250);
    c.fVenda_Id = 123;
    c.fEmpresa_Id = 77;
    c.fCallbackURL = "https://vendas.example/api/";
    c.fChaveRequisicao = "R1";
    c.fLoja = "00000000";
    c.fTerminal = "AG100101";
    return c;
  }
  static TApproval Aprovacao() {
    TApproval a;
    a.cupom = "123";
    a.data = "20261213";
    a.hora = "101500";
    a.nsu = "100204942";
    a.autorizacao = "654321";
    a.valor = Currency::FromCents(1250);
    a.corpo = kCorpo;
    return a;
  }
  // Starts the operation (its first record) and hands the machine the approval.
  TPaymentResult Aprovar() {
    maquina.Begin(Campos());
    std::string erro;
    EXPECT_TRUE(maquina.Start(erro)) << erro;
    return maquina.Approved(Aprovacao(), biblioteca, api);
  }
  // Reads the disk copy rather than the in-memory record, because only the disk copy survives into
  // a later run.
  const TKoCliSiTefPagamento& Registro() { return diario.NoDisco(maquina.Current()->Arquivo); }
  Eventos Chamadas() {
    Eventos c;
    for (const auto& e : eventos)
      if (e.find(':') == std::string::npos) c.push_back(e);
    return c;
  }

  // What a later run makes of the record the disk holds: it must agree with how the payment
  // really ended (confirmed in the library, or undone and the API told when it may have heard).
  void AssertReconciliacaoConcorda(bool confirmado) {
    // The check rebuilds a later run from nothing but the stored record. That run gets a fresh
    // journal and API, and a library with the same pending flag, so in-memory state cannot hide a
    // wrong disk state.
    TKoCliSiTefPagamento p = Registro();
    Eventos depois;
    DiarioFalso outroDisco{depois};
    outroDisco.disco[p.Arquivo] = p;
    BibliotecaFalsa mesma{depois};
    // Only pendente carries over. The other flags keep their defaults, so the later library acts
    // normally.
    mesma.pendente = biblioteca.pendente;
    ApiFalsa outraApi{depois};
    TPaymentStateMachine outra{outroDisco, [](const std::string&) {}, [this] { return agora; }};
    const TPaymentResult r = outra.Reconcile(p, mesma, outraApi);
    // Left is allowed because it means nothing was touched. A confirmed payment must never see an
    // undo or a cancellation notice.
    if (confirmado) {
      EXPECT_TRUE(r.outcome == TPaymentOutcome::Confirmed || r.outcome == TPaymentOutcome::Left)
          << "a confirmed payment never becomes undone: " << Nome(p.Estado);
      EXPECT_THAT(depois, ::testing::Not(::testing::Contains("desfaz")));
      EXPECT_THAT(depois, ::testing::Not(::testing::Contains("aviso")));
    } else {
      // An undone payment must never be confirmed or registered with the API again.
      EXPECT_THAT(depois, ::testing::Not(::testing::Contains("confirma"))) << Nome(p.Estado);
      EXPECT_THAT(depois, ::testing::Not(::testing::Contains("registro")))
          << "an undone payment is not registered again: " << Nome(p.Estado);
    }
  }
};

}  // namespace

// ---- The live path ----

TEST_F(Maquina, AnAcceptedPaymentIsOnDiskBeforeEachCallAndEndsConfirmed) {
  const TPaymentResult r = Aprovar();
  EXPECT_EQ(r.outcome, TPaymentOutcome::Confirmed);
  // Each external call follows the write that records it: APROVADO before registro, ACEITO after
  // it, and CONFIRMANDO before confirma.
  EXPECT_THAT(eventos, ElementsAre("grava:INICIADO", "grava:APROVADO", "registro", "grava:ACEITO", "grava:CONFIRMANDO",
                                   "confirma", "grava:CONFIRMADO"));
  // The API must receive the approval body exactly as it is stored.
  EXPECT_EQ(api.corpos, std::vector<std::string>{kCorpo}) << "the body the API gets is the one on disk";
  const TKoCliSiTefPagamento& p = Registro();
  // The id 123 comes from the default API answer. company_id 77 comes from Campos, appended after
  // the transaction's own fields.
  EXPECT_EQ(p.PaymentId, "123");
  EXPECT_THAT(p.Resultado, HasSubstr(R"("receipt":[],"payment_id":123,"company_id":77}])"));
  // The acceptance time is stamped from the injected clock. Notify later measures its settling
  // window from it.
  EXPECT_EQ(p.Registrado, agora);
  EXPECT_EQ((std::tuple{p.Tipo, p.Operacao, p.Chave, p.Loja, p.Terminal}),
            (std::tuple{std::string("transaction"), 2, std::string("R1"), std::string("00000000"),
                        std::string("AG100101")}));
  EXPECT_TRUE(biblioteca.confirmada);
}

TEST_F(Maquina, TheSalesApiAnswerDecidesBetweenConfirmUndoAndNotice) {
  struct Caso {
    const char* nome;
    TRetornoApi resposta;
    TPaymentOutcome fim;
    Eventos depoisDoRegistro;
  };
  // Undo followed by a cancellation notice. Used where the API may have stored the sale: an
  // unclear answer or no answer.
  const Eventos desfazEAvisa = {"grava:DESFAZENDO", "desfaz", "grava:AVISO_CANCELAMENTO"};
  // 2xx or 409 with an id confirms. 422 is a clear refusal, undone without a notice. 500, 409
  // without an id, 2xx without an id, and no answer are all unclear, so they are undone and the
  // API is told.
  const Caso casos[] = {
      {"201 com id", Resposta(201, R"({"data":123})"), TPaymentOutcome::Confirmed,
       {"grava:ACEITO", "grava:CONFIRMANDO", "confirma", "grava:CONFIRMADO"}},
      {"409 com o id", Resposta(409, R"({"data":"55","message":"já registrado"})"), TPaymentOutcome::Confirmed,
       {"grava:ACEITO", "grava:CONFIRMANDO", "confirma", "grava:CONFIRMADO"}},
      {"422 recusa", Resposta(422, R"({"message":"venda fechada"})"), TPaymentOutcome::Undone,
       {"grava:DESFAZENDO", "desfaz", "grava:DESFEITO"}},
      {"500", Resposta(500), TPaymentOutcome::Undone, desfazEAvisa},
      {"409 sem id", Resposta(409, R"({"message":"conflito"})"), TPaymentOutcome::Undone, desfazEAvisa},
      {"2xx sem id", Resposta(200, "{}"), TPaymentOutcome::Undone, desfazEAvisa},
      {"sem resposta", SemResposta(), TPaymentOutcome::Undone, desfazEAvisa},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nome);
    eventos.clear();
    // The previous case's finalize cleared pendente, so each case starts with a pending function
    // again.
    biblioteca.pendente = true;
    api.registros = {c.resposta};
    const TPaymentResult r = Aprovar();
    EXPECT_EQ(r.outcome, c.fim);
    Eventos esperados = {"grava:INICIADO", "grava:APROVADO", "registro"};
    esperados.insert(esperados.end(), c.depoisDoRegistro.begin(), c.depoisDoRegistro.end());
    EXPECT_EQ(eventos, esperados);
    // avisar is set exactly when the record ends waiting to send a cancellation notice.
    EXPECT_EQ(r.avisar, c.depoisDoRegistro == desfazEAvisa);
    if (c.fim == TPaymentOutcome::Undone) {
      // An undone record's result carries payment_id 0 and status canceled.
      EXPECT_THAT(Registro().Resultado, HasSubstr(R"("payment_id":0,"company_id":77}],"status":"canceled")"));
    }
    AssertReconciliacaoConcorda(c.fim == TPaymentOutcome::Confirmed);
  }
}

TEST_F(Maquina, AJournalThatStopsTakingWritesNeverLetsAPaymentBeConfirmed) {
  // The disk fills (or turns read-only) at one step: that write and every later one fail.
  struct Caso {
    Estado cheioEm;
    TPaymentOutcome fim;
    bool avisar;
    Eventos eventos;
    Estado noDisco;
  };
  // The disk keeps the last state written before the failure. With APROVADO missing, the API is
  // never called and no notice is due. From ACEITO on, the API has accepted, so the undo needs a
  // notice. Once confirma has run, nothing is undone.
  const Caso casos[] = {
      // Never recorded as approved: the API never hears of it, the library undoes it.
      {Estado::pgAprovado, TPaymentOutcome::Undone, false,
       {"grava:INICIADO", "falha:APROVADO", "desfaz", "falha:DESFEITO"}, Estado::pgIniciado},
      // The API accepted it but that could not be recorded: undone, and the API must hear so.
      {Estado::pgAceito, TPaymentOutcome::Undone, true,
       {"grava:INICIADO", "grava:APROVADO", "registro", "falha:ACEITO", "falha:DESFAZENDO", "desfaz",
        "falha:AVISO_CANCELAMENTO"},
       Estado::pgAprovado},
      {Estado::pgConfirmando, TPaymentOutcome::Undone, true,
       {"grava:INICIADO", "grava:APROVADO", "registro", "grava:ACEITO", "falha:CONFIRMANDO", "falha:DESFAZENDO",
        "desfaz", "falha:AVISO_CANCELAMENTO"},
       Estado::pgAceito},
      // Confirmed already: "confirming" with nothing pending reads as confirmed.
      {Estado::pgConfirmado, TPaymentOutcome::Confirmed, false,
       {"grava:INICIADO", "grava:APROVADO", "registro", "grava:ACEITO", "grava:CONFIRMANDO", "confirma",
        "falha:CONFIRMADO"},
       Estado::pgConfirmando},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(Nome(c.cheioEm));
    eventos.clear();
    biblioteca.Reiniciar();
    diario.cheio = false;
    // discoCheio makes the failure at cheioEm stick, so that write and every later one fail.
    diario.discoCheio = true;
    diario.falhar = {c.cheioEm};
    const TPaymentResult r = Aprovar();
    EXPECT_EQ(r.outcome, c.fim);
    EXPECT_EQ(r.avisar, c.avisar);
    EXPECT_EQ(eventos, c.eventos);
    // falhaDiario reports the journal failure whenever the payment ended undone here.
    EXPECT_EQ(r.falhaDiario.empty(), c.fim == TPaymentOutcome::Confirmed);
    EXPECT_EQ(Registro().Estado, c.noDisco);
    // The library's actual final state must match the outcome: confirmed only in the last case.
    EXPECT_EQ(biblioteca.confirmada, c.fim == TPaymentOutcome::Confirmed);
    AssertReconciliacaoConcorda(c.fim == TPaymentOutcome::Confirmed);
  }
}

TEST_F(Maquina, AJournalThatCannotStartRefusesBeforeTheLibraryIsAsked) {
  // With the first write failing, Start returns false, sets no current record and leaves the disk
  // empty. No approval can go ahead without a record.
  diario.falhar = {Estado::pgIniciado};
  maquina.Begin(Campos());
  std::string erro;
  EXPECT_FALSE(maquina.Start(erro));
  EXPECT_EQ(erro, "Não foi possível gravar: disco cheio");
  EXPECT_FALSE(maquina.Current().has_value());
  EXPECT_TRUE(diario.disco.empty());
}

// Confirmation returning with the function still pending counts as failure. Since the API
// accepted, the payment is undone and a notice is due.
TEST_F(Maquina, ALibraryThatDoesNotTakeTheConfirmationOrTheUndo) {
  // The confirmation does not take: undone, and the API that accepted it is told.
  biblioteca.confirmacaoNaoPega = true;
  TPaymentResult r = Aprovar();
  EXPECT_EQ(r.outcome, TPaymentOutcome::Undone);
  EXPECT_TRUE(r.avisar);
  EXPECT_THAT(eventos, ElementsAre("grava:INICIADO", "grava:APROVADO", "registro", "grava:ACEITO",
                                   "grava:CONFIRMANDO", "confirma", "grava:DESFAZENDO", "desfaz",
                                   "grava:AVISO_CANCELAMENTO"));
  AssertReconciliacaoConcorda(false);

  // The undo does not take either: the record stays "undoing" for the reconciliation, not done.
  eventos.clear();
  biblioteca.Reiniciar();
  biblioteca.desfazimentoNaoPega = true;
  // A 404 is a refusal, so no notice follows. The undo then fails to take, so the record stays
  // DESFAZENDO with the function still pending, for reconciliation to finish.
  api.registros = {Resposta(404)};
  r = Aprovar();
  EXPECT_EQ(r.outcome, TPaymentOutcome::Undone);
  EXPECT_FALSE(r.avisar);
  EXPECT_EQ(Registro().Estado, Estado::pgDesfazendo);
  EXPECT_TRUE(biblioteca.pendente);
  AssertReconciliacaoConcorda(false);

  // A call that fails outright is a confirmation that did not take.
  eventos.clear();
  biblioteca.Reiniciar();
  // chamadaFalha makes both finalize calls return false, so the undo fails after the confirmation
  // does.
  biblioteca.chamadaFalha = true;
  r = Aprovar();
  EXPECT_EQ(r.outcome, TPaymentOutcome::Undone);
  EXPECT_EQ(Registro().Estado, Estado::pgDesfazendo) << "the undo failed too: it stays for the reconciliation";
}

TEST_F(Maquina, AConfirmationThatDidNotTakeAndCannotBeRecordedAsUndoneStaysForTheReconciliation) {
  biblioteca.confirmacaoNaoPega = true;
  // The confirmation fails to take, and the DESFAZENDO write meant to follow it fails.
  diario.falhar = {Estado::pgDesfazendo};
  const TPaymentResult r = Aprovar();
  // With the disk still saying CONFIRMANDO, undoing now would contradict what reconciliation will
  // do. The machine reports Unsettled and leaves the pending function alone.
  EXPECT_EQ(r.outcome, TPaymentOutcome::Unsettled);
  EXPECT_THAT(Chamadas(), ElementsAre("registro", "confirma")) << "no undo: the disk says confirming";
  EXPECT_EQ(Registro().Estado, Estado::pgConfirmando);
  EXPECT_TRUE(biblioteca.pendente);
  EXPECT_THAT(maquina.Current()->Resultado, HasSubstr(R"("status":"approved")"))
      << "the page is told what the next run will make of it";
  // The next run confirms it.
  biblioteca.confirmacaoNaoPega = false;
  diario.falhar.clear();
  // Reconcile updates the record it is given, so it receives a copy of the disk's record.
  TKoCliSiTefPagamento p = Registro();
  EXPECT_EQ(maquina.Reconcile(p, biblioteca, api).outcome, TPaymentOutcome::Confirmed);
  EXPECT_TRUE(biblioteca.confirmada);
}

TEST_F(Maquina, AnApprovalWithNothingToRegisterOrThatThePageGaveUpOnIsOnlyUndone) {
  maquina.Begin(Campos());
  std::string erro;
  ASSERT_TRUE(maquina.Start(erro));
  // A refused approval is only undone: no APROVADO write and no registration. EndWithoutApproval
  // then stores the given result under NAO_APROVADO.
  EXPECT_EQ(maquina.Refused(Aprovacao(), biblioteca).outcome, TPaymentOutcome::Undone);
  maquina.EndWithoutApproval(ResultadoNaoRealizado("unauthorized"));
  EXPECT_THAT(eventos, ElementsAre("grava:INICIADO", "desfaz", "grava:NAO_APROVADO"));
  EXPECT_EQ(Registro().Resultado, ResultadoNaoRealizado("unauthorized"));
}

// ---- Reconciliation ----

TEST_F(Maquina, ReconciliationOfEachStateWithAndWithoutThePendingFunction) {
  struct Caso {
    Estado estado;
    bool pendente;
    TRetornoApi api;
    TPaymentOutcome fim;
    Eventos eventos;
    Estado depois;
  };
  const TRetornoApi aceita = Resposta(201, R"({"data":123})");
  // The states, pending or not: INICIADO becomes NAO_APROVADO. APROVADO or ACEITO with nothing
  // pending needs only the notice. APROVADO still pending is registered again and follows the live
  // path. ACEITO pending is confirmed. CONFIRMANDO ends confirmed either way. DESFAZENDO ends
  // DESFEITO, calling undo only while pending.
  const Caso casos[] = {
      {Estado::pgIniciado, true, aceita, TPaymentOutcome::NotApproved, {"grava:NAO_APROVADO"}, Estado::pgNaoAprovado},
      {Estado::pgAprovado, false, aceita, TPaymentOutcome::Undone, {"grava:AVISO_CANCELAMENTO"},
       Estado::pgAvisoCancelamento},
      {Estado::pgAprovado, true, aceita, TPaymentOutcome::Confirmed,
       {"grava:APROVADO", "registro", "grava:ACEITO", "grava:CONFIRMANDO", "confirma", "grava:CONFIRMADO"},
       Estado::pgConfirmado},
      {Estado::pgAprovado, true, Resposta(500), TPaymentOutcome::Undone,
       {"grava:APROVADO", "registro", "grava:DESFAZENDO", "desfaz", "grava:AVISO_CANCELAMENTO"},
       Estado::pgAvisoCancelamento},
      {Estado::pgAprovado, true, Resposta(409, R"({"data":123})"), TPaymentOutcome::Confirmed,
       {"grava:APROVADO", "registro", "grava:ACEITO", "grava:CONFIRMANDO", "confirma", "grava:CONFIRMADO"},
       Estado::pgConfirmado},
      {Estado::pgAprovado, true, Resposta(409), TPaymentOutcome::Undone,
       {"grava:APROVADO", "registro", "grava:DESFAZENDO", "desfaz", "grava:AVISO_CANCELAMENTO"},
       Estado::pgAvisoCancelamento},
      {Estado::pgAprovado, true, Resposta(422), TPaymentOutcome::Undone,
       {"grava:APROVADO", "registro", "grava:DESFAZENDO", "desfaz", "grava:DESFEITO"}, Estado::pgDesfeito},
      {Estado::pgAceito, true, aceita, TPaymentOutcome::Confirmed,
       {"grava:CONFIRMANDO", "confirma", "grava:CONFIRMADO"}, Estado::pgConfirmado},
      {Estado::pgAceito, false, aceita, TPaymentOutcome::Undone, {"grava:AVISO_CANCELAMENTO"},
       Estado::pgAvisoCancelamento},
      {Estado::pgConfirmando, true, aceita, TPaymentOutcome::Confirmed, {"confirma", "grava:CONFIRMADO"},
       Estado::pgConfirmado},
      {Estado::pgConfirmando, false, aceita, TPaymentOutcome::Confirmed, {"grava:CONFIRMADO"}, Estado::pgConfirmado},
      {Estado::pgDesfazendo, true, aceita, TPaymentOutcome::Undone, {"desfaz", "grava:DESFEITO"}, Estado::pgDesfeito},
      {Estado::pgDesfazendo, false, aceita, TPaymentOutcome::Undone, {"grava:DESFEITO"}, Estado::pgDesfeito},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(Nome(c.estado) + (c.pendente ? " pendente" : " sem pendência"));
    eventos.clear();
    biblioteca.Reiniciar();
    biblioteca.pendente = c.pendente;
    api.registros = {c.api};
    // Builds the record an earlier run would have left. Arquivo is set, so writes here overwrite
    // "antigo" rather than naming a new file.
    TKoCliSiTefPagamento p = RegistroDoPedido(Campos());
    p.Estado = c.estado;
    p.Arquivo = "antigo";
    p.Corpo = kCorpo;
    p.Empresa = 77;
    const TPaymentResult r = maquina.Reconcile(p, biblioteca, api);
    EXPECT_EQ(r.outcome, c.fim);
    EXPECT_EQ(eventos, c.eventos);
    EXPECT_EQ(p.Estado, c.depois);
    // avisar is set exactly when the record ends in AVISO_CANCELAMENTO. Every reconciliation
    // returns a log line.
    EXPECT_EQ(r.avisar, c.depois == Estado::pgAvisoCancelamento);
    EXPECT_FALSE(r.linha.empty());
  }
}

TEST_F(Maquina, ALibraryThatCannotTellLeavesTheRecordAsItIs) {
  biblioteca.indeterminada = true;
  TKoCliSiTefPagamento p = RegistroDoPedido(Campos());
  p.Estado = Estado::pgAceito;
  p.Arquivo = "antigo";
  const TPaymentResult r = maquina.Reconcile(p, biblioteca, api);
  // When the library cannot say whether anything is pending, nothing is written or called, and the
  // exception text goes into the log line.
  EXPECT_EQ(r.outcome, TPaymentOutcome::Left);
  EXPECT_TRUE(eventos.empty());
  EXPECT_THAT(r.linha, HasSubstr("biblioteca não carregada"));
}

// ---- Notices ----

TEST_F(Maquina, ANoticeIsHeardOnA2xxAndOnA4xxOnlyOnceTheRegistrationHadTimeToBeSaved) {
  // The settling window is 10 minutes from Registrado, so a 404 or 409 right after registration is
  // not taken as proof the sale is gone.
  maquina.SetAssentamento(std::chrono::minutes(10));
  struct Caso {
    const char* nome;
    TRetornoApi resposta;
    double minutosDesdeORegistro;
    bool ouvido;
  };
  // A 2xx is heard at once. A 404 counts only after the window has passed (9.9 minutes no, 10.1
  // yes). A 409 inside the window, a 500, or no answer is never heard, not even after 60 minutes.
  const Caso casos[] = {
      {"200", Resposta(200), 0, true},
      {"204", Resposta(204), 0, true},
      {"404 durante o assentamento", Resposta(404), 9.9, false},
      {"404 depois do assentamento", Resposta(404), 10.1, true},
      {"409 durante", Resposta(409), 1, false},
      {"500", Resposta(500), 60, false},
      {"sem resposta", SemResposta(), 60, false},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nome);
    eventos.clear();
    TKoCliSiTefPagamento p = RegistroDoPedido(Campos());
    p.Estado = Estado::pgAvisoCancelamento;
    p.Arquivo = "avisar";
    p.Corpo = kCorpo;
    // Minutes become TDateTime days by dividing by 1440. For example, 10.1 minutes is about
    // 0.00701 days before agora.
    p.Registrado = agora - c.minutosDesdeORegistro / 1440.0;
    api.avisos = {c.resposta};
    std::string motivo;
    EXPECT_EQ(maquina.Notify(p, api, motivo), c.ouvido);
    EXPECT_EQ(motivo.empty(), c.ouvido);
    // A heard notice closes the record as DESFEITO with an empty motivo. Otherwise it stays in
    // AVISO_CANCELAMENTO for a later try.
    EXPECT_EQ(p.Estado, c.ouvido ? Estado::pgDesfeito : Estado::pgAvisoCancelamento);
    EXPECT_THAT(api.corpos.back(), HasSubstr(R"("status":"canceled","message":"Ocorreu um erro)"));
  }
}

// ---- Pure parts ----

TEST(ClassificarRegistro, OnlyAnIdForThisNsuAccepts) {
  struct Caso {
    long status;
    const char* corpo;
    TRespostaApi resposta;
    const char* id;
  };
  // The cases pin the rule: only 200, 201 and 409 with a positive id accept, whether the id is a
  // number or a digit string without a leading zero. A nsu_code, if present, must match the NSU. A
  // 19-digit id is not accepted. 404 and 422 refuse. Every other answer is unclear.
  const Caso casos[] = {
      {201, R"({"data":123})", TRespostaApi::Aceita, "123"},
      {200, R"({"data":"456"})", TRespostaApi::Aceita, "456"},
      {409, R"({"data":789})", TRespostaApi::Aceita, "789"},
      {201, R"({"data":7,"nsu_code":"100204942"})", TRespostaApi::Aceita, "7"},
      {409, R"({"data":7,"nsu_code":"999"})", TRespostaApi::Indefinida, ""},
      {409, R"({"message":"já existe"})", TRespostaApi::Indefinida, ""},
      {200, "", TRespostaApi::Indefinida, ""},
      {200, R"({"data":0})", TRespostaApi::Indefinida, ""},
      {200, R"({"data":"0"})", TRespostaApi::Indefinida, ""},
      {200, R"({"data":"0123"})", TRespostaApi::Indefinida, ""},
      {200, R"({"data":-5})", TRespostaApi::Indefinida, ""},
      {200, R"({"data":1234567890123456789})", TRespostaApi::Indefinida, ""},
      {205, R"({"data":9})", TRespostaApi::Indefinida, ""},
      {302, "", TRespostaApi::Indefinida, ""},
      {500, R"({"data":9})", TRespostaApi::Indefinida, ""},
      {404, "", TRespostaApi::Recusada, ""},
      {422, R"({"message":"venda fechada"})", TRespostaApi::Recusada, ""},
  };
  for (const Caso& c : casos) {
    const TRetornoApi r = ClassificarRegistro(c.status, "Texto", c.corpo, "100204942");
    EXPECT_EQ(r.resposta, c.resposta) << c.status << " " << c.corpo;
    EXPECT_EQ(r.paymentId, c.id) << c.status << " " << c.corpo;
  }
  // With a JSON message the reason quotes code and message. Otherwise it gives the status and its
  // text.
  EXPECT_EQ(ClassificarRegistro(422, "Unprocessable", R"({"message":"venda fechada"})", "").motivo,
            "Code: 422 - Message: venda fechada");
  EXPECT_EQ(ClassificarRegistro(404, "Not Found", "nada", "").motivo, "404 - Not Found");
}

TEST(MesmoPedido, EveryBoundFieldMustAgree) {
  TTransactionFields base = Maquina::Campos();
  const TKoCliSiTefPagamento registro = RegistroDoPedido(base);
  EXPECT_TRUE(MesmoPedido(registro, base));
  TTransactionFields outroNome = base;
  outroNome.fPayerName = "Outra";
  outroNome.fSessaoTransacao = "outra sessão";
  outroNome.fCallbackURL = "https://outra/";
  // Payer name, session and callback URL are not bound to the request, so these changes still
  // match.
  EXPECT_TRUE(MesmoPedido(registro, outroNome)) << "a new session of the same terminal may repeat it";
  const std::vector<std::pair<const char*, std::function<void(TTransactionFields&)>>> mudancas = {
      {"tipo", [](TTransactionFields& c) { c.tipo = "cancellation"; }},
      {"operação", [](TTransactionFields& c) { c.fOperacao = 3; }},
      {"valor", [](TTransactionFields& c) { c.fValorTransacao = Currency::FromCents(9900); }},
      {"parcelas", [](TTransactionFields& c) { c.fQtdParcelas = 3; }},
      {"venda", [](TTransactionFields& c) { c.fVenda_Id = 124; }},
      {"empresa", [](TTransactionFields& c) { c.fEmpresa_Id = 78; }},
      {"loja", [](TTransactionFields& c) { c.fLoja = "00000001"; }},
      {"terminal", [](TTransactionFields& c) { c.fTerminal = "AG100102"; }},
  };
  // Changing any one of the eight bound fields makes a different request.
  for (const auto& [nome, mudar] : mudancas) {
    TTransactionFields c = base;
    mudar(c);
    EXPECT_FALSE(MesmoPedido(registro, c)) << nome;
  }
  // A cancellation is bound to the sale it undoes; a reprint to no amount.
  TTransactionFields cancelamento = base;
  cancelamento.tipo = "cancellation";
  cancelamento.fNsuCancelamento = "204942";
  TTransactionFields outraVenda = cancelamento;
  outraVenda.fNsuCancelamento = "204943";
  // A cancellation is also bound to fNsuCancelamento. A reprint ignores the amount.
  EXPECT_FALSE(MesmoPedido(RegistroDoPedido(cancelamento), outraVenda));
  TTransactionFields reimpressao = base;
  reimpressao.tipo = "reprint";
  TTransactionFields outroValorGuardado = reimpressao;
  outroValorGuardado.fValorTransacao = Currency::FromCents(1);
  EXPECT_TRUE(MesmoPedido(RegistroDoPedido(reimpressao), outroValorGuardado));
}

TEST(Transicoes, OnlyConfirmingLeadsToConfirmedAndFinishedRecordsStayFinished) {
  const Estado todos[] = {Estado::pgIniciado,     Estado::pgAprovado, Estado::pgAceito,
                          Estado::pgConfirmando,  Estado::pgDesfazendo, Estado::pgAvisoCancelamento,
                          Estado::pgConfirmado,   Estado::pgDesfeito, Estado::pgNaoAprovado};
  // CONFIRMADO is reachable only from CONFIRMANDO or from itself. CONFIRMADO, DESFEITO and
  // NAO_APROVADO lead only to themselves, so a finished record never changes state.
  for (Estado de : todos) {
    EXPECT_EQ(TPaymentStateMachine::Permitida(de, Estado::pgConfirmado),
              de == Estado::pgConfirmando || de == Estado::pgConfirmado)
        << Nome(de);
    const bool finalizado = de == Estado::pgConfirmado || de == Estado::pgDesfeito || de == Estado::pgNaoAprovado;
    for (Estado para : todos)
      if (finalizado) EXPECT_EQ(TPaymentStateMachine::Permitida(de, para), para == de) << Nome(de) << "->" << Nome(para);
  }
  // "Confirming" goes on only to the end or to the undo that a failed confirmation calls for.
  EXPECT_FALSE(TPaymentStateMachine::Permitida(Estado::pgConfirmando, Estado::pgAvisoCancelamento));
  EXPECT_FALSE(TPaymentStateMachine::Permitida(Estado::pgConfirmando, Estado::pgDesfeito));
}
