#pragma once
// The records that cross process and device boundaries, with their JSON
// forms: control requests and replies, the status records, the pairing
// request and reply, the settings file and the update manifest.
//
// Every reader follows one set of rules (vnet/core/json.h): members in any order,
// unknown keys skipped, repeated keys refused, an array of the values in
// field order read like the object where the record allows it, nothing but
// white space after the value, at most 127 levels of nesting. Reader errors
// are texts ending in " at line {} column {}" (columns count bytes).
// Writers produce compact JSON (no white space, keys in field order) and
// cannot fail. Everything here is pure and may run on any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "rt/result.h"

namespace velmora::core::api {

// ---- control request ----

namespace cmd {
struct Status {
  bool operator==(const Status&) const = default;
};
struct AddPeer {
  std::string key;  // 64 hex digits; the node validates it
  std::string name;
  bool operator==(const AddPeer&) const = default;
};
struct RemovePeer {
  std::string key;
  bool operator==(const RemovePeer&) const = default;
};
struct Update {
  bool install = false;
  bool operator==(const Update&) const = default;
};
struct Invite {
  bool operator==(const Invite&) const = default;
};
struct Join {
  std::string link;
  bool operator==(const Join&) const = default;
};
struct Brief {
  bool operator==(const Brief&) const = default;
};
}  // namespace cmd

// The command, tagged by "cmd"; the index order is the wire index order.
using Cmd = std::variant<cmd::Status, cmd::AddPeer, cmd::RemovePeer, cmd::Update, cmd::Invite, cmd::Join,
                         cmd::Brief>;

// "status", "add_peer", "remove_peer", "update", "invite", "join", "brief".
std::string_view cmd_name(const Cmd& c);

struct Request {
  std::string token;  // may be empty (the tray's "brief")
  Cmd cmd;
  bool operator==(const Request&) const = default;
};

// {"token":…,"cmd":…,<the command's fields>}, no line end.
std::string write_request_json(const Request& r);
// One request line, its line end included or not.
Result<Request> parse_control_request(std::string_view bytes);

// ---- control reply ----

struct UpdateView {
  std::string latest;
  bool available = false;
  std::string text;
  bool auto_ = false;  // JSON key "auto"
  bool operator==(const UpdateView&) const = default;
};

struct PeerStatus {
  std::string id;
  std::string name;
  std::string addr;
  std::string path;  // "direct", "relay" or "offline"
  std::optional<std::uint64_t> rtt_ms;
  std::uint64_t tx_bytes = 0;
  std::uint64_t rx_bytes = 0;
  std::uint64_t tx_pkts = 0;
  std::uint64_t rx_pkts = 0;
  std::optional<std::uint64_t> last_rx_s;
  std::uint64_t relay_dropped = 0;
  bool operator==(const PeerStatus&) const = default;
};

struct Status {
  std::string version;
  std::string id;
  std::string addr;
  std::string adapter;
  bool adapter_up = false;
  std::string adapter_error;
  std::string relay;
  std::uint64_t uptime_s = 0;
  std::vector<PeerStatus> peers;
  std::uint64_t send_err = 0;
  std::uint64_t spoofed = 0;
  std::optional<std::uint64_t> relay_kbps;
  UpdateView update;
  // Incoming handshakes refused by admission / answered with a Retry
  // (absent in the documents of older nodes: read as 0).
  std::uint64_t refused_handshakes = 0;
  std::uint64_t retried_handshakes = 0;
  // Packets from participants dropped because the adapter's send ring was
  // full, and UDP packets the endpoint's sockets refused for want of buffer
  // room (absent in the documents of older nodes: read as 0).
  std::uint64_t adapter_ring_dropped = 0;
  std::uint64_t udp_send_dropped = 0;
  bool operator==(const Status&) const = default;
};

struct BriefPeer {
  std::string name;
  std::string addr;
  std::string path;  // "direct", "relay" or empty
  bool operator==(const BriefPeer&) const = default;
};

struct Brief {
  std::string version;
  std::string addr;
  bool adapter_up = false;
  std::vector<BriefPeer> peers;
  bool operator==(const Brief&) const = default;
};

struct Response {
  bool ok = false;
  std::string error;
  std::optional<Status> status;
  std::string addr;
  std::optional<Brief> brief;
  std::string link;
  bool operator==(const Response&) const = default;
};

// Compact writers; the `out` forms append to the text being built.
void write_response_json(std::string& out, const Response& r);
std::string write_response_json(const Response& r);
void write_status_json(std::string& out, const Status& s);
void write_peer_status_json(std::string& out, const PeerStatus& p);
void write_brief_json(std::string& out, const Brief& b);
void write_brief_peer_json(std::string& out, const BriefPeer& p);
void write_update_view_json(std::string& out, const UpdateView& u);
// Indented by two spaces per level, no final line end.
std::string status_to_pretty_json(const Status& s);

// Whole-text readers: white space may surround the value, nothing else.
Result<Response> deserialize_response(std::string_view text);
Result<Status> deserialize_status(std::string_view text);
Result<PeerStatus> deserialize_peer_status(std::string_view text);
Result<Brief> deserialize_brief(std::string_view text);
Result<BriefPeer> deserialize_brief_peer(std::string_view text);
Result<UpdateView> deserialize_update_view(std::string_view text);

// ---- pairing ----

struct Req {
  std::string secret;  // 32 hex digits
  std::string name;
  bool operator==(const Req&) const = default;
};

struct Resp {
  bool ok = false;
  std::string name;
  std::string error;
  bool operator==(const Resp&) const = default;
};

std::string write_pair_request_json(const Req& r);
std::string write_pair_response_json(const Resp& r);
Result<Req> deserialize_pair_request(std::string_view bytes);
Result<Resp> deserialize_pair_response(std::string_view bytes);

// ---- settings.json ----

struct Settings {
  std::uint64_t relay_kbps = 256;
  bool auto_update = true;
  std::optional<std::string> update_feed;  // absent: the built-in feed
  bool operator==(const Settings&) const = default;
};

// Every field optional; an array of up to three values is read like the
// object; null only for "update_feed". The caller strips a byte order mark.
Result<Settings> parse_settings(std::string_view text);
inline Result<Settings> deserialize_settings(std::string_view text) { return parse_settings(text); }
// Compact form; an absent feed is written as null.
std::string settings_to_json(const Settings& s);

// ---- update manifest ----

struct Manifest {
  std::string product;
  std::string version;
  std::string file;
  std::uint64_t size = 0;
  std::string sha256;
  std::string notes;
  bool operator==(const Manifest&) const = default;
};

Result<Manifest> deserialize_manifest(std::string_view bytes);

}  // namespace velmora::core::api
