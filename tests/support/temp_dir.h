#pragma once
// A fresh folder for one test, removed with its contents at the end, and
// whole-file reads and writes.
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>

namespace velmora::test {

class TempDir {
 public:
  // Makes "velmora-<tag>-XXXXXX" under the system's temporary folder with
  // the permission bits `mode` (0711 lets other users pass through).
  explicit TempDir(std::string_view tag = "test", ::mode_t mode = 0700) {
    std::string templ =
        (std::filesystem::temp_directory_path() / ("velmora-" + std::string(tag) + "-XXXXXX")).string();
    if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = templ;
    if (mode != 0700 && ::chmod(templ.c_str(), mode) != 0) throw std::runtime_error("chmod");
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

// The whole file, or "" when it cannot be read.
inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

// Replaces the file's contents with `bytes`.
inline void write_file(const std::filesystem::path& p, std::string_view bytes) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace velmora::test
