// Linux backend: the real and effective uid.
#include "platform/user.h"

#include <unistd.h>

#include <type_traits>

namespace velmora::platform::user {

static_assert(std::is_same_v<Id, uid_t>, "a user's number is the uid");

Id real_id() { return ::getuid(); }

Id effective_id() { return ::geteuid(); }

bool is_admin() { return ::geteuid() == 0; }

}  // namespace velmora::platform::user
