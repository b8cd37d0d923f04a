// Test fixture: an adapter library that forwards every call to the real one
// (named by gate_setup) and can hold WintunStartSession until the test lets
// it go, so that a test can act while an adapter is being brought up.
// Built a second time with ADAPTER_FIXTURE_OMIT_SEND as a library that lacks
// WintunSendPacket.
#define WINTUN_BUILDING_LIBRARY 1
#include <dlfcn.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/wintun/wintun_api.h"

namespace {
void* g_real = nullptr;
std::mutex g_mu;
std::condition_variable g_cv;
bool g_hold = false;
bool g_entered = false;

template <class F>
F* real(const char* name) {
  return reinterpret_cast<F*>(dlsym(g_real, name));
}
}  // namespace

extern "C" {

WINTUN_API int gate_setup(const char* real_path) {
  g_real = dlopen(real_path, RTLD_NOW | RTLD_LOCAL);
  return g_real != nullptr;
}

// The next WintunStartSession waits until gate_release.
WINTUN_API void gate_hold() {
  std::lock_guard lock(g_mu);
  g_hold = true;
  g_entered = false;
}

WINTUN_API int gate_wait_entered(int timeout_ms) {
  std::unique_lock lock(g_mu);
  return g_cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [] { return g_entered; });
}

WINTUN_API void gate_release() {
  std::lock_guard lock(g_mu);
  g_hold = false;
  g_cv.notify_all();
}

WINTUN_API WintunAdapterHandle WintunCreateAdapter(const char* n, const char* t, const WintunGuid* g) {
  return real<WintunCreateAdapterFunc>("WintunCreateAdapter")(n, t, g);
}
WINTUN_API WintunAdapterHandle WintunOpenAdapter(const char* n) {
  return real<WintunOpenAdapterFunc>("WintunOpenAdapter")(n);
}
WINTUN_API void WintunCloseAdapter(WintunAdapterHandle a) { real<WintunCloseAdapterFunc>("WintunCloseAdapter")(a); }
WINTUN_API int WintunDeleteDriver(void) { return real<WintunDeleteDriverFunc>("WintunDeleteDriver")(); }
WINTUN_API void WintunGetAdapterLUID(WintunAdapterHandle a, uint64_t* l) {
  real<WintunGetAdapterLUIDFunc>("WintunGetAdapterLUID")(a, l);
}
WINTUN_API uint32_t WintunGetRunningDriverVersion(void) {
  return real<WintunGetRunningDriverVersionFunc>("WintunGetRunningDriverVersion")();
}
WINTUN_API void WintunSetLogger(WintunLoggerCallback cb) { real<WintunSetLoggerFunc>("WintunSetLogger")(cb); }
WINTUN_API WintunSessionHandle WintunStartSession(WintunAdapterHandle a, uint32_t c) {
  {
    std::unique_lock lock(g_mu);
    g_entered = true;
    g_cv.notify_all();
    g_cv.wait(lock, [] { return !g_hold; });
  }
  return real<WintunStartSessionFunc>("WintunStartSession")(a, c);
}
WINTUN_API void WintunEndSession(WintunSessionHandle s) { real<WintunEndSessionFunc>("WintunEndSession")(s); }
WINTUN_API int WintunGetReadWaitEvent(WintunSessionHandle s) {
  return real<WintunGetReadWaitEventFunc>("WintunGetReadWaitEvent")(s);
}
WINTUN_API uint8_t* WintunReceivePacket(WintunSessionHandle s, uint32_t* n) {
  return real<WintunReceivePacketFunc>("WintunReceivePacket")(s, n);
}
WINTUN_API void WintunReleaseReceivePacket(WintunSessionHandle s, const uint8_t* p) {
  real<WintunReleaseReceivePacketFunc>("WintunReleaseReceivePacket")(s, p);
}
WINTUN_API uint8_t* WintunAllocateSendPacket(WintunSessionHandle s, uint32_t n) {
  return real<WintunAllocateSendPacketFunc>("WintunAllocateSendPacket")(s, n);
}
#ifndef ADAPTER_FIXTURE_OMIT_SEND
WINTUN_API void WintunSendPacket(WintunSessionHandle s, const uint8_t* p) {
  real<WintunSendPacketFunc>("WintunSendPacket")(s, p);
}
#endif

}  // extern "C"
