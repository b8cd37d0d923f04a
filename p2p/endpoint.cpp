#include "p2p/endpoint.h"

#include <sodium.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "p2p/engine.h"
#include "p2p/relay_client.h"
#include "platform/fd.h"

namespace velmora::p2p {

using detail::Conn;
using detail::ConnRef;
using detail::Engine;
using detail::StreamState;

namespace {

// Without a recorded close, the result has only the fallback text, and its origin keeps the
// default, Failed.
CloseInfo closed_info_or(const Conn& c, const char* fallback) {
  if (auto i = c.closed.try_get()) return *i;
  CloseInfo info;
  info.text = fallback;
  return info;
}

}  // namespace

// ---------------------------------------------------------------------------
// BiStream

rt::Task<Status> BiStream::write_all(std::span<const std::uint8_t> data) {
  // The bytes are copied before the work is posted, so the network thread never reads the caller's
  // span. The span must still be valid when this body starts to run. Local copies of the stream
  // and connection pointers keep both alive across the wait, even if the BiStream itself goes
  // away.
  auto s = s_;
  if (!s) co_return Error("no stream");
  auto conn = s->conn.lock();
  if (!conn) co_return Error("connection closed");
  rt::OneShot<Status> done;
  std::vector<std::uint8_t> copy(data.begin(), data.end());
  conn->post([conn, s, done, copy = std::move(copy)]() mutable {
    auto e = conn->engine.lock();
    if (!e) return void(done.send(Error("endpoint closed")));
    if (!conn->stream_open(s->id)) {
      return void(done.send(Error(closed_info_or(*conn, "stream closed").text)));
    }
    if (s->write_dead || s->fin_wanted) return void(done.send(Error("stream no longer writable")));
    if (!copy.empty()) s->chunks.push_back(std::move(copy));
    // Reached with nothing outstanding only when `data` was empty, and then there is nothing to
    // wait for. An empty write behind unfinished chunks waits along with them.
    if (s->chunk >= s->chunks.size()) return void(done.send(Status{}));
    // The waiter is stored before the flush, so that progress made by this very flush can already
    // answer it.
    s->write_waiters.push_back([done](Status st) { done.send(std::move(st)); });
    e->flush(*conn);
  });
  co_return co_await done.wait();
}

rt::Task<Status> BiStream::finish() {
  auto s = s_;
  if (!s) co_return Error("no stream");
  auto conn = s->conn.lock();
  if (!conn) co_return Error("connection closed");
  rt::OneShot<Status> done;
  conn->post([conn, s, done] {
    auto e = conn->engine.lock();
    if (!e) return void(done.send(Error("endpoint closed")));
    if (!conn->stream_open(s->id)) {
      return void(done.send(Error(closed_info_or(*conn, "stream closed").text)));
    }
    // Checked before write_dead, so calling finish() again once the FIN has gone out still
    // succeeds.
    if (s->fin_sent) return void(done.send(Status{}));
    if (s->write_dead) return void(done.send(Error("stream no longer writable")));
    s->fin_wanted = true;
    s->finish_waiter = [done](Status st) { done.send(std::move(st)); };
    e->flush(*conn);
  });
  co_return co_await done.wait();
}

rt::Task<Result<std::vector<std::uint8_t>>> BiStream::read_to_end(std::size_t limit) {
  auto s = s_;
  if (!s) co_return Error("no stream");
  auto conn = s->conn.lock();
  if (!conn) co_return Error("connection closed");
  rt::OneShot<std::shared_ptr<Result<std::vector<std::uint8_t>>>> done;
  conn->post([conn, s, done, limit] {
    auto e = conn->engine.lock();
    if (!e) return void(done.send(std::make_shared<Result<std::vector<std::uint8_t>>>(Error("endpoint closed"))));
    s->read_limit = limit;
    s->read_waiter = [done](Result<std::vector<std::uint8_t>> r) {
      done.send(std::make_shared<Result<std::vector<std::uint8_t>>>(std::move(r)));
    };
    conn->check_read(*s);
    if (s->read_waiter && !conn->stream_open(s->id) && !s->recv_fin) {
      std::exchange(s->read_waiter, nullptr)(Error(closed_info_or(*conn, "stream closed").text));
    }
    e->flush(*conn);
  });
  auto r = co_await done.wait();
  co_return std::move(*r);
}

std::int64_t BiStream::id() const { return s_ ? s_->id : -1; }

// ---------------------------------------------------------------------------
// Connection

const PublicKey& Connection::remote_key() const { return r_->c->remote_key; }
const std::string& Connection::alpn() const { return r_->c->alpn; }

Status Connection::send_datagram(std::span<const std::uint8_t> data) const {
  Conn& c = *r_->c;
  // An early check that gives the caller the close text. A connection may still end right after
  // it, so success means queued, not sent.
  if (c.ended.load(std::memory_order_acquire)) {
    auto info = c.closed.try_get();
    return Error(info ? info->text : "connection closed");
  }
  std::size_t max = c.max_dgram.load();
  if (data.size() > max) {
    return Error("datagram of " + std::to_string(data.size()) + " bytes is larger than " + std::to_string(max));
  }
  {
    std::lock_guard lk(c.out_mu);
    if (c.dgrams_out.size() >= detail::kDatagramQueue) return Error("send queue full");
    if (c.dgram_pool.empty()) {
      c.dgrams_out.emplace_back(data.begin(), data.end());
    } else {
      // Reuses a pooled buffer: assign() keeps its capacity, so a datagram that fits needs no new
      // allocation.
      c.dgrams_out.push_back(std::move(c.dgram_pool.back()));
      c.dgram_pool.pop_back();
      c.dgrams_out.back().assign(data.begin(), data.end());
    }
    ++c.dgrams_queued;
  }
  c.kick();
  return {};
}

void Connection::set_datagram_handler(DatagramHandler fn) const {
  Conn& c = *r_->c;
  // Locals are destroyed in reverse order, so the lock is released before the old handler and
  // whatever it captured are destroyed.
  DatagramHandler old;  // let go after the lock
  std::lock_guard lk(c.handler_mu);
  if (fn) {
    std::vector<std::vector<std::uint8_t>> waiting;
    while (auto d = c.dgrams_in.try_pop()) waiting.push_back(std::move(*d));
    if (!waiting.empty()) fn(waiting);
  }
  old = std::exchange(c.dgram_handler, std::move(fn));
}

std::size_t Connection::max_datagram_size() const { return r_->c->max_dgram.load(); }

rt::Task<Result<std::vector<std::uint8_t>>> Connection::recv_datagram() const {
  auto ref = r_;
  // Datagrams already waiting are taken at once, without a trip through the
  // executor per datagram. Every so often the trip is made all the same, so
  // that a reader that always finds data still lets its strand run other
  // work (an abort among it), and an abort takes effect here as at any wait.
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) throw asio::system_error(asio::error::operation_aborted);
  // The counter is shared by all readers of the connection. The calls that find it at 63, 127 and
  // so on skip the shortcut and go through the awaited pop.
  if (ref->c->recv_fast.fetch_add(1, std::memory_order_relaxed) % 64 != 63) {
    if (auto ready = ref->c->dgrams_in.try_pop()) co_return std::move(*ready);
  }
  auto op = ref->c->dgrams_in.pop();
  auto d = co_await std::move(op);
  if (d) co_return std::move(*d);
  co_return Error(closed_info_or(*ref->c, "connection closed").text);
}

