// TDmSitef: the data module. Holds the TEF component and the open sessions, parses every client
// message and dispatches it by route, and hosts the route handlers. Its implementation is split
// by concern: protocol and dispatch, sessions, small routes, transaction, prompt bridge, payments,
// printing.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/DateTime.h"
#include "platform/LogText.h"
#include "routes/ClientConnection.h"
#include "routes/Json.h"
#include "routes/PaymentStateMachine.h"
#include "routes/ServiceHost.h"
#include "tef/KoCliSiTef.h"
#include "tef/KoCliSiTefDiario.h"
#include "tef/KoCliSiTefTef.h"

// One open session, with the sale its token describes.
class TSession {
 public:
  TSession(std::string uuid, TDateTime expiration, IClientConnection* idContext)
      : FIdContext(idContext),
        FIdSerial(idContext ? idContext->Serial() : 0),
        FSession_UUID(std::move(uuid)),
        FExpirationDateTime(expiration) {}
  const std::string& Session_UUID() const { return FSession_UUID; }
  TDateTime ExpirationDateTime() const { return FExpirationDateTime; }
  IClientConnection* IdContext() const { return FIdContext; }
  // The serial of the connection that opened it (0: none).
  std::uint64_t IdSerial() const { return FIdSerial; }

  // The sale of this session: set from the token's claims at the start; a transaction request
  // may name another sale id, which the session then keeps.
  int fVenda_Id = 0;
  int fEmpresa_Id = 0;
  std::string fCallbackURL;
  TJsonValue FClaims;
  // The terminal the session's token configured: store code and terminal number.
  std::string fCodigoLoja, fNumeroTerminal;

 private:
  IClientConnection* FIdContext;  // recorded, not used for routing (it may be gone)
  std::uint64_t FIdSerial;
  std::string FSession_UUID;
  TDateTime FExpirationDateTime;  // local time
};

// The open sessions, in order of creation; owns them. Not locked: the data module guards it.
class TSessionList {
 public:
  TSession& AddItem(const std::string& uuid, TDateTime expiration, IClientConnection* idContext);
  void DeleteItem(const std::string& uuid);
  std::shared_ptr<TSession> GetSession(const std::string& uuid);
  // A session of that identifier exists and has not expired at the given local time.
  bool IsOpen(const std::string& uuid, TDateTime agora);
  // Removes every session expired at the given local time.
  void PurgeExpired(TDateTime agora);
  // A session opened by the connection of that serial has not expired at the given local time.
  bool HeldBy(std::uint64_t serial, TDateTime agora);
  int Count() const { return static_cast<int>(FList.size()); }

 private:
  std::vector<std::shared_ptr<TSession>> FList;
};

class TDmSitef : public IMessageTarget {
 public:
  // Limits, in one place; tests shorten the answer wait.
  static constexpr std::chrono::milliseconds kTempoRespostaCliente{120000};
  static constexpr int kValidadeSessaoSegundos = 1800;
  static constexpr const char* kSegredoPadrao = "Hq7wLm2ZcT9vXb4NpK6sRd3JfY8gUa5E";
  static constexpr const char* kUrlTlsPadrao = "tls-prod.fiservapp.com";
  // How long a message of another client waits for the TEF component to become free.
  static constexpr std::chrono::milliseconds kEsperaOcupado{2000};
  static constexpr std::chrono::milliseconds kTempoCallback{60000};
  // Telling the sales API that a payment did not happen: each try's limit, and the first pause
  // before the next try (doubled after every failure, up to the longest).
  static constexpr std::chrono::milliseconds kTempoAvisoCancelamento{15000};
  static constexpr std::chrono::milliseconds kIntervaloAviso{10000};
  static constexpr std::chrono::milliseconds kIntervaloAvisoMaximo{300000};
  // Finished payments are kept this long for repeated request ids.
  static constexpr int kDiasDiario = 2;
  static constexpr std::size_t kMaxChaveRequisicao = 64;
  static constexpr std::size_t kMaxCaixaMensagens = 64;

  // DataModuleCreate: session list, log folders, the TEF log's name. Without a factory the
  // component builds the real CliSiTef driver.
  explicit TDmSitef(IServiceHost& host, TKoCliSiTef::CriarDriver criarDriver = {});
  // DataModuleDestroy: ends waits at once and waits for a running transaction to finish.
  ~TDmSitef() override;

  // ---- IMessageTarget ----
  void RouteTargeting(IClientConnection& connection, const std::string& message) override;
  void ConnectionClosed(IClientConnection& connection) override;
  // The connection opened a session that is still open, or owns the running transaction.
  bool ConnectionInUse(const IClientConnection& connection) override;

