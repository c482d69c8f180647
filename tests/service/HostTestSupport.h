// Helpers of the service host tests: temporary folders, free ports, probing a port, reading
// the service log, generating the development certificate, waiting on a condition.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/Process.h"

namespace hosttest {

struct TempDir {
  std::string path;  // with trailing separator
  TempDir() {
    char tmpl[] = "/tmp/solvero-host-XXXXXX";
    path = mkdtemp(tmpl);
    path += '/';
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

// A port nobody listens on right now (the kernel's pick for an ephemeral bind).
inline int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// True when a TCP connection to 127.0.0.1:port is accepted.
inline bool Accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Polls cond until it holds or the limit passes; the result of the last check.
template <class Cond>
bool WaitFor(Cond cond, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

// Every service log line under folder/Log, files in name order, line ends removed.
inline std::vector<std::string> LogLines(const std::string& folder) {
  std::vector<std::string> files, lines;
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(folder + "Log", ec))
    if (e.is_regular_file()) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();
    std::size_t pos = 0, nl;
    while ((nl = text.find("\r\n", pos)) != std::string::npos) {
      lines.push_back(text.substr(pos, nl - pos));
      pos = nl + 2;
    }
    if (pos < text.size()) lines.push_back(text.substr(pos));  // an unterminated tail shows up too
  }
  return lines;
}

// The log texts without their time stamps.
inline std::vector<std::string> LogTexts(const std::string& folder) {
  std::vector<std::string> texts;
  for (const std::string& line : LogLines(folder)) {
    const std::size_t close = line.find("] ");
    texts.push_back(line.starts_with("[") && close != std::string::npos ? line.substr(close + 2) : line);
  }
  return texts;
}

inline bool Logged(const std::string& folder, const std::string& text) {
  const auto texts = LogTexts(folder);
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// True when wanted appears in texts in this order (other lines may come between).
inline bool InOrder(const std::vector<std::string>& texts, const std::vector<std::string>& wanted) {
  std::size_t next = 0;
  for (const std::string& t : texts)
    if (next < wanted.size() && t == wanted[next]) ++next;
  return next == wanted.size();
}

// The TLS listener needs its certificate, key and CA in <folder>Certificado/.
inline bool MakeCertificates(const std::string& folder) {
  const auto pid = Process::Start("/bin/bash", {SOLVERO_SOURCE_DIR "/scripts/make-dev-cert.sh", folder + "Certificado"});
  int code = -1;
  return pid && Process::Wait(*pid, std::chrono::seconds(60), code) == Process::WaitResult::Exited && code == 0;
}

}  // namespace hosttest
