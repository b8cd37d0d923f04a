// Linux backend: dlopen/dlsym.
#include "platform/dynlib.h"

#include <dlfcn.h>

namespace velmora::platform::dynlib {

Result<void*> open(const std::filesystem::path& path) {
  std::string file = path.string();
  // A name without a slash would go through the loader's search order.
  if (file.find('/') == std::string::npos) file = "./" + file;
  ::dlerror();
  // NODELETE: a logger installed in the library stays in place when it is
  // loaded again for a later attempt.
  void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return Error(why != nullptr ? why : "unknown loader error");
  }
  return handle;
}

Result<void*> symbol(void* library, const char* name) {
  ::dlerror();
  void* p = ::dlsym(library, name);
  if (p == nullptr) {
    const char* why = ::dlerror();
    return Error(why != nullptr ? why : "missing function");
  }
  return p;
}

void close(void* library) {
  if (library != nullptr) ::dlclose(library);
}

}  // namespace velmora::platform::dynlib
