#pragma once
// Names the calling thread, as debuggers and process lists show it.

namespace velmora::platform::thread_name {

// Linux keeps at most 15 bytes of the name; a longer one leaves the old name.
void set_current(const char* name);

}  // namespace velmora::platform::thread_name
