#pragma once
// A live mesh connection as the connections table holds it.
#include <cstdint>
#include <span>
#include <string_view>

#include "net/node_endpoint.h"
#include "p2p/endpoint.h"
#include "rt/result.h"

namespace velmora::mesh {

// One live mesh connection as the connections table holds it. Two links are
// the same connection exactly when they are the same object. The endpoint's
// connections are the real kind; in-memory links stand in for them where a
// test or benchmark needs a connection that never touches the network.
class PeerLink {
 public:
  virtual ~PeerLink() = default;
  // Queues one datagram; returns at once (never waits for the network).
  virtual Status send_datagram(std::span<const std::uint8_t> packet) = 0;
  virtual net::PathInfo path_info() const = 0;
  virtual void close(std::uint64_t code, std::string_view reason) = 0;
};

// A link over an established endpoint connection.
class ConnectionLink final : public PeerLink {
 public:
  explicit ConnectionLink(p2p::Connection c) : conn_(std::move(c)) {}
  Status send_datagram(std::span<const std::uint8_t> packet) override;
  net::PathInfo path_info() const override;
  void close(std::uint64_t code, std::string_view reason) override;
  const p2p::Connection& connection() const { return conn_; }

 private:
  p2p::Connection conn_;
};

}  // namespace velmora::mesh
