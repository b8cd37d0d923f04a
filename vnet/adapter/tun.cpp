#include "vnet/adapter/tun.h"

#include <blake3.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fmt/format.h>
#include <set>
#include <thread>

#include "net/address.h"
#include "p2p/endpoint.h"
#include "platform/dynlib.h"
#include "platform/event.h"
#include "platform/netif.h"
#include "rt/log.h"

namespace velmora::adapter {

namespace {

constexpr std::string_view kNodeTarget = "dravik::node";
constexpr std::string_view kDriverTarget = "wintun::log";

// Forwards the library's own messages into our log.
void forward_driver_message(WintunLoggerLevel level, std::uint64_t /*timestamp*/, const char* message) {
  try {
    const auto lvl = level == WINTUN_LOG_ERR    ? log::Level::Error
                     : level == WINTUN_LOG_WARN ? log::Level::Warn
                                                : log::Level::Info;
    // The message is passed as an argument and not as the format, so braces in it are printed as
    // they are. A null message becomes an empty line.
    log::emit(lvl, kDriverTarget, "{}", message != nullptr ? message : "");
  } catch (...) {
    // a log line is never worth an exception inside the library
  }
}

// Installs our logger once in each loaded library, before its first
// adapter is opened or created.
void install_logger_once(void* handle, const WintunLibrary& lib) {
  static std::mutex mu;
  static std::set<void*> installed;
  std::lock_guard lock(mu);
  if (installed.insert(handle).second) lib.SetLogger(&forward_driver_message);
}

template <class F>
bool resolve(void* handle, const char* name, F*& out, std::string& why) {
  auto found = platform::dynlib::symbol(handle, name);
  if (!found) {
    why = found.message();
    return false;
  }
  out = reinterpret_cast<F*>(*found);
  return true;
}

}  // namespace

// ---- library ---------------------------------------------------------------

Result<std::shared_ptr<WintunLibrary>> WintunLibrary::load(const std::filesystem::path& path) {
  auto fail = [&path](std::string_view why) {
    return Error(fmt::format("не загрузилась {}: {}", path.string(), why));
  };
  auto opened = platform::dynlib::open(path);
  if (!opened) return fail(opened.message());
  void* handle = *opened;
  std::shared_ptr<WintunLibrary> lib(new WintunLibrary());
  lib->handle_ = handle;
  std::string why;
  const bool all = resolve(handle, "WintunCreateAdapter", lib->CreateAdapter, why) &&
                   resolve(handle, "WintunCloseAdapter", lib->CloseAdapter, why) &&
                   resolve(handle, "WintunOpenAdapter", lib->OpenAdapter, why) &&
                   resolve(handle, "WintunGetAdapterLUID", lib->GetAdapterLUID, why) &&
                   resolve(handle, "WintunGetRunningDriverVersion", lib->GetRunningDriverVersion, why) &&
                   resolve(handle, "WintunDeleteDriver", lib->DeleteDriver, why) &&
                   resolve(handle, "WintunSetLogger", lib->SetLogger, why) &&
                   resolve(handle, "WintunStartSession", lib->StartSession, why) &&
                   resolve(handle, "WintunEndSession", lib->EndSession, why) &&
                   resolve(handle, "WintunGetReadWaitEvent", lib->GetReadWaitEvent, why) &&
                   resolve(handle, "WintunReceivePacket", lib->ReceivePacket, why) &&
                   resolve(handle, "WintunReleaseReceivePacket", lib->ReleaseReceivePacket, why) &&
                   resolve(handle, "WintunAllocateSendPacket", lib->AllocateSendPacket, why) &&
                   resolve(handle, "WintunSendPacket", lib->SendPacket, why);
  if (!all) return fail(why);
  install_logger_once(handle, *lib);
  return lib;
}

WintunLibrary::~WintunLibrary() {
  if (handle_ != nullptr) platform::dynlib::close(handle_);
}

WintunAdapter::~WintunAdapter() {
  if (handle_ != nullptr) lib_->CloseAdapter(handle_);
}

// ---- session ---------------------------------------------------------------

WintunSession::WintunSession(std::shared_ptr<WintunAdapter> adapter, WintunSessionHandle handle, int read_fd,
                             int shutdown_fd)
    : adapter_(std::move(adapter)),
      lib_(adapter_->library()),
      handle_(handle),
      read_fd_(read_fd),
      shutdown_fd_(shutdown_fd) {}

Result<std::shared_ptr<WintunSession>> WintunSession::start(std::shared_ptr<WintunAdapter> adapter,
                                                            std::uint32_t capacity) {
  const WintunLibrary& lib = adapter->library();
  WintunSessionHandle h = lib.StartSession(adapter->handle(), capacity);
  if (h == nullptr) return Error(os_error_text(errno));
  const int read_fd = lib.GetReadWaitEvent(h);
  if (read_fd < 0) {
    const int err = errno;
    lib.EndSession(h);
    return Error(os_error_text(err));
  }
  auto shutdown_event = platform::event::create();
  if (!shutdown_event) {
    lib.EndSession(h);
    return shutdown_event.error();
  }
  return std::shared_ptr<WintunSession>(new WintunSession(std::move(adapter), h, read_fd, *shutdown_event));
}

WintunSession::~WintunSession() {
  lib_.EndSession(handle_);
  platform::event::destroy(shutdown_fd_);
}

Result<std::span<const std::uint8_t>> WintunSession::receive() {
  bool device_error = false;
  for (;;) {
    auto next = try_receive();
    if (!next) return next.error();
    if (*next) return **next;
    // Nothing waiting although the last wait reported a failed device.
    if (device_error) return Error(os_error_text(ENODEV));
    const platform::event::Handle handles[2] = {read_fd_, shutdown_fd_};
    platform::event::Seen seen[2];
    if (auto waited = platform::event::wait_any(handles, seen, -1); !waited) return waited.error();
    device_error = seen[0].failed;
  }
}

// Has three results: an error, a packet, or an empty optional when nothing is waiting (EAGAIN).
// The flag is tested first, so once shutdown is seen, packets still in the ring are no longer
// handed out.
Result<std::optional<std::span<const std::uint8_t>>> WintunSession::try_receive() {
  if (shutting_down_.load(std::memory_order_acquire)) return Error(os_error_text(ESHUTDOWN));
  std::uint32_t size = 0;
  if (const std::uint8_t* p = lib_.ReceivePacket(handle_, &size)) {
    return std::optional<std::span<const std::uint8_t>>(std::span<const std::uint8_t>(p, size));
  }
  const int err = errno;
  if (err != EAGAIN) return Error(os_error_text(err));
  return std::optional<std::span<const std::uint8_t>>();
}

bool WintunSession::device_failed() const {
  const platform::event::Handle handle = read_fd_;
  platform::event::Seen seen[1];
  return platform::event::wait_any({&handle, 1}, seen, 0).ok() && seen[0].failed;
}

void WintunSession::wait_shutdown() {
  while (!shutting_down_.load(std::memory_order_acquire)) {
    const platform::event::Handle handle = shutdown_fd_;
    platform::event::Seen seen[1];
    if (!platform::event::wait_any({&handle, 1}, seen, -1)) return;
  }
}

void WintunSession::release(std::span<const std::uint8_t> packet) { lib_.ReleaseReceivePacket(handle_, packet.data()); }

Status WintunSession::shutdown() {
  shutting_down_.store(true, std::memory_order_release);
  return platform::event::set(shutdown_fd_);
}

std::uint8_t* WintunSession::allocate_send(std::uint32_t size) { return lib_.AllocateSendPacket(handle_, size); }

void WintunSession::send(const std::uint8_t* packet) { lib_.SendPacket(handle_, packet); }

// ---- adapter ----------------------------------------------------------------

WintunGuid adapter_guid(std::string_view name) {
  // The GUID is the first 16 bytes of a hash over a fixed prefix and the name, so the same name
  // gives the same GUID on every run.
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, kAdapterGuidPrefix, std::strlen(kAdapterGuidPrefix));
  blake3_hasher_update(&hasher, name.data(), name.size());
  std::uint8_t d[16];
  blake3_hasher_finalize(&hasher, d, sizeof d);
  WintunGuid g{};
  // Bytes are joined high byte first whatever the host order: 12 34 56 78 becomes 0x12345678.
  // guid_to_string therefore prints the hash bytes in their original order.
  g.Data1 = (std::uint32_t(d[0]) << 24) | (std::uint32_t(d[1]) << 16) | (std::uint32_t(d[2]) << 8) | d[3];
  g.Data2 = static_cast<std::uint16_t>((d[4] << 8) | d[5]);
  g.Data3 = static_cast<std::uint16_t>((d[6] << 8) | d[7]);
  std::memcpy(g.Data4, d + 8, 8);
  return g;
}