namespace {
rt::Task<Result<BiStream>> stream_op(std::shared_ptr<ConnRef> ref, bool open) {
  auto c = ref->c;
  if (open) {
    rt::OneShot<std::shared_ptr<Result<std::shared_ptr<StreamState>>>> done;
    c->post([c, done] {
      auto e = c->engine.lock();
      if (!e) return void(done.send(std::make_shared<Result<std::shared_ptr<StreamState>>>(Error("endpoint closed"))));
      done.send(std::make_shared<Result<std::shared_ptr<StreamState>>>(c->open_stream()));
    });
    auto r = co_await done.wait();
    if (!*r) co_return r->error();
    co_return BiStream(r->value());
  }
  auto op = c->streams_in.pop();
  auto s = co_await std::move(op);
  if (!s) co_return Error(closed_info_or(*c, "connection closed").text);
  co_return BiStream(*s);
}
}  // namespace

rt::Task<Result<BiStream>> Connection::open_bi() const { return stream_op(r_, true); }
rt::Task<Result<BiStream>> Connection::accept_bi() const { return stream_op(r_, false); }

void Connection::close(std::uint64_t code, std::string_view reason) const {
  auto c = r_->c;
  // The reason is copied because the caller's view may be gone when the posted work runs.
  std::string why(reason);
  c->post([c, code, why] {
    if (auto e = c->engine.lock()) {
      e->close_app(*c, code, why, CloseInfo::Origin::Local,
                   "closed locally: code " + std::to_string(code) + " \"" + why + "\"");
    }
  });
}

