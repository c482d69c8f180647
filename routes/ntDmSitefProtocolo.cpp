// TDmSitef protocol: creation, dispatch by route, the reply helpers, and reading the client's
// answers while an operation runs.
#include <sys/stat.h>

#include <thread>

#include "platform/DateTime.h"
#include "platform/Exception.h"
#include "platform/Files.h"
#include "routes/ntDmSitef.h"

namespace {

std::optional<TJsonValue> ParseObject(const std::string& text) {
  auto value = ParseJson(text);
  if (!value || !value->IsObject()) return std::nullopt;
  return value;
}

}  // namespace

TDmSitef::TDmSitef(IServiceHost& host, TKoCliSiTef::CriarDriver criarDriver)
    : fHost(host),
      FSessionList(std::make_unique<TSessionList>()),
      fKoCliSiTef(std::make_unique<TKoCliSiTef>(nullptr, std::move(criarDriver))) {
  fKoCliSiTef->SetName("KoCliSiTef");
  fKoCliSiTef->SetTelevenda(false);
  fKoCliSiTef->SetEsperaSTS(7);
  TKoCliSiTefIdentificacao& id = fKoCliSiTef->Identificacao();
  id.SetNomeAplicacao("Solvero TEF Server");
  id.SetVersaoAplicacao("1.0");
  id.SetSoftwareHouse("Solvero");
  id.SetRazaoSocial("Solvero Sistemas");

  // Single-level creation, as the folder of the TEF log is named after the start-up day.
  const TDateTime hoje = Now();
  const std::string log = fHost.ExeFolder() + "Log";
  const std::string mes = log + Files::kPathSeparator + FormatDateTime("mm-yyyy", hoje);
  ::mkdir(log.c_str(), 0755);
  ::mkdir(mes.c_str(), 0755);
  fKoCliSiTef->SetArqLOG(mes + Files::kPathSeparator + "TEF-" + FormatDateTime("dd-mm-yyyy", hoje) + ".log");
  LigarEventos();
}

TDmSitef::~TDmSitef() = default;

TKoCliSiTefCliSiTef& TDmSitef::CliSiTef() { return dynamic_cast<TKoCliSiTefCliSiTef&>(fKoCliSiTef->TEFCliSiTef()); }

std::string TDmSitef::Segredo() {
  const std::string configurado = fHost.IniConfig().ReadString("sitef", "jwt_secret", "");
  return configurado.empty() ? kSegredoPadrao : configurado;
}

std::chrono::milliseconds TDmSitef::Limite(const char* chave, std::chrono::milliseconds padrao) {
  const int configurado = fHost.IniConfig().ReadInteger("sitef", chave, 0);
  return configurado > 0 ? std::chrono::milliseconds(configurado) : padrao;
}

// ---- Replies ----

void TDmSitef::SendClientMessage(const std::string& pMsg) {
  if (FIdContext) FIdContext->SendClientMessage(pMsg);
}

std::string TDmSitef::BuildErrorMessage(const std::string& message) {
  return WriteJson(TJsonValue::Object().Add("type", "error").Add("message", message));
}

std::string TDmSitef::GetJsonField(const TJsonValue& object, const std::string& name) {
  const TJsonValue* v = object.Find(name);
  if (!v) throw Exception("Campo " + name + " nao encontrado.");
  return v->AsText();
}

void TDmSitef::SendSampleMsg(const std::string& pMsg) {
  SendClientMessage(WriteJson(TJsonValue::Object()
                                  .Add("type", "message")
                                  .Add("message", pMsg)
                                  .Add("options", TJsonValue::Array())
                                  .Add("can_cancel", false)));
}

void TDmSitef::SetCanCancel(bool value) {
  fPodeCancelar = value;
  SendClientMessage(WriteJson(TJsonValue::Object().Add("type", "can_cancel").Add("can_cancel", value)));
}

// ---- Dispatch ----

void TDmSitef::RouteTargeting(IClientConnection& connection, const std::string& message) {
  // A short wait covers the moment between another client's result and the end of its request.
  std::unique_lock<std::recursive_timed_mutex> lock(fMutex, kEsperaOcupado);
  if (!lock.owns_lock()) {
    // Another client's operation holds the TEF component. A second transaction and a pin-pad
    // question are ignored then, as while any transaction runs; anything else is told to wait.
    const std::optional<TJsonValue> objeto = ParseObject(message);
    if (!objeto) return;
    const TJsonValue* route = objeto->Find("route");
    const std::string r = route ? route->AsText() : std::string();
    if (r == "/transaction" || r == "/pinpad/status" || r == "/transaction/cancel") return;
    connection.SendClientMessage(BuildErrorMessage("Há uma operação TEF em andamento. Tente novamente em instantes."));
    return;
  }
  FIdContext = &connection;
  Dispatch(message);
  FProcessandoMsg = false;
}