std::string guid_to_string(const WintunGuid& g) {
  return fmt::format("{:08x}-{:04x}-{:04x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}", g.Data1, g.Data2,
                     g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
                     g.Data4[7]);
}

Result<AdapterAndSession> create_adapter(std::string_view name, const std::filesystem::path& library_path,
                                         const VirtualAddr& own_addr) {
  auto lib = WintunLibrary::load(library_path);
  if (!lib) return lib.error();
  const WintunLibrary& fns = **lib;

  const std::string cname(name);
  WintunAdapterHandle handle = nullptr;
  if (cname.find('\0') == std::string::npos) {
    handle = fns.OpenAdapter(cname.c_str());
    if (handle == nullptr) {
      const WintunGuid guid = adapter_guid(name);
      handle = fns.CreateAdapter(cname.c_str(), kWintunTunnelType, &guid);
    }
  } else {
    errno = EINVAL;
  }
  if (handle == nullptr) {
    return Error(fmt::format("адаптер не создан: {} (нужны права администратора)", os_error_text(errno)));
  }
  auto adapter = std::make_shared<WintunAdapter>(*lib, handle);

  std::uint64_t luid = 0;
  fns.GetAdapterLUID(handle, &luid);
  if (auto st = platform::netif::set_ipv4_address(luid, own_addr, kAdapterPrefixLength); !st) {
    return Error(fmt::format("адрес адаптера: {}", st.message()));
  }
  if (auto st = platform::netif::set_mtu(luid, kAdapterMtu); !st) {
    return Error(fmt::format("MTU адаптера: {}", st.message()));
  }
  auto session = WintunSession::start(adapter, kAdapterRingCapacity);
  if (!session) return Error(fmt::format("сеанс Wintun: {}", session.message()));
  return AdapterAndSession{std::move(adapter), std::move(*session)};
}

