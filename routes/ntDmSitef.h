// TDmSitef: the data module. Holds the TEF component and the open sessions, parses every client
// message and dispatches it by route, and hosts the route handlers. Its implementation is split
// by concern: protocol and dispatch, sessions, small routes, transactions, printing.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/DateTime.h"
#include "routes/ClientConnection.h"
#include "routes/Json.h"
#include "routes/ServiceHost.h"
#include "tef/KoCliSiTef.h"
#include "tef/KoCliSiTefTef.h"

// One open session.
class TSession {
 public:
  TSession(std::string uuid, TDateTime expiration, IClientConnection* idContext)
      : FIdContext(idContext), FSession_UUID(std::move(uuid)), FExpirationDateTime(expiration) {}
  const std::string& Session_UUID() const { return FSession_UUID; }
  TDateTime ExpirationDateTime() const { return FExpirationDateTime; }
  IClientConnection* IdContext() const { return FIdContext; }

 private:
  IClientConnection* FIdContext;  // recorded, not used for routing
  std::string FSession_UUID;
  TDateTime FExpirationDateTime;  // local time
};

// The open sessions, in order of creation; owns them.
class TSessionList {
 public:
  TSession& AddItem(const std::string& uuid, TDateTime expiration, IClientConnection* idContext);
  void DeleteItem(const std::string& uuid);
  TSession* GetSession(const std::string& uuid);
  // Removes every session expired at the given local time.
  void PurgeExpired(TDateTime agora);
  int Count() const { return static_cast<int>(FList.size()); }

 private:
  std::vector<std::unique_ptr<TSession>> FList;
};

class TDmSitef : public IMessageTarget {
 public:
  // Limits, in one place; tests shorten the answer wait.
  static constexpr std::chrono::milliseconds kTempoRespostaCliente{120000};
  static constexpr int kValidadeSessaoSegundos = 1800;
  static constexpr const char* kSegredoPadrao = "Hq7wLm2ZcT9vXb4NpK6sRd3JfY8gUa5E";
  static constexpr const char* kUrlTlsPadrao = "tls-prod.fiservapp.com";
  // How long a message of a second client waits for another client's operation to end.
  static constexpr std::chrono::milliseconds kEsperaOcupado{2000};

  // DataModuleCreate: session list, log folders, the TEF log's name. Without a factory the
  // component builds the real CliSiTef driver.
  explicit TDmSitef(IServiceHost& host, TKoCliSiTef::CriarDriver criarDriver = {});
  ~TDmSitef() override;  // DataModuleDestroy

  // ---- IMessageTarget ----
  void RouteTargeting(IClientConnection& connection, const std::string& message) override;
  void ConnectionClosed(IClientConnection& connection) override;

  // ---- Protocol ----
  void SendClientMessage(const std::string& pMsg);
  static std::string BuildErrorMessage(const std::string& message);
  // The member as text; raises "Campo <name> nao encontrado." when it is absent.
  static std::string GetJsonField(const TJsonValue& object, const std::string& name);
  void SendSampleMsg(const std::string& pMsg);
  void SetCanCancel(bool value);
  std::string GetClientResponse();
  void PollClientMessage();

  // ---- Sessions ----
  void CreateSession(const std::string& pConfig, IClientConnection* pIdContext);
  void FinishSession(const std::string& pContent, TSession& pSession);
  bool ValidateSession(const std::string& pContent, TSession*& session);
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
  void StartTransaction(const std::string& pContent, TSession* pSession);
  void KoCliSiTefDepoisConfirmarTransacoes(TKoCliSiTefRespostasPendentes& respostasPendentes);
  bool SendTransactionCallback(TJsonValue& resultado);
  static std::string GenerateJWT(const std::string& secretKey, const TJsonValue* claims);
  // Adds (or replaces) a member at the end of the first "transaction_data" object.
  static void SetTransactionDataValue(TJsonValue& resultado, const std::string& nome, TJsonValue valor);
  // Limit of the sales API request (tests shorten it).
  void SetTempoCallback(std::chrono::milliseconds v) { fTempoCallback = v; }

  // ---- Small routes ----
  void InitializeSiTef(const std::string& pContent, TSession& pSession);
  void CheckPinpad(const std::string& pContent, TSession& pSession);
  void CheckFileVersion(const std::string& pContent);
  static std::string GetFileVersionText(const std::string& fileName);

  // ---- Print route (ntDmSitefImpressao.cpp) ----
  void Print(const TJsonValue& pRequest);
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
  // The HMAC secret of the tokens: INI key jwt_secret, or the built-in one.
  std::string Segredo();

  std::string fUltimaMsg;
  int fOperacao = 0;
  std::string fPayerName;
  std::string fNsuCancelamento;
  int fQtdParcelas = 0;
  bool fConcluido = false;
  Currency fValorTransacao;
  int fVenda_Id = 0;
  int fEmpresa_Id = 0;
  std::string fCallbackURL;
  bool FTLSConnection = false;

  // Protocol flags.
  bool FProcessandoMsg = false;
  bool FAguardandoRespCanc = false;
  std::string fLastContentReceived;
  bool fPodeCancelar = false;
  bool fCancelado = false;
  bool fProcessando = false;

 private:
  void SendError(const std::string& message) { SendClientMessage(BuildErrorMessage(message)); }
  void LigarEventos();
  // The cancellation question after an abandoned menu or field.
  void PerguntarCancelamento();
  void ContagemDestaqueVia(const std::string& texto);
  void Dispatch(const std::string& message);
  std::string LibraryFolder() const;
  // A limit from the INI (milliseconds, for tests and special set-ups) or the built-in one.
  std::chrono::milliseconds Limite(const char* chave, std::chrono::milliseconds padrao);

  IServiceHost& fHost;
  std::unique_ptr<TSessionList> FSessionList;
  std::unique_ptr<TKoCliSiTef> fKoCliSiTef;
  IClientConnection* FIdContext = nullptr;
  std::chrono::milliseconds fTempoRespostaCliente = kTempoRespostaCliente;
  std::chrono::milliseconds fTempoCallback{60000};
  std::chrono::milliseconds fTempoDestaqueVia{3000};
  std::chrono::milliseconds fPassoDestaqueVia{500};
  // One client message at a time in the whole service: the TEF component and the protocol
  // state are single.
  std::recursive_timed_mutex fMutex;
};
