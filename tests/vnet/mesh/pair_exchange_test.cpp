// The pairing exchange over real endpoints on loopback with a real relay:
// two meshes pairing by link, the inviting side's replies to odd requests,
// the joining side's reading of odd replies, time limits and the bound on
// pairing exchanges that run at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "tests/p2p/relay/relay_harness.h"
#include "net/node_key.h"
#include "rt/ascii.h"
#include "pair_fixture.h"
#include "pair_world.h"

using namespace velmora;
using namespace velmora::pair_test;
using rt::Task;

namespace {

std::string relay_url() { return world().relay.url(); }
rt::Runtime& runtime() { return world().rt; }

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
std::string text_of(const std::vector<std::uint8_t>& b) { return {b.begin(), b.end()}; }

velmora::mesh::InviteLink link_to(const Node& inviter, const velmora::mesh::InviteSecret& secret,
                                  std::string name = "") {
  return mesh::InviteLink{inviter.key.public_key, secret, std::move(name)};
}

// A bare endpoint that dials the mesh's endpoint directly on loopback.
struct RawJoiner {
  NodeKey key = fresh_key();
  std::shared_ptr<p2p::Endpoint> ep = loopback_endpoint(key, std::nullopt);
  ~RawJoiner() { ep->close(); }

  Result<p2p::Connection> connect(const Node& to) {
    p2p::DialTarget t;
    t.key = to.key.public_key;
    t.direct_addrs = to.ep->local_addrs();
    return runtime().block_on(ep->connect(t, std::string(velmora::mesh::kPairAlpn)));
  }
  // Sends `request` on a new stream and reads the reply (or the read error).
  // The connection is closed with "done" afterwards unless `keep` takes it.
  Result<std::string> ask(const Node& to, const std::string& request, p2p::Connection* keep = nullptr) {
    auto conn = connect(to);
    if (!conn) return conn.error();
    auto r = runtime().block_on([](p2p::Connection c, std::string req) -> Task<Result<std::string>> {
      // (Each operation is bound to a local before co_await: g++ 12 and
      // temporaries in co_await expressions do not mix.)
      auto opening = c.open_bi();
      auto s = co_await std::move(opening);
      if (!s) co_return s.error();
      auto writing = s->write_all(bytes_of(req));
      if (auto st = co_await std::move(writing); !st) co_return st.error();
      auto finishing = s->finish();
      if (auto st = co_await std::move(finishing); !st) co_return st.error();
      auto reading = s->read_to_end(1 << 20);
      auto reply = co_await std::move(reading);
      if (!reply) co_return reply.error();
      co_return text_of(*reply);
    }(*conn, request));
    if (keep) {
      *keep = *conn;
    } else {
      conn->close(0, "done");
    }
    return r;
  }
};

// An endpoint that stands in for an inviting device: it answers every
// pairing connection with `reply` (or stays silent) and records what it saw.
struct FakeInviter {
  struct State {
    std::mutex mu;
    std::vector<std::string> requests;
    std::vector<p2p::CloseInfo> closes;
    std::string reply;
    bool silent = false;
  };
  NodeKey key = fresh_key();
  std::shared_ptr<p2p::Endpoint> ep;
  std::shared_ptr<State> st = std::make_shared<State>();
  rt::JoinHandle<void> task;

