#pragma once
// Test helpers: a real velmora-relay process, raw sockets that speak the
// relay protocol by hand, an io_context on its own threads, key generation.
#include <asio.hpp>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "keys/keys.h"
#include "p2p/relay_codec.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"

namespace velmora::test {

using namespace std::chrono_literals;

// How long a test waits for something that should happen soon: generous, as
// a loaded machine may be slow, and only spent when the event never comes.
inline constexpr std::chrono::milliseconds kEventLimit = 30s;

NodeKey random_key();

struct RunResult {
  int exit_code = -1;
  std::string out, err;
};
// Runs the relay program to completion (for argument checks).
RunResult run_relay_program(const std::vector<std::string>& args);

// A relay process on loopback; standard error goes to a log file. With
// `nofile`, it runs with that descriptor limit.
class RelayProcess {
 public:
  explicit RelayProcess(std::vector<std::string> extra_args = {}, std::string listen = "127.0.0.1:0",
                        unsigned long nofile = 0);
  ~RelayProcess();
  const std::string& url() const { return url_; }
  std::uint16_t port() const { return port_; }
  void kill_now();                // SIGKILL and reap
  int terminate();                // SIGTERM, returns the exit code
  void restart();                 // again on the same port
  std::string log() const;        // everything written to standard error so far
  pid_t pid() const { return pid_; }
  long rss_kb() const;            // resident memory (VmRSS)
  long open_fds() const;          // descriptors it holds

 private:
  void spawn(const std::string& listen);
  std::vector<std::string> extra_;
  unsigned long nofile_ = 0;
  TempDir dir_;
  pid_t pid_ = -1;
  std::string url_;
  std::uint16_t port_ = 0;
};

// An io_context run by two threads until destruction.
class IoThreads {
 public:
  IoThreads();
  ~IoThreads();
  asio::io_context io;

 private:
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// Waits (condition variable, bounded) for a predicate over shared state.
class Waiter {
 public:
  // Notifies under the lock: a waiter that sees its predicate hold may
  // destroy the Waiter as soon as it has the lock back, so the notify must be
  // over by then.
  template <class F>
  void update(F&& f) {
    std::lock_guard lock(mu_);
    f();
    cv_.notify_all();
  }
  template <class P>
  bool wait(P&& pred, std::chrono::milliseconds limit = kEventLimit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, pred);
  }
  std::mutex& mutex() { return mu_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
};

// A blocking TCP connection to the relay that speaks the protocol by hand.
class RawConn {
 public:
  explicit RawConn(std::uint16_t port);
  ~RawConn();
  void send_bytes(std::span<const std::uint8_t> b);
  void send_text(std::string_view s) { send_bytes({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}); }
  // The HTTP head the server answered (up to the empty line); "" on close.
  std::string read_head();
  struct Got {
    bool closed = false;  // the server ended the connection
    p2p::relay::FrameType type{};
    std::vector<std::uint8_t> body;
  };
  // The next frame, or closed; nullopt when nothing came within `limit`.
  std::optional<Got> read_frame(std::chrono::milliseconds limit = 10s);
  // Upgrade and read the challenge; returns the nonce.
  std::vector<std::uint8_t> upgrade();
  // Full authentication with `key`; true when accepted.
  bool authenticate(const NodeKey& key);

 private:
  bool fill(std::chrono::milliseconds limit);  // false on timeout; sets eof_
  int fd_ = -1;
  std::vector<std::uint8_t> buf_;
  bool eof_ = false;
};

// The relay_flood helper, run as an unprivileged user (nobody): opens
// `per_address` connections from each of `addresses` loopback addresses
// starting at `first` and holds them until stop(). The constructor returns
// once they have all been tried.
class Flood {
 public:
  Flood(std::uint16_t port, const std::string& mode, const std::string& first, int addresses, int per_address);
  ~Flood() { stop(); }
  int held() const { return held_; }      // connections the relay kept
  int closed() const { return closed_; }  // connections it closed or refused
  void stop();                            // lets every connection go

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int held_ = -1, closed_ = -1;
};

// The relay_hog helper, run as an unprivileged user (nobody): sessions that
// do not read what the relay queues for them (`addresses` x `per_address`
// from `first` on, and `slow` that read 4 KB every 20 s from the next
// address), fed by `senders` sessions of its own at `mbytes_per_s` in all;
// a session the relay closes comes back. The constructor returns once the
// taking sessions are up; it runs until stop() or `seconds` have passed.
class Hog {
 public:
  Hog(std::uint16_t port, const std::string& first, int addresses, int per_address, int slow, int senders,
      int mbytes_per_s, int seconds);
  ~Hog() { stop(); }
  int ready() const { return ready_; }    // taking sessions that came up
  int closed() const { return closed_; }  // sessions the relay closed (known after stop())
  void stop();

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  int ready_ = -1, closed_ = -1;
};

std::vector<std::uint8_t> sign_auth(const NodeKey& signer, const PublicKey& claimed,
                                    std::span<const std::uint8_t> nonce);

}  // namespace velmora::test
