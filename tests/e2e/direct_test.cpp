// Two nodes with relays off on one veth link: they are to find each other
// by LAN discovery and connect directly.
#include <gtest/gtest.h>

#include "e2e_support.h"

namespace velmora::e2e {
namespace {

TEST(DirectPair, FindEachOtherOnLinkAndPingDirect) {
  GTEST_SKIP() << "direct paths are not built yet";
  // Nodes in two namespaces joined by veth, `up --no-relay --peer` each
  // other, DRAVIK_NO_LAN unset: ping with 0 % loss and "direct" in both
  // status documents.
}

}  // namespace
}  // namespace velmora::e2e