  explicit FakeInviter(std::vector<std::string> alpns = {std::string(velmora::mesh::kMeshAlpn),
                                                         std::string(velmora::mesh::kPairAlpn)})
      : ep(loopback_endpoint(key, relay_url(), std::move(alpns))) {
    task = runtime().spawn(serve(ep, st));
  }
  ~FakeInviter() {
    ep->close();
    task.abort();
    eventually([&] { return task.is_finished(); }, 5s);
  }
  void set_reply(std::string r, bool silent = false) {
    std::lock_guard lk(st->mu);
    st->reply = std::move(r);
    st->silent = silent;
  }
  static Task<void> serve(std::shared_ptr<p2p::Endpoint> ep, std::shared_ptr<State> st) {
    for (;;) {
      auto next = ep->accept();
      auto inc = co_await std::move(next);
      if (!inc) co_return;
      auto handshake = inc->accept();
      auto conn = co_await std::move(handshake);
      if (!conn) continue;
      runtime().spawn(answer(st, *conn));
    }
  }
  static Task<void> answer(std::shared_ptr<State> st, p2p::Connection conn) {
    std::string reply;
    bool silent;
    {
      std::lock_guard lk(st->mu);
      reply = st->reply;
      silent = st->silent;
    }
    if (!silent) {
      auto accepting = conn.accept_bi();
      auto s = co_await std::move(accepting);
      if (s) {
        auto reading = s->read_to_end(velmora::mesh::kPairMessageLimit);
        auto req = co_await std::move(reading);
        {
          std::lock_guard lk(st->mu);
          st->requests.push_back(req ? text_of(*req) : "<read failed>");
        }
        auto writing = s->write_all(bytes_of(reply));
        (void)co_await std::move(writing);
        auto finishing = s->finish();
        (void)co_await std::move(finishing);
      }
    }
    auto closing = conn.closed();
    auto info = co_await std::move(closing);
    std::lock_guard lk(st->mu);
    st->closes.push_back(info);
  }
  velmora::mesh::InviteLink link() const { return mesh::InviteLink{key.public_key, {}, ""}; }
};

class Pairing : public ::testing::Test {
 protected:
  void SetUp() override { logs = LogCapture::install(); }
  std::shared_ptr<LogCapture> logs;
};

}  // namespace

TEST_F(Pairing, TwoMeshesPairThroughALinkOverTheRelay) {
  Node a(runtime(), relay_url(), "Ноутбук Анны");
  Node b(runtime(), relay_url(), "Планшет");
  const std::string link = build_invite_link(create_invite(*a.m));

  auto invite = velmora::mesh::parse_invite_link(link);
  ASSERT_TRUE(invite) << invite.message();
  auto joined = runtime().block_on(join_by_invite(b.m, *invite));
  ASSERT_TRUE(joined) << joined.message();
  EXPECT_EQ(*joined, a.m->own_addr);

  using Peers = std::vector<std::pair<std::string, PublicKey>>;
  EXPECT_EQ(a.peers(), (Peers{{"Планшет", b.key.public_key}}));
  EXPECT_EQ(b.peers(), (Peers{{"Ноутбук Анны", a.key.public_key}}));
  EXPECT_EQ(a.changes.load(), 1);
  EXPECT_EQ(b.changes.load(), 1);
  EXPECT_EQ(logs->matching("по приглашению подключился " + net::addr_to_string(b.m->own_addr) + " «Планшет»").size(),
            1u);
  EXPECT_EQ(
      logs->matching("подключились по приглашению к " + net::addr_to_string(a.m->own_addr) + " «Ноутбук Анны»").size(),
      1u);
  // The new participants reach each other on the mesh.
  EXPECT_TRUE(eventually([&] {
    return connection_for(*a.m, b.m->own_addr) != nullptr && connection_for(*b.m, a.m->own_addr) != nullptr;
  }));

  // The link is spent: a second device using it is refused, and nobody
  // adds anybody.
  Node c(runtime(), relay_url(), "Чужой");
  auto again = runtime().block_on(join_by_invite(c.m, *invite));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.message(), "приглашение недействительно или устарело — попросите новое");
  EXPECT_TRUE(c.peers().empty());
  EXPECT_EQ(c.changes.load(), 0);
  EXPECT_EQ(a.peers().size(), 1u);
  EXPECT_EQ(a.changes.load(), 1);
  EXPECT_EQ(
      logs->matching(velmora::net::key_to_hex(c.key.public_key) + ": приглашение недействительно или устарело").size(),
      1u);
}

