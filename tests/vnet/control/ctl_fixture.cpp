#include "ctl_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "net/address.h"
#include "net/node_key.h"
#include "tests/support/eventually.h"
#include "vnet/mesh/mesh_status.h"

namespace velmora::ctltest {

PublicKey test_key(std::uint8_t n) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(n);
  return net::node_key_from_secret(seed).public_key;
}

// ---- FakeMesh ----

FakeMesh::FakeMesh(PublicKey own) : own_(own) {}

VirtualAddr FakeMesh::own_addr() const { return net::address_for_key(own_); }

Result<VirtualAddr> FakeMesh::add_peer(const PublicKey& key, std::string name) {
  if (key == own_) return Error("это ключ этого же компьютера — нужен ключ другого");
  std::lock_guard lk(mu_);
  names_[key] = std::move(name);
  paths_.try_emplace(key, "offline");
  return net::address_for_key(key);
}

bool FakeMesh::remove_peer(const PublicKey& key) {
  std::lock_guard lk(mu_);
  paths_.erase(key);
  return names_.erase(key) > 0;
}

std::vector<core::SavedPeer> FakeMesh::list_peers() const {
  std::vector<core::SavedPeer> out;
  {
    std::lock_guard lk(mu_);
    for (const auto& [k, n] : names_) out.push_back(core::SavedPeer{k, n});
  }
  std::sort(out.begin(), out.end(), [](const core::SavedPeer& a, const core::SavedPeer& b) {
    return a.name != b.name ? a.name < b.name : a.key < b.key;
  });
  return out;
}

std::vector<core::api::PeerStatus> FakeMesh::peer_statuses() const {
  std::vector<core::api::PeerStatus> out;
  {
    std::lock_guard lk(mu_);
    for (const auto& [k, n] : names_) {
      core::api::PeerStatus p;
      p.id = net::key_to_hex(k);
      p.name = n;
      p.addr = net::addr_to_string(net::address_for_key(k));
      p.path = paths_.at(k);
      if (p.path != "offline") p.rtt_ms = 12;
      out.push_back(std::move(p));
    }
  }
  std::sort(out.begin(), out.end(), [](const core::api::PeerStatus& a, const core::api::PeerStatus& b) {
    return a.name != b.name ? a.name < b.name : a.addr < b.addr;
  });
  return out;
}

std::string FakeMesh::create_invite_link() {
  std::lock_guard lk(mu_);
  return fmt::format("zudiduvizi://pair?k={}&s={:032x}", net::key_to_hex(own_), ++invites_);
}

Result<rt::Task<Result<VirtualAddr>>> FakeMesh::start_join(std::string_view link) {
  constexpr std::string_view prefix = "zudiduvizi://pair?k=";
  if (link.substr(0, prefix.size()) != prefix) return Error("это не ссылка-приглашение");
  auto key = net::parse_public_key(link.substr(prefix.size(), 64));
  if (!key) return Error("в ссылке нет ключа");
  const bool refuse = link.find("refuse") != std::string_view::npos;
  auto run = [](FakeMesh* self, PublicKey inviter, bool refuse) -> rt::Task<Result<VirtualAddr>> {
    co_await rt::sleep(std::chrono::milliseconds(20));
    if (refuse) co_return Error("сопряжение: отказ");
    co_return self->add_peer(inviter, "пригласивший");
  };
  return run(this, *key, refuse);
}

void FakeMesh::set_path(const PublicKey& key, std::string path) {
  std::lock_guard lk(mu_);
  paths_[key] = std::move(path);
}

// ---- LogCapture ----

struct LogCapture::Sink : log::Sink {
  mutable std::mutex mu;
  std::vector<std::string> lines;
  void write_line(std::string_view line) override {
    std::lock_guard lk(mu);
    lines.emplace_back(line);
  }
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) {
  log::replace(*log::Filter::parse("dravik=info,error"), sink_);
}

LogCapture::~LogCapture() { log::replace(*log::Filter::parse("error"), log::stderr_sink()); }

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lk(sink_->mu);
  return sink_->lines;
}

bool LogCapture::contains(std::string_view text) const {
  for (const auto& l : lines()) {
    if (l.find(text) != std::string::npos) return true;
  }
  return false;
}

// ---- Node ----

Node::Node(std::optional<control::CommandHandler> handler, unsigned workers, std::string bind)
    : mesh(std::make_shared<FakeMesh>(test_key(1))),
      adapter(std::make_shared<adapter::AdapterState>()),
      shelf(update::new_update_shelf(std::string("http://127.0.0.1:9"), dir.path())),
      token(std::string(32, 'a') + std::string(32, '7')),
      rt(workers) {
  ctx.runtime = rt.executor();
  ctx.adapter_name = "Velmora";
  ctx.relay_text = "выключен";
  ctx.data_dir = dir.path();
  ctx.started = std::chrono::steady_clock::now();
  ctx.adapter_state = adapter;
  ctx.mesh = mesh;
  ctx.update_shelf = shelf;
  ctx.peers_file = std::make_shared<control::ParticipantsFile>(core::peers_file_path(dir.path()));
  control::CommandHandler h = handler ? *handler : make_command_handler(ctx);
  auto bound = control::bind_control_listener(rt.executor(), rt::TcpEndpoint(asio::ip::make_address(bind), 0));
  if (!bound) throw std::runtime_error(bound.message());
  if (auto st = control::start_listening(*bound); !st) throw std::runtime_error(st.message());
  std::error_code ec;
  endpoint = bound->local_endpoint(ec);
  addr = control::endpoint_text(endpoint);
  listener = rt.spawn(control::run_control_listener(std::move(bound).value(), token, h));
}

Node::~Node() {
  listener.abort();
  rt.shutdown(std::chrono::seconds(5));
}

Result<core::api::Response> Node::call(const core::api::Cmd& cmd, std::string_view with_token) {
  return control::send_control_command(addr, with_token, cmd);
}

// ---- raw clients ----

RawResult raw_exchange(const rt::TcpEndpoint& server, std::string_view request, bool half_close,
                       std::optional<std::string> source, std::chrono::milliseconds limit) {
  RawResult r;
  const auto start = std::chrono::steady_clock::now();
  const int fd = ::socket(server.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return r;
  if (source) {
    const auto src = rt::TcpEndpoint(asio::ip::make_address(*source), 0);
    if (::bind(fd, src.data(), static_cast<socklen_t>(src.size())) != 0) {
      ::close(fd);
      return r;
    }
  }
  if (::connect(fd, server.data(), static_cast<socklen_t>(server.size())) != 0) {
    ::close(fd);
    return r;
  }
  r.connected = true;
  std::size_t sent = 0;
  while (sent < request.size()) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  if (half_close) ::shutdown(fd, SHUT_WR);
  char buf[4096];
  for (;;) {
    const auto left = limit - std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::steady_clock::now() - start);
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      r.reply.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    r.closed = true;
    r.reset = n < 0 && errno == ECONNRESET;
    break;
  }
  r.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  ::close(fd);
  return r;
}

std::string request_line(std::string_view token, const core::api::Cmd& cmd) {
  return core::api::write_request_json(core::api::Request{std::string(token), cmd}) + "\n";
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  return test::eventually(done, limit);
}

}  // namespace velmora::ctltest