  // ---- Protocol ----
  // To the connection whose message this thread handles; on the transaction's own thread, to the
  // connection that owns the transaction now. False when it could not be sent.
  bool SendClientMessage(const std::string& pMsg);
  // The connection whose message the calling thread handles (none on the transaction's thread).
  static IClientConnection* CurrentConnection();
  static std::string BuildErrorMessage(const std::string& message);
  // The member as text; raises "Campo <name> nao encontrado." when it is absent.
  static std::string GetJsonField(const TJsonValue& object, const std::string& name);
  void SendSampleMsg(const std::string& pMsg);
  void SetCanCancel(bool value);
  std::string GetClientResponse();
  void PollClientMessage();

  // ---- Sessions ----
  // With the TEF component busy (an operation runs), only a session for the terminal the library
  // is configured for is opened, and nothing of the library is touched.
  void CreateSession(const std::string& pConfig, IClientConnection* pIdContext, bool tefOcupado = false);
  void FinishSession(const std::string& pContent, TSession& pSession);
  bool ValidateSession(const std::string& pContent, std::shared_ptr<TSession>& session);
  static std::string NewSessionUuid();
  static std::string FormatUtcIso8601(TDateTime local);

  // ---- Prompt bridge: handlers of the TEF component's events ----
  void KoCliSiTefExibeMenu(const std::string& titulo, const std::vector<std::string>& opcoes, int& itemSelecionado,
                           bool& voltarMenu);
  void KoCliSiTefObtemCampo(const std::string& titulo, int tamanhoMinimo, int tamanhoMaximo, int tipoCampo,
                            TKoCliSiTefCliSiTefOperacaoCampo operacao, AnsiString& resposta, bool& digitado,
                            bool& voltarMenu);
  void KoCliSiTefExibeMsg(TKoCliSiTefOperacaoMensagem operacao, const std::string& mensagem, int& modalResult);
  void KoCliSiTefAguardaResp(const std::string& arquivo, int segundosTimeOut, bool& interromper);
  void KoCliSiTefInfoECF(TKoCliSiTefInfoECF operacao, std::string& retorno);
  void KoCliSiTefComandaECFImprimeVia(TKoCliSiTefTipoRelatorio tipo, int via, const std::vector<std::string>& linhas,
                                      int& retorno);
  void ControlDisplayMessage(const std::string& pMessage, TKoCliSiTefOperacaoMensagem pOperation, int& pModalResult);
  void GetQuestionResponse(int& pModalResult);
  void CancelTransactionInProgress(const std::string& pContent);
  // Limits of the prompt bridge (tests shorten them).
  void SetTempoDestaqueVia(std::chrono::milliseconds total, std::chrono::milliseconds passo) {
    fTempoDestaqueVia = total;
    fPassoDestaqueVia = passo;
  }

  // ---- Transactions: route, result and the sales API callback ----
  void StartTransaction(const std::string& pContent, std::shared_ptr<TSession> pSession);
  void KoCliSiTefDepoisConfirmarTransacoes(TKoCliSiTefRespostasPendentes& respostasPendentes);
  // Posts the registration of the running payment, logs a refusal and tells the page of a failure
  // to reach the API.
  TRetornoApi SendTransactionCallback(const TKoCliSiTefPagamento& pagamento);
  static std::string GenerateJWT(const std::string& secretKey, const TJsonValue* claims);
  // Adds (or replaces) a member at the end of the first "transaction_data" object.
  static void SetTransactionDataValue(TJsonValue& resultado, const std::string& nome, TJsonValue valor);
  // Limit of the sales API request (tests shorten it).
  void SetTempoCallback(std::chrono::milliseconds v) { fTempoCallback = v; }

  // ---- Payments that must survive a crash ----
  // Finishes every payment the journal holds open (after a crash, a timeout or a lost answer):
  // confirms, undoes or tells the sales API, as the library's pending state and the record say.
  // False when a payment the library must still confirm is left: no new function may start then
  // (the library would undo it).
  bool ReconcilePayments();
  TKoCliSiTefDiario& Diario() { return *fDiario; }
  // The running operation and the life of its payment.
  TPaymentStateMachine& Pagamentos() { return *fPagamentos; }
  // "/transaction/status": what became of an operation, by its request_id or by the session's sale.
  void TransactionStatus(const std::string& pContent, TSession& pSession);