// Anyone who can reach the node can send wrong invite secrets at will: after
// the first few warnings the rest are held back instead of filling the log.
TEST_F(Pairing, WrongSecretsDoNotFloodTheLog) {
  Node a(runtime(), relay_url(), "Сервер");
  Node b(runtime(), relay_url(), "Гость");
  const velmora::mesh::InviteSecret wrong{7, 7, 7};  // no invite has it
  const std::string warning = velmora::net::key_to_hex(b.key.public_key) + ": приглашение недействительно или устарело";
  // Two over the wire, the rest straight into the inviting side's handler.
  for (int i = 0; i < 2; ++i) {
    auto joined = runtime().block_on(join_by_invite(b.m, link_to(a, wrong)));
    ASSERT_FALSE(joined);
    EXPECT_EQ(joined.message(), "приглашение недействительно или устарело — попросите новое");
  }
  for (int i = 0; i < 78; ++i) {
    const auto resp = admit_joiner(*a.m, b.key.public_key, wrong, "Гость");
    EXPECT_FALSE(resp.ok);
    EXPECT_EQ(resp.error, "приглашение недействительно или устарело — попросите новое");
  }
  EXPECT_EQ(logs->matching(warning).size(), 5u);
  EXPECT_TRUE(a.peers().empty());

  // The limit is the mesh's own: another node still warns.
  Node c(runtime(), relay_url(), "Другой");
  (void)admit_joiner(*c.m, b.key.public_key, wrong, "Гость");
  EXPECT_EQ(logs->matching(warning).size(), 6u);
}

TEST_F(Pairing, JoinerNamesTheInviterByLinkElseReply) {
  Node a(runtime(), relay_url(), "Сервер");
  struct Case {
    std::string link_name, inviter_name, expected;
  };
  const std::vector<Case> cases = {
      {"", "Сервер", "Сервер"},
      {"Из ссылки", "Сервер", "Из ссылки"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    set_device_name(*a.m, c.inviter_name);
    Node b(runtime(), relay_url(), "Гость");
    auto joined = runtime().block_on(join_by_invite(b.m, link_to(a, create_invite(*a.m).secret, c.link_name)));
    ASSERT_TRUE(joined) << joined.message();
    ASSERT_EQ(b.peers().size(), 1u);
    EXPECT_EQ(b.peers()[0].first, c.expected) << c.link_name << "/" << c.inviter_name;
  }

  // Pairing again with a device that is already a participant renames it on
  // both sides and keeps its address.
  Node b(runtime(), relay_url(), "Гость");
  auto first = runtime().block_on(join_by_invite(b.m, link_to(a, create_invite(*a.m).secret, "Один")));
  ASSERT_TRUE(first) << first.message();
  set_device_name(*b.m, "Гость 2");
  auto second = runtime().block_on(join_by_invite(b.m, link_to(a, create_invite(*a.m).secret, "Два")));
  ASSERT_TRUE(second) << second.message();
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(b.peers()[0].first, "Два");
  EXPECT_EQ(b.changes.load(), 2);
  bool renamed = false;
  for (auto& [name, key] : a.peers()) renamed |= key == b.key.public_key && name == "Гость 2";
  EXPECT_TRUE(renamed);
}

TEST_F(Pairing, OwnInviteIsRefusedWithoutTouchingTheNetwork) {
  Node a(runtime(), relay_url(), "Я");
  velmora::mesh::InviteOffer offer = create_invite(*a.m);
  auto joined = runtime().block_on(join_by_invite(a.m, *velmora::mesh::parse_invite_link(build_invite_link(offer))));
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.message(), "это приглашение этого же устройства — откройте его на другом");
  EXPECT_TRUE(a.peers().empty());
  EXPECT_EQ(a.changes.load(), 0);
  EXPECT_TRUE(take_invite(*a.m, offer.secret));  // nobody presented it
}

TEST_F(Pairing, SilentInviterRunsIntoTheDeadline) {
  FakeInviter silent;
  silent.set_reply("", true);
  Node b(runtime(), relay_url(), "Гость");
  auto joined = runtime().block_on(join_by_invite_within(b.m, silent.link(), 2s));
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.message(), "приглашающий не ответил за 30 секунд — у него включена сеть?");
  EXPECT_TRUE(b.peers().empty());
  EXPECT_EQ(b.changes.load(), 0);
}

TEST_F(Pairing, InviterWithoutThePairingProtocolIsAnOldVersion) {
  FakeInviter old({std::string(velmora::mesh::kMeshAlpn)});
  Node b(runtime(), relay_url(), "Гость");
  auto joined = runtime().block_on(join_by_invite(b.m, old.link()));
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.message(), "на том устройстве старая версия Velmora Сети — обновите её");
  EXPECT_TRUE(b.peers().empty());
}

