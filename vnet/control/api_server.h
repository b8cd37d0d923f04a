#pragma once
// The local control server: one JSON request line and one JSON reply line
// per TCP connection, served only to loopback peers.
//
// The node binds the listener once, when it checks that the control port is
// free, and hands that same socket to `run_control_listener`: the port is
// never released in between, so no other process can take it over and
// collect the tokens that clients send. Until the listener starts the socket
// is only bound, not listening, so clients are refused at once rather than
// left waiting while the node starts.
#include <asio/ip/address.hpp>

#include <cstddef>
#include <exception>
#include <string>
#include <string_view>

#include "rt/net_text.h"
#include "rt/result.h"
#include "rt/runtime.h"
#include "vnet/control/api_client.h"
#include "vnet/control/control.h"

namespace velmora::control {

inline constexpr std::size_t kControlReadBuffer = 8192;
inline constexpr std::size_t kControlRequestLimit = 4096;  // the line's "\n" included
inline constexpr std::chrono::seconds kControlReadDeadline{5};

// The control address as a socket endpoint.
rt::TcpEndpoint control_endpoint(const ControlAddr& addr);
// "127.0.0.1:47310", or "[::1]:47310" for IPv6.
using rt::endpoint_text;

// Opens and binds `addr` without listening (the node's port check): a port
// that another socket holds is refused. Address reuse is used only to bind
// over connections of an earlier run in TIME_WAIT; SO_REUSEPORT is never set.
// The error is the system's text ("{message} (os error {n})").
Result<rt::TcpAcceptor> bind_control_listener(const rt::Executor& ex, const rt::TcpEndpoint& addr);
// Starts listening on a bound listener; the system's text on failure.
Status start_listening(rt::TcpAcceptor& listener);

// 127.0.0.0/8, or exactly ::1 (an IPv4-mapped address is not loopback here).
bool is_loopback_peer(const asio::ip::address& a);

// Listens (a failure ends it with the error and no log line), logs
// "управление на {}", then accepts connections until aborted, closing
// those of non-loopback peers at once, and those that would take one of the
// last descriptors below the process's limit (a reserve of up to 32 kept for
// the rest of the node), and serving every other one in a detached task. Failures that belong to one client or are momentary (a
// reset or aborted connection, an interrupted call, lack of descriptors or
// memory, which also pauses briefly) do not end it. When it does end for
// another reason it logs one ERROR line and yields the error text.
rt::Task<Status> run_control_listener(rt::TcpAcceptor listener, std::string token, CommandHandler handler);

// Serves one connection: reads one request line (at most 4096 bytes within
// 5 s), checks the token (every command but `brief`), runs the command on
// the blocking pool, writes the reply line and closes the connection.
rt::Task<void> serve_control_connection(rt::TcpSocket stream, std::string token, CommandHandler handler);

// The reply text for a command run that ended with an exception instead of a
// reply: "task {id} panicked with message \"{what}\"", "task {id} panicked"
// without a message, "task {id} was cancelled" for a cancelled run.
std::string failed_run_text(std::uint64_t id, std::exception_ptr e);

}  // namespace velmora::control
