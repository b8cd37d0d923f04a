#pragma once
// The runtime's basic types: tasks, executors, sockets, durations (see
// rt/runtime.h for how they fit together).
#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/dispatch.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace velmora::rt {

template <class T = void>
using Task = asio::awaitable<T>;
using Executor = asio::any_io_executor;
using TcpSocket = asio::ip::tcp::socket;
using TcpAcceptor = asio::ip::tcp::acceptor;
using TcpEndpoint = asio::ip::tcp::endpoint;
using Duration = std::chrono::steady_clock::duration;

namespace detail {
// Logs an exception that left a task or a thread body (never rethrows).
void report_exception(const char* where, std::exception_ptr e) noexcept;
bool is_abort(std::exception_ptr e) noexcept;
class BlockingPool;
BlockingPool* pool_of(const Executor& ex);
void pool_submit(BlockingPool* pool, std::function<void()> job);
// Keeps the io_context of a Runtime's executor alive while held (null for an
// io_context that no Runtime owns).
std::shared_ptr<void> context_keepalive(const Executor& ex);
}  // namespace detail

}  // namespace velmora::rt
