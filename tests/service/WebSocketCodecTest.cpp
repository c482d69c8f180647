// Handshake and frame codec, with byte arrays only.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "service/WebSocketCodec.h"

using namespace WebSocketCodec;
using Kind = FrameEvent::Kind;

namespace {

// Accept value of an empty key, as a client computes it.
constexpr const char* kEmptyKeyAccept = "Kfh9QIsMVZcl6xEPYxPHzW8SZ8w=";

// Builds a byte string from int values, one char each, so frames can be written as hex lists. The
// cast keeps only the low 8 bits, so 0xFF becomes the char with all bits set.
std::string Bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s.push_back(static_cast<char>(v));
  return s;
}

// A frame as a client writes it: masked unless told otherwise.
std::string ClientFrame(int first, const std::string& payload, bool masked = true,
                        std::array<std::uint8_t, 4> key = {0x37, 0xFA, 0x21, 0x3D}) {
  std::string f;
  f.push_back(static_cast<char>(first));
  const std::uint64_t n = payload.size();
  const int maskBit = masked ? 0x80 : 0;
  // Picks the length form. Up to 125 fits in the low 7 bits of the second byte. 126 announces a
  // 16-bit big-endian length, and 127 a 64-bit one. For a 200-byte masked payload the bytes are
  // 0xFE, 0x00, 0xC8.
  if (n <= 125) {
    f.push_back(static_cast<char>(maskBit | static_cast<int>(n)));
  } else if (n <= 0xFFFF) {
    f.push_back(static_cast<char>(maskBit | 126));
    f += Bytes({static_cast<int>(n >> 8), static_cast<int>(n & 0xFF)});
  } else {
    f.push_back(static_cast<char>(maskBit | 127));
    // Writes the 64-bit length most significant byte first. For 70000 (0x11170) that is five zero
    // bytes, then 0x01, 0x11, 0x70.
    for (int shift = 56; shift >= 0; shift -= 8) f.push_back(static_cast<char>((n >> shift) & 0xFF));
  }
  // Masked frames carry the four key bytes before the payload, and payload byte i is XORed with
  // key[i % 4]. The decoder has to undo this with the same key. With masked=false the mask bit
  // stays clear and the payload is copied as is.
  if (masked) {
    for (auto k : key) f.push_back(static_cast<char>(k));
    for (std::size_t i = 0; i < payload.size(); ++i) f.push_back(static_cast<char>(payload[i] ^ key[i % 4]));
  } else {
    f += payload;
  }
  return f;
}

