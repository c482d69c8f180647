// TServerThread: the TLS 1.2 WebSocket listener, one thread per connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "routes/ClientConnection.h"

struct ServerOptions {
  int port = 443;
  // Folder holding server_cert.pem, server_key.pem and ca_cert.pem (with trailing separator).
  std::string certFolder;
  std::size_t maxConnections = 64;
  // TLS plus WebSocket handshake must complete within this time.
  std::chrono::milliseconds handshakeTimeout{30000};
  // A connection silent in the middle of a frame for this long is closed.
  std::chrono::milliseconds frameStallTimeout{30000};
  std::size_t maxMessageBytes = 64u * 1024u * 1024u;
  // A connection silent this long between messages is pinged...
  std::chrono::milliseconds idlePingAfter{60000};
  // ...and closed when nothing (a pong or anything else) comes back within this time.
  std::chrono::milliseconds pongTimeout{30000};
  // Stack of each connection thread: a route runs on it, a payment's function (on a thread of
  // its own) excepted (1 MiB, as a Windows thread has by default).
  std::size_t connectionStackBytes = 1024u * 1024u;
  // Allowed Origin header values, asked at every handshake; no function or an empty list
  // allows any.
  std::function<std::vector<std::string>()> allowedOrigins;
  // The body of the answer to GET /health (a JSON object); without it that request is answered
  // 426 like any other plain HTTP request.
  std::function<std::string()> healthBody;
};

class TServerThread {
 public:
  using LogFunction = std::function<void(const std::string&)>;

  TServerThread(ServerOptions options, IMessageTarget& target, LogFunction log);
  ~TServerThread();  // stops if still running
  TServerThread(const TServerThread&) = delete;
  TServerThread& operator=(const TServerThread&) = delete;

  // Starts the server thread: bind and listen on all addresses, accept connections. When the
  // port cannot be opened, or lies outside 0-65535 (0: any free port), the thread ends at
  // once (Listening() stays false).
  void Start();
  // Deactivates: closes the listener, sends every open connection a close frame with 1001
  // (going away) and closes it, joins all threads.
  void Stop();

  // Loads the certificate folder anew for the handshakes to come; connections already open keep
  // the certificate they were made with. False, with the reason, when the files cannot be used
  // (the certificate in use stays).
  bool ReloadCertificate(std::string& reason);

  bool Listening() const;
  // The port actually bound (useful when options.port was 0 in tests); 0 when not listening.
  int BoundPort() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> fImpl;
};
