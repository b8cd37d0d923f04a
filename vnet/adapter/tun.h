#pragma once
// The node's virtual adapter: loading the adapter library "wintun.dll" by
// path, bringing the adapter up, the adapter thread's loop, and writing
// packets that participants deliver into the adapter.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>

#include "keys/keys.h"
#include "platform/wintun/wintun_api.h"
#include "rt/result.h"

namespace velmora::p2p {
class Endpoint;
}  // namespace velmora::p2p
namespace velmora::mesh {
struct Mesh;
}  // namespace velmora::mesh

namespace velmora::adapter {

// Adapter constants.
inline constexpr const char* kWintunTunnelType = "Velmora";
inline constexpr const char* kAdapterGuidPrefix = "velmora-set-adapter:";
inline constexpr unsigned kAdapterPrefixLength = 10;  // mask 255.192.0.0
inline constexpr std::uint32_t kAdapterMtu = 1150;
inline constexpr std::uint32_t kAdapterRingCapacity = 0x4000000;
inline constexpr std::size_t kMaxAdapterPacket = 0xFFFF;

// The adapter's health: written only by the adapter thread, both fields
// together under `mutex`; read by the command handler under `mutex`.
struct AdapterState {
  std::mutex mutex;
  bool up = false;
  std::string error;
};

// The adapter library, loaded by path with its functions resolved. Kept
// loaded by every adapter and session made from it.
class WintunLibrary {
 public:
  // `path` is always used as a path: a bare file name means the current
  // folder, never the loader's search order. Error: "не загрузилась {}: {}".
  static Result<std::shared_ptr<WintunLibrary>> load(const std::filesystem::path& path);
  ~WintunLibrary();
  WintunLibrary(const WintunLibrary&) = delete;
  WintunLibrary& operator=(const WintunLibrary&) = delete;

  WintunCreateAdapterFunc* CreateAdapter = nullptr;
  WintunCloseAdapterFunc* CloseAdapter = nullptr;
  WintunOpenAdapterFunc* OpenAdapter = nullptr;
  WintunGetAdapterLUIDFunc* GetAdapterLUID = nullptr;
  WintunGetRunningDriverVersionFunc* GetRunningDriverVersion = nullptr;
  WintunDeleteDriverFunc* DeleteDriver = nullptr;
  WintunSetLoggerFunc* SetLogger = nullptr;
  WintunStartSessionFunc* StartSession = nullptr;
  WintunEndSessionFunc* EndSession = nullptr;
  WintunGetReadWaitEventFunc* GetReadWaitEvent = nullptr;
  WintunReceivePacketFunc* ReceivePacket = nullptr;
  WintunReleaseReceivePacketFunc* ReleaseReceivePacket = nullptr;
  WintunAllocateSendPacketFunc* AllocateSendPacket = nullptr;
  WintunSendPacketFunc* SendPacket = nullptr;

 private:
  WintunLibrary() = default;
  void* handle_ = nullptr;
};

// An open adapter; closing the last reference closes it (which removes an
// adapter that this process created).
class WintunAdapter {
 public:
  WintunAdapter(std::shared_ptr<WintunLibrary> lib, WintunAdapterHandle handle)
      : lib_(std::move(lib)), handle_(handle) {}
  ~WintunAdapter();
  WintunAdapter(const WintunAdapter&) = delete;
  WintunAdapter& operator=(const WintunAdapter&) = delete;
  const WintunLibrary& library() const { return *lib_; }
  WintunAdapterHandle handle() const { return handle_; }

 private:
  std::shared_ptr<WintunLibrary> lib_;
  WintunAdapterHandle handle_;
};

// A running session: the adapter's packet rings plus a shutdown event that
// ends a blocked receive. Ending the last reference ends the session.
class WintunSession {
 public:
  // Starts a session on `adapter`. Error: the system text.
  static Result<std::shared_ptr<WintunSession>> start(std::shared_ptr<WintunAdapter> adapter, std::uint32_t capacity);
  ~WintunSession();
  WintunSession(const WintunSession&) = delete;
  WintunSession& operator=(const WintunSession&) = delete;

