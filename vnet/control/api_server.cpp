// The local control server.
#include "vnet/control/api_server.h"

#include <asio/redirect_error.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>

#include "platform/process.h"
#include "rt/log.h"
#include "vnet/core/json.h"

namespace velmora::control {
namespace {

constexpr std::string_view kTarget = "dravik::api";

// Pause after an accept that failed for lack of descriptors, buffers or
// memory: the waiting connection stays queued, so accepting again at once
// would only spin.
constexpr auto kResourcePause = std::chrono::milliseconds(100);

// Descriptors at the top of the process's limit that control connections
// leave to the rest of the node (files, sockets, the adapter), so that idle
// clients can never use up the last ones.
constexpr std::uint64_t kDescriptorReserve = 32;

// Connections accepted one after another before the listener yields.
constexpr unsigned kAcceptBatch = 64;

std::atomic<std::uint64_t> g_next_run{1};

core::api::Response failure(std::string text) {
  core::api::Response r;
  r.ok = false;
  r.error = std::move(text);
  return r;
}

enum class AcceptFailure { Transient, Resource, Fatal };

AcceptFailure classify(const std::error_code& ec) {
  if (ec.category() != std::system_category() && ec.category() != asio::error::get_system_category()) {
    if (ec == asio::error::would_block || ec == asio::error::try_again) return AcceptFailure::Transient;
    return AcceptFailure::Fatal;
  }
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return AcceptFailure::Resource;
    // One client's trouble, or errors of a connection that Linux reports
    // from accept itself: take the next connection.
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case EINTR:
    case ECONNABORTED:
    case ECONNRESET:
    case EPROTO:
    case EPERM:
    case ETIMEDOUT:
    case ENETDOWN:
    case ENETUNREACH:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENONET:
    case ENOPROTOOPT:
    case EOPNOTSUPP:
      return AcceptFailure::Transient;
    default:
      return AcceptFailure::Fatal;
  }
}

std::string error_text(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == asio::error::get_system_category())
    return os_error_text(ec.value());
  return ec.message();
}

// Rust-style quoting of a failure message: quotes, backslashes and control
// characters escaped.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

// Reads one request line: up to and including the first "\n", or up to the
// end of the stream, or the first 4096 bytes, all before `deadline`. Nothing
// when no byte came, on a read failure, when the deadline passed, or when
// the bytes are not UTF-8. Bytes already waiting are read at once; the
// timed wait is entered only when the socket has nothing yet. They are read
// through a per-thread buffer, so an idle connection holds no buffer.
rt::Task<std::optional<std::string>> read_request_line(rt::TcpSocket& s, std::chrono::steady_clock::time_point deadline) {
  thread_local std::array<char, kControlReadBuffer> buf;
  std::string line;
  std::error_code ec;
  s.non_blocking(true, ec);
  if (ec) co_return std::nullopt;
  for (;;) {
    // (No suspension between the read and the copy: the buffer is the
    // thread's own.)
    const std::size_t n = s.read_some(asio::buffer(buf), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) co_return std::nullopt;
      ec.clear();
      auto wait = rt::timeout(left, s.async_wait(rt::TcpSocket::wait_read, asio::use_awaitable));
      std::optional<std::monostate> ready;
      try {
        ready = co_await std::move(wait);
      } catch (const std::system_error&) {
        co_return std::nullopt;
      }
      if (!ready) co_return std::nullopt;  // deadline passed
      continue;
    }
    if (ec == asio::error::eof) break;
    if (ec) co_return std::nullopt;
    const std::string_view got(buf.data(), n);
    const std::size_t room = kControlRequestLimit - line.size();
    const std::size_t nl = got.find('\n');
    const std::size_t take = std::min(nl == std::string_view::npos ? got.size() : nl + 1, room);
    line.append(got.substr(0, take));
    if ((nl != std::string_view::npos && nl < take) || line.size() >= kControlRequestLimit) break;
  }
  if (line.empty() || !core::json::is_valid_utf8(line)) co_return std::nullopt;
  co_return line;
}

// True when the descriptor just accepted lies in the reserve at the top of
// the limit. A new descriptor is always the lowest free one, so every
// descriptor below it is in use.
bool in_descriptor_reserve(int fd) {
  if (fd < 0) return false;
  const auto limit = platform::process::open_file_limit();
  if (!limit) return false;
  const std::uint64_t reserve = std::min(kDescriptorReserve, *limit / 4);
  return static_cast<std::uint64_t>(fd) + reserve >= *limit;
}

void close_stream(rt::TcpSocket& s) {
  std::error_code ec;
  s.shutdown(rt::TcpSocket::shutdown_send, ec);
  s.close(ec);
}

}  // namespace

rt::TcpEndpoint control_endpoint(const ControlAddr& addr) {
  return addr.endpoint;
}

Result<rt::TcpAcceptor> bind_control_listener(const rt::Executor& ex, const rt::TcpEndpoint& addr) {
  std::error_code ec;
  // First without address reuse: then no other socket can bind the port
  // while ours is bound, listening or not. When that is refused, once more
  // with it: it lets the node bind over connections of an earlier run that
  // linger in TIME_WAIT, while a port that another socket listens on is
  // refused all the same. SO_REUSEPORT, which would let another socket share
  // the port, is never set.
  for (const bool reuse : {false, true}) {
    rt::TcpAcceptor a(ex);
    a.open(addr.protocol(), ec);
    if (ec) return Error(error_text(ec));
    if (reuse) {
      a.set_option(asio::socket_base::reuse_address(true), ec);
      ec.clear();
    }
    a.bind(addr, ec);
    if (!ec) return a;
    if (ec != asio::error::address_in_use) break;
  }
  return Error(error_text(ec));
}

