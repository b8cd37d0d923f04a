#pragma once
// Event objects: a handle that can be waited on together with other waitable
// handles (such as the adapter's read event) and set from another thread.
#include <span>

#include "rt/result.h"

namespace velmora::platform::event {

// A waitable handle: a descriptor on Linux, a HANDLE on Windows.
using Handle = int;

// A new event, not set. Once set it stays set. Errors are OS messages.
Result<Handle> create();

// Sets the event, waking every wait on it. Errors are OS messages.
Status set(Handle event);

void destroy(Handle event);

// What a wait saw on one handle.
struct Seen {
  bool ready = false;   // set, or has data to read
  bool failed = false;  // the object behind the handle failed or is gone
};

// Waits until one of `handles` is ready or failed, or `timeout_ms` passed
// (-1: no limit); `seen[i]` tells about `handles[i]`. Signals that
// interrupt the wait do not end it. Errors are OS messages.
Status wait_any(std::span<const Handle> handles, std::span<Seen> seen, int timeout_ms);

}  // namespace velmora::platform::event
