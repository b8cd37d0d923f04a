#pragma once
// Relay session frames and the receive buffer that cuts them out of a stream.
//
// A relay session is one TCP connection (plain, or TLS for "https://" relays)
// that starts as an HTTP upgrade (p2p/relay_upgrade.h). From then on both
// sides exchange frames:
//     type (1 byte) | body length (4 bytes, big-endian) | body
// Every type has fixed bounds on its body length (see parse_frame); a frame
// outside them, or of an unknown type, is malformed and ends the session.
//
// Session order: server Challenge (version + fresh nonce) -> client Auth (its
// public key + Ed25519 signature of auth_message()) -> server Accepted or
// Refused. Only after Accepted: client SendPacket (destination key + packet),
// server RecvPacket (source key + packet) and PeerGone (key of a peer that left
// or is not connected).
//
// Keep-alive: a client sends a SendPacket addressed to its own key at least
// every kKeepAliveInterval, so that the relay can close sessions that have
// been silent for a few times that long. The relay forwards it nowhere (older
// relays send it back, and the client ignores a packet from its own key).
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "keys/keys.h"

namespace velmora::p2p::relay {

inline constexpr std::uint8_t kProtocolVersion = 1;
inline constexpr std::size_t kFrameHeaderSize = 5;
inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kNonceSize = 32;
inline constexpr std::size_t kSignatureSize = 64;
inline constexpr std::size_t kMaxPacketSize = 65535;
inline constexpr std::size_t kMaxReasonSize = 512;
inline constexpr std::size_t kMaxFrameBody = kKeySize + kMaxPacketSize;
inline constexpr std::size_t kMaxFrameSize = kFrameHeaderSize + kMaxFrameBody;
// How often a client sends a keep-alive; relays close sessions silent for
// several times this long.
inline constexpr std::chrono::seconds kKeepAliveInterval{30};

enum class FrameType : std::uint8_t {
  kChallenge = 1,   // server: version (1) + nonce (32)
  kAuth = 2,        // client: public key (32) + signature (64)
  kAccepted = 3,    // server: empty
  kRefused = 4,     // server: reason text, at most kMaxReasonSize bytes
  kSendPacket = 5,  // client: destination key (32) + packet (1..65535)
  kRecvPacket = 6,  // server: source key (32) + packet (1..65535)
  kPeerGone = 7,    // server: key (32)
};

struct Frame {
  FrameType type{};
  std::span<const std::uint8_t> body;
  // For the key-addressed types: the leading key and what follows it.
  PublicKey key() const;
  std::span<const std::uint8_t> payload() const { return body.subspan(kKeySize); }
};

enum class ParseState { kFrame, kNeedMore, kMalformed };

struct ParseResult {
  ParseState state = ParseState::kNeedMore;
  Frame frame;                   // kFrame: points into the parsed buffer
  std::size_t size = 0;          // kFrame: header + body
  const char* error = nullptr;   // kMalformed: why
};

// Looks at the frame at the start of `buf`. Decides "malformed" as soon as the
// header is complete (unknown type, length outside that type's bounds), never
// waits for more bytes than the bounds allow, never reads past `buf`.
ParseResult parse_frame(std::span<const std::uint8_t> buf);

// The header of a frame of `type` whose body is `body` bytes long (inline:
// every queued packet takes one).
inline std::array<std::uint8_t, kFrameHeaderSize> frame_header(FrameType type, std::size_t body) {
  return {static_cast<std::uint8_t>(type), std::uint8_t(body >> 24), std::uint8_t(body >> 16),
          std::uint8_t(body >> 8), std::uint8_t(body)};
}
// Frame writers: append one whole frame to `out`.
void append_frame(std::vector<std::uint8_t>& out, FrameType type, std::span<const std::uint8_t> body);
void append_keyed_frame(std::vector<std::uint8_t>& out, FrameType type, const PublicKey& key,
                        std::span<const std::uint8_t> payload);
inline constexpr std::size_t keyed_frame_size(std::size_t payload) {
  return kFrameHeaderSize + kKeySize + payload;
}

// The bytes a client signs to prove its key: a fixed label, the server's
// nonce, the client's key and the session binding (the TLS exporter value of
// this connection; empty on plain TCP).
std::vector<std::uint8_t> auth_message(std::span<const std::uint8_t> nonce, const PublicKey& key,
                                       std::span<const std::uint8_t> binding);

// The unparsed bytes of one connection. The buffer is allocated when bytes
// are read, grows to hold the whole frame in progress and to take larger
// reads while the connection is busy, and is freed while it holds nothing
// (release()), so an idle connection keeps no buffer.
class FrameReader {
 public:
  // `limit`: the most the buffer may hold.
  explicit FrameReader(std::size_t limit = 2 * kMaxFrameSize);
  void set_limit(std::size_t limit) { limit_ = limit; }
  // Free space after the buffered bytes, allocating or growing the buffer as
  // needed: room for the rest of the frame in progress and more. Empty only
  // when the buffer holds `limit` bytes.
  std::span<std::uint8_t> space();
  void commit(std::size_t n);
  std::span<const std::uint8_t> unread() const { return {buf_.get() + begin_, end_ - begin_}; }
  void consume(std::size_t n) { begin_ += n; }
  // Parses the next frame; kFrame consumes it (its body stays valid until the next space()).
  ParseResult next();
  // Frees the buffer when it holds no unread bytes.
  void release();
  std::size_t capacity() const { return cap_; }

 private:
  std::unique_ptr<std::uint8_t[]> buf_;
  std::size_t cap_ = 0;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::size_t limit_;
  std::size_t want_;        // capacity to allocate next: grows while reads fill the space
  std::size_t offered_ = 0;  // size of the last space() handed out
};

}  // namespace velmora::p2p::relay
