// TDmSitef protocol: creation, dispatch by route, the reply helpers, the running transaction's
// routing (its owner, its mailbox, a takeover by another connection of its session) and reading
// the client's answers while it runs.
#include <algorithm>
#include <filesystem>

#include <thread>

#include "platform/DateTime.h"
#include "platform/Exception.h"
#include "platform/Files.h"
#include "routes/ntDmSitef.h"
#include "tef/KoCliSiTefUtil.h"

namespace {

// The connection whose message this thread is handling; none on the transaction's own thread.
thread_local IClientConnection* tConexao = nullptr;

struct ConexaoDaThread {
  IClientConnection* anterior;
  explicit ConexaoDaThread(IClientConnection* c) : anterior(tConexao) { tConexao = c; }
  ~ConexaoDaThread() { tConexao = anterior; }
};

std::optional<TJsonValue> ParseObject(const std::string& text) {
  auto value = ParseJson(text);
  if (!value || !value->IsObject()) return std::nullopt;
  return value;
}

std::string Texto(const TJsonValue& objeto, const char* nome) {
  const TJsonValue* v = objeto.Find(nome);
  return v ? v->AsText() : std::string();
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
  std::error_code semErro;
  std::filesystem::create_directory(log, semErro);
  std::filesystem::create_directory(mes, semErro);
  fKoCliSiTef->SetArqLOG(mes + Files::kPathSeparator + "TEF-" + FormatDateTime("dd-mm-yyyy", hoje) + ".log");
  fDiario = std::make_unique<TKoCliSiTefDiario>(CaminhoComBarra(fKoCliSiTef->PathBackup()) + "Pagamentos",
                                                [this](const std::string& t) { fHost.GravaLog(t); });
  fDiarioPagamentos = std::make_unique<TDiskPaymentJournal>(*fDiario);
  fPagamentos = std::make_unique<TPaymentStateMachine>(
      *fDiarioPagamentos, [this](const std::string& t) { fHost.GravaLog(t); }, [] { return Now(); });
  LigarEventos();
  IniciarAvisos();
}

TDmSitef::~TDmSitef() {
  {
    std::lock_guard lock(fEstado);
    fEncerrando = true;
  }
  fMudou.notify_all();
  FimDeTrabalhos(true);
  EncerrarAvisos();
}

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

IClientConnection* TDmSitef::CurrentConnection() { return tConexao; }

bool TDmSitef::SendClientMessage(const std::string& pMsg) {
  if (tConexao) return tConexao->SendClientMessage(pMsg);
  return EnviarAoDono(pMsg);
}

bool TDmSitef::EnviarAoDono(const std::string& msg) {
  std::lock_guard envio(fEnvioDono);
  IClientConnection* dono = nullptr;
  {
    std::lock_guard lock(fEstado);
    if (!fTransacao || !fTransacao->dono) return false;
    dono = fTransacao->dono;
    fEnviandoPara = dono;
  }
  // The owner's thread waits in ConnectionClosed while this send is on its way, so the
  // connection outlives it.
  const bool ok = dono->SendClientMessage(msg);
  {
    std::lock_guard lock(fEstado);
    fEnviandoPara = nullptr;
  }
  fMudou.notify_all();
  return ok;
}

void TDmSitef::EnviarPrompt(const std::string& msg) {
  {
    std::lock_guard lock(fEstado);
    if (fTransacao) {
      fTransacao->prompt = msg;
      fTransacao->qrcode.clear();
    }
  }
  SendClientMessage(msg);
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
  const std::string msg = WriteJson(TJsonValue::Object()
                                        .Add("type", "message")
                                        .Add("message", pMsg)
                                        .Add("options", TJsonValue::Array())
                                        .Add("can_cancel", false));
  if (!tConexao) {
    std::lock_guard lock(fEstado);
    if (fTransacao) fTransacao->aviso = pMsg.empty() ? std::string() : msg;
  }
  SendClientMessage(msg);
}

void TDmSitef::SetCanCancel(bool value) {
  fPodeCancelar = value;
  SendClientMessage(WriteJson(TJsonValue::Object().Add("type", "can_cancel").Add("can_cancel", value)));
}

// ---- The TEF claim and the running transaction ----

bool TDmSitef::ClaimTef(std::chrono::milliseconds espera) {
  std::unique_lock lock(fEstado);
  if (!fMudou.wait_for(lock, espera, [&] { return !fTefOcupado || fEncerrando; }) || fEncerrando) return false;
  fTefOcupado = true;
  return true;
}

void TDmSitef::ReleaseTef() {
  {
    std::lock_guard lock(fEstado);
    fTefOcupado = false;
  }
  fMudou.notify_all();
}

void TDmSitef::OpenTransaction(IClientConnection* dono, const std::string& sessao, const std::string& chave) {
  std::lock_guard lock(fEstado);
  fTransacao.emplace();
  fTransacao->dono = dono;
  fTransacao->sessao = sessao;
  fTransacao->chave = chave;
  // A message set aside during the last transaction must not answer this one's first prompt.
  fLastContentReceived.clear();
}

void TDmSitef::CloseTransaction() {
  std::size_t sobras = 0;
  {
    std::lock_guard lock(fEstado);
    if (fTransacao) sobras = fTransacao->caixa.size();
    fTransacao.reset();
  }
  fMudou.notify_all();
  if (sobras > 0)
    fHost.GravaLog("Respostas do cliente sem pergunta descartadas ao fim da transação: " + std::to_string(sobras));
}

bool TDmSitef::TransactionRunning() {
  std::lock_guard lock(fEstado);
  return fTransacao.has_value();
}

std::size_t TDmSitef::MessagesWaiting() {
  std::lock_guard lock(fEstado);
  return fTransacao ? fTransacao->caixa.size() : 0;
}

std::size_t TDmSitef::KeptResults() {
  std::lock_guard lock(fEstado);
  std::size_t n = 0;
  for (const auto& [sessao, fila] : fResultadosPendentes) n += fila.size();
  return n;
}

std::optional<std::string> TDmSitef::TomarDaCaixa() {
  if (!fTransacao || fTransacao->caixa.empty()) return std::nullopt;
  std::string m = std::move(fTransacao->caixa.front());
  fTransacao->caixa.pop_front();
  return m;
}

void TDmSitef::EncerrarRespostas() {
  std::lock_guard lock(fEstado);
  if (!fTransacao) return;
  fTransacao->aceitaRespostas = false;
  fTransacao->prompt.clear();
}

bool TDmSitef::RouteToTransaction(IClientConnection& connection, const TJsonValue& objeto,
                                  const std::string& message) {
  const std::string route = Texto(objeto, "route");
  const std::string tipo = Texto(objeto, "type");
  const std::string sessao = Texto(objeto, "session_uuid");
  // A request for an operation (a cancellation of an earlier sale carries its "operation"), as
  // opposed to an answer or the request to stop the running one.
  const bool novoPedido = route == "/transaction" && (tipo == "transaction" || tipo == "reprint" ||
                                                      (tipo == "cancellation" && objeto.Find("operation")));
  // A request takes the running operation over only when it is the same request: the same
  // request_id (or none on both) and everything that id is bound to. Read before the lock.
  std::optional<TTransactionFields> pedido;
  if (novoPedido && TransactionRunning()) {
    try {
      TPedidoTransacao lido;
      LerPedido(objeto, lido);
      std::shared_ptr<TSession> s;
      {
        std::lock_guard lock(fEstado);
        if (FSessionList->IsOpen(sessao, Now())) s = FSessionList->GetSession(sessao);
      }
      if (s) pedido = CamposDoPedido(lido, s);
    } catch (const std::exception&) {
      // Not a valid request: not the running one either.
    }
  }
  const TTransactionFields emCurso = fPagamentos->Fields();
  std::vector<std::string> reexibir;
  std::string sessaoAssumida;
  bool despachar = false;
  bool descartou = false;
  bool chaveReusada = false;
  {
    std::lock_guard lock(fEstado);
    if (!fTransacao || !fTransacao->aceitaRespostas) return false;
    TTransacaoEmCurso& t = *fTransacao;
    const bool doDono = t.dono == &connection;
    const bool mesmoPedido =
        pedido && pedido->fChaveRequisicao == t.chave && MesmoPedido(RegistroDoPedido(emCurso), *pedido);
    // The same request_id for another request takes nothing over: it is refused.
    chaveReusada = pedido && !t.chave.empty() && pedido->fChaveRequisicao == t.chave && !mesmoPedido;
    // Answers follow the session; a repeated request follows its request_id too, from a new
    // session of the same terminal (a page that lost its session).
    const bool daSessao = !sessao.empty() && sessao == t.sessao && (!novoPedido || mesmoPedido);
    const bool daChave = mesmoPedido && !t.chave.empty();
    if (!chaveReusada && !doDono && !daSessao && !daChave) return false;
    if (!chaveReusada && !doDono) {
      // The page reloaded or reconnected: the transaction follows it.
      t.dono = &connection;
      t.esperaEsgotada = false;
      sessaoAssumida = t.sessao;
      for (const std::string* m : {&t.qrcode, &t.aviso}) {
        if (!m->empty()) reexibir.push_back(*m);
      }
      if (fPodeCancelar)
        reexibir.push_back(WriteJson(TJsonValue::Object().Add("type", "can_cancel").Add("can_cancel", true)));
      if (!t.prompt.empty()) reexibir.push_back(t.prompt);
    }
    // Answers and cancellations are the transaction's to read, in order; a repeated request for
    // the running operation only takes it over. Any other route (a status or version question, a
    // session of its own) is handled as usual, also for the owner: it is no answer to a prompt.
    const bool resposta = !objeto.Find("route") || route == "/transaction" || route == "/transaction/cancel";
    if (!chaveReusada && !novoPedido && resposta) {
      if (t.caixa.size() >= kMaxCaixaMensagens) {
        descartou = true;
        t.caixa.pop_front();
      }
      t.caixa.push_back(message);
    } else if (!chaveReusada && !novoPedido) {
      despachar = true;
    }
  }
  fMudou.notify_all();
  if (chaveReusada) {
    const std::string texto = ErroChaveReusada(pedido->fChaveRequisicao);
    fHost.GravaLog("Pedido recusado: " + texto);
    connection.SendClientMessage(BuildErrorMessage(texto));
    return true;
  }
  if (descartou) fHost.GravaLog("Mensagem do cliente descartada: a transação não lê as respostas a tempo.");
  if (!sessaoAssumida.empty()) {
    fHost.GravaLog("Transação em andamento assumida por nova conexão da sessão " + sessaoAssumida + ".");
    DeliverPendingResults(sessaoAssumida, connection);
  }
  if (!reexibir.empty()) {
    std::lock_guard envio(fEnvioDono);
    for (const std::string& m : reexibir) connection.SendClientMessage(m);
  }
  return !despachar;
}

// ---- Dispatch ----

void TDmSitef::RouteTargeting(IClientConnection& connection, const std::string& message) {
  ConexaoDaThread atual(&connection);
  // Text that is not a JSON object is ignored: no reply, the connection stays.
  std::optional<TJsonValue> objeto = ParseObject(message);
  if (!objeto) return;
  if (RouteToTransaction(connection, *objeto, message)) return;
  Dispatch(connection, *objeto, message);
  FProcessandoMsg = false;
}

void TDmSitef::ConnectionClosed(IClientConnection& connection) {
  std::string sessao;
  {
    std::unique_lock lock(fEstado);
    if (fTransacao && fTransacao->dono == &connection) {
      // The sale goes on: another connection of its session may take it over.
      fTransacao->dono = nullptr;
      sessao = fTransacao->sessao;
      fMudou.notify_all();
    }
    // A send to this connection may be on its way; it ends at once now that the socket is closed.
    fMudou.wait(lock, [&] { return fEnviandoPara != &connection; });
  }
  if (!sessao.empty())
    fHost.GravaLog("Conexão da transação encerrada; aguardando nova conexão da sessão " + sessao + ".");
}

void TDmSitef::Dispatch(IClientConnection& connection, TJsonValue& objeto, const std::string& message) {
  try {
    const std::string route = GetJsonField(objeto, "route");
    static constexpr std::string_view kRotas[] = {"/session/start", "/session/finish", "/initialize",
                                                  "/pinpad/status", "/version", "/transaction",
                                                  "/transaction/status", "/transaction/cancel", "/print"};
    if (std::find(std::begin(kRotas), std::end(kRotas), route) == std::end(kRotas)) {
      // The page gets what the session check answers, or nothing: the log says what happened.
      std::string rotas;
      for (std::string_view r : kRotas) rotas += (rotas.empty() ? "" : ", ") + std::string(r);
      fHost.GravaLog("Rota desconhecida \"" + route + "\" ignorada (as rotas são " + rotas +
                     ", com maiúsculas e minúsculas como escritas); sem session_uuid válido, a resposta é o erro da "
                     "verificação de sessão.");
    }
    // The TEF component serves one operation at a time; others wait a moment for it.
    bool ocupou = false;
    struct Liberacao {
      TDmSitef& dm;
      bool& ocupou;
      ~Liberacao() {
        if (ocupou) dm.ReleaseTef();
      }
    } liberacao{*this, ocupou};
    auto ocupar = [&]() {
      ocupou = ClaimTef(fEsperaOcupado);
      if (!ocupou && route != "/pinpad/status")
        SendError("Há uma operação TEF em andamento. Tente novamente em instantes.");
      return ocupou;
    };

    if (route == "/session/start") {
      // A page that lost its session opens a new one while its sale runs, to take it over.
      ocupou = ClaimTef(fEsperaOcupado);
      try {
        CreateSession(message, &connection, !ocupou);
      } catch (const std::exception&) {
        SendError("Dados de sessão inválidos.");
      }
      return;
    }
    std::shared_ptr<TSession> session;
    if (route != "/version" && route != "/print") {
      const bool semSessao = route == "/transaction" && GetJsonField(objeto, "type") == "confirmation";
      if (!semSessao) {
        if (!ValidateSession(message, session)) return;
        DeliverPendingResults(session->Session_UUID(), connection);
      }
    } else if (route == "/version" && objeto.Find("version") && objeto.Find("download_url")) {
      // Recording an update tells the updater what to install: not for any page that can connect.
      if (!ValidateSession(message, session)) return;
    }
    if (route == "/session/finish") {
      FinishSession(message, *session);
    } else if (route == "/initialize") {
      if (ocupar()) InitializeSiTef(message, *session);
    } else if (route == "/pinpad/status") {
      // Asked while another operation runs, the pin-pad question stays unanswered.
      if (ocupar()) CheckPinpad(message, *session);
    } else if (route == "/version") {
      CheckFileVersion(message);
    } else if (route == "/transaction") {
      StartTransaction(message, session);
    } else if (route == "/transaction/status") {
      TransactionStatus(message, *session);
    } else if (route == "/transaction/cancel") {
      // Another session's transaction is not this client's to cancel.
      if (!TransactionRunning()) CancelTransactionInProgress(message);
    } else if (route == "/print") {
      Print(objeto);
    }
  } catch (const std::exception& e) {
    SendError(e.what());
  }
}

// ---- Results that must reach the page ----

bool TDmSitef::EnviarResultado(const std::string& msg) {
  // The page may send its next request the moment it has this: that one is no answer.
  EncerrarRespostas();
  std::string sessao;
  {
    std::lock_guard lock(fEstado);
    if (fTransacao) sessao = fTransacao->sessao;
  }
  if (SendClientMessage(msg)) return true;
  if (sessao.empty()) return false;
  {
    std::lock_guard lock(fEstado);
    auto& fila = fResultadosPendentes[sessao];
    fila.push_back(msg);
    while (fila.size() > 8) fila.pop_front();
  }
  fHost.GravaLog("Resultado guardado para a próxima conexão da sessão " + sessao + ".");
  return false;
}

void TDmSitef::DeliverPendingResults(const std::string& sessao, IClientConnection& connection) {
  std::deque<std::string> fila;
  {
    std::lock_guard lock(fEstado);
    auto it = fResultadosPendentes.find(sessao);
    if (it == fResultadosPendentes.end()) return;
    fila.swap(it->second);
    fResultadosPendentes.erase(it);
  }
  for (std::size_t i = 0; i < fila.size(); ++i) {
    if (!connection.SendClientMessage(fila[i])) {
      std::lock_guard lock(fEstado);
      auto& resto = fResultadosPendentes[sessao];
      resto.insert(resto.begin(), fila.begin() + static_cast<std::ptrdiff_t>(i), fila.end());
      return;
    }
    fHost.GravaLog("Resultado entregue a nova conexão da sessão " + sessao + ".");
  }
}

// ---- Reading the client's answers ----

std::optional<std::string> TDmSitef::ProximaMensagem(std::chrono::milliseconds espera) {
  std::unique_lock lock(fEstado);
  if (!fTransacao) return std::nullopt;
  const auto limite = std::chrono::steady_clock::now() + espera;
  fMudou.wait_until(lock, limite, [&] {
    return fEncerrando || !fTransacao || !fTransacao->caixa.empty() || !fTransacao->aceitaRespostas;
  });
  return TomarDaCaixa();
}

bool TDmSitef::EsperarMensagem(std::chrono::milliseconds espera) {
  std::unique_lock lock(fEstado);
  if (!fTransacao) return false;
  return fMudou.wait_for(lock, espera, [&] {
    return fEncerrando || !fTransacao || !fTransacao->caixa.empty();
  }) && fTransacao && !fTransacao->caixa.empty();
}

void TDmSitef::MostrarQRCode(const std::string& msg) {
  {
    std::lock_guard lock(fEstado);
    if (fTransacao) fTransacao->qrcode = msg;
  }
  SendClientMessage(msg);
}

std::string TDmSitef::GetClientResponse() {
  std::optional<std::string> mensagem;
  bool semCliente = false;
  bool registrar = true;
  if (!fLastContentReceived.empty()) {
    mensagem = std::move(fLastContentReceived);
    fLastContentReceived.clear();
  } else {
    // One deadline for the whole wait. A client that left is waited for once, in case it comes
    // back (a reload); after that, prompts end at once until another connection takes over.
    const auto limite = std::chrono::steady_clock::now() + Limite("client_answer_timeout_ms", fTempoRespostaCliente);
    std::unique_lock lock(fEstado);
    // After its result the transaction reads no more answers.
    if (fTransacao && !fTransacao->aceitaRespostas) return "";
    if (fTransacao && !fTransacao->esperaEsgotada) {
      fMudou.wait_until(lock, limite, [&] {
        return fEncerrando || !fTransacao || !fTransacao->caixa.empty() || !fTransacao->aceitaRespostas;
      });
    }
    if (fTransacao && !fTransacao->caixa.empty()) {
      mensagem = TomarDaCaixa();
      fTransacao->prompt.clear();
    } else if (fTransacao) {
      semCliente = fTransacao->dono == nullptr;
      registrar = !fTransacao->esperaEsgotada;
      if (semCliente) fTransacao->esperaEsgotada = true;
    }
  }
  if (!mensagem) {
    fCancelado = true;
    fProcessando = false;
    if (registrar)
      fHost.GravaLog(semCliente ? "GetClientResponse: cliente desconectado."
                                : "GetClientResponse: timeout aguardando resposta do cliente.");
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
  if (fCancelado) return;
  FProcessandoMsg = true;
  fLastContentReceived.clear();
  struct Limpeza {
    TDmSitef& dm;
    ~Limpeza() { dm.FProcessandoMsg = false; }
  } limpeza{*this};

  const std::optional<std::string> mensagem = ProximaMensagem(std::chrono::milliseconds(0));
  if (!mensagem || mensagem->empty()) return;
  const std::optional<TJsonValue> objeto = ParseObject(*mensagem);
  if (!objeto) return;  // a poll expects an object; anything else is dropped
  if (GetJsonField(*objeto, "type") == "cancellation") {
    if (fPodeCancelar) fCancelado = true;
  } else {
    fLastContentReceived = *mensagem;
  }
}
