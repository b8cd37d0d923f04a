// The adapter library on the Linux TUN device: see wintun_api.h.
#define WINTUN_BUILDING_LIBRARY 1
#include "platform/wintun/wintun_api.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace {

constexpr const char* kTunDevice = "/dev/net/tun";
constexpr uint32_t kSlotSize = 0x10000;  // one packet of up to WINTUN_MAX_IP_PACKET_SIZE bytes
constexpr uint32_t kMaxReceiveSlots = 8;
constexpr uint32_t kVersion = (1u << 16) | 0u;

std::atomic<WintunLoggerCallback> g_logger{nullptr};

void log_message(WintunLoggerLevel level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void log_message(WintunLoggerLevel level, const char* format, ...) {
  WintunLoggerCallback cb = g_logger.load(std::memory_order_acquire);
  if (cb == nullptr) return;
  const int saved = errno;
  char text[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  cb(level, uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec), text);
  errno = saved;
}

// 0 when `name` can be an interface name, else the errno that says why not.
// '%' is refused because the kernel would treat it as a number template and
// pick a different name.
int check_name(const char* name) {
  if (name == nullptr) return EINVAL;
  const size_t n = strnlen(name, IFNAMSIZ);
  if (n == 0) return EINVAL;
  if (n >= IFNAMSIZ) return ENAMETOOLONG;
  if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return EINVAL;
  for (const char* p = name; *p != '\0'; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == '/' || c == ':' || c == '%' || c == ' ' || (c >= '\t' && c <= '\r')) return EINVAL;
  }
  return 0;
}

// A stack of free slot numbers; it never grows past the count it was made for.
class SlotPool {
 public:
  void init(uint32_t first, uint32_t count) {
    free_.reserve(count);
    for (uint32_t i = count; i > 0; --i) free_.push_back(first + i - 1);
  }
  bool pop(uint32_t& slot) {
    std::lock_guard lock(mu_);
    if (free_.empty()) return false;
    slot = free_.back();
    free_.pop_back();
    return true;
  }
  void push(uint32_t slot) {
    std::lock_guard lock(mu_);
    free_.push_back(slot);
  }

 private:
  std::mutex mu_;
  std::vector<uint32_t> free_;
};

}  // namespace

struct WintunAdapterObject {
  int tun_fd = -1;  // the attached TUN queue; a created interface lives as long as it is open
  int ctl_fd = -1;  // socket for interface ioctls, in the adapter's network namespace
  int ifindex = 0;
  bool created = false;
  char name[IFNAMSIZ] = {};
  std::atomic<bool> has_session{false};

  ~WintunAdapterObject() {
    if (tun_fd >= 0) ::close(tun_fd);
    if (ctl_fd >= 0) ::close(ctl_fd);
  }
};

struct WintunSessionObject {
  WintunAdapterObject* adapter = nullptr;
  uint8_t* region = nullptr;
  size_t region_size = 0;
  uint32_t receive_slots = 0;
  uint32_t total_slots = 0;
  std::unique_ptr<uint32_t[]> sizes;
  std::unique_ptr<std::atomic<bool>[]> in_use;
  SlotPool receive_pool;
  SlotPool send_pool;

  ~WintunSessionObject() {
    if (region != nullptr) munmap(region, region_size);
  }

  // The slot that `p` starts, or -1 when it is not the start of one.
  long slot_of(const uint8_t* p) const {
    if (p == nullptr || p < region || p >= region + region_size) return -1;
    const size_t off = size_t(p - region);
    if (off % kSlotSize != 0) return -1;
    return long(off / kSlotSize);
  }
};

