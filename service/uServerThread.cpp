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
#include <stdexcept>
#include <system_error>
#include <thread>

#include "platform/Files.h"
#include "platform/Socket.h"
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

}  // namespace

struct TServerThread::Impl {
  struct Slot {
    Impl* owner = nullptr;
    std::unique_ptr<TWebSocketConnection> connection;
    pthread_t thread{};
    std::atomic<bool> done{false};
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
      : options(std::move(o)), target(t), log(std::move(l)) {}

  void Log(const std::string& text) const {
    if (!log) return;
    try {
      log(text);
    } catch (...) {
    }
  }

  void AcceptLoop();
  void Accept();
  std::size_t ReapFinished();

  ServerOptions options;
  IMessageTarget& target;
  LogFunction log;

  // Replaced by ReloadCertificate while connections are accepted: each connection's SSL holds its
  // own reference to the context it was made from.
  std::mutex ctxMutex;
  SslCtxPtr ctx;
  Socket::Handle listenFd = Socket::kInvalid;
  std::unique_ptr<Socket::TStopEvent> wake;
  std::thread acceptThread;
  std::atomic<bool> listening{false};
  std::atomic<int> boundPort{0};
  std::list<std::unique_ptr<Slot>> slots;  // touched by the accept thread, and by Stop after it ended
  std::mutex doneMutex;
  std::condition_variable doneChanged;
};

void TServerThread::Impl::AcceptLoop() {
  while (true) {
    Socket::PollItem items[2] = {{listenFd, true, false}, {wake->Watch(), true, false}};
    if (Socket::Poll(items, 2, -1) < 0) {
      Log("Servidor socket: falha em poll: " + Socket::LastErrorText());
      return;
    }
    if (items[1].ready) return;
    if (items[0].ready) Accept();
  }
}

void TServerThread::Impl::Accept() {
  Socket::Handle fd = Socket::kInvalid;
  const Socket::AcceptResult result = Socket::Accept(listenFd, fd);
  if (result == Socket::AcceptResult::OutOfResources) {
    Log("Servidor socket: conexão não aceita: " + Socket::LastErrorText());
    // The pending connection stays queued; give open ones a moment to end instead of spinning.
    Socket::PollItem item{wake->Watch(), true, false};
    Socket::Poll(&item, 1, 100);
  }
  if (result != Socket::AcceptResult::Accepted) return;
  if (ReapFinished() >= options.maxConnections) {
    Socket::Close(fd);
    Log("Conexão recusada: limite de " + std::to_string(options.maxConnections) + " conexões atingido.");
    return;
  }
  auto slot = std::make_unique<Slot>();
  slot->owner = this;
  {
    std::lock_guard lock(ctxMutex);
    slot->connection = std::make_unique<TWebSocketConnection>(fd, ctx.get(), options, target, log, wake->Watch());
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
  d.listenFd = Socket::OpenListener(d.options.port);
  if (d.listenFd == Socket::kInvalid) {
    d.Log("Não foi possível abrir a porta " + std::to_string(d.options.port) + ": " + Socket::LastErrorText());
    d.ctx.reset();
    return;
  }
  d.wake = std::make_unique<Socket::TStopEvent>();
  if (!d.wake->Valid()) {
    d.Log("Servidor socket: evento de parada: " + Socket::LastErrorText());
    d.wake.reset();
    Socket::Close(d.listenFd);
    d.listenFd = Socket::kInvalid;
    d.ctx.reset();
    return;
  }
  d.boundPort = Socket::LocalPort(d.listenFd);
  d.listening = true;
  d.acceptThread = std::thread([&d] { d.AcceptLoop(); });
}

void TServerThread::Stop() {
  Impl& d = *fImpl;
  if (d.acceptThread.joinable()) {
    // Wakes the accept loop and every connection's wait: each sends its client 1001 and ends.
    d.wake->Set();
    d.acceptThread.join();
  }
  d.listening = false;
  d.boundPort = 0;
  Socket::Close(d.listenFd);
  d.listenFd = Socket::kInvalid;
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

bool TServerThread::Listening() const { return fImpl->listening; }

int TServerThread::BoundPort() const { return fImpl->boundPort; }
