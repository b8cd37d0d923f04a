// Linux backend of the UDP bind: recvmmsg with coalesced receive (UDP_GRO),
// sendmmsg with segmentation (UDP_SEGMENT) and its fallback.
#include <asio/ip/v6_only.hpp>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <utility>

#include "p2p/udp_bind.h"
#include "platform/socket_options.h"
#include "rt/log.h"
#include "rt/task.h"

namespace velmora::p2p {

static_assert(sizeof(sockaddr_in6) <= 28 && sizeof(sockaddr_in) <= 28, "a Tx slot holds either socket address");

UdpBind::UdpBind(asio::io_context& io) : io_(io) {}

UdpBind::~UdpBind() {
  close();
  if (stop_fd_ >= 0) ::close(stop_fd_);
  for (auto& r : readers_) {
    if (r->wake_fd >= 0) ::close(r->wake_fd);
  }
}

Status UdpBind::open(const std::vector<asio::ip::udp::endpoint>& addrs, bool any_port_if_taken) {
  std::string last_error;
  for (auto a : addrs) {
    Socket s;
    s.v6 = a.address().is_v6();
    s.sock = std::make_unique<asio::ip::udp::socket>(io_);
    std::error_code ec;
    s.sock->open(a.protocol(), ec);
    if (!ec && s.v6) s.sock->set_option(asio::ip::v6_only(true), ec);
    if (!ec) s.sock->bind(a, ec);
    if (ec == asio::error::address_in_use && any_port_if_taken) {
      VLOG_DEBUG("velmora_net", "UDP-порт {} занят: беру любой свободный", a.port());
      a.port(0);
      ec.clear();
      s.sock->bind(a, ec);
    }
    if (!ec) s.sock->non_blocking(true, ec);
    if (ec) {
      last_error = "UDP " + a.address().to_string() + ": " + ec.message();
      // A host without IPv6 still works over IPv4.
      continue;
    }
    s.fd = s.sock->native_handle();
    // Room for bursts while the network thread is busy; the forced form goes
    // past the system's ceiling where we may (root), else the ceiling applies.
    platform::sockopt::set_buffers(s.fd, 4 << 20);
    // Coalesced receive: one read returns a run of equal-sized packets from
    // one sender. Without it (older kernels) every packet is read alone.
    s.gro = platform::sockopt::enable_udp_coalescing(s.fd);
    socks_.push_back(std::move(s));
  }
  if (socks_.empty()) return Error("не удалось открыть UDP-сокет: " + last_error);
  return {};
}

std::vector<asio::ip::udp::endpoint> UdpBind::local() const {
  std::vector<asio::ip::udp::endpoint> out;
  for (const auto& s : socks_) {
    std::error_code ec;
    out.push_back(s.sock->local_endpoint(ec));
  }
  return out;
}

void UdpBind::cancel() {
  stop_threads();
  for (auto& s : socks_) {
    std::error_code ec;
    if (s.sock) s.sock->cancel(ec);
  }
}

void UdpBind::close() {
  stop_threads();
  for (auto& s : socks_) {
    std::error_code ec;
    if (s.sock) s.sock->close(ec);
  }
}

int UdpBind::read(std::size_t i, std::span<Received> out) {
  if (threaded()) return read_threaded(i, out);
  return read_socket(i, out);
}

void UdpBind::engage_reader(std::size_t i) {
  if (!threaded()) return;
  Reader& r = *readers_[i];
  {
    std::lock_guard lk(r.mu);
    r.engaged.store(true, std::memory_order_release);
    r.handed_back = false;
  }
  engagements_.fetch_add(1, std::memory_order_relaxed);
  r.cv.notify_all();
}

bool UdpBind::take_hand_back(std::size_t i) {
  if (!threaded()) return false;
  Reader& r = *readers_[i];
  std::lock_guard lk(r.mu);
  return std::exchange(r.handed_back, false);
}

int UdpBind::read_socket(std::size_t i, std::span<Received> out) {
  const Socket& s = socks_[i];
  const int n_max = static_cast<int>(std::min<std::size_t>(out.size(), kReadBatch));
  mmsghdr msgs[kReadBatch];
  iovec iov[kReadBatch];
  sockaddr_storage from[kReadBatch];
  alignas(cmsghdr) char ctl[kReadBatch][CMSG_SPACE(sizeof(int))];
  for (int k = 0; k < n_max; ++k) {
    iov[k] = {out[k].buf.data(), out[k].buf.size()};
    std::memset(&msgs[k], 0, sizeof msgs[k]);
    msgs[k].msg_hdr.msg_iov = &iov[k];
    msgs[k].msg_hdr.msg_iovlen = 1;
    msgs[k].msg_hdr.msg_name = &from[k];
    msgs[k].msg_hdr.msg_namelen = sizeof from[k];
    if (s.gro) {
      msgs[k].msg_hdr.msg_control = ctl[k];
      msgs[k].msg_hdr.msg_controllen = sizeof ctl[k];
    }
  }
  const int n = ::recvmmsg(s.fd, msgs, static_cast<unsigned>(n_max), MSG_DONTWAIT, nullptr);
  for (int k = 0; k < n; ++k) {
    Received& r = out[k];
    if (from[k].ss_family == AF_INET) {
      auto* sa = reinterpret_cast<sockaddr_in*>(&from[k]);
      asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &sa->sin_addr, 4);
      r.from = {asio::ip::address_v4(b), ntohs(sa->sin_port)};
    } else if (from[k].ss_family == AF_INET6) {
      auto* sa = reinterpret_cast<sockaddr_in6*>(&from[k]);
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sa->sin6_addr, 16);
      r.from = {asio::ip::address_v6(b, sa->sin6_scope_id), ntohs(sa->sin6_port)};
    } else {
      r.len = r.seg = 0;
      continue;
    }
    r.len = msgs[k].msg_len;
    r.seg = r.len;
    if (s.gro) {
      for (cmsghdr* cm = CMSG_FIRSTHDR(&msgs[k].msg_hdr); cm; cm = CMSG_NXTHDR(&msgs[k].msg_hdr, cm)) {
        if (cm->cmsg_level == IPPROTO_UDP && cm->cmsg_type == UDP_GRO) {
          int v = 0;
          std::memcpy(&v, CMSG_DATA(cm), sizeof v);
          if (v > 0) r.seg = static_cast<std::size_t>(v);
        }
      }
    }
  }
  return n;
}

