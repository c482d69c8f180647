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
  // IP addresses to listen on ("0.0.0.0": every IPv4 address, "::": every address); empty: the
  // loopback addresses 127.0.0.1 and ::1, this machine only.
  std::vector<std::string> listenAddresses;
  // Folder holding server_cert.pem, server_key.pem and ca_cert.pem (with trailing separator).
  std::string certFolder;
  // At the limit a new connection takes the place of the oldest one that holds nothing (no
  // session, no running operation; one still in its handshake first); when every one holds
  // something, it is refused.
  std::size_t maxConnections = 64;
  // TLS plus WebSocket handshake must complete within this time.
  std::chrono::milliseconds handshakeTimeout{5000};
  // A connection silent in the middle of a frame for this long is closed.
  std::chrono::milliseconds frameStallTimeout{30000};
  std::size_t maxMessageBytes = 64u * 1024u * 1024u;
  // Failed handshakes and evictions: the first of a quiet spell is logged at once, the rest are
  // summed up in one line per interval.
  std::chrono::milliseconds logSummaryInterval{60000};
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

  // Starts the server thread: bind and listen on the addresses, accept connections. When an
  // address is no IP address or its port cannot be opened, or the port lies outside 0-65535
  // (0: any free port), nothing listens (Listening() stays false). Of the loopback default,
  // ::1 is left out on a machine without IPv6.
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
  // The addresses listened on, as text; empty when not listening.
  std::vector<std::string> ListeningAddresses() const;

  // The loopback addresses listened on when none are configured.
  static const std::vector<std::string>& DefaultListenAddresses();

 private:
  struct Impl;
  std::unique_ptr<Impl> fImpl;
};
