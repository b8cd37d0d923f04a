#pragma once
// Invites and pairing: one-time invite secrets kept in the mesh, the invite
// link "zudiduvizi://pair?k=…&s=…&n=…" with its writer and reader, and the
// pairing exchange on "velmora/pair/0" for both sides.
//
// Inviting device (the node's `invite` command):
//   InviteOffer offer = create_invite(*mesh);        // registers the secret for 600 s
//   std::string link = build_invite_link(offer);
// The mesh answers the joiner by itself (serve_pairing -> answer_pairing
// with admit_joiner).
//
// Joining device (the node's `join` command, echo mode):
//   auto invite = parse_invite_link(text);           // Result<InviteLink>, error text for the user
//   Result<VirtualAddr> a = co_await join_by_invite(mesh, *invite);
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "keys/keys.h"
#include "p2p/endpoint.h"
#include "rt/result.h"
#include "rt/runtime.h"
#include "vnet/mesh/mesh.h"
#include "vnet/core/records.h"

namespace velmora::mesh {

using InviteSecret = std::array<std::uint8_t, 16>;

// How long a pending invite stays valid, and how many may be pending.
inline constexpr std::chrono::seconds kInviteLifetime{600};
inline constexpr std::size_t kMaxPendingInvites = 20;
// Largest pairing message (request or reply) either side reads.
inline constexpr std::size_t kPairMessageLimit = 4096;
// The joining side's limit for the whole exchange.
inline constexpr std::chrono::seconds kJoinDeadline{30};
// The inviting side's reply and its wait for the joiner's close after it
// take at most this long.
inline constexpr std::chrono::seconds kPairCloseWait{5};
// The inviting side waits at most this long, from the connection's start,
// for the joiner to open its stream and send its whole request. A joiner
// sends its request (at most 4096 bytes, within the stream's first window)
// with its first packets after the handshake, so the request comes within
// one path delay, through the relay as well; 3 s leave room for a slow
// relay path and a lost packet or two resent, and take a staller out soon.
inline constexpr std::chrono::seconds kPairRequestWait{3};

inline constexpr std::string_view kInviteLinkPrefix = "zudiduvizi://pair?";

// Error texts of the invite link reader.
inline constexpr std::string_view kNotAnInviteText = "это не приглашение Velmora Сети (нужна ссылка zudiduvizi://pair?…)";
inline constexpr std::string_view kIncompleteInviteText = "приглашение неполное — скопируйте ссылку целиком";

// What `create_invite` hands out: this device's name (may be empty), this
// node's key and a fresh pending secret.
struct InviteOffer {
  std::string name;
  PublicKey key{};
  InviteSecret secret{};
};

// What `parse_invite_link` reads: the inviter's key, the secret and the
// inviter's cleaned name (empty when the link carries none).
struct InviteLink {
  PublicKey key{};
  InviteSecret secret{};
  std::string name;
  bool operator==(const InviteLink&) const = default;
};

// ---------------------------------------------------------------------------
// Text codecs

// A-Z a-z 0-9 - . _ ~ stay; every other byte becomes %XX (upper case).
std::string percent_encode(std::string_view bytes);
// '+' is a space, %XX a byte (a two-byte hexadecimal number, either case);
// a '%' that starts no such number stays. Invalid UTF-8 in the result is
// replaced by U+FFFD.
std::string percent_decode(std::string_view text);
// Exactly 32 ASCII characters read as 16 hexadecimal pairs; nothing otherwise.
std::optional<InviteSecret> parse_invite_secret(std::string_view text);

// ---------------------------------------------------------------------------
// Pending invites (the mesh's `invites.list`, under `invites.mu`)

// A new random secret, pending for 600 s. Expired entries are dropped first;
// with 20 pending the oldest is voided. Throws std::runtime_error with
// "системный генератор случайных чисел" when the random generator fails
// (nothing is registered then). `now` stands in for the clock in tests.
InviteSecret new_invite_secret(Mesh& m, std::optional<Clock::time_point> now = std::nullopt);
// True (and the invite is consumed) when `secret` is pending; false for a
// secret never issued, expired, voided or already taken. The comparison
// takes the same time whichever bytes differ.
bool take_invite(Mesh& m, const InviteSecret& secret, std::optional<Clock::time_point> now = std::nullopt);
// This node's key, a new pending secret and the device name.
InviteOffer create_invite(Mesh& m);

std::string build_invite_link(const InviteOffer& offer);
// Finds the link anywhere in `text` (prefix compared without ASCII case) and
// reads its k, s and n fields; the last occurrence of a field decides.
// Errors: kNotAnInviteText, kIncompleteInviteText.
Result<InviteLink> parse_invite_link(std::string_view text);

// ---------------------------------------------------------------------------
// Pairing exchange

// The admission step of the inviting side: given the joiner's decoded secret
// and its name as sent, the reply to send.
using AdmitFn = std::function<core::api::Resp(const InviteSecret& secret, const std::string& name)>;

// How the mesh steers one exchange of the inviting side: `stop`, once set,
// ends it at its next step (its slot went to another exchange); `on_request`
// runs once the whole request has been read, before the reply.
struct PairingSteer {
  rt::OneShot<bool> stop;
  std::function<void()> on_request;
};

// The inviting side of one pairing connection: reads one request (at most
// 4096 bytes, within kPairRequestWait), calls `admit` at most once, writes
// the reply, finishes it and waits for the joiner's close, all within 5 s
// once the request is in. A read failure gets no reply at all; a stop ends
// it at once (no reply when it comes before the request is in).
rt::Task<void> answer_pairing(p2p::Connection conn, AdmitFn admit, PairingSteer steer = {});
// The mesh's decision for a joiner: consumes the invite, adds the joiner
// under its cleaned name, logs, notifies, and returns the reply.
core::api::Resp admit_joiner(Mesh& m, const PublicKey& joiner, const InviteSecret& secret, std::string_view name);

// "отказано": the text of a refusal that carries none of its own.
std::string pairing_refused_text();

// The joining side of the exchange: dials the inviter's key on
// "velmora/pair/0", sends the secret and this device's name, and yields the
// inviter's cleaned name, or an error text for the user. Changes nothing in
// the mesh.
rt::Task<Result<std::string>> request_pairing(MeshPtr m, InviteLink invite);

// The joining device's whole operation: refuses its own invite, pairs within
// 30 s, adds the inviter (under the link's name, else the reply's), logs and
// notifies. Yields the inviter's virtual address or an error text.
rt::Task<Result<VirtualAddr>> join_by_invite(MeshPtr m, InviteLink invite);
// The same with another limit for the exchange (tests).
rt::Task<Result<VirtualAddr>> join_by_invite_within(MeshPtr m, InviteLink invite, rt::Duration limit);

}  // namespace velmora::mesh
