// Linux backend of the interface list: getifaddrs, the MTU of each interface
// asked by name.
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/fd.h"
#include "platform/netif.h"

namespace velmora::platform::netif {

Result<std::vector<InterfaceAddress>> interfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return Error(os_error_text(errno));
  // Any datagram socket answers the MTU question for every interface.
  const UniqueFd probe(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  std::vector<InterfaceAddress> out;
  for (const ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr) continue;
    const int family = i->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    InterfaceAddress a;
    a.name = i->ifa_name ? i->ifa_name : "";
    a.ipv6 = family == AF_INET6;
    if (a.ipv6) {
      std::memcpy(a.address.data(), &reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr, 16);
    } else {
      std::memcpy(a.address.data(), &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, 4);
    }
    a.up = (i->ifa_flags & IFF_UP) != 0;
    a.loopback = (i->ifa_flags & IFF_LOOPBACK) != 0;
    a.multicast = (i->ifa_flags & IFF_MULTICAST) != 0;
    if (probe.valid()) {
      ifreq ifr{};
      std::strncpy(ifr.ifr_name, a.name.c_str(), IFNAMSIZ - 1);
      if (::ioctl(probe.get(), SIOCGIFMTU, &ifr) == 0) a.mtu = static_cast<std::uint32_t>(std::max(ifr.ifr_mtu, 0));
    }
    out.push_back(std::move(a));
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace velmora::platform::netif
