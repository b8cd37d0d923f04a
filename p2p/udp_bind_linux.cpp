// Linux backend of the UDP bind: recvmmsg with coalesced receive (UDP_GRO),
// sendmmsg with segmentation (UDP_SEGMENT) and its fallback.
#include <asio/ip/v6_only.hpp>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <cerrno>
#include <algorithm>
#include <cstring>

#include "p2p/udp_bind.h"
#include "platform/socket_options.h"
#include "rt/log.h"

namespace velmora::p2p {

static_assert(sizeof(sockaddr_in6) <= 28 && sizeof(sockaddr_in) <= 28, "a Tx slot holds either socket address");

UdpBind::UdpBind(asio::io_context& io) : io_(io) {}

UdpBind::~UdpBind() { close(); }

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
  for (auto& s : socks_) {
    std::error_code ec;
    if (s.sock) s.sock->cancel(ec);
  }
}

void UdpBind::close() {
  for (auto& s : socks_) {
    std::error_code ec;
    if (s.sock) s.sock->close(ec);
  }
}

int UdpBind::read(std::size_t i, std::span<Received> out) {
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
  sent.queued = static_cast<std::size_t>(tx_n_);
  tx_n_ = 0;
  return sent;
}

}  // namespace velmora::p2p
