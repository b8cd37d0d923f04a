#pragma once
// Dynamic library loading (LoadLibrary/GetProcAddress on Windows).
#include <filesystem>

#include "rt/result.h"

namespace velmora::platform::dynlib {

// Loads the library at `path`, always as a path: a bare file name means the
// current folder, never the loader's search order. The library stays mapped
// after close(), so code it installed elsewhere remains valid. Error: the
// loader's message.
Result<void*> open(const std::filesystem::path& path);

// The address of the exported function `name`; error: the loader's message
// (or "missing function").
Result<void*> symbol(void* library, const char* name);

void close(void* library);

}  // namespace velmora::platform::dynlib