// Compresses with zlib. Adding 16 to MAX_WBITS asks for the gzip wrapper rather than the zlib one,
// so the output starts with the gzip signature the decoder looks for. EXPECT_EQ is used instead of
// ASSERT_EQ because gtest's ASSERT macros need a function returning void.
std::string Gzip(const std::string& data) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound gives room for the worst case, so a single deflate call with Z_FINISH must reach
  // Z_STREAM_END. The string is then cut to total_out.
  std::string out(deflateBound(&zs, data.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Drains only what is already buffered. It feeds nothing and stops at the first empty result from
// Next.
std::vector<FrameEvent> DecodeAll(FrameDecoder& decoder) {
  std::vector<FrameEvent> events;
  while (auto e = decoder.Next()) events.push_back(*e);
  return events;
}

// Renders events for failure messages. Indexing names by the kind's integer value relies on the
// enumerators being in this order and starting at zero.
std::string Describe(const std::vector<FrameEvent>& events) {
  static const char* names[] = {"Message", "Ping", "Pong", "Close", "DecodeError", "TooLarge", "ProtocolError"};
  std::string s;
  for (const auto& e : events) {
    s += names[static_cast<int>(e.kind)];
    // Refusal kinds print without data because their data is a reason, not a payload. Payloads
    // longer than 40 bytes print as a byte count to keep messages short.
    if (e.kind != Kind::DecodeError && e.kind != Kind::TooLarge && e.kind != Kind::ProtocolError)
      s += "(" + (e.data.size() > 40 ? std::to_string(e.data.size()) + " bytes" : e.data) + ")";
    s += " ";
  }
  return s;
}

}  // namespace

// The first pair is the handshake sample key and its accept value. The second checks that an empty
// key still produces a fixed value rather than failing.
TEST(WebSocketHandshake, AcceptValueFromKey) {
  EXPECT_EQ(GenerateSecWebSocketAccept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  EXPECT_EQ(GenerateSecWebSocketAccept(""), kEmptyKeyAccept);
}

// Rules pinned by the table: header names match in any case but only as the exact name. When a key
// appears twice, the last line wins. Spaces and tabs around values are trimmed. Bare LF line
// endings are accepted. Headers stop at the first empty line. Every Origin line is kept, in order.
// A missing key gives an empty string.
TEST(WebSocketHandshake, KeyAndOriginLines) {
  struct Case {
    const char* name;
    std::string request;
    std::string key;
    std::vector<std::string> origins;
  };
  const std::vector<Case> cases = {
      {"key line",
       "GET / HTTP/1.1\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
       "dGhlIHNhbXBsZSBub25jZQ==",
       {}},
      {"lower-case header name", "GET / HTTP/1.1\r\nsec-websocket-key: abc\r\n\r\n", "abc", {}},
      {"mixed-case header name", "GET / HTTP/1.1\r\nSEC-websocket-KEY:abc\r\n\r\n", "abc", {}},
      {"last key line counts whatever its case", "Sec-WebSocket-Key: one\r\nsec-websocket-key: two\r\n\r\n", "two", {}},
      {"a longer name is not the key", "Sec-WebSocket-Key-Extra: x\r\nX-Sec-WebSocket-Key: y\r\n\r\n", "", {}},
      {"blanks around the key", "GET / HTTP/1.1\r\nSec-WebSocket-Key:\t  abc  \r\n\r\n", "abc", {}},
      {"last key line counts", "Sec-WebSocket-Key: one\r\nSec-WebSocket-Key: two\r\n\r\n", "two", {}},
      {"LF-only lines", "GET / HTTP/1.1\nSec-WebSocket-Key: k\n\n", "k", {}},
      {"lines after the empty line are not headers", "GET /\r\n\r\nSec-WebSocket-Key: late\r\n", "", {}},
      {"origin in any case",
       "origin: https://a.example\r\nORIGIN:  https://b.example \r\n\r\n",
       "",
       {"https://a.example", "https://b.example"}},
  };
  // The case name is streamed into each expectation so a failing row can be identified.
  for (const auto& c : cases) {
    const auto parsed = ParseHandshakeRequest(c.request);
    EXPECT_EQ(parsed.key, c.key) << c.name;
    EXPECT_EQ(parsed.origins, c.origins) << c.name;
  }
  // What Node 20's WebSocket (undici) sends: every header name in lower case.
  EXPECT_EQ(GenerateSecWebSocketAccept(
                ParseHandshakeRequest("GET / HTTP/1.1\r\nhost: localhost\r\nconnection: upgrade\r\nupgrade: websocket\r\n"
                                      "sec-websocket-key: dGhlIHNhbXBsZSBub25jZQ==\r\nsec-websocket-version: 13\r\n\r\n")
                    .key),
            "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

// The method and path come from the first line. A missing version is accepted, but a header-like
// first line or a single token gives empty method and path. None of the table rows ask for an
// upgrade.
TEST(WebSocketHandshake, RequestLineAndPlainHttpAnswers) {
  struct Case {
    std::string request;
    std::string method, path;
  };
  const Case cases[] = {
      {"GET /health HTTP/1.1\r\nHost: x\r\n\r\n", "GET", "/health"},
      {"POST /a/b?c=1 HTTP/1.1\r\n\r\n", "POST", "/a/b?c=1"},
      {"GET /\r\n\r\n", "GET", "/"},
      {"Origin: https://a.example\r\n\r\n", "", ""},  // a header line first is no request line
      {"GARBAGE\r\n\r\n", "", ""},
  };
  for (const auto& c : cases) {
    const auto parsed = ParseHandshakeRequest(c.request);
    EXPECT_EQ(parsed.method, c.method) << c.request;
    EXPECT_EQ(parsed.path, c.path) << c.request;
    EXPECT_FALSE(parsed.upgrade) << c.request;
  }
  // upgrade turns true for a key line in any case, or for an Upgrade header that lists websocket
  // in any case, even among other tokens.
  for (const char* asks : {"GET / HTTP/1.1\r\nSec-WebSocket-Key: k\r\n\r\n", "GET / HTTP/1.1\r\nsec-websocket-key: k\r\n\r\n",
                           "GET / HTTP/1.1\r\nupgrade: WebSocket\r\n\r\n",
                           "GET / HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket, h2c\r\n\r\n"})
    EXPECT_TRUE(ParseHandshakeRequest(asks).upgrade) << asks;
  // An Upgrade header without websocket, and no key line, is not an upgrade request.
  EXPECT_FALSE(ParseHandshakeRequest("GET / HTTP/1.1\r\nUpgrade: h2c\r\n\r\n").upgrade);
  // Origins are still collected when the first line is not a request line.
  EXPECT_EQ(ParseHandshakeRequest("Origin: https://a.example\r\n\r\n").origins,
            std::vector<std::string>{"https://a.example"});
  // Only /health, with an optional trailing slash or a query, counts. Prefix matches such as
  // /healthz, nested paths and paths without a leading slash are rejected.
  for (const char* p : {"/health", "/health/", "/health?probe=1"}) EXPECT_TRUE(IsHealthPath(p)) << p;
  for (const char* p : {"/", "/healthz", "/x/health", "health"}) EXPECT_FALSE(IsHealthPath(p)) << p;
  const std::string upgrade = BuildUpgradeRequiredResponse();
  // rfind(prefix, 0) returning 0 is a starts-with check on the status line.
  EXPECT_EQ(upgrade.rfind("HTTP/1.1 426 Upgrade Required\r\n", 0), 0u);
  EXPECT_NE(upgrade.find("\r\nUpgrade: websocket\r\n"), std::string::npos);
  // The health answer closes the connection. Content-Length 20 is the length of the JSON body.
  EXPECT_EQ(BuildHealthResponse(R"({"status":"running"})"),
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nCache-Control: no-store\r\nConnection: close\r\n"
            "Content-Length: 20\r\n\r\n{\"status\":\"running\"}");
}

TEST(WebSocketHandshake, RequestEndsAtTheEmptyLine) {
  // The end is the offset just past the empty line. Here that is 16 + 9 + 2 = 27, so the frame
  // bytes after it stay for the decoder. With LF-only lines it is 15 + 8 + 1 = 24.
  EXPECT_EQ(HandshakeRequestEnd("GET / HTTP/1.1\r\nHost: x\r\n\r\n\x81\x00"), std::optional<std::size_t>(27));
  EXPECT_EQ(HandshakeRequestEnd("GET / HTTP/1.1\nHost: x\n\nrest"), std::optional<std::size_t>(24));
  // No empty line yet gives nullopt, and so does a trailing lone CR, so the caller waits for more
  // bytes.
  EXPECT_EQ(HandshakeRequestEnd("GET / HTTP/1.1\r\nHost: x\r\n"), std::nullopt);
  EXPECT_EQ(HandshakeRequestEnd("GET / HTTP/1.1\r\nHost: x\r\n\r"), std::nullopt);
  EXPECT_EQ(HandshakeRequestEnd(""), std::nullopt);
}

// No Origin at all passes. Matching is case-insensitive and on the whole string, so suffixes and
// prefixes fail, and so does the literal "null". With several Origin lines, any one outside the
// list refuses. An empty allow-list accepts anything.
TEST(WebSocketHandshake, OriginCheck) {
  const std::vector<std::string> allowed = {"https://pdv.example", "http://localhost:8080"};
  struct Case {
    std::vector<std::string> origins;
    std::vector<std::string> allowed;
    bool ok;
  };
  const std::vector<Case> cases = {
      {{}, allowed, true},  // non-browser clients send no Origin
      {{"https://pdv.example"}, allowed, true},
      {{"HTTPS://PDV.Example"}, allowed, true},
      {{"https://pdv.example.evil"}, allowed, false},
      {{"https://pdv"}, allowed, false},
      {{"null"}, allowed, false},
      {{"https://pdv.example", "https://evil.example"}, allowed, false},
      {{"https://anything.example"}, {}, true},
  };
  // The failure message shows the last origin, or "(none)" for the empty case.
  for (const auto& c : cases)
    EXPECT_EQ(OriginAllowed(c.origins, c.allowed), c.ok) << (c.origins.empty() ? "(none)" : c.origins.back());
}

// The setting is split on commas. Blanks around entries are trimmed and empty entries dropped.
// Text that is all blanks gives an empty list, which the origin check treats as "allow any".
TEST(WebSocketHandshake, AllowedOriginsSetting) {
  struct Case {
    std::string text;
    std::vector<std::string> list;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"  ", {}},
      {"https://pdv.example", {"https://pdv.example"}},
      {" https://a.example ,https://b.example:8443,, ", {"https://a.example", "https://b.example:8443"}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitOriginList(c.text), c.list) << c.text;
}

TEST(WebSocketHandshake, Responses) {
  // Checks the exact 101 text, including the CORS headers and the empty line that ends the header
  // block.
  EXPECT_EQ(BuildHandshakeResponse("s3pPLMBiTxaQ9kYGzzhZRbK+xOo="),
            "HTTP/1.1 101 Switching Protocols\r\n"
            "Upgrade: websocket\r\n"
            "Connection: Upgrade\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"
            "Access-Control-Allow-Origin: *\r\n"
            "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\n"
            "Access-Control-Allow-Headers: Content-Type\r\n"
            "Access-Control-Allow-Credentials: true\r\n"
            "\r\n");
  // Only the status line and the closing empty line are fixed for the 403 answer, so its other
  // headers may vary.
  EXPECT_EQ(BuildForbiddenResponse().rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u);
  EXPECT_TRUE(BuildForbiddenResponse().ends_with("\r\n\r\n"));
}

// Frames the server sends are never masked, so the second byte lacks 0x80, and 0x81 is FIN plus
// text. The lengths sit on the boundaries between forms: 126 gives 0x00 0x7E, and 65536 gives
// 64-bit bytes ending 0x01 0x00 0x00.
TEST(WebSocketFrames, SentFrameHeaders) {
  struct Case {
    std::size_t length;
    std::string header;
  };
  const std::vector<Case> cases = {
      {0, Bytes({0x81, 0})},
      {125, Bytes({0x81, 125})},
      {126, Bytes({0x81, 126, 0x00, 0x7E})},
      {65535, Bytes({0x81, 126, 0xFF, 0xFF})},
      {65536, Bytes({0x81, 127, 0, 0, 0, 0, 0, 0x01, 0x00, 0x00})},
  };
  for (const auto& c : cases) {
    const std::string payload(c.length, 'a');
    const std::string frame = BuildTextFrame(payload);
    EXPECT_EQ(frame.substr(0, c.header.size()), c.header) << c.length;
    EXPECT_EQ(frame.size(), c.header.size() + c.length) << c.length;
    EXPECT_EQ(frame.substr(c.header.size()), payload) << c.length;
  }
  // A pong carries the ping's payload. A close frame without a code is empty. With a code, the
  // code is sent as two big-endian bytes, here 0x03 0xF1.
  EXPECT_EQ(BuildPongFrame("Hello"), Bytes({0x8A, 5}) + "Hello");
  EXPECT_EQ(BuildCloseFrame(), Bytes({0x88, 0x00}));
  EXPECT_EQ(BuildCloseFrame(kCloseMessageTooBig), Bytes({0x88, 0x02, 0x03, 0xF1}));
}

TEST(WebSocketFrames, DecoderCases) {
  const std::string utf8 = "{\"route\":\"/transaction\",\"type\":\"collect\",\"value\":\"ação\"}";
  const std::string long200(200, 'm');
  const std::string long70k(70000, 'n');
  struct Expected {
    Kind kind;
    std::string data;
    std::optional<std::uint16_t> status = std::nullopt;
  };
  struct Case {
    const char* name;
    std::string input;
    std::size_t maxBytes;
    std::vector<Expected> events;
  };
  // 1 MiB is well above every payload except in the cases that test the limit.
  const std::size_t big = 1 << 20;
  // Rules shown by the table: control frames may sit between fragments without breaking the
  // message. Empty text frames yield nothing. Close ends decoding, and its status is the first two
  // payload bytes big-endian (0x03E8 is 1000, 0x0FA0 is 4000). Control payloads over 125 bytes are
  // protocol errors, even from the header alone. Only binary frames with the gzip signature are
  // inflated. A decode error lets later frames through, but protocol errors stop decoding. The
  // limit covers gathered fragments and inflated size. A 2^31-byte announcement is refused even
  // with the largest limit.
  const std::vector<Case> cases = {
      {"unmasked text", ClientFrame(0x81, "hi", false), big, {{Kind::Message, "hi"}}},
      {"masked text (RFC 6455 sample)",
       Bytes({0x81, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58}),
       big,
       {{Kind::Message, "Hello"}}},
      {"16-bit length", ClientFrame(0x81, long200), big, {{Kind::Message, long200}}},
      {"64-bit length", ClientFrame(0x81, long70k), big, {{Kind::Message, long70k}}},
      {"three fragments",
       ClientFrame(0x01, "Hel") + ClientFrame(0x00, "lo ") + ClientFrame(0x80, "world"),
       big,
       {{Kind::Message, "Hello world"}}},
      {"two frames in one buffer, in order",
       ClientFrame(0x81, "first") + ClientFrame(0x81, "second"),
       big,
       {{Kind::Message, "first"}, {Kind::Message, "second"}}},
      {"ping", ClientFrame(0x89, "are you there"), big, {{Kind::Ping, "are you there"}}},
      {"empty ping", ClientFrame(0x89, ""), big, {{Kind::Ping, ""}}},
      {"ping between fragments keeps the message",
       ClientFrame(0x01, "ab") + ClientFrame(0x89, "p") + ClientFrame(0x80, "cd"),
       big,
       {{Kind::Ping, "p"}, {Kind::Message, "abcd"}}},
      {"pong is not a message",
       ClientFrame(0x8A, "pong") + ClientFrame(0x81, "x"),
       big,
       {{Kind::Pong, "pong"}, {Kind::Message, "x"}}},
      {"empty text is not a message",
       ClientFrame(0x81, "") + ClientFrame(0x81, "y"),
       big,
       {{Kind::Message, "y"}}},
      {"close ends decoding",
       ClientFrame(0x88, Bytes({0x03, 0xE8})) + ClientFrame(0x81, "after"),
       big,
       {{Kind::Close, "", 1000}}},
      {"close with a reason", ClientFrame(0x88, Bytes({0x0F, 0xA0}) + "bye"), big, {{Kind::Close, "", 4000}}},
      {"close without status", ClientFrame(0x88, ""), big, {{Kind::Close, ""}}},
      {"close with a code no peer may send", ClientFrame(0x88, Bytes({0x03, 0xED})), big,
       {{Kind::ProtocolError, ""}}},
      {"close between fragments", ClientFrame(0x01, "ab") + ClientFrame(0x88, Bytes({0x03, 0xE9})), big,
       {{Kind::Close, "", 1001}}},
      {"new data frame while a message is gathered",
       ClientFrame(0x01, "lost") + ClientFrame(0x81, "never"),
       big,
       {{Kind::ProtocolError, ""}}},
      {"binary frame while a message is gathered",
       ClientFrame(0x01, "lost") + ClientFrame(0x02, "never"),
       big,
       {{Kind::ProtocolError, ""}}},
      {"continuation without a message", ClientFrame(0x80, "stray") + ClientFrame(0x81, "never"), big,
       {{Kind::ProtocolError, ""}}},
      {"continuation after a finished message",
       ClientFrame(0x81, "done") + ClientFrame(0x80, "stray"),
       big,
       {{Kind::Message, "done"}, {Kind::ProtocolError, ""}}},
      {"ping of 126 bytes", ClientFrame(0x89, std::string(126, 'p')), big, {{Kind::ProtocolError, ""}}},
      {"pong of 126 bytes", ClientFrame(0x8A, std::string(126, 'p')), big, {{Kind::ProtocolError, ""}}},
      {"close of 126 bytes", ClientFrame(0x88, Bytes({0x03, 0xE8}) + std::string(124, 'c')), big,
       {{Kind::ProtocolError, ""}}},
      {"ping of 125 bytes", ClientFrame(0x89, std::string(125, 'p')), big, {{Kind::Ping, std::string(125, 'p')}}},
      {"oversize ping refused from its header alone", Bytes({0x89, 0xFE, 0x10, 0x00}), big,
       {{Kind::ProtocolError, ""}}},
      {"UTF-8 text", ClientFrame(0x81, utf8), big, {{Kind::Message, utf8}}},
      {"binary without gzip signature is UTF-8 text", ClientFrame(0x82, utf8), big, {{Kind::Message, utf8}}},
      {"gzip binary is inflated", ClientFrame(0x82, Gzip(utf8)), big, {{Kind::Message, utf8}}},
      {"gzip signature in a text frame is not inflated",
       ClientFrame(0x81, Gzip("x")),
       big,
       {{Kind::DecodeError, ""}}},
      {"bad UTF-8 then a good message",
       ClientFrame(0x81, "\xC3\x28") + ClientFrame(0x81, "ok"),
       big,
       {{Kind::DecodeError, ""}, {Kind::Message, "ok"}}},
      {"bad gzip",
       ClientFrame(0x82, Bytes({0x1F, 0x8B, 0x08, 0x00, 0x01, 0x02})),
       big,
       {{Kind::DecodeError, ""}}},
      {"frame above the limit", ClientFrame(0x81, std::string(101, 'z')), 100, {{Kind::TooLarge, ""}}},
      {"frame at the limit",
       ClientFrame(0x81, std::string(100, 'z')),
       100,
       {{Kind::Message, std::string(100, 'z')}}},
      {"fragments above the limit together",
       ClientFrame(0x01, std::string(60, 'z')) + ClientFrame(0x80, std::string(60, 'z')),
       100,
       {{Kind::TooLarge, ""}}},
      {"ping above the limit", ClientFrame(0x89, std::string(101, 'z')), 100, {{Kind::TooLarge, ""}}},
      {"2^31-byte frame header",
       Bytes({0x81, 0xFF, 0, 0, 0, 0, 0x80, 0, 0, 0}),
       std::numeric_limits<std::size_t>::max(),  // above the frame on 32 and 64 bits
       {{Kind::TooLarge, ""}}},
      {"gzip inflating past the limit",
       ClientFrame(0x82, Gzip(std::string(5000, 'a'))),
       4096,
       {{Kind::TooLarge, ""}}},
  };
  // Each case gets a fresh decoder with its own limit and is fed in one piece. ASSERT on the count
  // stops before the index loop could run past the expected list.
  for (const auto& c : cases) {
    FrameDecoder decoder(c.maxBytes);
    decoder.Feed(c.input);
    const auto events = DecodeAll(decoder);
    ASSERT_EQ(events.size(), c.events.size()) << c.name << ": " << Describe(events);
    for (std::size_t i = 0; i < events.size(); ++i) {
      EXPECT_EQ(events[i].kind, c.events[i].kind) << c.name << ": " << Describe(events);
      // Refusals are checked only for a non-empty reason, not its wording. Status is compared for
      // every event, so only close events may carry one.
      if (c.events[i].kind == Kind::DecodeError || c.events[i].kind == Kind::TooLarge ||
          c.events[i].kind == Kind::ProtocolError)
        EXPECT_FALSE(events[i].data.empty()) << c.name << ": a refusal says why";
      else
        EXPECT_EQ(events[i].data, c.events[i].data) << c.name;
      EXPECT_EQ(events[i].status, c.events[i].status) << c.name;
    }
  }
}

// Feeds one byte at a time to exercise every split point, including inside the length fields and
// mask keys.
TEST(WebSocketFrames, BytesArrivingOneAtATime) {
  const std::vector<std::string> frames = {ClientFrame(0x01, "frag"), ClientFrame(0x89, "p"),
                                           ClientFrame(0x80, std::string(300, 'x')),
                                           ClientFrame(0x81, "next")};
  std::string wire;
  std::vector<std::size_t> boundaries;
  // Appends the frame, then records the new total, so boundaries holds each frame's end offset.
  // The first masked 4-byte frame ends at 2 + 4 + 4 = 10.
  for (const auto& f : frames) boundaries.push_back((wire += f).size());

  FrameDecoder decoder(1 << 20);
  std::vector<FrameEvent> events;
  for (std::size_t i = 0; i < wire.size(); ++i) {
    decoder.Feed(wire.substr(i, 1));
    while (auto e = decoder.Next()) events.push_back(*e);
    // Buffered bytes drop to zero exactly at frame ends. Whole frames are consumed, even a ping or
    // a fragment, and partial ones are kept.
    const bool atBoundary = std::find(boundaries.begin(), boundaries.end(), i + 1) != boundaries.end();
    // Only the bytes of an unfinished frame are held.
    EXPECT_EQ(decoder.BufferedBytes() == 0, atBoundary) << "after byte " << i;
  }
  // Three events come out: the ping, the two-fragment message and the final text.
  ASSERT_EQ(events.size(), 3u) << Describe(events);
  EXPECT_EQ(events[0].kind, Kind::Ping);
  EXPECT_EQ(events[1].data, "frag" + std::string(300, 'x'));
  EXPECT_EQ(events[2].data, "next");
}

TEST(WebSocketFrames, BytesBehindAMessageStayForTheNextRead) {
  FrameDecoder decoder(1 << 20);
  const std::string second = ClientFrame(0x81, "second");
  // The first frame plus the first 4 bytes of the second arrive together. The message must come
  // out while those 4 bytes wait.
  decoder.Feed(ClientFrame(0x81, "first") + second.substr(0, 4));
  auto e = decoder.Next();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->data, "first");
  // Next returns nothing until the second frame is complete, and the partial bytes are still held.
  EXPECT_FALSE(decoder.Next());
  EXPECT_EQ(decoder.BufferedBytes(), 4u);
  decoder.Feed(second.substr(4));
  e = decoder.Next();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->data, "second");
}

TEST(WebSocketFrames, RefusalBeforeThePayloadArrives) {
  // Only the header of an oversized frame is needed to refuse it.
  FrameDecoder decoder(100);
  // 0xFE is mask plus the 16-bit form, and 0x1000 announces 4096 bytes, above the limit of 100, so
  // four bytes are enough to refuse.
  decoder.Feed(Bytes({0x82, 0xFE, 0x10, 0x00}));
  const auto e = decoder.Next();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, Kind::TooLarge);
  // After a refusal the decoder yields nothing more, even for a valid frame.
  decoder.Feed(ClientFrame(0x81, "ignored"));
  EXPECT_FALSE(decoder.Next());
}

TEST(WebSocketFrames, ReadingStraightIntoTheBuffer) {
  // A large frame arrives in record-sized reads written straight into the decoder's space.
  const std::string big(3u << 20, 'b');
  const std::string wire = ClientFrame(0x81, big) + ClientFrame(0x81, "small");
  FrameDecoder decoder(64u << 20);
  std::vector<FrameEvent> events;
  std::size_t offset = 0;
  while (offset < wire.size()) {
    // Space offers writable room and Commit reports how many bytes were written there. The copy
    // must fit the span returned, which may differ from the size asked for.
    const std::span<char> space = decoder.Space(16 * 1024);
    ASSERT_GT(space.size(), 0u);
    // The large payload goes straight into the message: the buffer never grows for it.
    EXPECT_LE(decoder.Capacity(), 64u * 1024u) << "after " << offset;
    // Each round copies the smallest of the offered space, the bytes left and 16 KiB + 29.
    const std::size_t n = std::min({space.size(), wire.size() - offset, std::size_t{16 * 1024 + 29}});
    std::copy_n(wire.data() + offset, n, space.data());
    decoder.Commit(n);
    offset += n;
    while (auto e = decoder.Next()) events.push_back(std::move(*e));
  }
  ASSERT_EQ(events.size(), 2u) << Describe(events);
  // EXPECT_TRUE with == avoids printing 3 MiB strings when the comparison fails.
  EXPECT_TRUE(events[0].data == big);
  EXPECT_EQ(events[1].data, "small");
  EXPECT_EQ(decoder.BufferedBytes(), 0u);
  EXPECT_LE(decoder.Capacity(), 64u * 1024u);
  // With nothing pending, ReleaseIdle frees the buffer entirely.
  decoder.ReleaseIdle();
  EXPECT_EQ(decoder.Capacity(), 0u);
}

TEST(WebSocketFrames, MemoryFollowsWhatArrivesNotWhatIsAnnounced) {
  // A header announcing megabytes followed by a trickle: the decoder holds about what came,
  // whether the payload goes straight into the message or through the buffer.
  struct Case {
    const char* name;
    std::size_t length;
    bool throughSpace;  // read into Space() and Commit(), else Feed()
  } cases[] = {
      {"8 MiB, into the message", 8u << 20, true},
      {"8 MiB, fed", 8u << 20, false},
      {"above 8 MiB, through the buffer", (8u << 20) + 1, true},
      {"above 8 MiB, fed", (8u << 20) + 1, false},
      {"300 KiB", 300u << 10, true},
  };
  // Fixed allowance on top of what has arrived, covering headers and minimum allocations.
  constexpr std::size_t kSlack = 128 * 1024;
  for (const Case& c : cases) {
    const std::string payload(c.length, 'x');
    const std::string wire = ClientFrame(0x81, payload);
    FrameDecoder decoder(64u << 20);
    std::size_t offset = 0;
    // Hands the decoder at most n bytes. The Space path loops because one Space call may offer
    // fewer bytes than wanted.
    auto give = [&](std::size_t n) {
      n = std::min(n, wire.size() - offset);
      if (c.throughSpace) {
        while (n > 0) {
          const std::span<char> space = decoder.Space(16 * 1024);
          const std::size_t k = std::min(n, space.size());
          std::copy_n(wire.data() + offset, k, space.data());
          decoder.Commit(k);
          offset += k;
          n -= k;
        }
      } else {
        decoder.Feed(std::string_view(wire).substr(offset, n));
        offset += n;
      }
    };
    // 24 bytes hold the 14-byte header of a 64-bit-length masked frame plus the first 10 payload
    // bytes.
    give(24);  // the header and a few bytes, then silence
    EXPECT_FALSE(decoder.Next()) << c.name;
    EXPECT_LE(decoder.HeldBytes(), kSlack) << c.name;
    // As the payload comes, what is held grows with it (doubling, and the string's own growth
    // on top), never to what was announced.
    std::optional<FrameEvent> event;
    // Pieces grow by half each round: 1000, 1500, 2250, 3375 and so on. The loop stops once the
    // message arrives or the wire runs out.
    for (std::size_t piece = 1000; offset < wire.size() && !event; piece = piece * 3 / 2) {
      give(piece);
      // Held memory is bounded by four times what has arrived plus slack, not by the announced
      // length.
      EXPECT_LE(decoder.HeldBytes(), 4 * offset + kSlack) << c.name << " after " << offset;
      event = decoder.Next();
    }
    ASSERT_TRUE(event) << c.name;
    EXPECT_EQ(event->kind, Kind::Message) << c.name;
    // Compared with == so a failure does not print megabytes.
    EXPECT_TRUE(event->data == payload) << c.name;
  }
}

TEST(WebSocketFrames, LargeFramesMidStream) {
  // Frames above the direct threshold, fragmented and surrounded by small ones and pings, fed
  // in pieces of every size through both ways of filling the decoder.
  const std::string a(200, 'a'), b(90, 'b'), c(150, 'c');
  const std::string wire = ClientFrame(0x81, "pre") + ClientFrame(0x01, a) + ClientFrame(0x89, "p") +
                           ClientFrame(0x00, "mid") + ClientFrame(0x80, b, false) + ClientFrame(0x82, c) +
                           ClientFrame(0x81, "post");
  // Piece sizes 1 to 70 move every split point across headers, masks and payloads. Turns alternate
  // between Feed and Space/Commit.
  for (std::size_t piece = 1; piece <= 70; ++piece) {
    // The second constructor argument, 64, is below the sizes of a, b and c, so those frames take
    // the large-frame path.
    FrameDecoder decoder(1 << 20, 64);
    std::vector<FrameEvent> events;
    for (std::size_t offset = 0, turn = 0; offset < wire.size(); ++turn) {
      std::size_t n = std::min(piece, wire.size() - offset);
      if (turn % 2 == 0) {
        decoder.Feed(std::string_view(wire).substr(offset, n));
      } else {
        const std::span<char> space = decoder.Space(n);
        n = std::min(n, space.size());
        std::copy_n(wire.data() + offset, n, space.data());
        decoder.Commit(n);
      }
      offset += n;
      while (auto e = decoder.Next()) events.push_back(std::move(*e));
    }
    // Five events come out. The ping inside the fragmented message comes before it, the unmasked
    // last fragment is accepted, and c has no gzip signature, so it arrives as text.
    ASSERT_EQ(events.size(), 5u) << "pieces of " << piece << ": " << Describe(events);
    EXPECT_EQ(events[0].data, "pre");
    EXPECT_EQ(events[1].kind, Kind::Ping);
    EXPECT_EQ(events[2].data, a + "mid" + b) << "pieces of " << piece;
    EXPECT_EQ(events[3].data, c) << "pieces of " << piece;
    EXPECT_EQ(events[4].data, "post");
    EXPECT_EQ(decoder.BufferedBytes(), 0u);
  }
  // Half a large frame counts as buffered, header included.
  FrameDecoder decoder(1 << 20, 64);
  const std::string big = ClientFrame(0x81, a);
  decoder.Feed(std::string_view(big).substr(0, 100));
  EXPECT_FALSE(decoder.Next());
  EXPECT_EQ(decoder.BufferedBytes(), 100u);
}

TEST(WebSocketFrames, IdleDecoderHoldsNoBuffer) {
  FrameDecoder decoder(1 << 20);
  const std::string two = ClientFrame(0x81, "two");
  decoder.Feed(ClientFrame(0x81, "one") + two.substr(0, 3));
  ASSERT_TRUE(decoder.Next());
  EXPECT_FALSE(decoder.Next());
  // Three bytes of the next frame are pending, so the buffer must survive ReleaseIdle.
  decoder.ReleaseIdle();  // part of a frame is waiting: kept
  EXPECT_GT(decoder.Capacity(), 0u);
  decoder.Feed(two.substr(3));
  auto e = decoder.Next();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->data, "two");
  // Nothing is pending now, so the buffer is freed. The following Feed shows the decoder still
  // works after a release.
  decoder.ReleaseIdle();
  EXPECT_EQ(decoder.Capacity(), 0u);
  decoder.Feed(ClientFrame(0x81, "again"));
  e = decoder.Next();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->data, "again");
}