namespace {

template <class Tx>
bool same_dest(const Tx& a, const Tx& b) {
  return a.addrlen == b.addrlen && std::memcmp(a.addr.data(), b.addr.data(), a.addrlen) == 0;
}

// Errors by which the kernel or the outgoing device refuses segmented sends.
bool gso_refused(int err) { return err == EIO || err == EINVAL || err == EOPNOTSUPP || err == ENOPROTOOPT; }

}  // namespace

UdpBind::Sent UdpBind::flush() {
  if (!threaded()) return send_batch(*cur_);
  Sent sent;
  sent.queued = static_cast<std::size_t>(cur_->n);
  if (cur_->n == 0) return sent;
  const auto now = std::chrono::steady_clock::now();
  const bool quiet = now - last_flush_ >= kQuietLink;
  last_flush_ = now;
  std::unique_lock lk(tx_mu_);
  if (quiet && tx_queue_.empty() && !sender_busy_ && cur_->n <= kInlineSend) {
    // A quiet link, and nothing of ours still on its way: a few packets go
    // at once from here, without a wake-up of the sender (an idle link's
    // round trip); a busy link's go through the sender.
    lk.unlock();
    const Sent s = send_batch(*cur_);
    if (s.refused && refused_) *refused_ += s.refused;
    return sent;
  }
  tx_queue_.push_back(std::move(cur_));
  // A busy sender looks at the queue again before it sleeps.
  if (!sender_busy_) tx_cv_.notify_all();
  // The sender is behind by every batch there is: wait for one back.
  if (tx_free_.empty()) {
    ++tx_waiting_;
    tx_cv_.wait(lk, [&] { return !tx_free_.empty() || stopping_; });
    --tx_waiting_;
  }
  if (tx_free_.empty()) {
    cur_ = std::make_unique<TxBatch>();
  } else {
    cur_ = std::move(tx_free_.back());
    tx_free_.pop_back();
  }
  return sent;
}

