#include "p2p/relay_codec.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>

namespace velmora::p2p::relay {

namespace {

constexpr std::string_view kAuthLabel = "velmora-relay-auth-v1";

struct Bounds {
  std::size_t min;
  std::size_t max;
};

// Body length bounds of each frame type; nullopt for unknown types.
std::optional<Bounds> body_bounds(std::uint8_t type) {
  switch (static_cast<FrameType>(type)) {
    case FrameType::kChallenge: return Bounds{1 + kNonceSize, 1 + kNonceSize};
    case FrameType::kAuth: return Bounds{kKeySize + kSignatureSize, kKeySize + kSignatureSize};
    case FrameType::kAccepted: return Bounds{0, 0};
    case FrameType::kRefused: return Bounds{0, kMaxReasonSize};
    case FrameType::kSendPacket:
    case FrameType::kRecvPacket: return Bounds{kKeySize + 1, kMaxFrameBody};
    case FrameType::kPeerGone: return Bounds{kKeySize, kKeySize};
  }
  return std::nullopt;
}

// The body length in a complete header at the start of `buf`.
std::size_t body_length(std::span<const std::uint8_t> buf) {
  return (std::size_t(buf[1]) << 24) | (std::size_t(buf[2]) << 16) | (std::size_t(buf[3]) << 8) | std::size_t(buf[4]);
}

}  // namespace

PublicKey Frame::key() const {
  PublicKey k{};
  std::memcpy(k.data(), body.data(), kKeySize);
  return k;
}

ParseResult parse_frame(std::span<const std::uint8_t> buf) {
  ParseResult r;
  if (buf.size() < kFrameHeaderSize) return r;
  const auto bounds = body_bounds(buf[0]);
  if (!bounds) {
    r.state = ParseState::kMalformed;
    r.error = "unknown frame type";
    return r;
  }
  const std::size_t len = body_length(buf);
  if (len < bounds->min || len > bounds->max) {
    r.state = ParseState::kMalformed;
    r.error = "frame length out of bounds";
    return r;
  }
  if (buf.size() - kFrameHeaderSize < len) return r;
  r.state = ParseState::kFrame;
  r.frame.type = static_cast<FrameType>(buf[0]);
  r.frame.body = buf.subspan(kFrameHeaderSize, len);
  r.size = kFrameHeaderSize + len;
  return r;
}

void append_frame(std::vector<std::uint8_t>& out, FrameType type, std::span<const std::uint8_t> body) {
  const auto h = frame_header(type, body.size());
  out.insert(out.end(), h.begin(), h.end());
  out.insert(out.end(), body.begin(), body.end());
}

void append_keyed_frame(std::vector<std::uint8_t>& out, FrameType type, const PublicKey& key,
                        std::span<const std::uint8_t> payload) {
  const auto h = frame_header(type, kKeySize + payload.size());
  out.insert(out.end(), h.begin(), h.end());
  out.insert(out.end(), key.begin(), key.end());
  out.insert(out.end(), payload.begin(), payload.end());
}

std::vector<std::uint8_t> auth_message(std::span<const std::uint8_t> nonce, const PublicKey& key,
                                       std::span<const std::uint8_t> binding) {
  std::vector<std::uint8_t> m(kAuthLabel.begin(), kAuthLabel.end());
  m.push_back(0);
  m.insert(m.end(), nonce.begin(), nonce.end());
  m.insert(m.end(), key.begin(), key.end());
  m.insert(m.end(), binding.begin(), binding.end());
  return m;
}

// ---- FrameReader ----

namespace {
// A read offers at least this much room, and a new buffer starts this large.
constexpr std::size_t kMinRead = 4096;
constexpr std::size_t kFirstCapacity = 16 * 1024;

// Header plus body of the frame that starts `buf`, once its header is there
// and within bounds; 0 otherwise.
std::size_t frame_in_progress(std::span<const std::uint8_t> buf) {
  if (buf.size() < kFrameHeaderSize) return 0;
  const auto bounds = body_bounds(buf[0]);
  const std::size_t len = body_length(buf);
  return bounds && len >= bounds->min && len <= bounds->max ? kFrameHeaderSize + len : 0;
}
}  // namespace

FrameReader::FrameReader(std::size_t limit) : limit_(limit), want_(kFirstCapacity) {}

std::span<std::uint8_t> FrameReader::space() {
  const std::size_t held = end_ - begin_;
  if (held == 0) begin_ = end_ = 0;
  const std::size_t need = std::min(std::max({held + kMinRead, frame_in_progress(unread()), want_}), limit_);
  if (cap_ < need) {
    auto bigger = std::make_unique_for_overwrite<std::uint8_t[]>(need);
    if (held) std::memcpy(bigger.get(), buf_.get() + begin_, held);
    buf_ = std::move(bigger);
    cap_ = need;
    begin_ = 0;
    end_ = held;
  } else if (begin_ > 0 && cap_ - end_ < std::max<std::size_t>(need > held ? need - held : 0, 1)) {
    std::memmove(buf_.get(), buf_.get() + begin_, held);
    begin_ = 0;
    end_ = held;
  }
  offered_ = cap_ - end_;
  return {buf_.get() + end_, offered_};
}

void FrameReader::commit(std::size_t n) {
  end_ += n;
  // A read that filled all the room offered: the next buffer may be larger.
  if (n == offered_ && n > 0) want_ = std::min(std::max(want_, cap_) * 2, limit_);
  offered_ = 0;
}

ParseResult FrameReader::next() {
  ParseResult r = parse_frame(unread());
  if (r.state == ParseState::kFrame) begin_ += r.size;
  return r;
}

void FrameReader::release() {
  if (begin_ != end_) return;
  buf_.reset();
  cap_ = begin_ = end_ = 0;
}

}  // namespace velmora::p2p::relay
