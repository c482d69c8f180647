// TServerThread: the TLS 1.2 WebSocket listener, one thread per connection.
#include "service/uServerThread.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cerrno>
#include <cstring>
#include <list>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "platform/Files.h"
#include "platform/Socket.h"
#include "service/LogSummary.h"
#include "service/WebSocketConnection.h"

namespace {

constexpr const char* kCiphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;

std::string TlsError(const std::string& what) {
  const unsigned long err = ERR_get_error();
  ERR_clear_error();
  if (err == 0) return what;
  char text[256];
  ERR_error_string_n(err, text, sizeof text);
  return what + ": " + text;
}

SslCtxPtr CreateContext(const std::string& certFolder) {
  std::string folder = certFolder;
  if (!folder.empty() && folder.back() != '/' && folder.back() != Files::kPathSeparator) folder += Files::kPathSeparator;
  ERR_clear_error();
  SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) throw std::runtime_error(TlsError("SSL_CTX_new"));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_options(ctx.get(),
                      SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_COMPRESSION);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  if (SSL_CTX_set_cipher_list(ctx.get(), kCiphers) != 1) throw std::runtime_error(TlsError("cifras"));
  const std::string cert = folder + "server_cert.pem";
  const std::string key = folder + "server_key.pem";
  const std::string ca = folder + "ca_cert.pem";
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), cert.c_str()) != 1)
    throw std::runtime_error(TlsError(cert));
  if (SSL_CTX_use_PrivateKey_file(ctx.get(), key.c_str(), SSL_FILETYPE_PEM) != 1)
    throw std::runtime_error(TlsError(key));
  if (SSL_CTX_check_private_key(ctx.get()) != 1) throw std::runtime_error(TlsError(key));
  // The CA file completes the chain sent to clients when the certificate file lacks it.
  if (!Files::Find(ca).empty() && SSL_CTX_load_verify_locations(ctx.get(), ca.c_str(), nullptr) != 1)
    throw std::runtime_error(TlsError(ca));
  return ctx;
}

// After the stop event, connections get this long to send their close frame and end by
// themselves before their sockets are shut down under them.
constexpr std::chrono::milliseconds kStopGrace{2000};
// Connections asked to leave, or ending by themselves, take a moment to end (a second at most);
// while this many are still at it, a new connection at the limit is refused instead of
// evicting yet another.
constexpr std::size_t kMaxLeaving = 64;
// How often at most the accept loop looks for summaries that are due.
constexpr std::chrono::milliseconds kSummaryCheck{1000};

}  // namespace

struct TServerThread::Impl {
  struct Slot {
    Impl* owner = nullptr;
    std::unique_ptr<TWebSocketConnection> connection;
    pthread_t thread{};
    std::atomic<bool> done{false};
    bool evicted = false;  // asked to leave to make room
  };

  static void* RunSlot(void* arg) {
    Slot& s = *static_cast<Slot*>(arg);
    s.connection->Run();
    {
      std::lock_guard lock(s.owner->doneMutex);
      s.done = true;
    }
    s.owner->doneChanged.notify_all();
    return nullptr;
  }

  Impl(ServerOptions o, IMessageTarget& t, LogFunction l)
      : options(std::move(o)),
        target(t),
        log(std::move(l)),
        handshakeFailures("falhas de handshake", options.logSummaryInterval),
        evictions("conexões sem sessão encerradas ou recusadas pelo limite de " +
                      std::to_string(options.maxConnections) + " conexões",
                  options.logSummaryInterval),
        handshakeFailed([this](const std::string& text) { LogSummed(handshakeFailures, text); }) {}

  void Log(const std::string& text) const {
    if (!log) return;
    try {
      log(text);
    } catch (...) {
    }
  }
  void LogSummed(TLogSummary& summary, const std::string& text) {
    for (const std::string& line : summary.Note(text)) Log(line);
  }
  void LogDueSummaries(bool all);
  int SummaryWait() const;

  bool OpenListeners();
  void CloseListeners();
  void AcceptLoop();
  void Accept(Socket::Handle listener);
  std::size_t ReapFinished();
  // True when a new connection may come in: below the limit, or once the oldest connection
  // that holds nothing was asked to leave.
  bool MakeRoom();
  Slot* EvictionCandidate();

  ServerOptions options;
  IMessageTarget& target;
  LogFunction log;
  TLogSummary handshakeFailures;
  TLogSummary evictions;
  const LogFunction handshakeFailed;  // handed to every connection

  // Replaced by ReloadCertificate while connections are accepted: each connection's SSL holds its
  // own reference to the context it was made from.
  std::mutex ctxMutex;
  SslCtxPtr ctx;
  std::vector<Socket::Handle> listeners;
  std::vector<std::string> listening;  // their addresses as text
  std::unique_ptr<Socket::TStopEvent> wake;
  std::thread acceptThread;
  std::atomic<bool> active{false};
  std::atomic<int> boundPort{0};
  std::list<std::unique_ptr<Slot>> slots;  // touched by the accept thread, and by Stop after it ended
  std::mutex doneMutex;
  std::condition_variable doneChanged;
};

