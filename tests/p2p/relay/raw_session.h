#pragma once
// A relay session spoken by hand on a plain TCP socket, for the attacker
// programs that open many of them: the upgrade and the authentication with
// a fresh key, and the blocking send and read they use.
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "keys/keys.h"
#include "p2p/relay_codec.h"
#include "p2p/relay_upgrade.h"
#include "tests/support/fresh_key.h"

namespace velmora::test::raw_relay {

namespace proto = velmora::p2p::relay;

inline bool send_all(int fd, std::span<const std::uint8_t> b) {
  std::size_t off = 0;
  while (off < b.size()) {
    ssize_t n = ::send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += std::size_t(n);
  }
  return true;
}

// Reads until `buf` holds what `done` wants; false on close or after 10 s.
template <class Done>
bool read_until(int fd, std::vector<std::uint8_t>& buf, Done&& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, int(left.count())) <= 0) return false;
    std::uint8_t tmp[4096];
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.insert(buf.end(), tmp, tmp + n);
  }
  return true;
}

// Upgrade and authentication with a fresh key on a connected socket; the
// key when the relay accepted it.
inline std::optional<PublicKey> authenticate(int fd) {
  const std::string request = proto::upgrade_request("127.0.0.1");
  if (!send_all(fd, {reinterpret_cast<const std::uint8_t*>(request.data()), request.size()})) return std::nullopt;
  std::vector<std::uint8_t> buf;
  std::size_t head = 0;
  if (!read_until(fd, buf, [&] { return (head = proto::http_head_end(buf)) != 0; })) return std::nullopt;
  buf.erase(buf.begin(), buf.begin() + long(head));
  proto::ParseResult r;
  if (!read_until(fd, buf, [&] { return (r = proto::parse_frame(buf)).state != proto::ParseState::kNeedMore; }) ||
      r.state != proto::ParseState::kFrame || r.frame.type != proto::FrameType::kChallenge)
    return std::nullopt;
  const std::vector<std::uint8_t> nonce(r.frame.body.begin() + 1, r.frame.body.end());
  buf.erase(buf.begin(), buf.begin() + long(r.size));

  const auto key = fresh_key();
  std::array<std::uint8_t, 32> pk;
  std::array<std::uint8_t, 64> sk;
  crypto_sign_seed_keypair(pk.data(), sk.data(), key.secret.data());
  const auto msg = proto::auth_message(nonce, key.public_key, {});
  std::vector<std::uint8_t> body(key.public_key.begin(), key.public_key.end());
  body.resize(32 + 64);
  crypto_sign_detached(body.data() + 32, nullptr, msg.data(), msg.size(), sk.data());
  std::vector<std::uint8_t> frame;
  proto::append_frame(frame, proto::FrameType::kAuth, body);
  if (!send_all(fd, frame)) return std::nullopt;
  if (!read_until(fd, buf, [&] { return (r = proto::parse_frame(buf)).state != proto::ParseState::kNeedMore; }) ||
      r.state != proto::ParseState::kFrame || r.frame.type != proto::FrameType::kAccepted)
    return std::nullopt;
  return key.public_key;
}

}  // namespace velmora::test::raw_relay
