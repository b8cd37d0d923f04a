// Linux backend: pthread_setname_np.
#include "platform/thread_name.h"

#include <pthread.h>

namespace velmora::platform::thread_name {

void set_current(const char* name) { pthread_setname_np(pthread_self(), name); }

}  // namespace velmora::platform::thread_name