UdpBind::Sent UdpBind::send_batch(TxBatch& b) {
  std::vector<Tx>& tx_ = b.tx;
  // Sealed here, just before they leave; one that cannot be is left out.
  int kept = 0, sealed_now = 0;
  for (int m = 0; m < b.n; ++m) {
    Tx& t = tx_[m];
    if (t.seal.key) {
      if (!apply_seal(t.buf.data(), t.len, t.seal)) {
        t.seal = PendingSeal{};
        continue;
      }
      ++sealed_now;
    }
    if (kept != m) std::swap(tx_[kept], tx_[m]);
    ++kept;
  }
  if (b.n > 0) sealed_.fetch_add(static_cast<std::uint64_t>(sealed_now), std::memory_order_relaxed);
  const int tx_n_ = kept;
  // At most 64 segments and well under the 64 KiB of one UDP datagram.
  constexpr int kMaxSegs = 64;
  constexpr std::size_t kMaxSegBytes = 60000;
  Sent sent;
  mmsghdr msgs[kBatch];
  iovec iov[kBatch];
  int first[kBatch], count[kBatch];
  alignas(cmsghdr) char ctl[kBatch][CMSG_SPACE(sizeof(std::uint16_t))];
  int i = 0;
  while (i < tx_n_) {
    // Consecutive packets for the same socket go out in one sendmmsg; within
    // it, a run to one address whose packets have one size (the last may be
    // shorter) is one message that the kernel cuts into packets.
    const int fd = tx_[i].fd;
    int n = 0, j = i;
    while (j < tx_n_ && tx_[j].fd == fd) {
      const Tx& head = tx_[j];
      int k = j + 1;
      std::size_t total = head.len;
      if (gso_) {
        while (k < tx_n_ && k - j < kMaxSegs && tx_[k].fd == fd && tx_[k].len <= head.len &&
               total + tx_[k].len <= kMaxSegBytes && same_dest(tx_[k], head)) {
          total += tx_[k].len;
          ++k;
          if (tx_[k - 1].len < head.len) break;  // a short packet ends the run
        }
      }
      for (int m = j; m < k; ++m) iov[m] = {tx_[m].buf.data(), tx_[m].len};
      mmsghdr& mh = msgs[n];
      std::memset(&mh, 0, sizeof mh);
      mh.msg_hdr.msg_iov = &iov[j];
      mh.msg_hdr.msg_iovlen = static_cast<std::size_t>(k - j);
      mh.msg_hdr.msg_name = const_cast<std::uint8_t*>(head.addr.data());
      mh.msg_hdr.msg_namelen = head.addrlen;
      if (k - j > 1) {
        mh.msg_hdr.msg_control = ctl[n];
        mh.msg_hdr.msg_controllen = sizeof ctl[n];
        cmsghdr* cm = CMSG_FIRSTHDR(&mh.msg_hdr);
        cm->cmsg_level = IPPROTO_UDP;
        cm->cmsg_type = UDP_SEGMENT;
        cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        auto seg = static_cast<std::uint16_t>(head.len);
        std::memcpy(CMSG_DATA(cm), &seg, sizeof seg);
      }
      first[n] = j;
      count[n] = k - j;
      ++n;
      j = k;
    }
    int off = 0;
    while (off < n) {
      int r = ::sendmmsg(fd, msgs + off, static_cast<unsigned>(n - off), MSG_DONTWAIT);
      if (r > 0) {
        off += r;
        continue;
      }
      if (r == 0) break;
      const int err = errno;
      if (err == EINTR) continue;
      if (count[off] > 1 && gso_refused(err)) {
        // No segmentation on this host or route: from now on one packet per
        // message; this run (and any later one of this batch) goes out so now.
        gso_ = false;
        for (int m = first[off]; m < first[off] + count[off]; ++m) {
          msghdr one{};
          one.msg_iov = &iov[m];
          one.msg_iovlen = 1;
          one.msg_name = tx_[m].addr.data();
          one.msg_namelen = tx_[m].addrlen;
          while (::sendmsg(fd, &one, MSG_DONTWAIT) < 0 && errno == EINTR) {
          }
        }
        ++off;
        continue;
      }
      // Socket buffer full: the rest is lost too, QUIC recovers.
      if (err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS) {
        for (int m = off; m < n; ++m) sent.refused += static_cast<std::uint64_t>(count[m]);
        break;
      }
      // This destination is unreachable or filtered: only this message is
      // lost, the others (other addresses) still go.
      ++off;
    }
    i = j;
  }
  sent.queued = static_cast<std::size_t>(b.n);
  b.n = 0;
  b.keep.clear();
  return sent;
}