TEST_F(Pairing, JoinerJudgesTheReply) {
  FakeInviter inviter;
  Node b(runtime(), relay_url(), "Гость\n#1");
  struct Case {
    std::string reply;
    bool ok;
    std::string text;  // the name, or the error (a prefix for read failures)
  };
  const std::vector<Case> cases = {
      {R"({"ok":true,"name":"  Ноут#бук\n","error":""})", true, "Ноутбук"},
      {R"({"ok":true})", true, ""},
      {R"({"ok":false})", false, "отказано"},
      {R"({"ok":false,"name":"","error":"занято"})", false, "занято"},
      {R"({"name":"x"})", false, "непонятный ответ"},
      {"", false, "непонятный ответ"},
      {std::string(velmora::mesh::kPairMessageLimit + 1, ' '), false, "нет ответа: "},
  };
  velmora::mesh::InviteLink link = inviter.link();
  link.secret = {0xde, 0xad, 0xbe, 0xef};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    inviter.set_reply(c.reply);
    auto got = runtime().block_on(request_pairing(b.m, link));
    ASSERT_EQ(bool(got), c.ok) << c.reply.substr(0, 60) << " -> " << (got ? *got : got.message());
    if (c.ok) {
      EXPECT_EQ(*got, c.text);
    } else {
      EXPECT_EQ(got.message().substr(0, c.text.size()), c.text) << got.message();
    }
    // The joiner sent its request and closed with 0 "done" every time.
    auto& st = *inviter.st;
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lk(st.mu);
      return st.closes.size() == i + 1;
    }));
    std::lock_guard lk(st.mu);
    EXPECT_EQ(st.requests[i], R"({"secret":"deadbeef000000000000000000000000","name":"Гость1"})");
    EXPECT_EQ(st.closes[i].app_code, std::optional<std::uint64_t>(0));
    EXPECT_EQ(st.closes[i].reason, "done");
  }
  EXPECT_TRUE(b.peers().empty());  // request_pairing itself adds nobody
}

TEST_F(Pairing, InviterRepliesToEveryReadableRequest) {
  Node a(runtime(), relay_url(), "Сервер");
  RawJoiner joiner;
  const std::string refused = R"({"ok":false,"name":"","error":"приглашение недействительно или устарело — попросите новое"})";
  const std::string garbled = R"({"ok":false,"name":"","error":"непонятный запрос"})";
  const std::string spoiled = R"({"ok":false,"name":"","error":"приглашение испорчено"})";

  const velmora::mesh::InviteSecret secret = create_invite(*a.m).secret;
  const std::string good = R"({"secret":")" + ascii::hex(secret) + R"(","name":" Робот#\n"})";
  struct Case {
    std::string request;
    std::string reply;  // empty: no reply at all
  };
  const std::vector<Case> cases = {
      {R"({"secret":")" + ascii::hex(secret) + R"("})", garbled},  // no name
      {"", garbled},
      {"[1,2", garbled},
      {R"({"secret":"zz","name":"x"})", spoiled},
      {R"({"secret":"00000000000000000000000000000000","name":"x"})", refused},
      {good + std::string(velmora::mesh::kPairMessageLimit + 1 - good.size(), ' '), ""},  // 4097 bytes
  };
  for (const auto& c : cases) {
    auto got = joiner.ask(a, c.request);
    if (c.reply.empty()) {
      EXPECT_FALSE(got) << "no reply expected, got " << *got;
    } else {
      ASSERT_TRUE(got) << got.message();
      EXPECT_EQ(*got, c.reply);
    }
  }
  // None of these added anybody or used the invite up...
  EXPECT_TRUE(a.peers().empty());
  EXPECT_EQ(a.changes.load(), 0);
  // ...so the same invite still admits a request of exactly 4096 bytes.
  auto got = joiner.ask(a, good + std::string(velmora::mesh::kPairMessageLimit - good.size(), ' '));
  ASSERT_TRUE(got) << got.message();
  EXPECT_EQ(*got, R"({"ok":true,"name":"Сервер","error":""})");
  using Peers = std::vector<std::pair<std::string, PublicKey>>;
  EXPECT_EQ(a.peers(), (Peers{{"Робот", joiner.key.public_key}}));
  EXPECT_EQ(a.changes.load(), 1);
}