// Compares Unmask with a byte-by-byte XOR for start offsets 0 to 8 and every length, covering
// misaligned starts and short tails.
TEST(WebSocketFrames, UnmaskAgreesWithTheByteRule) {
  const unsigned char key[4] = {0x37, 0xFA, 0x21, 0x3D};
  std::string source;
  // The i * 37 + 11 pattern, cut to a char, gives varied byte values.
  for (int i = 0; i < 70; ++i) source.push_back(static_cast<char>(i * 37 + 11));
  for (std::size_t start = 0; start < 9; ++start) {
    for (std::size_t length = 0; start + length <= source.size(); ++length) {
      std::string data = source;
      Unmask(data.data() + start, length, key);
      for (std::size_t i = 0; i < source.size(); ++i) {
        const bool inside = i >= start && i < start + length;
        // The key index counts from the start pointer, not from the buffer, and bytes outside the
        // range must stay unchanged.
        const char expected = inside ? static_cast<char>(source[i] ^ key[(i - start) % 4]) : source[i];
        // ASSERT stops at the first wrong byte instead of flooding the output.
        ASSERT_EQ(data[i], expected) << "start " << start << " length " << length << " byte " << i;
      }
    }
  }
}

TEST(WebSocketGzip, InflateLimitAndErrors) {
  const std::string text(100000, 'q');
  const std::string gz = Gzip(text);
  // Repeated bytes compress to under 1000 bytes, so the limit, not the input size, is what is
  // tested.
  ASSERT_LT(gz.size(), 1000u);

  // A limit equal to the inflated size succeeds, so the limit is inclusive.
  auto r = InflateGzip(gz, text.size());
  EXPECT_EQ(r.status, InflateStatus::Ok);
  EXPECT_EQ(r.data, text);

  // One byte under the limit gives TooLarge with no partial data.
  r = InflateGzip(gz, text.size() - 1);
  EXPECT_EQ(r.status, InflateStatus::TooLarge);
  EXPECT_TRUE(r.data.empty());

  // A stream cut in half is Invalid and carries an error text, not a short result.
  r = InflateGzip(gz.substr(0, gz.size() / 2), text.size());
  EXPECT_EQ(r.status, InflateStatus::Invalid);
  EXPECT_FALSE(r.error.empty());

  std::string corrupt = gz;
  // Flips every bit of a byte past the fixed 10-byte gzip header, which corrupts the compressed
  // data itself.
  corrupt[12] = static_cast<char>(corrupt[12] ^ 0xFF);
  EXPECT_EQ(InflateGzip(corrupt, text.size()).status, InflateStatus::Invalid);
}

TEST(WebSocketText, Utf8Validation) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"plain", true},
      {"a\xC3\xA7\xC3\xA3o", true},  // ação
      {"\xE2\x82\xAC", true},        // euro sign
      {"\xF0\x9F\x98\x80", true},    // emoji
      {"\x80", false},               // lone continuation byte
      {"\xC0\xAF", false},           // overlong
      {"\xE0\x80\xAF", false},       // overlong, three bytes
      {"\xED\xA0\x80", false},       // surrogate
      {"\xED\xBF\xBF", false},       // the last surrogate, U+DFFF
      {"\xF4\x90\x80\x80", false},   // past U+10FFFF
      {"\xE2\x82", false},           // cut short
      {"\xE9", false},               // Windows-1252 é
  };
  // PrintToString shows the bytes escaped, so invalid sequences are readable in the failure
  // output.
  for (const auto& c : cases) EXPECT_EQ(IsValidUtf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
}