void UdpBind::start_threads(OpenHook hook, std::atomic<std::uint64_t>* refused, bool readers_always) {
  if (threaded() || socks_.empty()) return;
  readers_always_ = readers_always;
  open_hook_ = std::move(hook);
  refused_ = refused;
  stop_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  for (int k = 0; k < kTxBatches; ++k) tx_free_.push_back(std::make_unique<TxBatch>());
  for (std::size_t i = 0; i < socks_.size(); ++i) {
    auto r = std::make_unique<Reader>();
    r->engaged = readers_always;
    r->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    r->wake = std::make_unique<asio::posix::stream_descriptor>(io_, ::dup(r->wake_fd));
    const std::size_t size = read_buffer_size(i);
    for (int k = 0; k < kRxBatches; ++k) {
      auto b = std::make_unique<RxBatch>();
      // Left uninitialised: pages are only taken as packets fill them.
      b->bufs.reset(new std::uint8_t[kReadBatch * size]);
      b->plain.reset(new std::uint8_t[kReadBatch * size]);
      for (int m = 0; m < kReadBatch; ++m) {
        b->msgs[m].buf = {b->bufs.get() + m * size, size};
        b->msgs[m].opened = b->opened.data() + m * kMaxSegments;
      }
      r->free.push_back(std::move(b));
    }
    readers_.push_back(std::move(r));
  }
  // A thread body lets no exception end the process: reported, and the
  // loop goes on (its state is kept between its turns).
  auto guarded = [this](const char* where, auto loop) {
    for (;;) {
      try {
        loop();
        return;
      } catch (...) {
        rt::detail::report_exception(where, std::current_exception());
        if (stopping_) return;
      }
    }
  };
  for (std::size_t i = 0; i < readers_.size(); ++i) {
    readers_[i]->thread = std::thread([this, i, guarded] { guarded("UDP reader", [this, i] { reader_loop(i); }); });
  }
  sender_ = std::thread([this, guarded] { guarded("UDP sender", [this] { sender_loop(); }); });
}

void UdpBind::stop_threads() {
  if (!threaded() || stopping_.exchange(true)) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] auto w = ::write(stop_fd_, &one, sizeof one);
  for (auto& r : readers_) {
    {
      std::lock_guard lk(r->mu);
    }
    r->cv.notify_all();
    if (r->thread.joinable()) r->thread.join();
    std::error_code ec;
    r->wake->cancel(ec);
  }
  {
    std::lock_guard lk(tx_mu_);
  }
  tx_cv_.notify_all();
  if (sender_.joinable()) sender_.join();
}