const std::vector<std::string>& TServerThread::DefaultListenAddresses() {
  static const std::vector<std::string> loopback = {"127.0.0.1", "::1"};
  return loopback;
}

bool TServerThread::Impl::OpenListeners() {
  const bool byDefault = options.listenAddresses.empty();
  const std::vector<std::string>& wanted = byDefault ? DefaultListenAddresses() : options.listenAddresses;
  int port = options.port;
  for (const std::string& text : wanted) {
    const std::optional<Socket::Address> address = Socket::ParseAddress(text);
    if (!address) {
      Log("Não foi possível escutar em \"" + text + "\": não é um endereço IP.");
      CloseListeners();
      return false;
    }
    const std::string name = Socket::AddressText(*address);
    const Socket::Handle fd = Socket::OpenListener(*address, port);
    if (fd == Socket::kInvalid) {
      // A machine without IPv6 still serves this machine on 127.0.0.1.
      if (byDefault && address->ipv6 && Socket::AddressUnavailable() && !listeners.empty()) {
        Log("Endereço " + name + " indisponível (" + Socket::LastErrorText() + "); escutando só em " +
            listening.front() + ".");
        continue;
      }
      Log("Não foi possível abrir a porta " + std::to_string(port) + " em " + name + ": " + Socket::LastErrorText());
      CloseListeners();
      return false;
    }
    listeners.push_back(fd);
    listening.push_back(name);
    // Port 0 (tests): every address on the port the first one got.
    if (port == 0) port = Socket::LocalPort(fd);
  }
  boundPort = port;
  return true;
}

void TServerThread::Impl::CloseListeners() {
  for (Socket::Handle fd : listeners) Socket::Close(fd);
  listeners.clear();
  listening.clear();
  boundPort = 0;
}

void TServerThread::Impl::LogDueSummaries(bool all) {
  for (TLogSummary* summary : {&handshakeFailures, &evictions}) {
    if (auto line = all ? summary->Flush() : summary->Due()) Log(*line);
  }
}

int TServerThread::Impl::SummaryWait() const {
  using namespace std::chrono;
  const auto now = TLogSummary::Clock::now();
  auto until = now + std::min<milliseconds>(kSummaryCheck, std::max(options.logSummaryInterval, milliseconds(1)));
  for (const TLogSummary* summary : {&handshakeFailures, &evictions})
    if (auto due = summary->NextDue()) until = std::min(until, *due);
  return static_cast<int>(std::max<long long>(0, ceil<milliseconds>(until - now).count()));
}

void TServerThread::Impl::AcceptLoop() {
  std::vector<Socket::PollItem> items;
  while (true) {
    items.clear();
    for (Socket::Handle fd : listeners) items.push_back({fd, true, false});
    items.push_back({wake->Watch(), true, false});
    // The summaries of a flood are written even when nothing else happens.
    if (Socket::Poll(items.data(), items.size(), SummaryWait()) < 0) {
      Log("Servidor socket: falha em poll: " + Socket::LastErrorText());
      return;
    }
    LogDueSummaries(false);
    if (items.back().ready) return;
    for (std::size_t i = 0; i + 1 < items.size(); ++i)
      if (items[i].ready) Accept(items[i].socket);
  }
}

void TServerThread::Impl::Accept(Socket::Handle listener) {
  Socket::Handle fd = Socket::kInvalid;
  const Socket::AcceptResult result = Socket::Accept(listener, fd);
  if (result == Socket::AcceptResult::OutOfResources) {
    Log("Servidor socket: conexão não aceita: " + Socket::LastErrorText());
    // The pending connection stays queued; give open ones a moment to end instead of spinning.
    Socket::PollItem item{wake->Watch(), true, false};
    Socket::Poll(&item, 1, 100);
  }
  if (result != Socket::AcceptResult::Accepted) return;
  ReapFinished();
  if (!MakeRoom()) {
    Socket::Close(fd);
    LogSummed(evictions, "Conexão recusada: limite de " + std::to_string(options.maxConnections) +
                             " conexões atingido, todas com sessão ou operação em andamento.");
    return;
  }
  auto slot = std::make_unique<Slot>();
  slot->owner = this;
  {
    std::lock_guard lock(ctxMutex);
    slot->connection = std::make_unique<TWebSocketConnection>(fd, ctx.get(), options, target, log, handshakeFailed,
                                                              wake->Watch());
  }
  // The stack size is set, not inherited from the process limits.
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc == 0) {
    rc = pthread_attr_setstacksize(&attr, options.connectionStackBytes);
    if (rc == 0) rc = pthread_create(&slot->thread, &attr, &Impl::RunSlot, slot.get());
    pthread_attr_destroy(&attr);
  }
  if (rc != 0) {
    Log(std::string("Conexão recusada: ") + std::strerror(rc));
    return;
  }
  slots.push_back(std::move(slot));
}

