#pragma once
// The standard input as an event loop sees it: a handle to watch for data,
// and a read of what has arrived.
#include <cstddef>
#include <cstdint>
#include <span>

namespace velmora::platform::std_input {

// The handle a socket notifier watches (a descriptor on Linux).
std::intptr_t handle();

// One read of what has arrived; 0 at the end of the input, -1 on an error.
std::ptrdiff_t read_some(std::span<char> buf);

}  // namespace velmora::platform::std_input
