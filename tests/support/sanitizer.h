// What the build's sanitizers change for tests that measure the process.
#pragma once

namespace velmora::test {

#if defined(__SANITIZE_THREAD__)
inline constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool kThreadSanitizer = true;
#else
inline constexpr bool kThreadSanitizer = false;
#endif
#else
inline constexpr bool kThreadSanitizer = false;
#endif

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif
#else
inline constexpr bool kAddressSanitizer = false;
#endif

// ThreadSanitizer keeps shadow memory and access histories for what the
// program touches, so resident sizes grow a few times over: bounds on memory
// are multiplied by this. They still catch growth that is unbounded or per
// connection in the large.
inline constexpr int kMemoryScale = kThreadSanitizer ? 3 : 1;

}  // namespace velmora::test