void UdpBind::reader_loop(std::size_t i) {
  pthread_setname_np(pthread_self(), "dravik-udp-rx");
  Reader& r = *readers_[i];
  const std::size_t size = read_buffer_size(i);
  pollfd fds[2] = {{socks_[i].fd, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
  while (!stopping_) {
    std::unique_ptr<RxBatch> b;
    {
      std::unique_lock lk(r.mu);
      // Until the owner finds the socket busy, and then for a batch to fill.
      r.cv.wait(lk, [&] { return (r.engaged.load() && !r.free.empty()) || stopping_; });
      if (stopping_) return;
      b = std::move(r.free.back());
      r.free.pop_back();
    }
    int n = 0;
    bool quiet = false;
    while (!stopping_) {
      n = read_socket(i, b->msgs);
      if (n > 0) break;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        // An error the socket reports (an ICMP answer): taken, read on.
        continue;
      }
      const int p = ::poll(fds, 2, readers_always_ ? -1 : kReaderQuietMs);
      if (p == 0) {
        quiet = true;
        break;
      }
      if (p < 0 && errno != EINTR) break;
    }
    if (n <= 0) {
      bool was_empty = false;
      {
        std::lock_guard lk(r.mu);
        r.free.push_back(std::move(b));
        if (quiet) {
          // Nothing for a while: the owner reads the socket again, after
          // the batches still waiting for it (it is told through the same
          // signal as of a batch).
          r.engaged.store(false, std::memory_order_release);
          r.handed_back = true;
          was_empty = true;
          hand_backs_.fetch_add(1, std::memory_order_relaxed);
        }
      }
      if (was_empty) {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto w = ::write(r.wake_fd, &one, sizeof one);
      }
      continue;
    }
    b->n = n;
    for (int m = 0; m < n; ++m) {
      Received& msg = b->msgs[m];
      OpenedPacket* opened = b->opened.data() + m * kMaxSegments;
      const std::size_t segs = msg.seg ? (msg.len + msg.seg - 1) / msg.seg : 0;
      for (std::size_t k = 0; k < segs && k < kMaxSegments; ++k) opened[k] = OpenedPacket{};
      if (open_hook_ && msg.len > 0) open_hook_(msg, opened, b->plain.get() + m * size);
    }
    bool was_empty;
    {
      std::lock_guard lk(r.mu);
      was_empty = r.ready.empty();
      r.ready.push_back(std::move(b));
    }
    if (was_empty) {
      const std::uint64_t one = 1;
      [[maybe_unused]] auto w = ::write(r.wake_fd, &one, sizeof one);
    }
  }
}

int UdpBind::read_threaded(std::size_t i, std::span<Received> out) {
  Reader& r = *readers_[i];
  std::unique_ptr<RxBatch> b;
  bool direct = false;
  {
    std::lock_guard lk(r.mu);
    if (r.held) {
      r.free.push_back(std::move(r.held));
      if (r.free.size() == 1) r.cv.notify_one();  // the reader may be waiting for it
    }
    if (!r.ready.empty()) {
      b = std::move(r.ready.front());
      r.ready.pop_front();
    } else {
      direct = !r.engaged.load(std::memory_order_relaxed);
    }
  }
  // The owner reads the socket itself (into its own buffers in `out`).
  if (direct) return read_socket(i, out);
  if (!b) {
    // Cleared before the last look: a batch made ready after this look
    // finds the queue empty and signals again.
    std::uint64_t v;
    [[maybe_unused]] auto rd = ::read(r.wake_fd, &v, sizeof v);
    std::lock_guard lk(r.mu);
    if (r.ready.empty()) return 0;
    b = std::move(r.ready.front());
    r.ready.pop_front();
  }
  const int n = std::min<int>(b->n, static_cast<int>(out.size()));
  for (int m = 0; m < n; ++m) out[m] = b->msgs[m];
  r.held = std::move(b);
  return n;
}

void UdpBind::sender_loop() {
  pthread_setname_np(pthread_self(), "dravik-udp-tx");
  std::unique_lock lk(tx_mu_);
  for (;;) {
    tx_cv_.wait(lk, [&] { return !tx_queue_.empty() || stopping_; });
    // What was queued before the stop still leaves (a connection's close).
    if (tx_queue_.empty()) return;
    auto b = std::move(tx_queue_.front());
    tx_queue_.pop_front();
    sender_busy_ = true;
    lk.unlock();
    const Sent s = send_batch(*b);
    if (s.refused && refused_) *refused_ += s.refused;
    lk.lock();
    tx_free_.push_back(std::move(b));
    if (tx_waiting_) tx_cv_.notify_all();
    if (tx_queue_.empty()) sender_busy_ = false;
  }
}

}  // namespace velmora::p2p
