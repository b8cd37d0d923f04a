// Non-blocking stream reads and writes on a real connected socket pair:
// gathered pieces arrive in order, an empty socket says "would block"
// instead of waiting, and a peer that has gone is an error and a plain end
// of stream, never a signal that would kill the process.
#include "platform/stream_io.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>

#include "platform/fd.h"

namespace velmora::platform::streamio {
namespace {

TEST(StreamIo, GathersInOrderNeverWaitsAndReportsAGonePeer) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  UniqueFd a(sv[0]), b(sv[1]);

  char buf[64];
  auto r = receive(b.get(), buf, sizeof buf);
  EXPECT_NE(r.error, 0);
  EXPECT_TRUE(would_block(r.error)) << r.error;

  const std::string one = "relay ", two = "frames ", three = "in order";
  const Piece pieces[] = {{one.data(), one.size()}, {two.data(), 0}, {two.data(), two.size()},
                          {three.data(), three.size()}};
  r = send(a.get(), pieces);
  ASSERT_EQ(r.error, 0);
  EXPECT_EQ(r.bytes, one.size() + two.size() + three.size());
  r = receive(b.get(), buf, sizeof buf);
  ASSERT_EQ(r.error, 0);
  EXPECT_EQ(std::string(buf, r.bytes), "relay frames in order");

  // The reader goes: the writer gets an error, not SIGPIPE.
  b.reset();
  r = send(a.get(), pieces);
  EXPECT_EQ(r.error, EPIPE);
  EXPECT_FALSE(would_block(r.error));

  // The writer goes: the reader sees the end of the stream.
  int sv2[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv2), 0);
  UniqueFd c(sv2[0]), d(sv2[1]);
  c.reset();
  r = receive(d.get(), buf, sizeof buf);
  EXPECT_EQ(r.error, 0);
  EXPECT_EQ(r.bytes, 0u);
}

}  // namespace
}  // namespace velmora::platform::streamio
