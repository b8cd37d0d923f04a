#pragma once
// Reading a file together with the user that owns it.
#include <filesystem>
#include <string>

#include "platform/user.h"
#include "rt/result.h"

namespace velmora::platform::owned_file {

struct Contents {
  std::string bytes;
  user::Id owner = 0;  // taken from the open file, not from its path
};

// The whole file and its owner. Errors are OS messages.
Result<Contents> read(const std::filesystem::path& path);

}  // namespace velmora::platform::owned_file