rt::Task<CloseInfo> Connection::closed() const {
  auto ref = r_;
  auto op = ref->c->closed.wait();
  co_return co_await std::move(op);
}

std::optional<CloseInfo> Connection::close_info() const { return r_->c->closed.try_get(); }

PathSnapshot Connection::path() const {
  PathSnapshot p;
  const Conn& c = *r_->c;
  // An ended connection reports Unknown and no RTT, not its last path.
  if (c.closed.is_set()) return p;
  {
    std::lock_guard lk(c.path_mu);
    p.kind = c.path.kind;
  }
  if (p.kind != PathKind::Unknown) {
    // A direct path's own probe RTT; QUIC's estimate otherwise.
    auto rtt = p.kind == PathKind::Direct && c.direct_rtt_ns.load() > 0 ? c.direct_rtt_ns.load() : c.rtt_ns.load();
    if (rtt > 0) p.rtt = std::chrono::nanoseconds(rtt);
  }
  return p;
}

ConnOrigin Connection::origin() const { return r_->c->origin; }

bool Connection::operator==(const Connection& o) const {
  // Two empty handles are equal, and an empty one never equals a live one. Otherwise the
  // connection decides, not the reference object that holds it.
  if (!r_ || !o.r_) return r_ == o.r_;
  return r_->c == o.r_->c;
}

// ---------------------------------------------------------------------------
// Incoming

rt::Task<Result<Connection>> Incoming::accept() {
  auto ref = r_;
  if (!ref) co_return Error("no incoming connection");
  auto op = ref->c->handshake.wait();
  auto failure = co_await std::move(op);
  // A value here is the failure text; an empty result means the handshake succeeded.
  if (failure) co_return Error(*failure);
  co_return Connection(ref);
}

// ---------------------------------------------------------------------------
// Endpoint

Endpoint::Endpoint(std::shared_ptr<Engine> e) : e_(std::move(e)) {}

Endpoint::~Endpoint() {
  if (e_) e_->shutdown();
}

Result<std::shared_ptr<Endpoint>> Endpoint::bind(EndpointConfig cfg) {
  auto e = std::make_shared<Engine>();
  if (auto st = e->start(std::move(cfg)); !st) {
    // start() may have failed halfway, so whatever it already set up is shut down before the error
    // is returned.
    e->shutdown();
    return st.error();
  }
  return std::make_shared<Endpoint>(std::move(e));
}

rt::Task<Result<Connection>> Endpoint::connect(DialTarget target, std::string alpn) {
  auto e = e_;
  // One counter serves every endpoint in the process and starts at 2^40 = 1099511627776. Being
  // atomic, it gives concurrent dials different serials.
  static std::atomic<std::uint64_t> serials{1ull << 40};
  auto c = std::make_shared<Conn>(e, false, serials++);
  // From here on, abandoning the dial releases the attempt.
  auto ref = std::make_shared<ConnRef>(c);
  asio::post(e->io, [e, c, target = std::move(target), alpn = std::move(alpn)]() mutable {
    // An exception leaving a posted handler would come out of the loop that runs it, so it is
    // reported here instead.
    try {
      e->connect(c, std::move(target), std::move(alpn));
    } catch (...) {
      rt::detail::report_exception("p2p connect", std::current_exception());
    }
  });
  auto op = c->handshake.wait();
  auto failure = co_await std::move(op);
  if (failure) co_return Error(*failure);
  co_return Connection(ref);
}

rt::Task<std::optional<Incoming>> Endpoint::accept() {
  auto e = e_;
  auto op = e->incoming.pop();
  auto r = co_await std::move(op);
  if (!r) co_return std::nullopt;
  co_return Incoming(std::move(*r));
}