Status start_listening(rt::TcpAcceptor& listener) {
  std::error_code ec;
  // Connections accepted from here on take the flag with them into
  // TIME_WAIT, where it lets the next run bind the port at once. Sharing is
  // no longer possible either way: nothing binds a port that a socket
  // listens on.
  listener.set_option(asio::socket_base::reuse_address(true), ec);
  ec.clear();
  listener.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return make_error(error_text(ec));
  return {};
}

bool is_loopback_peer(const asio::ip::address& a) {
  if (a.is_v4()) return a.to_v4().to_bytes()[0] == 127;
  const auto b = a.to_v6().to_bytes();
  for (std::size_t i = 0; i + 1 < b.size(); ++i) {
    if (b[i] != 0) return false;
  }
  return b.back() == 1;
}

std::string failed_run_text(std::uint64_t id, std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::system_error& se) {
    if (se.code() == asio::error::operation_aborted) return fmt::format("task {} was cancelled", id);
    return fmt::format("task {} panicked with message {}", id, quoted(se.what()));
  } catch (const std::exception& ex) {
    return fmt::format("task {} panicked with message {}", id, quoted(ex.what()));
  } catch (...) {
  }
  return fmt::format("task {} panicked", id);
}

rt::Task<Status> run_control_listener(rt::TcpAcceptor listener, std::string token, CommandHandler handler) {
  // (Listening again on a listening socket changes nothing.)
  if (auto st = start_listening(listener); !st) co_return st.error();
  std::error_code ec;
  const std::string where = endpoint_text(listener.local_endpoint(ec));
  VLOG_INFO(kTarget, "управление на {}", where);
  // Connection tasks go to the runtime itself, not to this task's strand.
  const rt::Executor ex = listener.get_executor();
  // Accepts run without waiting while connections are queued; the task
  // only waits for the listener to become ready when none is.
  listener.non_blocking(true, ec);
  unsigned in_a_row = 0;
  for (;;) {
    if (++in_a_row == kAcceptBatch) {
      // Let an abort and the other tasks of this thread in.
      in_a_row = 0;
      auto yield = asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      co_await std::move(yield);
    }
    ec.clear();
    rt::TcpSocket stream = listener.accept(ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      ec.clear();
      auto ready = listener.async_wait(rt::TcpAcceptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
      co_await std::move(ready);
      in_a_row = 0;
      if (!ec) continue;
    }
    if (ec) {
      if (ec == asio::error::operation_aborted) {
        asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
        // Aborted by the node's stop: end quietly.
        if (cs.cancelled() != asio::cancellation_type::none) throw std::system_error(ec);
      }
      switch (classify(ec)) {
        case AcceptFailure::Transient:
          continue;
        case AcceptFailure::Resource: {
          auto pause = rt::sleep(kResourcePause);
          co_await std::move(pause);
          continue;
        }
        case AcceptFailure::Fatal:
          break;
      }
      const std::string text = error_text(ec);
      VLOG_ERROR(kTarget, "управление на {} остановлено: {}", where, text);
      co_return Error(text);
    }
    if (in_descriptor_reserve(stream.native_handle())) {
      // Out of descriptors but for the reserve: this client is let go at
      // once, as the idle ones before it are at their read deadline.
      std::error_code cec;
      stream.close(cec);
      continue;
    }
    std::error_code pec;
    const auto peer = stream.remote_endpoint(pec);
    if (pec || !is_loopback_peer(peer.address())) {
      stream.close(pec);  // nothing read, written or logged
      continue;
    }
    rt::spawn(ex, serve_control_connection(std::move(stream), token, handler));
  }
}

rt::Task<void> serve_control_connection(rt::TcpSocket stream, std::string token, CommandHandler handler) {
  auto read = read_request_line(stream, std::chrono::steady_clock::now() + kControlReadDeadline);
  std::optional<std::string> line = co_await std::move(read);
  if (!line) {
    close_stream(stream);
    co_return;
  }

  core::api::Response reply;
  auto request = core::api::parse_control_request(*line);
  if (!request) {
    reply = failure("непонятный запрос: " + request.message());
  } else if (!std::holds_alternative<core::api::cmd::Brief>(request->cmd) &&
             (request->token.empty() || !core::tokens_equal(request->token, token))) {
    reply = failure("неверный пароль управления");
  } else {
    const std::uint64_t run = g_next_run.fetch_add(1, std::memory_order_relaxed);
    std::exception_ptr failed;
    try {
      auto op = rt::spawn_blocking([handler, cmd = std::move(request->cmd)] { return (*handler)(cmd); });
      reply = co_await std::move(op);
    } catch (...) {
      failed = std::current_exception();
    }
    if (failed) reply = failure(failed_run_text(run, failed));
  }

  std::string out;
  out.reserve(64);
  core::api::write_response_json(out, reply);
  out += '\n';
  std::error_code ec;
  auto write = asio::async_write(stream, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
  co_await std::move(write);
  close_stream(stream);
}

}  // namespace velmora::control