namespace {

WintunAdapterObject* attach(const char* name, int flags, bool must_exist) {
  auto a = std::make_unique<WintunAdapterObject>();
  a->ctl_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (a->ctl_fd < 0) return nullptr;
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, name, std::strlen(name));
  if (must_exist && ::ioctl(a->ctl_fd, SIOCGIFINDEX, &ifr) < 0) return nullptr;
  a->tun_fd = ::open(kTunDevice, O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (a->tun_fd < 0) return nullptr;
  ifr.ifr_flags = static_cast<short>(flags);
  if (::ioctl(a->tun_fd, TUNSETIFF, &ifr) < 0) {
    // IFF_TUN_EXCL reports an existing interface as busy.
    if (errno == EBUSY && (flags & IFF_TUN_EXCL) != 0) errno = EEXIST;
    return nullptr;
  }
  std::memcpy(a->name, ifr.ifr_name, IFNAMSIZ);
  a->name[IFNAMSIZ - 1] = '\0';
  if (::ioctl(a->ctl_fd, SIOCGIFINDEX, &ifr) < 0) return nullptr;
  a->ifindex = ifr.ifr_ifindex;
  return a.release();
}

// Sets or clears IFF_UP, finding the interface by index (its name may have
// changed since).
int set_link_up(const WintunAdapterObject* a, bool up) {
  ifreq ifr{};
  ifr.ifr_ifindex = a->ifindex;
  if (::ioctl(a->ctl_fd, SIOCGIFNAME, &ifr) < 0) return -1;
  if (::ioctl(a->ctl_fd, SIOCGIFFLAGS, &ifr) < 0) return -1;
  const short flags = up ? short(ifr.ifr_flags | IFF_UP) : short(ifr.ifr_flags & ~IFF_UP);
  if (flags == ifr.ifr_flags) return 0;
  ifr.ifr_flags = flags;
  return ::ioctl(a->ctl_fd, SIOCSIFFLAGS, &ifr);
}

}  // namespace