  // ---- The running transaction (one at a time in the whole service) ----
  // Takes the TEF component for one operation, waiting up to the given time; false when busy.
  bool ClaimTef(std::chrono::milliseconds espera);
  void ReleaseTef();
  // The transaction's messages go to its owner; the owner's messages come to its mailbox.
  void OpenTransaction(IClientConnection* dono, const std::string& sessao, const std::string& chave);
  void CloseTransaction();
  bool TransactionRunning();
  // Messages handed to the running transaction and not taken yet (tests).
  std::size_t MessagesWaiting();
  // Results kept for sessions whose page was away (tests).
  std::size_t KeptResults();

  // ---- Small routes ----
  void InitializeSiTef(const std::string& pContent, TSession& pSession);
  void CheckPinpad(const std::string& pContent, TSession& pSession);
  void CheckFileVersion(const std::string& pContent);
  static std::string GetFileVersionText(const std::string& fileName);

  // ---- Print route (ntDmSitefImpressao.cpp) ----
  void Print(TJsonValue& pRequest);
  void PrintData(const std::string& FileType, std::string Data);
  static std::string CleanBase64(std::string text);
  // Decodes the cleaned text into a new temporary file of that type next to the executable and
  // returns its path; raises with the decoder's or the file system's text.
  std::string SaveBase64ToFile(std::string text, const std::string& fileType);

  // ---- State ----
  TKoCliSiTef& KoCliSiTef() { return *fKoCliSiTef; }
  TKoCliSiTefCliSiTef& CliSiTef();
  TSessionList& SessionList() { return *FSessionList; }
  IServiceHost& Host() { return fHost; }
  void SetTempoRespostaCliente(std::chrono::milliseconds v) { fTempoRespostaCliente = v; }
  void SetEsperaOcupado(std::chrono::milliseconds v) { fEsperaOcupado = v; }
  // The HMAC secret of the tokens: INI key jwt_secret, or the built-in one.
  std::string Segredo();
  // What the text of a failure to initialize the library leaves out, for the log: the reasons nested
  // in it and the configuration the library was given; empty when nothing is nested. Never throws.
  std::string MotivoParaLog(const std::exception& e);

  // The last receipt notice of the running function (its thread only).
  std::string fUltimaMsg;
  bool FTLSConnection = false;

  // Protocol flags.
  std::atomic<bool> FProcessandoMsg{false};
  std::string fLastContentReceived;
  std::atomic<bool> fPodeCancelar{false};
  std::atomic<bool> fCancelado{false};
  std::atomic<bool> fProcessando{false};

 private:
  struct TTransacaoEmCurso {
    std::string sessao, chave;
    IClientConnection* dono = nullptr;
    // Answers (and cancellations) of the client, in the order they came.
    std::deque<std::string> caixa;
    bool aceitaRespostas = true;
    // The owner left and a wait ran out: later prompts end at once until a connection takes over.
    bool esperaEsgotada = false;
    // What a connection that takes over must see again.
    std::string prompt, qrcode, aviso;
  };
  // A "/transaction" request as read: members it leaves out are empty.
  struct TPedidoTransacao {
    std::string tipo;
    int operacao = 0;
    std::optional<std::string> payerName;
    std::string nsuCancelamento;
    TDateTime dataCancelamento = 0;
    std::optional<int> vendaId;
    Currency valor;
    int parcelas = 0;
    std::string chave;
    std::shared_ptr<TSession> sessao;
  };
  struct TTrabalho {
    std::thread thread;
    std::atomic<bool> fim{false};
  };

  bool SendError(const std::string& message) { return SendClientMessage(BuildErrorMessage(message)); }
  void LigarEventos();
  // The cancellation question after an abandoned menu or field.
  void PerguntarCancelamento();
  void ContagemDestaqueVia(const std::string& texto);
  void Dispatch(IClientConnection& connection, TJsonValue& objeto, const std::string& message);
  // Hands a message to the running transaction when it belongs there; true when it did.
  bool RouteToTransaction(IClientConnection& connection, const TJsonValue& objeto, const std::string& message);
  std::string LibraryFolder() const;
  // A limit from the INI (milliseconds, for tests and special set-ups) or the built-in one.
  std::chrono::milliseconds Limite(const char* chave, std::chrono::milliseconds padrao);

