#pragma once
// A small HTTP/1.1 server on 127.0.0.1 (OS-chosen port) for the update tests:
// fixed replies per request target, a record of the requests it saw, and a
// few broken behaviours (no reply at all, a body that breaks off, a body sent
// one byte at a time).
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/loopback_listener.h"

namespace velmora::testing {

class TestHttpServer {
 public:
  enum class Mode { Normal, CloseWithoutReply, CutBody };
  struct Reply {
    int status = 200;
    std::string body;
    std::string extra_headers;  // each ending with "\r\n"
    Mode mode = Mode::Normal;
    // Non-zero: the body goes out one byte at a time with this pause before
    // each byte, until it is sent, the client leaves or the server stops.
    std::chrono::milliseconds drip{0};
  };
  struct Request {
    std::string target;
    std::map<std::string, std::string> headers;  // names in lower case
  };

  TestHttpServer() {
    // Requests from the tests must go straight to loopback, never to a proxy.
    for (const char* v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
      ::unsetenv(v);
    }
    listener_.start([this](int c) { handle(c); });
  }
  ~TestHttpServer() {
    stopping_ = true;
    listener_.stop();
  }

  std::uint16_t port() const { return listener_.port(); }
  std::string url(const std::string& path = "") const {
    return "http://127.0.0.1:" + std::to_string(port()) + path;
  }
  void set(const std::string& target, Reply reply) {
    std::lock_guard l(mu_);
    routes_[target] = std::move(reply);
  }
  void set(const std::string& target, std::string body) { set(target, Reply{200, std::move(body), "", Mode::Normal}); }
  void remove(const std::string& target) {
    std::lock_guard l(mu_);
    routes_.erase(target);
  }
  std::vector<Request> requests() const {
    std::lock_guard l(mu_);
    return seen_;
  }
  int hits(const std::string& target) const {
    std::lock_guard l(mu_);
    return int(std::count_if(seen_.begin(), seen_.end(), [&](const Request& r) { return r.target == target; }));
  }

 private:
  static bool send_all(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += size_t(n);
    }
    return true;
  }

  void drip(int fd, const std::string& body, std::chrono::milliseconds pause) {
    for (char byte : body) {
      for (auto slept = std::chrono::milliseconds(0); slept < pause; slept += std::chrono::milliseconds(10)) {
        if (stopping_) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      // The client has gone away once a send fails or the connection is hung up.
      pollfd p{fd, POLLRDHUP, 0};
      if ((::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) ||
          !send_all(fd, std::string(1, byte))) {
        return;
      }
    }
  }

  void handle(int c) {
    std::string in;
    char buf[4096];
    while (in.find("\r\n\r\n") == std::string::npos) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) return;
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      in.append(buf, size_t(n));
      if (in[0] == 0x16) return;  // a TLS handshake: not for this server
    }
    Request req;
    const size_t line_end = in.find("\r\n");
    const std::string line = in.substr(0, line_end);
    const size_t s1 = line.find(' '), s2 = line.rfind(' ');
    if (s1 != std::string::npos && s2 > s1) req.target = line.substr(s1 + 1, s2 - s1 - 1);
    size_t pos = line_end + 2;
    while (true) {
      const size_t e = in.find("\r\n", pos);
      if (e == std::string::npos || e == pos) break;
      const std::string h = in.substr(pos, e - pos);
      const size_t colon = h.find(':');
      if (colon != std::string::npos) {
        std::string name = h.substr(0, colon);
        for (char& ch : name) ch = char(std::tolower(static_cast<unsigned char>(ch)));
        size_t v = colon + 1;
        while (v < h.size() && h[v] == ' ') ++v;
        req.headers[name] = h.substr(v);
      }
      pos = e + 2;
    }
    Reply reply{404, "not found", "", Mode::Normal};
    {
      std::lock_guard l(mu_);
      seen_.push_back(req);
      if (auto it = routes_.find(req.target); it != routes_.end()) reply = it->second;
    }
    if (reply.mode == Mode::CloseWithoutReply) return;
    const size_t announced = reply.body.size() + (reply.mode == Mode::CutBody ? 1000 : 0);
    const std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\nContent-Length: " +
                             std::to_string(announced) + "\r\nConnection: close\r\n" + reply.extra_headers + "\r\n";
    if (reply.drip.count() > 0) {
      if (send_all(c, head)) drip(c, reply.body, reply.drip);
      return;
    }
    send_all(c, head + reply.body);
  }

  mutable std::mutex mu_;
  std::map<std::string, Reply> routes_;
  std::vector<Request> seen_;
  std::atomic<bool> stopping_{false};
  velmora::test::LoopbackListener listener_{"test server"};
};

}  // namespace velmora::testing
