#pragma once
// Control-server test helpers: a fake mesh, a running server on loopback
// with the node's handler, raw socket clients and a captured log.
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rt/log.h"
#include "rt/runtime.h"
#include "tests/support/temp_dir.h"
#include "vnet/control/api_server.h"
#include "vnet/control/control.h"
#include "vnet/adapter/tun.h"
#include "vnet/update/update.h"

namespace velmora::ctltest {

using test::TempDir;

// The public key of the seed whose bytes are all `n`.
PublicKey test_key(std::uint8_t n);

// A mesh stand-in with the refusals and sorting of the real one.
class FakeMesh : public control::NodeOps {
 public:
  explicit FakeMesh(PublicKey own);

  PublicKey own_key() const override { return own_; }
  VirtualAddr own_addr() const override;
  std::uint64_t send_err() const override { return 7; }
  std::uint64_t spoofed() const override { return 3; }
  std::uint64_t refused_handshakes() const override { return 11; }
  std::uint64_t retried_handshakes() const override { return 13; }
  std::uint64_t udp_send_dropped() const override { return 17; }
  Result<VirtualAddr> add_peer(const PublicKey& key, std::string name) override;
  bool remove_peer(const PublicKey& key) override;
  std::vector<core::SavedPeer> list_peers() const override;
  std::vector<core::api::PeerStatus> peer_statuses() const override;
  std::optional<std::uint64_t> relay_limit() const override { return relay_limit_; }
  std::string create_invite_link() override;
  // A link of the form "zudiduvizi://pair?k={64 hex}&s=..." is accepted;
  // the join then yields the key's address, or fails with "сопряжение: отказ"
  // when the link contains "refuse".
  Result<rt::Task<Result<VirtualAddr>>> start_join(std::string_view link) override;

  void set_path(const PublicKey& key, std::string path);  // "direct", "relay", "offline"
  std::optional<std::uint64_t> relay_limit_ = 256;

 private:
  PublicKey own_;
  mutable std::mutex mu_;
  std::map<PublicKey, std::string> names_;
  std::map<PublicKey, std::string> paths_;
  int invites_ = 0;
};

// A captured log: every written line, control characters already escaped.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<std::string> lines() const;
  bool contains(std::string_view text) const;

 private:
  struct Sink;
  std::shared_ptr<Sink> sink_;
};

// A node's control server on loopback: runtime, fake mesh, adapter state,
// update shelf, data folder, token and the listener task.
class Node {
 public:
  // `handler` absent: the node's own command handler over `ctx`.
  explicit Node(std::optional<control::CommandHandler> handler = std::nullopt, unsigned workers = 2,
                std::string bind = "127.0.0.1");
  ~Node();

  Result<core::api::Response> call(const core::api::Cmd& cmd) { return call(cmd, token); }
  Result<core::api::Response> call(const core::api::Cmd& cmd, std::string_view with_token);

  TempDir dir;
  std::shared_ptr<FakeMesh> mesh;
  std::shared_ptr<adapter::AdapterState> adapter;
  std::shared_ptr<update::UpdateShelf> shelf;
  control::CommandContext ctx;
  std::string token;
  rt::Runtime rt;
  rt::TcpEndpoint endpoint;
  std::string addr;  // "127.0.0.1:{port}"
  rt::JoinHandle<Status> listener;
};

// One raw client exchange: connect (from `source` when given), send
// `request`, optionally shut down the sending side, then read until the
// server closes or `limit` passes.
struct RawResult {
  bool connected = false;
  std::string reply;
  bool closed = false;  // the server closed the connection (EOF or reset)
  bool reset = false;
  std::chrono::milliseconds elapsed{0};
};
RawResult raw_exchange(const rt::TcpEndpoint& server, std::string_view request, bool half_close = false,
                       std::optional<std::string> source = std::nullopt,
                       std::chrono::milliseconds limit = std::chrono::seconds(20));

// The request line the client would send, with its "\n".
std::string request_line(std::string_view token, const core::api::Cmd& cmd);

// Polls `done` every 10 ms until it holds or `limit` passes.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace velmora::ctltest
