// Linux backend: descriptor 0.
#include "platform/std_input.h"

#include <unistd.h>

namespace velmora::platform::std_input {

std::intptr_t handle() { return STDIN_FILENO; }

// May wait when nothing has arrived; after -1, errno holds the cause.
std::ptrdiff_t read_some(std::span<char> buf) { return ::read(STDIN_FILENO, buf.data(), buf.size()); }

}  // namespace velmora::platform::std_input