void TDmSitef::ConnectionClosed(IClientConnection& connection) {
  std::lock_guard<std::recursive_timed_mutex> lock(fMutex);
  if (FIdContext == &connection) FIdContext = nullptr;
  try {
    fKoCliSiTef->CancelarTransacoesPendentes();
  } catch (const std::exception& e) {
    fHost.GravaLog(std::string("Erro ao cancelar transações pendentes: ") + e.what());
  }
}

void TDmSitef::Dispatch(const std::string& message) {
  // Text that is not a JSON object is ignored: no reply, the connection stays.
  const std::optional<TJsonValue> objeto = ParseObject(message);
  if (!objeto) return;
  try {
    const std::string route = GetJsonField(*objeto, "route");
    if (route == "/session/start") {
      try {
        CreateSession(message, FIdContext);
      } catch (const std::exception&) {
        SendError("Dados de sessão inválidos.");
      }
      return;
    }
    TSession* session = nullptr;
    if (route != "/version" && route != "/print") {
      const bool semSessao = route == "/transaction" && GetJsonField(*objeto, "type") == "confirmation";
      if (!semSessao && !ValidateSession(message, session)) return;
    }
    if (route == "/session/finish") {
      FinishSession(message, *session);
    } else if (route == "/initialize") {
      InitializeSiTef(message, *session);
    } else if (route == "/pinpad/status") {
      CheckPinpad(message, *session);
    } else if (route == "/version") {
      CheckFileVersion(message);
    } else if (route == "/transaction") {
      StartTransaction(message, session);
    } else if (route == "/transaction/cancel") {
      CancelTransactionInProgress(message);
    } else if (route == "/print") {
      Print(*objeto);
    }
  } catch (const std::exception& e) {
    SendError(e.what());
  }
}

// ---- Reading the client's answers ----

std::string TDmSitef::GetClientResponse() {
  while (FAguardandoRespCanc) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  std::optional<std::string> mensagem;
  if (!fLastContentReceived.empty()) {
    mensagem = std::move(fLastContentReceived);
    fLastContentReceived.clear();
  } else if (FIdContext) {
    // One deadline for the whole wait, a message already arriving included.
    const auto limite = std::chrono::steady_clock::now() + Limite("client_answer_timeout_ms", fTempoRespostaCliente);
    while (!mensagem && FIdContext->Connected()) {
      const auto resta = std::chrono::duration_cast<std::chrono::milliseconds>(limite - std::chrono::steady_clock::now());
      if (resta.count() <= 0) break;
      mensagem = FIdContext->ReadClientMessage(resta);
      if (mensagem && mensagem->empty()) mensagem.reset();
    }
  }
  if (!mensagem) {
    fCancelado = true;
    fProcessando = false;
    fHost.GravaLog("GetClientResponse: timeout aguardando resposta do cliente.");
    return "";
  }

  const std::optional<TJsonValue> objeto = ParseObject(*mensagem);
  if (!objeto) return "";
  std::string route;
  if (const TJsonValue* r = objeto->Find("route")) {
    route = r->AsText();
  } else {
    SendError("Campo route nao encontrado.");
  }
  if (route == "/transaction") return WriteJson(*objeto);
  if (route == "/transaction/cancel") CancelTransactionInProgress(*mensagem);
  return "";
}

void TDmSitef::PollClientMessage() {
  if (fCancelado || !FIdContext) return;
  FProcessandoMsg = true;
  FAguardandoRespCanc = true;
  fLastContentReceived.clear();
  struct Limpeza {
    TDmSitef& dm;
    ~Limpeza() {
      dm.FProcessandoMsg = false;
      dm.FAguardandoRespCanc = false;
    }
  } limpeza{*this};

  // The data is already waiting: a short limit covers the rest of a frame still arriving.
  const std::optional<std::string> mensagem = FIdContext->ReadClientMessage(std::chrono::milliseconds(1000));
  if (!mensagem || mensagem->empty()) return;
  const std::optional<TJsonValue> objeto = ParseObject(*mensagem);
  if (!objeto) return;  // a poll expects an object; anything else is dropped
  if (GetJsonField(*objeto, "type") == "cancellation") {
    if (fPodeCancelar) fCancelado = true;
  } else {
    fLastContentReceived = *mensagem;
  }
}
