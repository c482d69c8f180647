// The life of a payment: every operation the TEF component runs, from the record written before
// the library is asked, through the library's approval, the sales API's answer and the
// confirmation or undo, to the notice that tells the API a payment did not happen. Every external
// call is made only after the record that lets a later run finish it is on disk; a write that
// fails ends the sequence on the side that record still reads as. The live path and the
// reconciliation of what an earlier run left open run the same transitions.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "platform/Currency.h"
#include "platform/DateTime.h"
#include "routes/Json.h"
#include "routes/SalesApiAnswer.h"
#include "tef/KoCliSiTefDiario.h"

// How the log names a payment: its sale and NSU.
std::string IdentificacaoPagamento(const TKoCliSiTefPagamento& p);

// Where the records live. Write throws when the disk does not hold the new state afterwards.
class IPaymentJournal {
 public:
  virtual ~IPaymentJournal() = default;
  virtual void Write(TKoCliSiTefPagamento& p) = 0;
};

// The journal on disk.
class TDiskPaymentJournal : public IPaymentJournal {
 public:
  explicit TDiskPaymentJournal(TKoCliSiTefDiario& diario) : fDiario(diario) {}
  void Write(TKoCliSiTefPagamento& p) override { fDiario.Gravar(p); }

 private:
  TKoCliSiTefDiario& fDiario;
};

// The library's side of a function it approved.
class IPaymentLibrary {
 public:
  virtual ~IPaymentLibrary() = default;
  // Tells the library to confirm or undo the function; false when the call itself failed.
  virtual bool Finalize(const TKoCliSiTefPagamento& p, bool confirm) = 0;
  // Whether the library still holds the function pending; throws when it cannot tell.
  virtual bool Pending(const TKoCliSiTefPagamento& p) = 0;
};

// The shop's sales API: the registration of an approved payment and the notice that it did not
// happen.
class ISalesApi {
 public:
  virtual ~ISalesApi() = default;
  virtual TRetornoApi Register(const TKoCliSiTefPagamento& p) = 0;
  virtual TRetornoApi NotifyCanceled(const TKoCliSiTefPagamento& p) = 0;
};

// The running operation as the page asked for it. Fields a request leaves out keep the values of
// the last one (the payer's name, the sale, the amount and instalments).
struct TTransactionFields {
  std::string tipo;  // "transaction", "cancellation" or "reprint"
  int fOperacao = 0;
  std::string fPayerName;
  std::string fNsuCancelamento;
  TDateTime fDataCancelamento = 0;
  int fQtdParcelas = 0;
  Currency fValorTransacao;
  int fVenda_Id = 0;
  int fEmpresa_Id = 0;
  std::string fCallbackURL;
  std::string fChaveRequisicao;
  std::string fSessaoTransacao;
  // The terminal of the session that asked.
  std::string fLoja, fTerminal;
};

// The first record of an operation, from its fields.
TKoCliSiTefPagamento RegistroDoPedido(const TTransactionFields& campos);
// A request and a record are the same request when everything the client's key is bound to agrees.
bool MesmoPedido(const TKoCliSiTefPagamento& registro, const TTransactionFields& pedido);

// What the library approved, as the result handler knows it.
struct TApproval {
  std::string cupom, data, hora;  // how the library knows the function
  std::string nsu, autorizacao;
  Currency valor;
  std::string corpo;  // the registration body: the approved result before payment_id and company_id
};

enum class TPaymentOutcome {
  Confirmed,    // confirmed in the library; the sales API holds it
  Undone,       // undone (or left for the library to undo): the API refused it, or is told it did not happen
  Unsettled,    // accepted by the API and still pending in the library: the next reconciliation confirms it
  NotApproved,  // the function never reached an approval
  Left,         // could not be settled now (the library or the journal could not be read or written)
};

struct TPaymentResult {
  TPaymentOutcome outcome = TPaymentOutcome::Left;
  // A journal write failed on the way (its text), which decided the outcome.
  std::string falhaDiario;
  // The registration's answer, when one was made.
  std::optional<TRetornoApi> api;
  // The sales API must be told the payment did not happen.
  bool avisar = false;
  // Reconciliation: what happened, for the log.
  std::string linha;
};

class TPaymentStateMachine {
 public:
  using Log = std::function<void(const std::string&)>;
  using Clock = std::function<TDateTime()>;

