#pragma once
// Packet protection of 1-RTT (short-header) packets away from the network
// thread.
//
// Sending: ngtcp2 writes a packet as usual, but its encrypt callback only
// notes what the packet needs (PendingSeal: where header and payload lie,
// the nonce, the key) and its header-protection callback hands back a zero
// mask; the UDP bind's sender thread then seals the packet (AEAD in place,
// then header protection) just before it leaves, in the order written.
//
// Receiving: the UDP bind's reader thread removes the header protection of
// a packet of a known connection in place and decrypts a copy of the
// payload (OpenedPacket). ngtcp2 still reads the packet and makes every
// decision: its header-protection callback gets a zero mask for such a
// packet, and its decrypt callback takes the opened payload only when the
// nonce ngtcp2 worked out itself (from its packet-number and key-phase
// state) is the one the payload was opened with; anything else is
// decrypted there as before.
//
// AES-128-GCM and AES-256-GCM only (the suites we offer first); a
// connection on another suite keeps its protection on the network thread.
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

namespace velmora::p2p {

inline constexpr std::size_t kAeadTag = 16;
inline constexpr std::size_t kAeadNonce = 12;

// One packet protection key of one direction (one key-phase generation).
// Shared by the threads that use it; each keeps its own cipher handle.
class PacketKey {
 public:
  // Null when the cipher is not one handled here, or the lengths are wrong.
  static std::shared_ptr<const PacketKey> make(gnutls_cipher_algorithm_t cipher, const std::uint8_t* key,
                                               std::size_t keylen, const std::uint8_t* iv, std::size_t ivlen);
  ~PacketKey();
  PacketKey(const PacketKey&) = delete;
  PacketKey& operator=(const PacketKey&) = delete;

  // The nonce of packet number `pn`.
  std::array<std::uint8_t, kAeadNonce> nonce(std::uint64_t pn) const;
  // Encrypts `len` bytes at `p` in place and writes the tag after them.
  bool seal(const std::uint8_t* nonce, const std::uint8_t* aad, std::size_t aadlen, std::uint8_t* p,
            std::size_t len) const;
  // Decrypts `ctlen` bytes (tag included) into `out` (ctlen - kAeadTag bytes).
  bool open(const std::uint8_t* nonce, const std::uint8_t* aad, std::size_t aadlen, const std::uint8_t* ct,
            std::size_t ctlen, std::uint8_t* out) const;

 private:
  PacketKey() = default;
  gnutls_aead_cipher_hd_t handle() const;  // this thread's
  gnutls_cipher_algorithm_t cipher_{};
  std::array<std::uint8_t, 32> key_{};
  std::size_t keylen_ = 0;
  std::array<std::uint8_t, kAeadNonce> iv_{};
  std::uint64_t id_ = 0;  // names the key in the threads' handle caches
};

// A header protection key (AES, one block per packet); read-only once
// made, so threads share it.
class HeaderKey {
 public:
  static std::shared_ptr<const HeaderKey> make(gnutls_cipher_algorithm_t aead, const std::uint8_t* key,
                                               std::size_t keylen);
  ~HeaderKey();
  // The first five bytes of the block the sample encrypts to.
  void mask(const std::uint8_t* sample, std::uint8_t out[5]) const;

 private:
  HeaderKey() = default;
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

// A short-header packet that ngtcp2 wrote without its protection.
// The keys are kept alive by the batch that holds the packet (see
// UdpBind::keep_keys): no reference count changes hands per packet.
struct PendingSeal {
  const PacketKey* key = nullptr;  // null: nothing to do
  const HeaderKey* hp = nullptr;
  std::uint16_t off = 0;    // where the packet starts in the datagram
  std::uint16_t hdlen = 0;  // its header, packet number included
  std::uint16_t len = 0;    // payload after the header; the tag follows it
  std::array<std::uint8_t, kAeadNonce> nonce{};
};

// Protects the packet in place and forgets the keys. False: it could not
// (the datagram must not leave).
bool apply_seal(std::uint8_t* datagram, std::size_t datagram_len, PendingSeal& s);

// The keys with which another thread opens a connection's 1-RTT packets.
// Written on the network thread as keys are installed and updated.
struct OpenKeys {
  std::mutex mu;
  std::shared_ptr<const HeaderKey> hp;          // guarded by mu
  std::shared_ptr<const PacketKey> phase[2];    // the newest key of each key phase; guarded by mu
  // The largest packet number opened so far (the readers' guess of what
  // comes next). Both sockets' reader threads may open one connection's
  // packets at once (its path moves between them): shared, only ever
  // raised.
  std::atomic<std::int64_t> largest{-1};
};

// What opening a packet found (see open_short).
struct OpenedPacket {
  const std::uint8_t* sample = nullptr;  // where the header protection sample is (its mask was removed)
  const std::uint8_t* ct = nullptr;      // the payload ngtcp2 will decrypt
  std::size_t ctlen = 0;
  std::array<std::uint8_t, kAeadNonce> nonce{};
  const std::uint8_t* plain = nullptr;  // the opened payload (ctlen - kAeadTag bytes); null: not opened
};

// Opens a short-header packet of `len` bytes whose destination ID is
// `cid_len` bytes: removes its header protection in place and decrypts its
// payload into `plain` (room for len bytes). `out.sample` stays null when
// the header was left as it was.
void open_short(std::uint8_t* pkt, std::size_t len, std::size_t cid_len, OpenKeys& keys, std::uint8_t* plain,
                OpenedPacket& out);

// Decodes a packet number of `pnlen` bytes given the largest one seen.
std::uint64_t decode_packet_number(std::uint64_t truncated, std::size_t pnlen, std::int64_t largest);

}  // namespace velmora::p2p