bool TServerThread::Impl::MakeRoom() {
  std::size_t staying = 0;
  for (const auto& slot : slots)
    if (!slot->evicted && slot->connection->CurrentPhase() != TWebSocketConnection::Phase::Closing) ++staying;
  if (staying < options.maxConnections) return true;
  if (slots.size() - staying >= kMaxLeaving) return false;
  Slot* victim = EvictionCandidate();
  if (victim == nullptr) return false;
  const bool handshake = victim->connection->CurrentPhase() == TWebSocketConnection::Phase::Handshake;
  victim->evicted = true;
  victim->connection->Evict();
  LogSummed(evictions, std::string("Conexão ") + (handshake ? "ainda em handshake" : "sem sessão") +
                           " encerrada para dar lugar a uma nova: limite de " + std::to_string(options.maxConnections) +
                           " conexões atingido.");
  return true;
}

TServerThread::Impl::Slot* TServerThread::Impl::EvictionCandidate() {
  using Phase = TWebSocketConnection::Phase;
  // Oldest first: the list is in the order of arrival.
  for (const auto& slot : slots)
    if (!slot->evicted && !slot->done && slot->connection->CurrentPhase() == Phase::Handshake) return slot.get();
  for (const auto& slot : slots) {
    if (slot->evicted || slot->done || slot->connection->CurrentPhase() != Phase::Idle) continue;
    bool inUse = true;  // when the data module cannot tell, the connection stays
    try {
      inUse = target.ConnectionInUse(*slot->connection);
    } catch (...) {
    }
    if (!inUse) return slot.get();
  }
  return nullptr;
}

std::size_t TServerThread::Impl::ReapFinished() {
  for (auto it = slots.begin(); it != slots.end();) {
    if ((*it)->done) {
      pthread_join((*it)->thread, nullptr);
      it = slots.erase(it);
    } else {
      ++it;
    }
  }
  return slots.size();
}

TServerThread::TServerThread(ServerOptions options, IMessageTarget& target, LogFunction log)
    : fImpl(std::make_unique<Impl>(std::move(options), target, std::move(log))) {}

TServerThread::~TServerThread() { Stop(); }

void TServerThread::Start() {
  Impl& d = *fImpl;
  if (d.acceptThread.joinable()) return;
  try {
    d.ctx = CreateContext(d.options.certFolder);
  } catch (const std::exception& e) {
    d.Log(std::string("Erro ao carregar certificado TLS: ") + e.what());
    return;
  }
  if (d.options.port < 0 || d.options.port > 65535) {
    d.Log("Não foi possível abrir a porta " + std::to_string(d.options.port) + ": fora do intervalo de 1 a 65535");
    d.ctx.reset();
    return;
  }
  if (!Socket::Init()) {
    d.Log("Servidor socket: sockets indisponíveis: " + Socket::LastErrorText());
    d.ctx.reset();
    return;
  }
  if (!d.OpenListeners()) {
    d.ctx.reset();
    return;
  }
  d.wake = std::make_unique<Socket::TStopEvent>();
  if (!d.wake->Valid()) {
    d.Log("Servidor socket: evento de parada: " + Socket::LastErrorText());
    d.wake.reset();
    d.CloseListeners();
    d.ctx.reset();
    return;
  }
  d.active = true;
  d.acceptThread = std::thread([&d] { d.AcceptLoop(); });
}

void TServerThread::Stop() {
  Impl& d = *fImpl;
  if (d.acceptThread.joinable()) {
    // Wakes the accept loop and every connection's wait: each sends its client 1001 and ends.
    d.wake->Set();
    d.acceptThread.join();
  }
  d.active = false;
  d.CloseListeners();
  {
    std::unique_lock lock(d.doneMutex);
    d.doneChanged.wait_for(lock, kStopGrace, [&] {
      for (const auto& slot : d.slots)
        if (!slot->done) return false;
      return true;
    });
  }
  // A connection still busy inside a route (not waiting on its socket) is cut off.
  for (auto& slot : d.slots)
    if (!slot->done) slot->connection->Shutdown();
  for (auto& slot : d.slots) pthread_join(slot->thread, nullptr);
  d.slots.clear();
  d.wake.reset();
  std::lock_guard lock(d.ctxMutex);
  d.ctx.reset();
  // What was counted since the last summary is not lost with the server.
  d.LogDueSummaries(true);
}

bool TServerThread::ReloadCertificate(std::string& reason) {
  Impl& d = *fImpl;
  try {
    SslCtxPtr fresh = CreateContext(d.options.certFolder);
    std::lock_guard lock(d.ctxMutex);
    if (!d.ctx) {
      reason = "o servidor não está ativo";
      return false;
    }
    d.ctx = std::move(fresh);
    return true;
  } catch (const std::exception& e) {
    reason = e.what();
    return false;
  }
}

bool TServerThread::Listening() const { return fImpl->active; }

int TServerThread::BoundPort() const { return fImpl->boundPort; }

std::vector<std::string> TServerThread::ListeningAddresses() const {
  if (!fImpl->active) return {};
  return fImpl->listening;
}
