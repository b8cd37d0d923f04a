#pragma once
// The kind of path a connection's packets take. It travels as this enum
// through the endpoint, the node's path reports and the mesh; it becomes
// text only where a log line, a status record or a report is written.
#include <string_view>

namespace velmora::p2p {

enum class PathKind { Unknown, Direct, Relay };

// "direct", "relay" or "unknown": the words the log lines and reports use.
constexpr std::string_view path_kind_name(PathKind k) {
  switch (k) {
    case PathKind::Direct:
      return "direct";
    case PathKind::Relay:
      return "relay";
    case PathKind::Unknown:
      break;
  }
  return "unknown";
}

}  // namespace velmora::p2p