  // The next packet, waiting for one without a time limit. The bytes stay
  // valid until `release`. Fails when the adapter fails, and once `shutdown`
  // has been called.
  Result<std::span<const std::uint8_t>> receive();
  void release(std::span<const std::uint8_t> packet);
  // The next packet if one is waiting (nullopt when none is), never
  // waiting; fails as `receive` does.
  Result<std::optional<std::span<const std::uint8_t>>> try_receive();
  // The device reports a failure (readiness that no packet will follow).
  bool device_failed() const;
  // The descriptor that becomes readable when a packet arrives.
  int read_event() const { return read_fd_; }
  // Waits until `shutdown` has been called.
  void wait_shutdown();
  // Signals the shutdown event: a blocked `receive` returns with an error,
  // and so does every later one.
  Status shutdown();

  // Sending side, usable from any thread while another one receives.
  std::uint8_t* allocate_send(std::uint32_t size);
  void send(const std::uint8_t* packet);

 private:
  WintunSession(std::shared_ptr<WintunAdapter> adapter, WintunSessionHandle handle, int read_fd, int shutdown_fd);
  std::shared_ptr<WintunAdapter> adapter_;
  const WintunLibrary& lib_;
  WintunSessionHandle handle_;
  int read_fd_;
  int shutdown_fd_;
  std::atomic<bool> shutting_down_{false};
};

// The optional current session, shared between the adapter thread (the only
// writer) and the packet sink and stop sequence (readers).
struct AdapterSessionSlot {
  std::shared_mutex lock;
  std::shared_ptr<WintunSession> session;
  // Packets the sink dropped because the session's send ring was full, over
  // every session of this slot.
  std::atomic<std::uint64_t> ring_dropped{0};
};

// What the adapter thread needs from the mesh: its own virtual address and
// the router for each packet read from the adapter (called on the adapter
// thread; the bytes are valid only for the call).
struct AdapterRoute {
  VirtualAddr own_addr{};
  std::function<void(std::span<const std::uint8_t>)> route_outbound;
  // The endpoint that carries the packets: when set, its network thread
  // reads them as they arrive (and sends them on in the same turn) while
  // the adapter thread only keeps the adapter up; else the adapter thread
  // reads them itself.
  std::shared_ptr<p2p::Endpoint> read_on;
};

struct AdapterAndSession {
  std::shared_ptr<WintunAdapter> adapter;
  std::shared_ptr<WintunSession> session;
};

// The requested GUID of the adapter called `name`: the first 16 bytes of
// BLAKE3("velmora-set-adapter:" + name), shown in order by the text form.
WintunGuid adapter_guid(std::string_view name);
// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", lower case.
std::string guid_to_string(const WintunGuid& guid);

// One complete bring-up: library, adapter (opened, else created), address
// with mask 255.192.0.0, MTU 1150, session. Blocking.
Result<AdapterAndSession> create_adapter(std::string_view name, const std::filesystem::path& library_path,
                                         const VirtualAddr& own_addr);

// The body of the adapter thread: keeps the adapter up until `stop` is set.
void run_adapter_loop(std::string name, std::filesystem::path library_path, AdapterRoute route,
                      std::shared_ptr<AdapterSessionSlot> slot, std::shared_ptr<std::atomic<bool>> stop,
                      std::shared_ptr<AdapterState> state);

// The same for a node: the own address is the mesh's, and every packet read
// goes to `route_outbound` of the mesh.
void run_adapter_loop(std::string name, std::filesystem::path library_path, std::shared_ptr<mesh::Mesh> mesh,
                      std::shared_ptr<AdapterSessionSlot> slot, std::shared_ptr<std::atomic<bool>> stop,
                      std::shared_ptr<AdapterState> state);

// What became of a packet written into the adapter.
enum class AdapterWrite {
  Written,
  TooLarge,  // over 65535 bytes: dropped
  RingFull,  // no room left in the session's send ring: dropped
  Refused,   // the library refused it otherwise (an empty packet): dropped
};

// Writes one packet into the adapter; a packet over 65535 bytes, or one the
// session has no room for (its send ring is full), is dropped without notice.
AdapterWrite send_adapter_packet(WintunSession& session, std::span<const std::uint8_t> packet);

// The node's packet sink: writes the packet into the adapter when a session
// is up, else drops it. Drops for a full send ring are counted in the slot.
void adapter_packet_sink(AdapterSessionSlot& slot, std::span<const std::uint8_t> packet);

// Stop sequence helper: shuts the stored session down (so that the adapter
// thread's blocked receive returns). Failures are dropped.
void shutdown_adapter_session(AdapterSessionSlot& slot);

}  // namespace velmora::adapter
