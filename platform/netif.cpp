// Linux backend: rtnetlink requests, each answered by the kernel's ack.
#include "platform/netif.h"
#include "platform/fd.h"

#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace velmora::platform::netif {
namespace {

// One rtnetlink request with an acknowledgement; the kernel's answer is the result.
template <class Req>
Status netlink_request(Req& req) {
  UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (fd.get() < 0) return Error(os_error_text(errno));
  // Atomic, so that threads sending the same kind of request at once get different numbers; the
  // reply is matched against this number below.
  static std::atomic<std::uint32_t> next_seq{1};
  // The flags are added to those the caller has set, such as NLM_F_CREATE. NLM_F_ACK makes the
  // kernel answer a success too; without it the loop below would wait for a reply that does not
  // come.
  req.nh.nlmsg_flags |= NLM_F_REQUEST | NLM_F_ACK;
  req.nh.nlmsg_seq = next_seq.fetch_add(1);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &req, req.nh.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return Error(os_error_text(errno));
  }
  alignas(nlmsghdr) char buf[8192];
  for (;;) {
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(os_error_text(errno));
    }
    std::size_t off = 0;
    while (off + sizeof(nlmsghdr) <= std::size_t(n)) {
      const auto* h = reinterpret_cast<const nlmsghdr*>(buf + off);
      // A length below the header size could keep the offset from moving on, and one past the
      // received bytes would lead beyond the data, so the rest of the datagram is dropped.
      if (h->nlmsg_len < sizeof(nlmsghdr) || off + h->nlmsg_len > std::size_t(n)) break;
      if (h->nlmsg_seq == req.nh.nlmsg_seq && h->nlmsg_type == NLMSG_ERROR &&
          h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr))) {
        // An acknowledgement has the form of an error message: 0 means done, and a failure is a
        // negative errno, hence the changed sign.
        const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        if (e->error == 0) return {};
        return Error(os_error_text(-e->error));
      }
      off += NLMSG_ALIGN(h->nlmsg_len);
    }
  }
}

// Appends one attribute at the aligned end of the message and moves nlmsg_len past it. The caller
// must have set nlmsg_len and sized attrs for all it adds: for an address request the length goes
// 24, 32, 40.
template <class Req>
void add_attr(Req& req, unsigned short type, const void* data, std::size_t len) {
  auto* rta = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&req) + NLMSG_ALIGN(req.nh.nlmsg_len));
  rta->rta_type = type;
  rta->rta_len = static_cast<unsigned short>(RTA_LENGTH(len));
  std::memcpy(RTA_DATA(rta), data, len);
  req.nh.nlmsg_len = NLMSG_ALIGN(req.nh.nlmsg_len) + RTA_ALIGN(rta->rta_len);
}

}  // namespace

Status set_ipv4_address(std::uint64_t ifindex, const std::array<std::uint8_t, 4>& addr, unsigned prefix) {
  struct {
    nlmsghdr nh;
    ifaddrmsg ifa;
    char attrs[64];
  } req{};
  req.nh.nlmsg_len = NLMSG_LENGTH(sizeof(ifaddrmsg));
  req.nh.nlmsg_type = RTM_NEWADDR;
  req.nh.nlmsg_flags = NLM_F_CREATE | NLM_F_REPLACE;
  req.ifa.ifa_family = AF_INET;
  req.ifa.ifa_prefixlen = static_cast<unsigned char>(prefix);
  req.ifa.ifa_flags = IFA_F_PERMANENT;
  req.ifa.ifa_scope = RT_SCOPE_UNIVERSE;
  req.ifa.ifa_index = static_cast<unsigned>(ifindex);
  // The bytes go out as they stand, addr[0] first, which is network order.
  add_attr(req, IFA_LOCAL, addr.data(), addr.size());
  add_attr(req, IFA_ADDRESS, addr.data(), addr.size());
  return netlink_request(req);
}

Status set_mtu(std::uint64_t ifindex, std::uint32_t mtu) {
  struct {
    nlmsghdr nh;
    ifinfomsg ifi;
    char attrs[32];
  } req{};
  req.nh.nlmsg_len = NLMSG_LENGTH(sizeof(ifinfomsg));
  // Without NLM_F_CREATE this changes an existing link only.
  req.nh.nlmsg_type = RTM_NEWLINK;
  req.ifi.ifi_family = AF_UNSPEC;
  req.ifi.ifi_index = static_cast<int>(ifindex);
  add_attr(req, IFLA_MTU, &mtu, sizeof mtu);
  return netlink_request(req);
}

}  // namespace velmora::platform::netif