void Endpoint::close() {
  auto e = e_;
  rt::OneShot<> done;
  asio::post(e->io, [e, done] {
    e->close_all();
    done.send();
  });
  // On the network thread itself a wait would block the only thread that can run the posted work.
  // Other callers wait at most 5 seconds.
  if (!e->on_net_thread()) done.wait_blocking(std::chrono::seconds(5));
}

bool Endpoint::is_closed() const { return e_->closed.load(); }
const PublicKey& Endpoint::public_key() const { return e_->cfg.key.public_key; }
bool Endpoint::relays_enabled() const { return e_->relay != nullptr; }
bool Endpoint::relay_online() const { return e_->relay && e_->relay->online(); }
std::vector<asio::ip::udp::endpoint> Endpoint::local_addrs() const { return e_->local; }

namespace {
// The caller's end of a watch. It shares the Watch state with the engine but holds the engine
// weakly, so a forgotten handle does not keep an endpoint alive.
class EngineWatch final : public ReadWatch {
 public:
  EngineWatch(std::weak_ptr<Engine> e, std::uint64_t id, std::shared_ptr<Engine::Watch> w)
      : e_(std::move(e)), id_(id), w_(std::move(w)) {}
  ~EngineWatch() override { cancel(); }
  void cancel() override {
    std::function<ReadAgain()> fn;  // let go after the lock
    {
      std::lock_guard lk(w_->mu);
      // Makes a second cancel() harmless, such as the destructor's after an explicit one.
      if (w_->cancelled) return;
      w_->cancelled = true;
      fn = std::move(w_->on_readable);
    }
    if (auto e = e_.lock()) asio::post(e->io, [weak = e_, id = id_] {
        if (auto e = weak.lock()) e->drop_watch(id);
      });
  }

 private:
  std::weak_ptr<Engine> e_;
  std::uint64_t id_;
  std::shared_ptr<Engine::Watch> w_;
};
}  // namespace

Result<std::shared_ptr<ReadWatch>> Endpoint::watch_readable(int fd, std::function<ReadAgain()> on_readable) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return Error(std::string("cannot watch the descriptor: ") + std::strerror(errno));
  auto w = std::make_shared<Engine::Watch>();
  w->on_readable = std::move(on_readable);
  const std::uint64_t id = e_->next_watch.fetch_add(1);
  // Closes the duplicate unless the network thread takes it.
  auto pending = std::make_shared<platform::UniqueFd>(copy);
  asio::post(e_->io, [weak = std::weak_ptr<Engine>(e_), id, pending, w] {
    if (auto e = weak.lock()) e->add_watch(id, pending->release(), w);
  });
  return std::shared_ptr<ReadWatch>(std::make_shared<EngineWatch>(e_, id, w));
}

Endpoint::Stats Endpoint::stats() const {
  Stats s;
  // Each counter is read on its own while others may be moving, so the figures are not one
  // consistent moment.
  s.dropped_packets = e_->dropped.load();
  s.refused_incoming = e_->refused.load();
  s.dropped_datagrams = e_->tx_dropped.load();
  s.refused_handshakes = e_->hs_refused.load();
  s.retried_handshakes = e_->hs_retried.load();
  s.udp_send_dropped = e_->udp_tx_dropped.load();
  return s;
}

void Endpoint::on_life_signs(std::function<void(const PublicKey&)> seen, std::function<void()> woke) {
  auto e = e_;
  asio::post(e->io, [e, seen = std::move(seen), woke = std::move(woke)]() mutable {
    e->on_peer_seen = std::move(seen);
    e->on_woke = std::move(woke);
  });
}

std::uint16_t stable_port(const PublicKey& key) {
  static constexpr std::string_view kLabel = "velmora udp port";
  std::uint8_t h[8];
  crypto_generichash(h, sizeof h, key.data(), key.size(), reinterpret_cast<const unsigned char*>(kLabel.data()),
                     kLabel.size());
  std::uint64_t v = 0;
  for (auto b : h) v = v << 8 | b;
  return static_cast<std::uint16_t>(kStablePortFirst + v % kStablePortCount);
}

}  // namespace velmora::p2p
