// Load client of the WebSocket benchmark: request/response traffic over TLS 1.2, idle
// connections, or bare TLS handshakes, with the server's CPU time sampled over the window.
//
//   ws_load rr PORT PID KIND CONNECTIONS SECONDS   KIND: small | large | gzip
//   ws_load idle PORT CONNECTIONS                    prints "ready", holds until stdin closes
//   ws_load tls PORT PID THREADS SECONDS             full handshakes (no resumption)
//
// Prints one JSON line: messages (or handshakes) in the window, the window's length, the
// server's CPU seconds in it, p50 and p99 latency in microseconds, and errors.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// The requests carry no session_uuid, so every reply should be this error text; any other reply
// counts as an error.
const std::string kExpectedReply = R"({"type":"error","message":"Campo session_uuid nao encontrado."})";

// utime + stime of the whole process, in seconds.
double ProcessCpu(int pid) {
  // Reads the whole /proc/PID/stat. The command name in parentheses may itself hold spaces or ')',
  // so fields are parsed only after the last ')'.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) throw std::runtime_error("no /proc stat for pid " + std::to_string(pid));
  // close + 2 skips the ')' and the space, so the first token is field 3. Counting from 3, tokens
  // 14 and 15 are utime and stime, in clock ticks.
  std::istringstream fields(text.substr(close + 2));
  std::string f;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::stoull(f);
    if (i == 15) stime = std::stoull(f);
  }
  // Ticks divided by _SC_CLK_TCK give seconds; e.g. 250 ticks at 100 per second is 2.5 s.
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::string Gzip(const std::string& data) {
  z_stream zs{};
  // A windowBits of 16 + MAX_WBITS asks zlib for a gzip wrapper instead of a zlib one.
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // deflateBound leaves room for the whole output, so a single Z_FINISH call completes it and
  // total_out is the final length.
  std::string out(deflateBound(&zs, data.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// A masked client frame, built once and sent again and again.
std::string ClientFrame(int opcode, const std::string& payload) {
  std::string f;
  // FIN bit set with the given opcode: one unfragmented frame.
  f.push_back(static_cast<char>(0x80 | opcode));
  const std::uint64_t n = payload.size();
  // Up to 125, the length fits in the second byte. A value of 126 announces a 16-bit length and
  // 127 a 64-bit one, both big-endian. The 0x80 bit marks the payload as masked, as client frames
  // must be. E.g. a 300-byte payload gives 0xFE, 0x01, 0x2C.
  if (n <= 125) {
    f.push_back(static_cast<char>(0x80 | n));
  } else if (n <= 0xFFFF) {
    f.push_back(static_cast<char>(0x80 | 126));
    f.push_back(static_cast<char>(n >> 8));
    f.push_back(static_cast<char>(n & 0xFF));
  } else {
    f.push_back(static_cast<char>(0x80 | 127));
    for (int shift = 56; shift >= 0; shift -= 8) f.push_back(static_cast<char>((n >> shift) & 0xFF));
  }
  // A fixed mask key; payload byte i is XORed with key[i % 4].
  const unsigned char key[4] = {0x5A, 0xC3, 0x17, 0x8E};
  f.append(reinterpret_cast<const char*>(key), 4);
  const std::size_t start = f.size();
  f += payload;
  for (std::size_t i = 0; i < payload.size(); ++i) f[start + i] = static_cast<char>(f[start + i] ^ key[i % 4]);
  return f;
}

std::string Request(const std::string& kind) {
  // small: a short text frame (opcode 1).
  if (kind == "small") return ClientFrame(1, R"({"route":"/pinpad/status","type":"status"})");
  if (kind == "large") {
    // A print job's size: a 3 MB document, mostly a base64 PDF.
    static const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // Seed 7 makes the large frame identical on every run.
    std::mt19937 random(7);
    std::string content(3 * 1000 * 1000, 'A');
    for (char& c : content) c = kB64[random() % 64];
    return ClientFrame(1, R"({"route":"/pinpad/status","type":"status","file_name":"recibo.pdf","file_type":"pdf","content":")" +
                              content + "\"}");
  }
  if (kind == "gzip") {
    std::string receipt;
    for (int i = 0; i < 24; ++i)
      receipt += "COMPROVANTE DE PAGAMENTO - LINHA " + std::to_string(i) + " - VALOR R$ 12,50\\n";
    // A binary frame (opcode 2) carrying gzip-compressed JSON. The "\\n" puts a backslash-n escape
    // into the JSON, not a line break.
    return ClientFrame(2, Gzip(R"({"route":"/pinpad/status","type":"status","receipt":")" + receipt + "\"}"));
  }
  throw std::runtime_error("unknown kind " + kind);
}

class Connection {
 public:
  // Connects over TCP to the loopback port and disables Nagle so that small frames leave at once.
  // It then completes TLS with SNI "localhost". With upgrade set it also performs the WebSocket
  // handshake; otherwise it stops after TLS, as the handshake benchmark needs.
  Connection(SSL_CTX* ctx, int port, bool upgrade) {
    fFd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
    const int on = 1;
    ::setsockopt(fFd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    fSsl = SSL_new(ctx);
    SSL_set_fd(fSsl, fFd);
    SSL_set_tlsext_host_name(fSsl, "localhost");
    if (SSL_connect(fSsl) != 1) throw std::runtime_error("TLS handshake failed");
    if (!upgrade) return;
    Write("GET / HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    while (fIn.find("\r\n\r\n") == std::string::npos) Fill();
    // A status line other than 101 is refused. The headers are then dropped, so any frame bytes
    // that arrived with them stay in fIn for ReadMessage.
    if (fIn.rfind("HTTP/1.1 101", 0) != 0) throw std::runtime_error("upgrade refused: " + fIn.substr(0, 40));
    fIn.erase(0, fIn.find("\r\n\r\n") + 4);
  }
  // Sends a TLS close_notify before freeing the session; the socket is closed in either case.
  ~Connection() {
    if (fSsl != nullptr) {
      SSL_shutdown(fSsl);
      SSL_free(fSsl);
    }
    ::close(fFd);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // A short write counts as a failure. By default, SSL_write reports success only once the whole
  // buffer is written.
  void Write(const std::string& bytes) {
    if (SSL_write(fSsl, bytes.data(), static_cast<int>(bytes.size())) != static_cast<int>(bytes.size()))
      throw std::runtime_error("write failed");
  }

  // The next text or binary message (pings are answered on the way).
  std::string ReadMessage() {
    // Handles one frame per pass and refills fIn until the full header and payload are buffered;
    // the header is read as unmasked.
    while (true) {
      while (fIn.size() < 2) Fill();
      const auto* p = reinterpret_cast<const unsigned char*>(fIn.data());
      // Only the low four bits, the opcode, are read. The FIN bit is not checked, so each frame is
      // returned as a message of its own.
      const int opcode = p[0] & 0x0F;
      std::size_t header = 2;
      // E.g. a second byte of 126 followed by 0x01 0x00 gives n = 256 and a 4-byte header.
      std::uint64_t n = p[1] & 0x7F;
      if (n >= 126) {
        const std::size_t extra = n == 126 ? 2 : 8;
        while (fIn.size() < 2 + extra) Fill();
        // Taken again because Fill may have reallocated fIn's buffer.
        p = reinterpret_cast<const unsigned char*>(fIn.data());
        n = 0;
        for (std::size_t k = 0; k < extra; ++k) n = (n << 8) | p[2 + k];
        header += extra;
      }
      while (fIn.size() < header + n) Fill();
      std::string payload = fIn.substr(header, n);
      fIn.erase(0, header + n);
      // A close frame (8) ends the connection as an error. A ping (9) is answered with a masked
      // pong echoing its payload, and pongs (10) are skipped.
      if (opcode == 8) throw std::runtime_error("closed by the server");
      if (opcode == 9) {
        std::string pong;
        pong.push_back(static_cast<char>(0x8A));
        pong.push_back(static_cast<char>(0x80 | payload.size()));
        pong.append(4, '\0');
        pong += payload;
        Write(pong);
        continue;
      }
      if (opcode == 10) continue;
      return payload;
    }
  }

 private:
  // One SSL_read of up to 64 KiB is appended to fIn; zero or a negative result is reported as a
  // closed connection.
  void Fill() {
    char buffer[64 * 1024];
    const int n = SSL_read(fSsl, buffer, sizeof buffer);
    if (n <= 0) throw std::runtime_error("connection closed");
    fIn.append(buffer, static_cast<std::size_t>(n));
  }

  int fFd = -1;
  SSL* fSsl = nullptr;
  std::string fIn;
};

// A client context pinned to TLS 1.2. Its session cache and tickets are off, so no handshake can
// resume. The server certificate is not verified.
SSL_CTX* ClientContext() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
  // Every handshake is a full one.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  return ctx;
}

// Shared by the measuring thread and the workers: recording decides which results count, stop ends
// the workers, and the CPU and clock values bound the window.
struct Window {
  std::atomic<bool> recording{false};
  std::atomic<bool> stop{false};
  double cpuStart = 0, cpuEnd = 0;
  Clock::time_point start, end;
};

void Report(std::size_t count, const Window& w, std::vector<double>& latencies, std::size_t errors) {
  std::sort(latencies.begin(), latencies.end());
  // Nearest-rank percentile on the sorted samples, clamped to the last one. E.g. with 1000
  // samples, p50 is index 500 and p99 index 990; no samples gives 0.
  auto pct = [&](double q) {
    return latencies.empty() ? 0.0 : latencies[std::min(latencies.size() - 1, static_cast<std::size_t>(q * latencies.size()))];
  };
  const double seconds = std::chrono::duration<double>(w.end - w.start).count();
  std::printf("{\"count\":%zu,\"seconds\":%.3f,\"server_cpu\":%.3f,\"p50_us\":%.1f,\"p99_us\":%.1f,\"errors\":%zu}\n", count,
              seconds, w.cpuEnd - w.cpuStart, pct(0.50), pct(0.99), errors);
}

// Runs body on n threads; after all have connected and warmed up, samples the server's CPU
// over `seconds`.
template <class Body>
void Measure(int pid, int threads, double seconds, Window& w, Body body) {
  // The barrier counts threads + 1, so the measuring thread waits until every worker has
  // connected, or failed to, before the warm-up starts.
  std::barrier ready(threads + 1);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) pool.emplace_back([&, t] { body(t, ready); });
  ready.arrive_and_wait();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // warm-up
  w.cpuStart = ProcessCpu(pid);
  w.start = Clock::now();
  // recording is set after cpuStart and cleared before cpuEnd, so every counted sample falls
  // inside the sampled CPU span.
  w.recording = true;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  w.recording = false;
  w.cpuEnd = ProcessCpu(pid);
  w.end = Clock::now();
  // stop is set only after the window closes; each worker finishes its current request and leaves,
  // then all are joined.
  w.stop = true;
  for (auto& th : pool) th.join();
}

int RequestReply(int port, int pid, const std::string& kind, int connections, double seconds) {
  SSL_CTX* ctx = ClientContext();
  const std::string frame = Request(kind);
  Window w;
  std::mutex m;
  std::vector<double> latencies;
  std::size_t count = 0, errors = 0;
  // Each worker keeps its own samples and error count and merges them under the mutex once at the
  // end, so the request loop takes no lock.
  Measure(pid, connections, seconds, w, [&](int, std::barrier<>& ready) {
    std::vector<double> mine;
    std::size_t bad = 0;
    std::unique_ptr<Connection> c;
    try {
      c = std::make_unique<Connection>(ctx, port, true);
    } catch (const std::exception& e) {
      // A failed connection is counted, and the worker still reaches the barrier, which could not
      // complete otherwise; with no connection it then skips the loop.
      std::cerr << e.what() << "\n";
      ++bad;
    }
    ready.arrive_and_wait();
    while (c && !w.stop) {
      try {
        const auto t0 = Clock::now();
        c->Write(frame);
        const std::string reply = c->ReadMessage();
        const auto t1 = Clock::now();
        // A wrong reply counts as an error but the loop goes on; an exception ends this
        // connection's loop.
        if (reply != kExpectedReply) ++bad;
        // Latency runs from the write to the full reply and is kept only inside the window.
        if (w.recording) mine.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        ++bad;
        break;
      }
    }
    std::lock_guard lock(m);
    count += mine.size();
    errors += bad;
    latencies.insert(latencies.end(), mine.begin(), mine.end());
  });
  Report(count, w, latencies, errors);
  return errors == 0 ? 0 : 1;
}

int Handshakes(int port, int pid, int threads, double seconds) {
  SSL_CTX* ctx = ClientContext();
  Window w;
  std::atomic<std::size_t> count{0}, errors{0};
  // Each pass builds and destroys one connection: a full TLS handshake with no WebSocket upgrade.
  // Handshakes are counted only inside the window; errors are counted at any time.
  Measure(pid, threads, seconds, w, [&](int, std::barrier<>& ready) {
    ready.arrive_and_wait();
    while (!w.stop) {
      try {
        Connection c(ctx, port, false);
        if (w.recording) ++count;
      } catch (const std::exception&) {
        ++errors;
      }
    }
  });
  std::vector<double> none;
  Report(count, w, none, errors);
  return 0;
}

// Opens every connection up front, and any failure throws out to main. It prints the ready line
// and flushes so that a parent reading the pipe sees it, then blocks on stdin; the connections
// close when the function returns.
int Idle(int port, int connections) {
  SSL_CTX* ctx = ClientContext();
  std::vector<std::unique_ptr<Connection>> open;
  for (int i = 0; i < connections; ++i) open.push_back(std::make_unique<Connection>(ctx, port, true));
  std::printf("ready %d\n", connections);
  std::fflush(stdout);
  std::string line;
  std::getline(std::cin, line);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::vector<std::string> a(argv + 1, argv + argc);
    // Dispatches on the mode word and the exact argument count. Any other shape prints the usage
    // and returns 2. A failed number conversion or a runtime error returns 1.
    if (a.size() == 6 && a[0] == "rr") return RequestReply(std::stoi(a[1]), std::stoi(a[2]), a[3], std::stoi(a[4]), std::stod(a[5]));
    if (a.size() == 3 && a[0] == "idle") return Idle(std::stoi(a[1]), std::stoi(a[2]));
    if (a.size() == 5 && a[0] == "tls") return Handshakes(std::stoi(a[1]), std::stoi(a[2]), std::stoi(a[3]), std::stod(a[4]));
    std::cerr << "usage: see the top of ws_load.cpp\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "ws_load: " << e.what() << "\n";
    return 1;
  }
}
