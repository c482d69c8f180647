// IP addresses to listen on: parsed and written with the socket library's own routines.
#include "platform/Socket.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <sys/socket.h>
#endif

namespace Socket {

std::optional<Address> ParseAddress(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  // Exactly one pair of brackets is removed, so "[::1]" parses like "::1". A bracket on one side
  // only stays and fails to parse.
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  if (text.empty()) return std::nullopt;
  const std::string s(text);
#ifdef _WIN32
  Init();  // the socket library answers nothing before it is started
#endif
  Address a;
  // IPv4 is tried first. It fills the first 4 bytes and leaves the other 12 zero. IPv6 fills all
  // 16.
  if (inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1) return a;
  if (inet_pton(AF_INET6, s.c_str(), a.bytes.data()) == 1) {
    a.ipv6 = true;
    return a;
  }
  return std::nullopt;
}

std::string AddressText(const Address& address) {
  // 64 bytes is more than the longest IPv6 text and its terminator need.
  char text[64] = {};
#ifdef _WIN32
  Init();
#endif
  // When the conversion fails the text is "?".
  if (inet_ntop(address.ipv6 ? AF_INET6 : AF_INET, address.bytes.data(), text, sizeof text) == nullptr) return "?";
  return text;
}

bool IsLoopback(const Address& address) {
  const auto& b = address.bytes;
  if (!address.ipv6) return b[0] == 127;
  bool zeros = true;
  // Both IPv6 loopback forms start with ten zero bytes.
  for (int i = 0; i < 10; ++i) zeros = zeros && b[i] == 0;
  if (!zeros) return false;
  if (b[10] == 0xFF && b[11] == 0xFF) return b[12] == 127;  // ::ffff:127.x.y.z
  // What remains is ::1: bytes 10 to 14 zero and the last byte 1. "::" itself fails here.
  for (int i = 10; i < 15; ++i)
    if (b[i] != 0) return false;
  return b[15] == 1;
}

}  // namespace Socket
