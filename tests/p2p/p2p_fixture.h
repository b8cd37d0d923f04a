#pragma once
// Helpers for endpoint tests: fresh keys and loopback endpoints.
#include "tests/support/loopback_endpoint.h"

namespace velmora::p2p::testing {

using velmora::test::addr_of;
using velmora::test::fresh_key;
using velmora::test::loopback_endpoint;

}  // namespace velmora::p2p::testing
