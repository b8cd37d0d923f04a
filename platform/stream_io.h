#pragma once
// Non-blocking reads and writes on a connected stream socket, for code that
// drives its socket itself (the relay's byte stream and its TLS transport).
#include <cstddef>
#include <span>

namespace velmora::platform::streamio {

// One piece of a gathered write, laid out as the system's own, so that a
// list of them goes to the system as it is.
struct Piece {
  const void* data;
  std::size_t size;
};

// What one call did: `bytes` moved when `error` is 0, else the system's error
// number (as errno has it).
struct IoResult {
  std::size_t bytes = 0;
  int error = 0;
};

// Writes `pieces` in order, as much as the socket takes now, without waiting.
// A peer that has gone is an error (never a signal); an interrupted call is
// made again.
IoResult send(int fd, std::span<const Piece> pieces);
// Reads up to `size` bytes of what is there, without waiting; 0 bytes with no
// error: the peer has closed its side. An interrupted call is made again.
IoResult receive(int fd, void* data, std::size_t size);
// True for the error of a call that would have had to wait.
bool would_block(int error);

}  // namespace velmora::platform::streamio
