#include "tests/p2p/relay/relay_harness.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "p2p/relay_upgrade.h"
#include "tests/support/fresh_key.h"

namespace velmora::test {

namespace proto = p2p::relay;

NodeKey random_key() { return fresh_key(); }

namespace {

std::vector<char*> argv_of(std::vector<std::string>& args) {
  std::vector<char*> v;
  for (auto& a : args) v.push_back(a.data());
  v.push_back(nullptr);
  return v;
}

}  // namespace

RunResult run_relay_program(const std::vector<std::string>& args) {
  std::vector<std::string> all{VELMORA_RELAY_BIN};
  all.insert(all.end(), args.begin(), args.end());
  TempDir dir;
  const auto out_path = dir.path() / "out", err_path = dir.path() / "err";
  auto argv = argv_of(all);  // nothing may allocate between fork and exec
  pid_t pid = fork();
  if (pid == 0) {
    int o = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(o, 1);
    dup2(e, 2);
    execv(argv[0], argv.data());
    _exit(127);
  }
  RunResult r;
  int status = 0;
  waitpid(pid, &status, 0);
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::ifstream o(out_path), e(err_path);
  std::stringstream so, se;
  so << o.rdbuf();
  se << e.rdbuf();
  r.out = so.str();
  r.err = se.str();
  return r;
}

// ---- RelayProcess ----

RelayProcess::RelayProcess(std::vector<std::string> extra_args, std::string listen, unsigned long nofile)
    : extra_(std::move(extra_args)), nofile_(nofile) {
  spawn(listen);
}

RelayProcess::~RelayProcess() { kill_now(); }

void RelayProcess::spawn(const std::string& listen) {
  std::vector<std::string> all{VELMORA_RELAY_BIN, "--listen", listen};
  all.insert(all.end(), extra_.begin(), extra_.end());
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  const auto err_path = dir_.path() / "relay.log";
  auto argv = argv_of(all);  // nothing may allocate between fork and exec
  pid_ = fork();
  if (pid_ == 0) {
    int e = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    dup2(out[1], 1);
    dup2(e, 2);
    close(out[0]);
    if (nofile_) {
      const rlimit rl{nofile_, nofile_};
      if (setrlimit(RLIMIT_NOFILE, &rl) != 0) _exit(126);
    }
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(out[1]);
  // The first line is "listening on URL".
  std::string line;
  pollfd p{out[0], POLLIN, 0};
  while (line.find('\n') == std::string::npos) {
    if (poll(&p, 1, 20000) <= 0) break;
    char c[256];
    ssize_t n = ::read(out[0], c, sizeof c);
    if (n <= 0) break;
    line.append(c, std::size_t(n));
  }
  close(out[0]);
  const std::string prefix = "listening on ";
  if (line.rfind(prefix, 0) != 0) {
    kill_now();
    throw std::runtime_error("relay did not start: " + line + log());
  }
  url_ = line.substr(prefix.size(), line.find('\n') - prefix.size());
  port_ = std::uint16_t(std::stoi(url_.substr(url_.rfind(':') + 1)));
}

void RelayProcess::kill_now() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status;
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

int RelayProcess::terminate() {
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void RelayProcess::restart() {
  kill_now();
  const std::string host = url_.substr(url_.find("://") + 3, url_.rfind(':') - url_.find("://") - 3);
  // The port may stay busy for a moment after the kill.
  for (int i = 0;; ++i) {
    try {
      spawn(host + ":" + std::to_string(port_));
      return;
    } catch (const std::exception&) {
      if (i == 50) throw;
      std::this_thread::sleep_for(100ms);
    }
  }
}

std::string RelayProcess::log() const {
  std::ifstream f(dir_.path() / "relay.log");
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

long RelayProcess::rss_kb() const {
  std::ifstream f("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

long RelayProcess::open_fds() const {
  std::error_code ec;
  long n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

// ---- Attacker programs (Flood, Hog) ----

namespace {
// Starts `all` (a program as nobody, with room for every connection) with
// pipes to its standard input and output: its pid, our ends in `in`/`out`.
pid_t start_as_nobody(const std::vector<std::string>& args, int& in, int& out) {
  std::vector<std::string> all{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  all.insert(all.end(), args.begin(), args.end());
  int to[2], from[2];
  if (pipe2(to, O_CLOEXEC) != 0 || pipe2(from, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  auto argv = argv_of(all);  // nothing may allocate between fork and exec
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(to[0], 0);
    dup2(from[1], 1);
    // Room for every connection; set while still root, kept as nobody.
    const rlimit rl{65536, 65536};
    setrlimit(RLIMIT_NOFILE, &rl);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(to[0]);
  close(from[1]);
  in = to[1];
  out = from[0];
  return pid;
}

// One line from `fd` within `limit`.
std::string read_line(int fd, std::chrono::milliseconds limit) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  pollfd p{fd, POLLIN, 0};
  while (line.find('\n') == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || poll(&p, 1, int(left.count())) <= 0) break;
    char c;
    if (::read(fd, &c, 1) <= 0) break;
    line += c;
  }
  return line;
}

void wait_for_exit(pid_t& pid) {
  if (pid > 0) {
    int status;
    waitpid(pid, &status, 0);
  }
  pid = -1;
}
}  // namespace

Flood::Flood(std::uint16_t port, const std::string& mode, const std::string& first, int addresses,
             int per_address) {
  int out = -1;
  pid_ = start_as_nobody({VELMORA_RELAY_FLOOD_BIN, std::to_string(port), mode, first, std::to_string(addresses),
                          std::to_string(per_address)},
                         in_, out);
  const std::string line = read_line(out, std::chrono::seconds(120));
  close(out);
  if (std::sscanf(line.c_str(), "held %d closed %d", &held_, &closed_) != 2) {
    stop();
    throw std::runtime_error("relay_flood failed: " + line);
  }
}

void Flood::stop() {
  if (in_ >= 0) close(in_);
  in_ = -1;
  wait_for_exit(pid_);
}

Hog::Hog(std::uint16_t port, const std::string& first, int addresses, int per_address, int slow, int senders,
         int mbytes_per_s, int seconds) {
  pid_ = start_as_nobody({VELMORA_RELAY_HOG_BIN, std::to_string(port), first, std::to_string(addresses),
                          std::to_string(per_address), std::to_string(slow), std::to_string(senders),
                          std::to_string(mbytes_per_s), std::to_string(seconds)},
                         in_, out_);
  const std::string line = read_line(out_, std::chrono::seconds(seconds + 30));
  if (std::sscanf(line.c_str(), "ready %d", &ready_) != 1) {
    stop();
    throw std::runtime_error("relay_hog failed: " + line);
  }
}

void Hog::stop() {
  if (in_ >= 0) close(in_);
  in_ = -1;
  if (out_ >= 0) {
    const std::string line = read_line(out_, std::chrono::seconds(60));
    std::sscanf(line.c_str(), "closed %d", &closed_);
    close(out_);
    out_ = -1;
  }
  wait_for_exit(pid_);
}

// ---- IoThreads ----

IoThreads::IoThreads() : work_(asio::make_work_guard(io)) {
  for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io.run(); });
}

IoThreads::~IoThreads() {
  work_.reset();
  io.stop();
  for (auto& t : threads_) t.join();
}

// ---- RawConn ----

RawConn::RawConn(std::uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
}

RawConn::~RawConn() {
  if (fd_ >= 0) ::close(fd_);
}

void RawConn::send_bytes(std::span<const std::uint8_t> b) {
  std::size_t off = 0;
  while (off < b.size()) {
    ssize_t n = ::send(fd_, b.data() + off, b.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;  // the server may already have closed; reads will show it
    off += std::size_t(n);
  }
}

bool RawConn::fill(std::chrono::milliseconds limit) {
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, int(limit.count())) <= 0) return false;
  std::uint8_t tmp[65536];
  ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
  if (n <= 0) eof_ = true;
  else buf_.insert(buf_.end(), tmp, tmp + n);
  return true;
}

std::string RawConn::read_head() {
  for (;;) {
    if (auto end = proto::http_head_end(buf_)) {
      std::string head(buf_.begin(), buf_.begin() + long(end));
      buf_.erase(buf_.begin(), buf_.begin() + long(end));
      return head;
    }
    if (eof_ || !fill(10s)) return {};
  }
}

std::optional<RawConn::Got> RawConn::read_frame(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto r = proto::parse_frame(buf_);
    if (r.state == proto::ParseState::kFrame) {
      Got g;
      g.type = r.frame.type;
      g.body.assign(r.frame.body.begin(), r.frame.body.end());
      buf_.erase(buf_.begin(), buf_.begin() + long(r.size));
      return g;
    }
    if (r.state == proto::ParseState::kMalformed) throw std::runtime_error("server sent a malformed frame");
    if (eof_) {
      Got g;
      g.closed = true;
      return g;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !fill(left)) return std::nullopt;
  }
}

std::vector<std::uint8_t> RawConn::upgrade() {
  send_text(proto::upgrade_request("127.0.0.1"));
  if (read_head().rfind("HTTP/1.1 101", 0) != 0) throw std::runtime_error("no upgrade");
  auto f = read_frame();
  if (!f || f->closed || f->type != proto::FrameType::kChallenge) throw std::runtime_error("no challenge");
  return {f->body.begin() + 1, f->body.end()};
}

bool RawConn::authenticate(const NodeKey& key) {
  auto nonce = upgrade();
  std::vector<std::uint8_t> frame;
  proto::append_frame(frame, proto::FrameType::kAuth, sign_auth(key, key.public_key, nonce));
  send_bytes(frame);
  auto f = read_frame();
  return f && !f->closed && f->type == proto::FrameType::kAccepted;
}

std::vector<std::uint8_t> sign_auth(const NodeKey& signer, const PublicKey& claimed,
                                    std::span<const std::uint8_t> nonce) {
  std::array<std::uint8_t, 32> pk;
  std::array<std::uint8_t, 64> sk;
  crypto_sign_seed_keypair(pk.data(), sk.data(), signer.secret.data());
  const auto msg = proto::auth_message(nonce, claimed, {});
  std::vector<std::uint8_t> body(claimed.begin(), claimed.end());
  body.resize(32 + 64);
  crypto_sign_detached(body.data() + 32, nullptr, msg.data(), msg.size(), sk.data());
  return body;
}

}  // namespace velmora::test