extern "C" {

WINTUN_API WintunAdapterHandle WintunCreateAdapter(const char* name, const char* /*tunnel_type*/,
                                                   const WintunGuid* /*requested_guid*/) {
  if (const int err = check_name(name); err != 0) {
    errno = err;
    return nullptr;
  }
  WintunAdapterObject* a = attach(name, IFF_TUN | IFF_NO_PI | IFF_TUN_EXCL, false);
  if (a == nullptr) {
    log_message(WINTUN_LOG_ERR, "Failed to create adapter %s: %s", name, std::strerror(errno));
    return nullptr;
  }
  a->created = true;
  log_message(WINTUN_LOG_INFO, "Created adapter %s (index %d)", a->name, a->ifindex);
  return a;
}

WINTUN_API WintunAdapterHandle WintunOpenAdapter(const char* name) {
  if (const int err = check_name(name); err != 0) {
    errno = err;
    return nullptr;
  }
  WintunAdapterObject* a = attach(name, IFF_TUN | IFF_NO_PI, true);
  if (a == nullptr) return nullptr;
  log_message(WINTUN_LOG_INFO, "Opened adapter %s (index %d)", a->name, a->ifindex);
  return a;
}

WINTUN_API void WintunCloseAdapter(WintunAdapterHandle adapter) {
  if (adapter == nullptr) return;
  log_message(WINTUN_LOG_INFO, adapter->created ? "Removing adapter %s" : "Closing adapter %s", adapter->name);
  delete adapter;
}

WINTUN_API int WintunDeleteDriver(void) { return 1; }

WINTUN_API void WintunGetAdapterLUID(WintunAdapterHandle adapter, uint64_t* luid) {
  if (adapter != nullptr && luid != nullptr) *luid = uint64_t(adapter->ifindex);
}

WINTUN_API uint32_t WintunGetRunningDriverVersion(void) {
  if (::access(kTunDevice, R_OK | W_OK) != 0) return 0;
  return kVersion;
}

WINTUN_API void WintunSetLogger(WintunLoggerCallback callback) {
  g_logger.store(callback, std::memory_order_release);
}

WINTUN_API WintunSessionHandle WintunStartSession(WintunAdapterHandle adapter, uint32_t capacity) {
  if (adapter == nullptr || capacity < WINTUN_MIN_RING_CAPACITY || capacity > WINTUN_MAX_RING_CAPACITY ||
      (capacity & (capacity - 1)) != 0) {
    errno = EINVAL;
    return nullptr;
  }
  if (adapter->has_session.exchange(true)) {
    errno = EBUSY;
    return nullptr;
  }
  auto s = std::unique_ptr<WintunSessionObject>(new (std::nothrow) WintunSessionObject());
  if (!s) {
    adapter->has_session.store(false);
    errno = ENOMEM;
    return nullptr;
  }
  s->adapter = adapter;
  s->total_slots = capacity / kSlotSize;
  s->receive_slots = std::min(kMaxReceiveSlots, s->total_slots / 2);
  s->region_size = capacity;
  // Pages are only touched as slots come into use.
  void* region = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (region == MAP_FAILED) {
    const int err = errno;
    adapter->has_session.store(false);
    errno = err;
    return nullptr;
  }
  s->region = static_cast<uint8_t*>(region);
  s->sizes.reset(new uint32_t[s->total_slots]());
  s->in_use.reset(new std::atomic<bool>[s->total_slots]);
  for (uint32_t i = 0; i < s->total_slots; ++i) s->in_use[i].store(false, std::memory_order_relaxed);
  s->receive_pool.init(0, s->receive_slots);
  s->send_pool.init(s->receive_slots, s->total_slots - s->receive_slots);
  if (set_link_up(adapter, true) < 0) {
    const int err = errno;
    s.reset();
    adapter->has_session.store(false);
    errno = err;
    return nullptr;
  }
  log_message(WINTUN_LOG_INFO, "Session started on %s", adapter->name);
  return s.release();
}

WINTUN_API void WintunEndSession(WintunSessionHandle session) {
  if (session == nullptr) return;
  WintunAdapterObject* a = session->adapter;
  set_link_up(a, false);  // fails harmlessly when the interface is already gone
  delete session;
  a->has_session.store(false);
  log_message(WINTUN_LOG_INFO, "Session ended on %s", a->name);
}

WINTUN_API int WintunGetReadWaitEvent(WintunSessionHandle session) {
  if (session == nullptr) {
    errno = EINVAL;
    return -1;
  }
  return session->adapter->tun_fd;
}

WINTUN_API uint8_t* WintunReceivePacket(WintunSessionHandle session, uint32_t* packet_size) {
  if (session == nullptr || packet_size == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  uint32_t slot;
  if (!session->receive_pool.pop(slot)) {
    errno = ENOBUFS;
    return nullptr;
  }
  uint8_t* buf = session->region + size_t(slot) * kSlotSize;
  ssize_t n;
  do {
    n = ::read(session->adapter->tun_fd, buf, WINTUN_MAX_IP_PACKET_SIZE);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) {
    const int err = n == 0 ? EIO : errno;
    session->receive_pool.push(slot);
    errno = err;
    return nullptr;
  }
  session->in_use[slot].store(true, std::memory_order_relaxed);
  *packet_size = uint32_t(n);
  return buf;
}

WINTUN_API void WintunReleaseReceivePacket(WintunSessionHandle session, const uint8_t* packet) {
  if (session == nullptr) return;
  const long slot = session->slot_of(packet);
  if (slot < 0 || uint32_t(slot) >= session->receive_slots) return;
  if (!session->in_use[slot].exchange(false, std::memory_order_relaxed)) return;  // released twice
  session->receive_pool.push(uint32_t(slot));
}

WINTUN_API uint8_t* WintunAllocateSendPacket(WintunSessionHandle session, uint32_t packet_size) {
  if (session == nullptr || packet_size == 0 || packet_size > WINTUN_MAX_IP_PACKET_SIZE) {
    errno = EINVAL;
    return nullptr;
  }
  uint32_t slot;
  if (!session->send_pool.pop(slot)) {
    errno = ENOBUFS;
    return nullptr;
  }
  session->sizes[slot] = packet_size;
  session->in_use[slot].store(true, std::memory_order_relaxed);
  return session->region + size_t(slot) * kSlotSize;
}

WINTUN_API void WintunSendPacket(WintunSessionHandle session, const uint8_t* packet) {
  if (session == nullptr) return;
  const long slot = session->slot_of(packet);
  if (slot < 0 || uint32_t(slot) < session->receive_slots) return;
  if (!session->in_use[slot].exchange(false, std::memory_order_relaxed)) return;  // sent twice
  ssize_t n;
  do {
    n = ::write(session->adapter->tun_fd, packet, session->sizes[slot]);
  } while (n < 0 && errno == EINTR);
  session->send_pool.push(uint32_t(slot));
}

}  // extern "C"