// ---- adapter thread --------------------------------------------------------

namespace {

// Gives the packet back when the scope ends, including when routing throws. Without it the
// packet's space in the receive ring would stay taken.
struct ReleaseOnExit {
  WintunSession& session;
  std::span<const std::uint8_t> packet;
  ~ReleaseOnExit() { session.release(packet); }
};

// Reads and routes packets on this thread until the session fails or is
// shut down; returns why it ended.
std::string read_here(WintunSession& session, const AdapterRoute& route) {
  for (;;) {
    auto packet = session.receive();
    if (!packet) return packet.message();
    ReleaseOnExit release{session, *packet};
    route.route_outbound(*packet);
  }
}

// Packets taken in one turn of the endpoint's thread before it sees to its
// other work (sending them among it).
constexpr int kReadBurst = 64;

// Lets the endpoint's network thread read and route the packets until the
// session fails or is shut down; returns why it ended. This thread only
// waits: a failure seen by the reader shuts the session down to wake it.
std::string read_on_endpoint(WintunSession& session, const AdapterRoute& route) {
  // Shared between two threads: the callback stores the reason on the endpoint's thread, and this
  // thread reads it after waking.
  struct Outcome {
    std::mutex mu;
    std::string failure;  // guarded by mu
  };
  auto outcome = std::make_shared<Outcome>();
  auto watch = route.read_on->watch_readable(session.read_event(), [&session, &route, outcome] {
    auto fail = [&](std::string why) {
      {
        // The reason is stored before shutdown() wakes the waiting thread, which would otherwise
        // find it empty and report a plain shutdown.
        std::lock_guard lk(outcome->mu);
        outcome->failure = std::move(why);
      }
      (void)session.shutdown();
      return p2p::ReadAgain::Stop;
    };
    // After 64 packets the callback returns Soon, as the ring may hold more; an empty ring returns
    // OnArrival. The device is queried only when the first attempt finds nothing, because an empty
    // ring after some packets is normal.
    for (int i = 0; i < kReadBurst; ++i) {
      auto next = session.try_receive();
      if (!next) return fail(next.message());
      if (!*next) {
        // Nothing at all to read: the device may have failed, which makes
        // it report readiness without a packet.
        if (i == 0 && session.device_failed()) return fail(os_error_text(ENODEV));
        return p2p::ReadAgain::OnArrival;
      }
      ReleaseOnExit release{session, **next};
      route.route_outbound(**next);
    }
    return p2p::ReadAgain::Soon;
  });
  if (!watch) {
    VLOG_WARN(kNodeTarget, "{}; пакеты адаптера читает его поток", watch.message());
    return read_here(session, route);
  }
  // The callback refers to session and route by reference, so the watch is cancelled before this
  // function returns to their owner.
  session.wait_shutdown();
  (*watch)->cancel();
  std::lock_guard lk(outcome->mu);
  // No stored reason means the session was shut down from outside, not by the reader.
  return outcome->failure.empty() ? os_error_text(ESHUTDOWN) : outcome->failure;
}

}  // namespace

