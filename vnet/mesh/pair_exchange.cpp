// The pairing exchange on "velmora/pair/0": the inviting side's answer and
// admission, the joining side's request, and joining by invite.
//
// Every awaited operation is first bound to a named local: g++ 12 mishandles
// temporaries (destroying some twice) in a full expression with co_await.
#include <utility>

#include "net/address.h"
#include "net/node_key.h"
#include "rt/ascii.h"
#include "rt/log.h"
#include "vnet/core/names.h"
#include "vnet/mesh/pair.h"

namespace velmora::mesh {

namespace {

constexpr const char* kTarget = "dravik::mesh";

std::string_view as_text(const std::vector<std::uint8_t>& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

std::span<const std::uint8_t> as_bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

core::api::Resp refusal(std::string error) { return core::api::Resp{false, "", std::move(error)}; }

struct Request {
  p2p::BiStream stream;
  std::vector<std::uint8_t> bytes;
};

// The joiner's stream and its whole request (at most 4096 bytes).
rt::Task<Result<Request>> read_request(p2p::Connection conn) {
  auto accepting = conn.accept_bi();
  auto stream = co_await std::move(accepting);
  if (!stream) co_return stream.error();
  auto reading = stream->read_to_end(kPairMessageLimit);
  auto bytes = co_await std::move(reading);
  if (!bytes) co_return bytes.error();
  co_return Request{std::move(*stream), std::move(*bytes)};
}

// Steps of the joining side once connected; the caller closes with "done".
rt::Task<Result<std::string>> exchange(p2p::Connection conn, std::string request_json) {
  auto opening = conn.open_bi();
  auto stream = co_await std::move(opening);
  if (!stream) co_return stream.error().prefixed("связь");
  auto writing = stream->write_all(as_bytes(request_json));
  if (auto st = co_await std::move(writing); !st) co_return st.error().prefixed("связь");
  auto finishing = stream->finish();
  if (auto st = co_await std::move(finishing); !st) co_return st.error().prefixed("связь");
  auto reading = stream->read_to_end(kPairMessageLimit);
  auto reply = co_await std::move(reading);
  if (!reply) co_return reply.error().prefixed("нет ответа");
  auto resp = core::api::deserialize_pair_response(as_text(*reply));
  if (!resp) co_return make_error("непонятный ответ");
  if (resp->ok) co_return core::clean_peer_name(resp->name);
  if (!resp->error.empty()) co_return make_error(resp->error);
  co_return make_error(pairing_refused_text());
}

bool mentions_missing_alpn(const std::string& e) {
  return ascii::lower(e).find("alpn") != std::string::npos || e.find("no_application_protocol") != std::string::npos;
}

}  // namespace

std::string pairing_refused_text() { return "отказано"; }

// ---------------------------------------------------------------------------
// Inviting side

namespace {

// Writes the reply, finishes it and waits for the joiner's close (it closes
// once it has read the reply). Failures are ignored.
rt::Task<void> reply_and_wait(p2p::Connection conn, p2p::BiStream stream, std::string json) {
  auto writing = stream.write_all(as_bytes(json));
  (void)co_await std::move(writing);
  auto finishing = stream.finish();
  (void)co_await std::move(finishing);
  auto closing = conn.closed();
  (void)co_await std::move(closing);
}

}  // namespace

rt::Task<void> answer_pairing(p2p::Connection conn, AdmitFn admit, PairingSteer steer) {
  // A joiner writes its whole request at once; one that connects and then
  // sends nothing, or not all of it, would otherwise hold this exchange until
  // the connection's idle time-out: it gets a short wait, and is stopped
  // earlier when its slot is wanted.
  auto reading = rt::unless(steer.stop, rt::timeout(kPairRequestWait, read_request(conn)));
  auto got = co_await std::move(reading);
  if (!got || !*got || !**got) co_return;  // no request: no reply, nothing logged
  Request req = std::move(***got);
  if (steer.on_request) steer.on_request();

  core::api::Resp resp;
  auto decoded = core::api::deserialize_pair_request(as_text(req.bytes));
  if (!decoded) {
    resp = refusal("непонятный запрос");
  } else if (auto secret = parse_invite_secret(decoded->secret); !secret) {
    resp = refusal("приглашение испорчено");
  } else {
    resp = admit(*secret, decoded->name);
  }

  // The joiner closes once it has read the reply; a joiner that does not (or
  // does not take the reply) is released after the wait.
  auto replying = rt::unless(
      steer.stop, rt::timeout(kPairCloseWait,
                              reply_and_wait(conn, std::move(req.stream), core::api::write_pair_response_json(resp))));
  (void)co_await std::move(replying);
}

core::api::Resp admit_joiner(Mesh& m, const PublicKey& joiner, const InviteSecret& secret, std::string_view name) {
  std::string cleaned = core::clean_peer_name(name);
  if (!take_invite(m, secret)) {
    VLOG_WARN_LIMITED(m.warn_limiter, "pairing.secret", kTarget, "{}: приглашение недействительно или устарело",
                      net::key_to_hex(joiner));
    return refusal("приглашение недействительно или устарело — попросите новое");
  }
  auto addr = add_peer(m, joiner, cleaned);
  if (!addr) return refusal(addr.message());  // the invite stays consumed
  VLOG_INFO(kTarget, "по приглашению подключился {} «{}»", net::addr_to_string(*addr), cleaned);
  notify_peers_changed(m);
  return core::api::Resp{true, device_name(m), ""};
}

// ---------------------------------------------------------------------------
// Joining side

rt::Task<Result<std::string>> request_pairing(MeshPtr m, InviteLink invite) {
  auto target = peer_endpoint_addr(invite.key, m->options);
  if (!target) co_return target.error();
  auto connecting = m->endpoint->connect(std::move(*target), std::string(kPairAlpn));
  auto conn = co_await std::move(connecting);
  if (!conn) {
    if (mentions_missing_alpn(conn.message()))
      co_return make_error("на том устройстве старая версия Velmora Сети — обновите её");
    co_return conn.error().prefixed("не дозвониться до приглашающего");
  }
  core::api::Req req{ascii::hex(invite.secret), device_name(*m)};
  auto exchanging = exchange(*conn, core::api::write_pair_request_json(req));
  auto result = co_await std::move(exchanging);
  conn->close(0, "done");
  co_return result;
}

rt::Task<Result<VirtualAddr>> join_by_invite_within(MeshPtr m, InviteLink invite, rt::Duration limit) {
  if (invite.key == m->own_key) co_return make_error("это приглашение этого же устройства — откройте его на другом");
  auto pairing = rt::timeout(limit, request_pairing(m, invite));
  auto paired = co_await std::move(pairing);
  if (!paired) co_return make_error("приглашающий не ответил за 30 секунд — у него включена сеть?");
  if (!*paired) co_return paired->error();
  std::string name = invite.name.empty() ? std::move(**paired) : invite.name;
  auto addr = add_peer(*m, invite.key, name);
  if (!addr) co_return addr.error();
  VLOG_INFO(kTarget, "подключились по приглашению к {} «{}»", net::addr_to_string(*addr), name);
  notify_peers_changed(*m);
  co_return *addr;
}

rt::Task<Result<VirtualAddr>> join_by_invite(MeshPtr m, InviteLink invite) {
  return join_by_invite_within(std::move(m), std::move(invite), kJoinDeadline);
}

}  // namespace velmora::mesh