  // A "404"/4xx answer to a notice within this time after the registration was sent may come
  // from an API still saving the registration: the notice is not taken as heard.
  static constexpr std::chrono::milliseconds kAssentamento{600000};

  TPaymentStateMachine(IPaymentJournal& journal, Log log, Clock agora);

  void SetAssentamento(std::chrono::milliseconds v) { fAssentamento = v; }

  // ---- The running operation ----
  // Takes the fields of the operation about to run; its record is written by Start.
  void Begin(const TTransactionFields& campos);
  TTransactionFields Fields() const;
  void ClearCancellationNsu();
  // An approved result was produced for the running operation.
  bool Concluido() const;
  void SetConcluido(bool v);
  // Before the library is asked: the operation's first record. False, with the reason, when the
  // journal cannot be written (nothing may be asked of the library then).
  bool Start(std::string& erro);
  // The library approved: record, register, then confirm or undo.
  TPaymentResult Approved(const TApproval& aprovacao, IPaymentLibrary& biblioteca, ISalesApi& api);
  // An approval with nothing to register: undone.
  TPaymentResult Refused(const TApproval& aprovacao, IPaymentLibrary& biblioteca);
  // The function ended without an approval; the page got this result.
  void EndWithoutApproval(const std::string& resultado);
  // Whether the page received the result (a repeated request is answered from the record).
  void Delivered(bool entregue);
  // The running operation's record (none before Start or after a failed one).
  std::optional<TKoCliSiTefPagamento> Current() const;

  // ---- Any record ----
  // Settles a record an earlier run left open (not one waiting for its notice).
  TPaymentResult Reconcile(TKoCliSiTefPagamento& p, IPaymentLibrary& biblioteca, ISalesApi& api);
  // One attempt to tell the sales API that the payment did not happen; true when it has heard,
  // otherwise why not.
  bool Notify(TKoCliSiTefPagamento& p, ISalesApi& api, std::string& motivo);

  // The transitions a record may make (a rewrite in the same state included).
  static bool Permitida(TKoCliSiTefPagtoEstado de, TKoCliSiTefPagtoEstado para);

 private:
  // Proof that a record's state is on disk: only such a state lets an external call be made.
  class TGravado {
    friend class TPaymentStateMachine;
    explicit TGravado(TKoCliSiTefPagtoEstado e) : estado(e) {}

   public:
    const TKoCliSiTefPagtoEstado estado;
  };

  // Writes the record in its new state; on failure the record keeps the state the disk holds.
  std::optional<TGravado> Mover(TKoCliSiTefPagamento& p, TKoCliSiTefPagtoEstado para, std::string* falha = nullptr);
  // The state the record holds on disk (every state change goes through Mover).
  static TGravado NoDisco(const TKoCliSiTefPagamento& p) { return TGravado(p.Estado); }

  TRetornoApi Registrar(const TGravado& g, const TKoCliSiTefPagamento& p, ISalesApi& api);
  bool Confirmar(const TGravado& g, const TKoCliSiTefPagamento& p, IPaymentLibrary& biblioteca);
  bool DesfazerNaBiblioteca(const TGravado& g, const TKoCliSiTefPagamento& p, IPaymentLibrary& biblioteca);

  TPaymentResult RegistrarEDecidir(const TGravado& g, TKoCliSiTefPagamento& p, IPaymentLibrary& biblioteca,
                                   ISalesApi& api, TPaymentResult r);
  TPaymentResult ConfirmarAceito(TKoCliSiTefPagamento& p, IPaymentLibrary& biblioteca, TPaymentResult r);
  // Undoes it; naBiblioteca false when the library holds nothing pending any more.
  TPaymentResult Desfazer(TKoCliSiTefPagamento& p, bool avisar, IPaymentLibrary* biblioteca, TPaymentResult r);
  // Runs a step on the running operation's record; only the operation's own thread runs steps.
  TPaymentResult NoAtual(const std::function<TPaymentResult(TKoCliSiTefPagamento&)>& passo);

  IPaymentJournal& fJournal;
  Log fLog;
  Clock fAgora;
  std::chrono::milliseconds fAssentamento = kAssentamento;

  // The running operation: its fields, whether it produced an approved result, and its record.
  mutable std::mutex fTrava;
  TTransactionFields fCampos;
  bool fConcluido = false;
  std::optional<TKoCliSiTefPagamento> fAtual;
};