  // Sends to the transaction's owner, serialized with the replay of a takeover.
  bool EnviarAoDono(const std::string& msg);
  // A prompt that waits for an answer (kept to be shown again after a takeover).
  void EnviarPrompt(const std::string& msg);
  // A result: the last word of the transaction. Kept for the session when nobody received it;
  // true when it went out now.
  bool EnviarResultado(const std::string& msg);
  void DeliverPendingResults(const std::string& sessao, IClientConnection& connection);
  std::optional<std::string> ProximaMensagem(std::chrono::milliseconds espera);
  // Takes the oldest message of the mailbox (the lock held); nullopt when it is empty.
  std::optional<std::string> TomarDaCaixa();
  // The transaction's last word is on its way: later messages of the page are not answers.
  void EncerrarRespostas();
  // True when a message for the transaction waits, or arrives within the time.
  bool EsperarMensagem(std::chrono::milliseconds espera);
  // A QR code shown while the library waits (kept to be shown again after a takeover).
  void MostrarQRCode(const std::string& msg);

  void ExecutarTransacao(std::shared_ptr<TPedidoTransacao> pedido);
  // Runs the library function of a request whose first record is on disk.
  void ExecutarFuncao(const TPedidoTransacao& pedido, int& funcoesAntes);
  void FimDeTrabalhos(bool todos);
  std::string ResultadoNegativo();
  // Reads a "/transaction" request (its members as the route reads them); raises with the text
  // the page gets.
  static void LerPedido(const TJsonValue& objeto, TPedidoTransacao& pedido);
  // The fields of the operation the request asks for, with the session's sale and terminal and the
  // values a request leaves out kept from the last one.
  TTransactionFields CamposDoPedido(const TPedidoTransacao& pedido, const std::shared_ptr<TSession>& sessao);
  static std::string ErroChaveReusada(const std::string& chave);

  // Payments (ntDmSitefPagamentos.cpp).
  class TBibliotecaPagamentos;
  class TApiPagamentos;
  // What the library approved, for the journal.
  TApproval Aprovacao(const TJsonValue& resultado, const std::string& documento);
  // Registers the approved result and confirms or undoes it; the result becomes what the page gets.
  void RegistrarEConfirmar(TJsonValue& resultado, const std::string& documento, bool vazio);
  // An approval the page will not get (it gave up): undone in the library.
  void DesfazerAprovacao(const TJsonValue& resultado, const std::string& documento);
  // An error the page must acknowledge (a confirmation without options).
  void ConfirmarErro(const std::string& texto);
  TRetornoApi PostarCallback(const std::string& destino, const std::string& corpo, const std::string& nsu,
                             std::chrono::milliseconds limite);
  // Notices the sales API must still hear: on disk, and those the journal could not record.
  void AgendarAviso(const TKoCliSiTefPagamento& p);
  void LacoDeAvisos();
  void IniciarAvisos();
  void EncerrarAvisos();
  void Pausa(const char* momento);

  IServiceHost& fHost;
  std::unique_ptr<TSessionList> FSessionList;
  std::unique_ptr<TKoCliSiTef> fKoCliSiTef;
  std::unique_ptr<TKoCliSiTefDiario> fDiario;
  std::chrono::milliseconds fTempoRespostaCliente = kTempoRespostaCliente;
  std::chrono::milliseconds fTempoCallback = kTempoCallback;
  std::chrono::milliseconds fEsperaOcupado = kEsperaOcupado;
  std::chrono::milliseconds fTempoDestaqueVia{3000};
  std::chrono::milliseconds fPassoDestaqueVia{500};

  // Guards the sessions, the running transaction's routing and the TEF claim. Never held across
  // a call that can block (a send, a wait for the client, the library, the sales API).
  std::mutex fEstado;
  std::condition_variable fMudou;
  bool fTefOcupado = false;
  bool fEncerrando = false;
  std::optional<TTransacaoEmCurso> fTransacao;
  IClientConnection* fEnviandoPara = nullptr;
  std::map<std::string, std::deque<std::string>> fResultadosPendentes;
  // Sends to the owner and the replay of a takeover, one at a time.
  std::mutex fEnvioDono;
  std::vector<std::unique_ptr<TTrabalho>> fTrabalhos;

  std::unique_ptr<TDiskPaymentJournal> fDiarioPagamentos;
  TDateTime fUltimoExpurgo = 0;  // when finished records were last purged (reconciliation's thread)
  std::unique_ptr<TPaymentStateMachine> fPagamentos;

  // The notices to the sales API: retried with growing pauses by a thread of their own.
  struct TAviso {
    TKoCliSiTefPagamento pagamento;
    std::chrono::steady_clock::time_point proxima;
    std::chrono::milliseconds pausa{0};
  };
  std::mutex fTravaAvisos;
  std::condition_variable fMudouAvisos;
  std::map<std::string, TAviso> fAvisos;  // by record file
  bool fAvisosLidos = false;              // the journal's pending notices were taken in
  bool fAvisosEncerrando = false;
  std::thread fThreadAvisos;
};
