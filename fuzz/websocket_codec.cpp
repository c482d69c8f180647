// Fuzz target of the WebSocket handshake parser and frame decoder: a stream fed whole must give
// the same events as the same stream fed in small pieces (split where the input says).
//
// Input: byte 0 holds the count k (low four bits) of piece-size bytes that follow; then one
// byte choosing the message limit and one choosing the size above which frames are received
// straight into the message; the rest is the stream: an optional upgrade request and the
// frames behind it, as a client sends them.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "service/WebSocketCodec.h"

using namespace WebSocketCodec;

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

bool Same(const FrameEvent& a, const FrameEvent& b) {
  return a.kind == b.kind && a.data == b.data && a.status == b.status;
}

bool Final(const FrameEvent& e) {
  using Kind = FrameEvent::Kind;
  return e.kind == Kind::Close || e.kind == Kind::TooLarge || e.kind == Kind::ProtocolError;
}

void Drain(FrameDecoder& decoder, std::vector<FrameEvent>& events) {
  while (auto e = decoder.Next()) {
    Require(events.empty() || !Final(events.back()));  // nothing after the end
    if (e->kind == FrameEvent::Kind::Message) Require(!e->data.empty() && IsValidUtf8(e->data));
    events.push_back(std::move(*e));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t k = data[0] & 0x0F;
  if (size < 3 + k) return 0;
  std::vector<std::size_t> pieces;
  for (std::size_t i = 0; i < k; ++i) pieces.push_back(data[1 + i] % 64 + 1);
  if (pieces.empty()) pieces.push_back(1);
  const std::uint8_t limitByte = data[1 + k];
  const std::size_t limit = limitByte == 0 ? std::size_t{1} << 20 : std::size_t{limitByte} * 16;
  const std::uint8_t directByte = data[2 + k];
  const std::size_t direct = directByte == 0 ? FrameDecoder::kDirectFrame : directByte;
  const std::string_view stream(reinterpret_cast<const char*>(data) + 3 + k, size - 3 - k);

  // Handshake: the end is found at the same place whatever prefix first shows it.
  const std::optional<std::size_t> end = HandshakeRequestEnd(stream);
  std::size_t offset = 0;
  for (std::size_t i = 0; offset < stream.size(); ++i) {
    offset = std::min(stream.size(), offset + pieces[i % pieces.size()]);
    const std::optional<std::size_t> early = HandshakeRequestEnd(stream.substr(0, offset));
    if (early) {
      Require(end && *early == *end);
      break;
    }
  }
  std::string_view frames = stream;
  if (end) {
    const HandshakeRequest request = ParseHandshakeRequest(stream.substr(0, *end));
    Require(GenerateSecWebSocketAccept(request.key).size() == 28);
    const std::vector<std::string> allowed = SplitOriginList(request.key);
    for (const auto& origin : allowed) Require(!origin.empty());
    if (!request.origins.empty()) Require(OriginAllowed(request.origins, request.origins));
    frames = stream.substr(*end);
  }

  // Frames: whole, then piece by piece through both ways of filling the buffer.
  FrameDecoder whole(limit, direct);
  whole.Feed(frames);
  std::vector<FrameEvent> expected;
  Drain(whole, expected);

  FrameDecoder split(limit, direct);
  std::vector<FrameEvent> got;
  offset = 0;
  for (std::size_t i = 0; offset < frames.size(); ++i) {
    std::size_t n = std::min(frames.size() - offset, pieces[i % pieces.size()]);
    if (i % 2 == 0) {
      split.Feed(frames.substr(offset, n));
    } else {
      const std::span<char> space = split.Space(n);
      Require(!space.empty());
      n = std::min(n, space.size());  // a large frame's space ends with its payload
      std::copy_n(frames.data() + offset, n, space.data());
      split.Commit(n);
    }
    offset += n;
    Drain(split, got);
    if (i % 3 == 0) split.ReleaseIdle();
  }
  Require(got.size() == expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) Require(Same(got[i], expected[i]));
  const bool ended = !expected.empty() && Final(expected.back());
  if (!ended) Require(split.BufferedBytes() == whole.BufferedBytes());
  return 0;
}