TEST_F(Pairing, InviterBoundsSilentJoinersInTimeAndNumber) {
  Node a(runtime(), relay_url(), "Сервер");
  RawJoiner joiner;
  std::vector<p2p::Connection> held;
  for (unsigned i = 0; i < velmora::mesh::kMaxPairingExchanges + 1; ++i) {
    auto c = joiner.connect(a);
    ASSERT_TRUE(c) << c.message();
    held.push_back(*c);
  }
  auto closed_count = [&] {
    return std::count_if(held.begin(), held.end(), [](auto& c) { return c.close_info().has_value(); });
  };
  // One connection more than the slots: the oldest gives its slot to the
  // newest at once; the others wait for their request.
  ASSERT_TRUE(eventually([&] { return closed_count() >= 1; }, 5s));
  EXPECT_EQ(closed_count(), 1);
  EXPECT_TRUE(held.front().close_info());

  // They never send a request and are released after the wait.
  for (auto& c : held) {
    auto closed = runtime().block_on(rt::timeout(velmora::mesh::kPairRequestWait + 10s, c.closed()));
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->origin, p2p::CloseInfo::Origin::Peer) << closed->text;
  }
  // Then pairing works again.
  const velmora::mesh::InviteSecret secret = create_invite(*a.m).secret;
  auto got = joiner.ask(a, R"({"secret":")" + ascii::hex(secret) + R"(","name":"x"})");
  ASSERT_TRUE(got) << got.message();
  EXPECT_EQ(*got, R"({"ok":true,"name":"Сервер","error":""})");
}

TEST_F(Pairing, JoinerReportsDialFailures) {
  const velmora::mesh::InviteLink elsewhere{fresh_key().public_key, {}, ""};
  {
    Node b(runtime(), std::nullopt, "Гость");  // no relay, no address: the dial fails
    auto got = runtime().block_on(join_by_invite(b.m, elsewhere));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.message().rfind("не дозвониться до приглашающего: ", 0), 0u) << got.message();
  }
  {
    Node b(runtime(), relay_url(), "Гость");
    b.m->options.relays = std::vector<std::string>{"not a url"};
    auto target = peer_endpoint_addr(elsewhere.key, b.m->options);
    ASSERT_FALSE(target);
    auto got = runtime().block_on(join_by_invite(b.m, elsewhere));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.message(), target.message());  // unchanged, no prefix
    EXPECT_TRUE(b.peers().empty());
  }
}

TEST_F(Pairing, OneSecretAdmitsOneOfTwoConcurrentJoiners) {
  Node a(runtime(), relay_url(), "Сервер");
  RawJoiner first, second;
  const std::string request = R"({"secret":")" + ascii::hex(create_invite(*a.m).secret) + R"(","name":"x"})";
  std::optional<Result<std::string>> r1, r2;
  std::thread t1([&] { r1.emplace(first.ask(a, request)); });
  std::thread t2([&] { r2.emplace(second.ask(a, request)); });
  t1.join();
  t2.join();
  ASSERT_TRUE(*r1 && *r2);
  const std::string ok = R"({"ok":true,"name":"Сервер","error":""})";
  const std::string refused = R"({"ok":false,"name":"","error":"приглашение недействительно или устарело — попросите новое"})";
  EXPECT_EQ(std::multiset<std::string>({**r1, **r2}), std::multiset<std::string>({ok, refused}));
  EXPECT_EQ(a.peers().size(), 1u);
  EXPECT_EQ(a.changes.load(), 1);
}

TEST_F(Pairing, InviterReleasesAJoinerThatStaysAfterTheReply) {
  Node a(runtime(), relay_url(), "Сервер");
  RawJoiner joiner;
  p2p::Connection kept;
  auto got = joiner.ask(a, R"({"secret":")" + ascii::hex(create_invite(*a.m).secret) + R"(","name":"x"})", &kept);
  ASSERT_TRUE(got) << got.message();
  EXPECT_EQ(*got, R"({"ok":true,"name":"Сервер","error":""})");
  ASSERT_TRUE(kept);
  EXPECT_FALSE(kept.close_info());
  auto closed = runtime().block_on(rt::timeout(velmora::mesh::kPairCloseWait + 10s, kept.closed()));
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->origin, p2p::CloseInfo::Origin::Peer) << closed->text;
  EXPECT_EQ(a.peers().size(), 1u);  // the addition stands
}
