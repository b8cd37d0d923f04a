# Builds the official BLAKE3 C implementation that Debian ships inside
# librust-blake3-dev (its c/ folder) into a static library: blake3::blake3.
file(GLOB _blake3_dirs LIST_DIRECTORIES true /usr/share/cargo/registry/blake3-*/c)
find_path(BLAKE3_SOURCE_DIR blake3.h HINTS ${_blake3_dirs} NO_DEFAULT_PATH)
include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(BLAKE3 REQUIRED_VARS BLAKE3_SOURCE_DIR)
if(BLAKE3_FOUND AND NOT TARGET blake3::blake3)
  set(_d ${BLAKE3_SOURCE_DIR})
  add_library(velmora_blake3 STATIC
    ${_d}/blake3.c ${_d}/blake3_dispatch.c ${_d}/blake3_portable.c
    ${_d}/blake3_sse2_x86-64_unix.S ${_d}/blake3_sse41_x86-64_unix.S
    ${_d}/blake3_avx2_x86-64_unix.S ${_d}/blake3_avx512_x86-64_unix.S)
  target_include_directories(velmora_blake3 SYSTEM PUBLIC ${_d})
  set_target_properties(velmora_blake3 PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_compile_options(velmora_blake3 PRIVATE -w)
  add_library(blake3::blake3 ALIAS velmora_blake3)
endif()
