// The adapter library on the Linux TUN device: see wintun_api.h.
#define WINTUN_BUILDING_LIBRARY 1
#include "platform/wintun/wintun_api.h"

#include "platform/wintun/offload.h"

#include <fcntl.h>
#include <pthread.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <span>
#include <system_error>
#include <thread>
#include <vector>

namespace {

constexpr const char* kTunDevice = "/dev/net/tun";
constexpr uint32_t kSlotSize = 0x10000;  // one packet of up to WINTUN_MAX_IP_PACKET_SIZE bytes
constexpr uint32_t kMaxReceiveSlots = 8;
// Outgoing packets mostly fit the tunnel's MTU: half of the send room (up to
// a bound) is cut into small slots, so that a burst the writer cannot take
// at once waits instead of being refused.
constexpr uint32_t kSmallSlotSize = 0x800;
constexpr uint32_t kMaxSmallSlots = 4096;
constexpr uint32_t kVersion = (1u << 16) | 0u;
// A packet handed to WintunSendPacket after at least this long without one,
// while nothing is queued or being written, is written at once on the
// caller's thread; packets that come closer together go through the writer.
constexpr auto kIdleGap = std::chrono::microseconds(80);

using wintun_offload::DeviceMode;
using wintun_offload::virtio_net_hdr;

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
  // Takes back those of `slots` in [first, end).
  void push_range(const std::vector<uint32_t>& slots, uint32_t first, uint32_t end) {
    std::lock_guard lock(mu_);
    for (uint32_t s : slots) {
      if (s >= first && s < end) free_.push_back(s);
    }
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
  DeviceMode mode;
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
  // The region: receive slots, then large send slots (kSlotSize each), then
  // small send slots (kSmallSlotSize each), numbered in that order.
  uint32_t receive_slots = 0;
  uint32_t large_end = 0;  // receive and large send slots
  uint32_t total_slots = 0;
  std::unique_ptr<uint32_t[]> sizes;
  std::unique_ptr<std::atomic<bool>[]> in_use;
  SlotPool receive_pool;
  SlotPool large_pool;
  SlotPool small_pool;

  // Receive side: one read of the device, and the packets still to be
  // handed out from it.
  std::mutex rx_mu;
  std::unique_ptr<uint8_t[]> rx_buf;
  wintun_offload::RxSegmenter segmenter;

  // Send side: packets waiting for the writer, in order. `busy` while a
  // thread (the writer, or a caller writing at once) writes to the device.
  std::mutex tx_mu;
  std::condition_variable tx_cv;
  std::vector<uint32_t> tx_queue;
  bool tx_busy = false;
  bool tx_stop = false;
  bool writer_waiting = false;
  std::chrono::steady_clock::time_point last_send{};
  std::thread writer;

  ~WintunSessionObject() {
    stop_writer();
    if (region != nullptr) munmap(region, region_size);
  }

  void stop_writer() {
    if (!writer.joinable()) return;
    {
      std::lock_guard lock(tx_mu);
      tx_stop = true;
    }
    tx_cv.notify_one();
    writer.join();
  }

  uint8_t* slot_data(uint32_t slot) const {
    if (slot < large_end) return region + size_t(slot) * kSlotSize;
    return region + size_t(large_end) * kSlotSize + size_t(slot - large_end) * kSmallSlotSize;
  }
  void free_send(uint32_t slot) { (slot < large_end ? large_pool : small_pool).push(slot); }
  void free_send(const std::vector<uint32_t>& slots) {
    large_pool.push_range(slots, receive_slots, large_end);
    small_pool.push_range(slots, large_end, total_slots);
  }

  // The slot that `p` starts, or -1 when it is not the start of one.
  long slot_of(const uint8_t* p) const {
    if (p == nullptr || p < region || p >= region + region_size) return -1;
    const size_t off = size_t(p - region);
    const size_t small_base = size_t(large_end) * kSlotSize;
    if (off < small_base) return off % kSlotSize == 0 ? long(off / kSlotSize) : -1;
    const size_t small = off - small_base;
    if (small % kSmallSlotSize != 0 || small / kSmallSlotSize >= total_slots - large_end) return -1;
    return long(large_end + small / kSmallSlotSize);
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
  // With virtio headers the kernel can hand over TCP super-segments and
  // packets with a partial checksum, and take the same from us. A kernel
  // that refuses them gets plain packets.
  ifr.ifr_flags = static_cast<short>(flags | IFF_VNET_HDR);
  int set = ::ioctl(a->tun_fd, TUNSETIFF, &ifr);
  if (set < 0 && errno == EINVAL) {
    ifr.ifr_flags = static_cast<short>(flags);
    set = ::ioctl(a->tun_fd, TUNSETIFF, &ifr);
  }
  if (set < 0) {
    // IFF_TUN_EXCL reports an existing interface as busy.
    if (errno == EBUSY && (flags & IFF_TUN_EXCL) != 0) errno = EEXIST;
    return nullptr;
  }
  if ((ifr.ifr_flags & IFF_VNET_HDR) != 0) {
    int hdr_size = sizeof(virtio_net_hdr);
    a->mode.vnet_hdr = ::ioctl(a->tun_fd, TUNSETVNETHDRSZ, &hdr_size) == 0;
    if (a->mode.vnet_hdr) {
      a->mode.tso = ::ioctl(a->tun_fd, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6) == 0;
    } else {
      // The header size cannot be set: back to a device without headers.
      ifr.ifr_flags = static_cast<short>(flags);
      if (::ioctl(a->tun_fd, TUNSETIFF, &ifr) < 0) return nullptr;
    }
  }
  std::memcpy(a->name, ifr.ifr_name, IFNAMSIZ);
  a->name[IFNAMSIZ - 1] = '\0';
  if (::ioctl(a->ctl_fd, SIOCGIFINDEX, &ifr) < 0) return nullptr;
  a->ifindex = ifr.ifr_ifindex;
  return a.release();
}

// Writes one packet as it is; a device with virtio headers gets one that
// asks for nothing (the kernel checks the checksums itself).
void write_plain(const WintunSessionObject* s, const uint8_t* data, uint32_t size) {
  const int fd = s->adapter->tun_fd;
  ssize_t n;
  if (s->adapter->mode.vnet_hdr) {
    virtio_net_hdr hdr{};
    iovec iov[2] = {{&hdr, sizeof hdr}, {const_cast<uint8_t*>(data), size}};
    do {
      n = ::writev(fd, iov, 2);
    } while (n < 0 && errno == EINTR);
  } else {
    do {
      n = ::write(fd, data, size);
    } while (n < 0 && errno == EINTR);
  }
}

// Writes the queued packets `slots` in order, consecutive segments of one
// TCP flow joined into super-segments, and frees their room.
void write_batch(WintunSessionObject* s, const std::vector<uint32_t>& slots, std::vector<wintun_offload::TxPacket>& packets,
                 std::vector<iovec>& iov) {
  const bool merge = s->adapter->mode.tso && slots.size() > 1;
  packets.resize(slots.size());
  for (size_t i = 0; i < slots.size(); ++i) {
    packets[i].data = s->slot_data(slots[i]);
    packets[i].size = s->sizes[slots[i]];
    packets[i].tcp = false;
    if (merge) wintun_offload::parse_tx(packets[i]);
  }
  if (iov.size() < packets.size() + 1) iov.resize(packets.size() + 1);
  const std::span<const wintun_offload::TxPacket> all(packets);
  for (size_t i = 0; i < packets.size();) {
    const size_t count = merge ? wintun_offload::tcp_merge_count(all.subspan(i)) : 1;
    if (count == 1) {
      write_plain(s, packets[i].data, packets[i].size);
    } else {
      virtio_net_hdr hdr;
      const size_t used = wintun_offload::tcp_merge(all.subspan(i, count), hdr, iov.data());
      ssize_t n;
      do {
        n = ::writev(s->adapter->tun_fd, iov.data(), int(used));
      } while (n < 0 && errno == EINTR);
    }
    i += count;
  }
  s->free_send(slots);
}

// The writer: drains the send queue, everything that waits at once, until
// the session ends.
void writer_loop(WintunSessionObject* s) {
  pthread_setname_np(pthread_self(), "wintun-writer");
  std::vector<uint32_t> batch;
  std::vector<wintun_offload::TxPacket> packets;
  std::vector<iovec> iov;
  std::unique_lock lock(s->tx_mu);
  for (;;) {
    while (!s->tx_stop && (s->tx_queue.empty() || s->tx_busy)) {
      s->writer_waiting = true;
      s->tx_cv.wait(lock);
      s->writer_waiting = false;
    }
    if (s->tx_stop) return;
    s->tx_busy = true;
    batch.swap(s->tx_queue);
    lock.unlock();
    write_batch(s, batch, packets, iov);
    batch.clear();
    lock.lock();
    s->tx_busy = false;
  }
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
  const uint32_t large_slots = capacity / kSlotSize;
  s->receive_slots = std::min(kMaxReceiveSlots, large_slots / 2);
  const uint32_t send_room = large_slots - s->receive_slots;
  const uint32_t small_room = send_room >= 2 ? send_room / 2 : 0;  // in large slots
  s->large_end = large_slots - small_room;
  s->total_slots = s->large_end + std::min(kMaxSmallSlots, small_room * (kSlotSize / kSmallSlotSize));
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
  s->large_pool.init(s->receive_slots, s->large_end - s->receive_slots);
  s->small_pool.init(s->large_end, s->total_slots - s->large_end);
  s->rx_buf.reset(new (std::nothrow) uint8_t[sizeof(virtio_net_hdr) + WINTUN_MAX_IP_PACKET_SIZE]);
  if (!s->rx_buf) {
    s.reset();
    adapter->has_session.store(false);
    errno = ENOMEM;
    return nullptr;
  }
  s->tx_queue.reserve(s->total_slots);
  if (set_link_up(adapter, true) < 0) {
    const int err = errno;
    s.reset();
    adapter->has_session.store(false);
    errno = err;
    return nullptr;
  }
  try {
    s->writer = std::thread(writer_loop, s.get());
  } catch (const std::system_error& e) {
    s.reset();
    adapter->has_session.store(false);
    errno = e.code().value();
    return nullptr;
  }
  log_message(WINTUN_LOG_INFO, "Session started on %s%s", adapter->name,
              adapter->mode.tso ? " (TCP segmentation offload)" : "");
  return s.release();
}

WINTUN_API void WintunEndSession(WintunSessionHandle session) {
  if (session == nullptr) return;
  WintunAdapterObject* a = session->adapter;
  session->stop_writer();  // no write after this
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
  uint8_t* buf = session->slot_data(slot);
  std::lock_guard lock(session->rx_mu);
  // Packets left from the last read come first; the device is read again
  // only when none is left.
  while (!session->segmenter.pending()) {
    const DeviceMode mode = session->adapter->mode;
    const size_t room = (mode.vnet_hdr ? sizeof(virtio_net_hdr) : 0) + WINTUN_MAX_IP_PACKET_SIZE;
    ssize_t n;
    do {
      n = ::read(session->adapter->tun_fd, session->rx_buf.get(), room);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
      const int err = n == 0 ? EIO : errno;
      session->receive_pool.push(slot);
      errno = err;
      return nullptr;
    }
    if (!wintun_offload::load_read(session->segmenter, mode, session->rx_buf.get(), size_t(n))) {
      log_message(WINTUN_LOG_WARN, "Dropped a malformed packet of %zd bytes from %s", n, session->adapter->name);
    }
  }
  const size_t n = session->segmenter.next(buf);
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
  if (!(packet_size <= kSmallSlotSize && session->small_pool.pop(slot)) && !session->large_pool.pop(slot)) {
    errno = ENOBUFS;
    return nullptr;
  }
  session->sizes[slot] = packet_size;
  session->in_use[slot].store(true, std::memory_order_relaxed);
  return session->slot_data(slot);
}

WINTUN_API void WintunSendPacket(WintunSessionHandle session, const uint8_t* packet) {
  if (session == nullptr) return;
  const long slot = session->slot_of(packet);
  if (slot < 0 || uint32_t(slot) < session->receive_slots) return;
  if (!session->in_use[slot].exchange(false, std::memory_order_relaxed)) return;  // sent twice
  std::unique_lock lock(session->tx_mu);
  const auto now = std::chrono::steady_clock::now();
  const bool idle = !session->tx_busy && session->tx_queue.empty() && now - session->last_send >= kIdleGap;
  session->last_send = now;
  if (!idle) {
    // Behind others: the writer keeps the order and joins what it can.
    session->tx_queue.push_back(uint32_t(slot));
    const bool wake = !session->tx_busy && session->writer_waiting;
    lock.unlock();
    if (wake) session->tx_cv.notify_one();
    return;
  }
  session->tx_busy = true;
  lock.unlock();
  write_plain(session, packet, session->sizes[slot]);
  session->free_send(uint32_t(slot));
  lock.lock();
  session->tx_busy = false;
  const bool wake = !session->tx_queue.empty() && session->writer_waiting;
  lock.unlock();
  if (wake) session->tx_cv.notify_one();
}

}  // extern "C"