void run_adapter_loop(std::string name, std::filesystem::path library_path, AdapterRoute route,
                      std::shared_ptr<AdapterSessionSlot> slot, std::shared_ptr<std::atomic<bool>> stop,
                      std::shared_ptr<AdapterState> state) {
  auto set_state = [&state](bool up, std::string error) {
    std::lock_guard lock(state->mutex);
    state->up = up;
    state->error = std::move(error);
  };
  auto empty_slot = [&slot] {
    std::unique_lock lock(slot->lock);
    slot->session.reset();
  };

  while (!stop->load()) {
    auto made = create_adapter(name, library_path, route.own_addr);
    if (made) {
      AdapterAndSession current = std::move(*made);
      {
        std::unique_lock lock(slot->lock);
        slot->session = current.session;
      }
      // A stop that came while the adapter was being brought up found the
      // slot empty and shut nothing down: end here instead of blocking.
      if (stop->load()) {
        empty_slot();
        return;
      }
      set_state(true, {});
      VLOG_INFO(kNodeTarget, "адаптер «{}» поднят: {}", name, net::addr_to_string(route.own_addr));

      std::string failure = route.read_on ? read_on_endpoint(*current.session, route) : read_here(*current.session, route);
      empty_slot();
      if (stop->load()) return;
      VLOG_WARN(kNodeTarget, "адаптер перестал работать: {}; пересоздаю через 5 с", failure);
      set_state(false, fmt::format("сбой адаптера: {}", failure));
      current = {};  // closes the adapter, which removes one that we created
    } else {
      VLOG_ERROR(kNodeTarget, "{}; повтор через 5 с", made.message());
      set_state(false, made.message());
    }
    for (int i = 0; i < 50; ++i) {
      if (stop->load()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
}

AdapterWrite send_adapter_packet(WintunSession& session, std::span<const std::uint8_t> packet) {
  if (packet.size() > kMaxAdapterPacket) return AdapterWrite::TooLarge;
  std::uint8_t* room = session.allocate_send(static_cast<std::uint32_t>(packet.size()));
  // errno still comes from the failed allocation: ENOBUFS means the ring has no room for now, and
  // anything else is reported as Refused.
  if (room == nullptr) return errno == ENOBUFS ? AdapterWrite::RingFull : AdapterWrite::Refused;
  // The packet is copied into the space reserved in the ring and only then handed over, so the
  // driver does not get a half-written one.
  std::memcpy(room, packet.data(), packet.size());
  session.send(room);
  return AdapterWrite::Written;
}

void adapter_packet_sink(AdapterSessionSlot& slot, std::span<const std::uint8_t> packet) {
  // Shared mode lets several senders in at once and keeps the session in place during the copy.
  // Without a session the packet is dropped silently; ring_dropped counts only drops caused by a
  // full ring.
  std::shared_lock lock(slot.lock);
  if (slot.session && send_adapter_packet(*slot.session, packet) == AdapterWrite::RingFull) {
    slot.ring_dropped.fetch_add(1, std::memory_order_relaxed);
  }
}

// To end run_adapter_loop for good, set its stop flag before calling this; otherwise the loop
// takes the shutdown for a failure and builds the adapter again. With an empty slot nothing
// happens, which is why the loop checks the flag again after publishing a session.
void shutdown_adapter_session(AdapterSessionSlot& slot) {
  std::shared_lock lock(slot.lock);
  if (slot.session) (void)slot.session->shutdown();
}

}  // namespace velmora::adapter
