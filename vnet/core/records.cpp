#include "vnet/core/records.h"

#include <array>

#include "vnet/core/json.h"

namespace velmora::core::api {

using json::field;
using json::Field;
using json::Presence;
using json::Schema;

namespace {
constexpr auto Req_ = Presence::Required;
constexpr auto InArray = Presence::NeededInArray;
// In the array form values can only be missing from the end, so these fields stand after the
// needed ones. A new field added last with `Opt` keeps older texts readable in both forms.
constexpr auto Opt = Presence::Optional;
}  // namespace

// ---- schemas: each record's fields once, in declaration order ----

const Schema<UpdateView>& schema(const UpdateView*) {
  // The JSON key is "auto"; the member carries an underscore because `auto` is a C++ keyword. None
  // of the four is marked for omission, so all keys are written even when their values are empty.
  static constexpr std::array<Field<UpdateView>, 4> f{
      field<&UpdateView::latest>("latest", Opt),
      field<&UpdateView::available>("available", Opt),
      field<&UpdateView::text>("text", Opt),
      field<&UpdateView::auto_>("auto", Opt),
  };
  // The schema keeps only a span over `f`, so `f` must be static too; the returned reference then
  // stays valid for the whole run.
  static constexpr Schema<UpdateView> s{"UpdateView", f};
  return s;
}

// In the object form "rtt_ms" and "last_rx_s" may be left out, but an array must reach position 9.
// Ten values are enough, since only "relay_dropped" is missing; nine stop with "invalid length 9,
// expected struct PeerStatus with 11 elements".
const Schema<PeerStatus>& schema(const PeerStatus*) {
  static constexpr std::array<Field<PeerStatus>, 11> f{
      field<&PeerStatus::id>("id"),
      field<&PeerStatus::name>("name"),
      field<&PeerStatus::addr>("addr"),
      field<&PeerStatus::path>("path"),
      field<&PeerStatus::rtt_ms>("rtt_ms", InArray),
      field<&PeerStatus::tx_bytes>("tx_bytes"),
      field<&PeerStatus::rx_bytes>("rx_bytes"),
      field<&PeerStatus::tx_pkts>("tx_pkts"),
      field<&PeerStatus::rx_pkts>("rx_pkts"),
      field<&PeerStatus::last_rx_s>("last_rx_s", InArray),
      field<&PeerStatus::relay_dropped>("relay_dropped", Opt),
  };
  static constexpr Schema<PeerStatus> s{"PeerStatus", f};
  return s;
}

// The first eleven fields are needed in both forms and the last six may be absent. An array of 11
// values therefore reads, while one of 10 stops with "invalid length 10, expected struct Status
// with 17 elements".
const Schema<Status>& schema(const Status*) {
  static constexpr std::array<Field<Status>, 17> f{
      field<&Status::version>("version"),
      field<&Status::id>("id"),
      field<&Status::addr>("addr"),
      field<&Status::adapter>("adapter"),
      field<&Status::adapter_up>("adapter_up"),
      field<&Status::adapter_error>("adapter_error"),
      field<&Status::relay>("relay"),
      field<&Status::uptime_s>("uptime_s"),
      field<&Status::peers>("peers"),
      field<&Status::send_err>("send_err"),
      field<&Status::spoofed>("spoofed"),
      field<&Status::relay_kbps>("relay_kbps", Opt),
      field<&Status::update>("update", Opt),
      field<&Status::refused_handshakes>("refused_handshakes", Opt),
      field<&Status::retried_handshakes>("retried_handshakes", Opt),
      field<&Status::adapter_ring_dropped>("adapter_ring_dropped", Opt),
      field<&Status::udp_send_dropped>("udp_send_dropped", Opt),
  };
  static constexpr Schema<Status> s{"Status", f};
  return s;
}

const Schema<BriefPeer>& schema(const BriefPeer*) {
  static constexpr std::array<Field<BriefPeer>, 3> f{
      field<&BriefPeer::name>("name"),
      field<&BriefPeer::addr>("addr"),
      field<&BriefPeer::path>("path"),
  };
  static constexpr Schema<BriefPeer> s{"BriefPeer", f};
  return s;
}

// With no optional field, the array form takes exactly four values: fewer fail on the length, more
// fail in `end_fixed_array`.
const Schema<Brief>& schema(const Brief*) {
  static constexpr std::array<Field<Brief>, 4> f{
      field<&Brief::version>("version"),
      field<&Brief::addr>("addr"),
      field<&Brief::adapter_up>("adapter_up"),
      field<&Brief::peers>("peers"),
  };
  static constexpr Schema<Brief> s{"Brief", f};
  return s;
}

const Schema<Response>& schema(const Response*) {
  // The third argument lets the writer drop a key whose value `is_empty` accepts, such as an empty
  // text or an absent optional. Those fields have to be `Opt` as well, or the reader would refuse
  // a reply that this writer has just shortened.
  static constexpr std::array<Field<Response>, 6> f{
      field<&Response::ok>("ok"),
      field<&Response::error>("error", Opt, true),
      field<&Response::status>("status", Opt, true),
      field<&Response::addr>("addr", Opt, true),
      field<&Response::brief>("brief", Opt, true),
      field<&Response::link>("link", Opt, true),
  };
  static constexpr Schema<Response> s{"Response", f};
  return s;
}

const Schema<Req>& schema(const Req*) {
  static constexpr std::array<Field<Req>, 2> f{
      field<&Req::secret>("secret"),
      field<&Req::name>("name"),
  };
  static constexpr Schema<Req> s{"Req", f};
  return s;
}

const Schema<Resp>& schema(const Resp*) {
  // Unlike in `Response`, "name" and "error" are not marked for omission, so both keys are written
  // even when empty, though the reader accepts a reply without them.
  static constexpr std::array<Field<Resp>, 3> f{
      field<&Resp::ok>("ok"),
      field<&Resp::name>("name", Opt),
      field<&Resp::error>("error", Opt),
  };
  static constexpr Schema<Resp> s{"Resp", f};
  return s;
}

const Schema<Settings>& schema(const Settings*) {
  // With every field optional, both "{}" and "[]" read as default settings, and unknown keys are
  // skipped. An empty text is still an error.
  static constexpr std::array<Field<Settings>, 3> f{
      field<&Settings::relay_kbps>("relay_kbps", Opt),
      field<&Settings::auto_update>("auto_update", Opt),
      field<&Settings::update_feed>("update_feed", Opt),
  };
  static constexpr Schema<Settings> s{"Settings", f};
  return s;
}

const Schema<Manifest>& schema(const Manifest*) {
  static constexpr std::array<Field<Manifest>, 6> f{
      field<&Manifest::product>("product"),
      field<&Manifest::version>("version"),
      field<&Manifest::file>("file"),
      field<&Manifest::size>("size"),
      field<&Manifest::sha256>("sha256"),
      field<&Manifest::notes>("notes", Opt),
  };
  static constexpr Schema<Manifest> s{"Manifest", f};
  return s;
}

// The commands' own fields; they stand flattened beside "token" and "cmd".
const Schema<cmd::Status>& schema(const cmd::Status*) {
  // An empty field list writes nothing after "cmd", and on reading `read_held_members` passes over
  // any further members without an error.
  static constexpr Schema<cmd::Status> s{"Status", {}, false};
  return s;
}
const Schema<cmd::AddPeer>& schema(const cmd::AddPeer*) {
  // Fields of a command record must be `std::string` or `bool`: `read_held` is provided for these
  // only, `field` leaves the pointer null for other types, and `read_held_members` calls it
  // without a test.
  static constexpr std::array<Field<cmd::AddPeer>, 2> f{
      field<&cmd::AddPeer::key>("key"),
      field<&cmd::AddPeer::name>("name"),
  };
  static constexpr Schema<cmd::AddPeer> s{"AddPeer", f, false};
  return s;
}
const Schema<cmd::RemovePeer>& schema(const cmd::RemovePeer*) {
  static constexpr std::array<Field<cmd::RemovePeer>, 1> f{field<&cmd::RemovePeer::key>("key")};
  static constexpr Schema<cmd::RemovePeer> s{"RemovePeer", f, false};
  return s;
}
const Schema<cmd::Update>& schema(const cmd::Update*) {
  // `Opt` matters here because `read_held_members` accepts a missing member only for that
  // presence; `InArray` would make "install" required.
  static constexpr std::array<Field<cmd::Update>, 1> f{field<&cmd::Update::install>("install", Opt)};
  static constexpr Schema<cmd::Update> s{"Update", f, false};
  return s;
}
const Schema<cmd::Invite>& schema(const cmd::Invite*) {
  static constexpr Schema<cmd::Invite> s{"Invite", {}, false};
  return s;
}
const Schema<cmd::Join>& schema(const cmd::Join*) {
  static constexpr std::array<Field<cmd::Join>, 1> f{field<&cmd::Join::link>("link")};
  static constexpr Schema<cmd::Join> s{"Join", f, false};
  return s;
}
const Schema<cmd::Brief>& schema(const cmd::Brief*) {
  static constexpr Schema<cmd::Brief> s{"Brief", {}, false};
  return s;
}

// ---- control request ----

namespace {

// The positions must follow the alternatives of `Cmd`, since a position found here becomes the
// variant index: "update" is 3 and builds alternative 3. Requests may also give the number itself,
// so reordering changes what such requests mean. A name missing at the end would compile and leave
// an empty entry.
constexpr std::array<std::string_view, std::variant_size_v<Cmd>> kCmdNames{
    "status", "add_peer", "remove_peer", "update", "invite", "join", "brief"};

// Turns a run-time index into a default-valued alternative by trying I = 0, 1, 2 and so on; index
// 2 fails two comparisons and is built by `cmd_at<2>`. The last alternative is returned without a
// comparison, so the caller must pass an index below the variant size, as `cmd_index` ensures.
template <std::size_t I = 0>
Cmd cmd_at(std::size_t index) {
  // Has to be `if constexpr`: a plain `if` would instantiate `cmd_at` past the last alternative,
  // which does not compile.
  if constexpr (I + 1 < std::variant_size_v<Cmd>) {
    if (index != I) return cmd_at<I + 1>(index);
  }
  return Cmd(std::in_place_index<I>);
}

std::string unknown_variant(std::string_view name) {
  std::string out = "unknown variant `" + std::string(name) + "`, expected one of ";
  for (std::size_t i = 0; i < kCmdNames.size(); ++i) {
    if (i) out += ", ";
    out += '`';
    out += kCmdNames[i];
    out += '`';
  }
  return out;
}

// Chooses the command from the value of "cmd": one of the names, or its
// index as a non-negative integer.
std::size_t cmd_index(json::Reader& in, const json::Held& v) {
  using K = json::Held::Kind;
  if (v.kind == K::String) {
    for (std::size_t i = 0; i < kCmdNames.size(); ++i)
      if (kCmdNames[i] == v.str) return i;
    in.fail(unknown_variant(v.str));
  }
  // Only the U64 kind counts as an index. A 3 selects "update", whereas -1 (I64) and 3.0 (F64)
  // fall through to the type error below.
  if (v.kind == K::Number && v.num.kind == json::Number::Kind::U64) {
    if (v.num.u < kCmdNames.size()) return static_cast<std::size_t>(v.num.u);
    // The 7 in the text is written by hand and has to change together with `kCmdNames`.
    in.fail("invalid value: " + v.describe() + ", expected variant index 0 <= i < 7");
  }
  in.fail("invalid type: " + v.describe() + ", expected variant identifier");
}

}  // namespace

// The variant must hold a value; one left valueless by an exception has no position in the table.
std::string_view cmd_name(const Cmd& c) { return kCmdNames[c.index()]; }

std::string write_request_json(const Request& r) {
  std::string out;
  out.reserve(128);
  json::Writer w(out);
  w.begin_object();
  w.key("token");
  w.string(r.token);
  w.key("cmd");
  w.string(cmd_name(r.cmd));
  // `write_members` is used because the object is already open: the command's fields join "token"
  // and "cmd" at the same level. A command without fields gives {"token":"t","cmd":"status"}.
  std::visit([&](const auto& alt) { json::write_members(w, schema(&alt), alt); }, r.cmd);
  w.end_object();
  return out;
}

Result<Request> parse_control_request(std::string_view bytes) {
  return json::read_document<Request>(bytes, [](json::Reader& in, Request& req) {
    auto c = in.peek_ws();
    if (!c) in.fail_peek("EOF while parsing a value");
    // A request has no array form, so '[' is refused here although `read_record` would take it for
    // most replies.
    if (*c != '{') in.invalid_type("struct Request");
    in.enter();
    // "token" is read where it stands; every other member is held until the
    // command is known.
    bool have_token = false;
    std::vector<std::pair<std::string, json::Held>> held;
    bool first = true;
    std::string key;
    while (in.next_key(first, key)) {
      if (key == "token") {
        if (have_token) in.fail_in_container("duplicate field `token`", '}');
        in.colon();
        in.read_string(req.token);
        have_token = true;
      } else {
        in.colon();
        // Values are checked for form here but not for type, so a wrong type in a command's field
        // is reported only after the whole object was read. The list keeps the order of the text,
        // which decides which of several errors comes first.
        held.emplace_back(std::move(key), in.hold_value());
      }
    }
    // `next_key` stops in front of '}', so it must be taken here, before the checks below report
    // their position.
    in.eat();
    in.leave();
    // Everything below is decided after the closing brace and reported there.
    if (!have_token) in.fail("missing field `token`");
    std::optional<std::size_t> index;
    std::vector<std::pair<std::string, json::Held>> rest;
    for (auto& member : held) {
      if (member.first == "cmd") {
        // Tested before the second value is looked at, so a repeated "cmd" is a duplicate even if
        // its value is no known command.
        if (index) in.fail("duplicate field `cmd`");
        index = cmd_index(in, member.second);
      } else {
        rest.push_back(std::move(member));
      }
    }
    if (!index) in.fail("missing field `cmd`");
    // Sets the alternative with default values first; the visit below then fills it from `rest`.
    // For "add_peer" with a key but no name it stops with "missing field `name`".
    req.cmd = cmd_at(*index);
    std::visit([&](auto& alt) { json::read_held_members(in, schema(&alt), std::span(std::as_const(rest)), alt); },
               req.cmd);
  });
}

// ---- control reply ----

void write_response_json(std::string& out, const Response& r) {
  // The writer appends to `out` and does not clear it, so text already there stays in front of the
  // object.
  json::Writer w(out);
  json::write_record(w, schema(&r), r);
}
std::string write_response_json(const Response& r) { return json::write_record_text(schema(&r), r); }

void write_status_json(std::string& out, const Status& s) {
  json::Writer w(out);
  json::write_record(w, schema(&s), s);
}
void write_peer_status_json(std::string& out, const PeerStatus& p) {
  json::Writer w(out);
  json::write_record(w, schema(&p), p);
}
void write_brief_json(std::string& out, const Brief& b) {
  json::Writer w(out);
  json::write_record(w, schema(&b), b);
}
void write_brief_peer_json(std::string& out, const BriefPeer& p) {
  json::Writer w(out);
  json::write_record(w, schema(&p), p);
}
void write_update_view_json(std::string& out, const UpdateView& u) {
  json::Writer w(out);
  json::write_record(w, schema(&u), u);
}

std::string status_to_pretty_json(const Status& s) { return json::write_record_text(schema(&s), s, true); }

Result<Response> deserialize_response(std::string_view text) {
  // The null pointer only selects the overload and is never followed. Failures, including text
  // after the document, come back as an `Error` carrying line and column.
  return json::read_record_text(text, schema(static_cast<const Response*>(nullptr)));
}
Result<Status> deserialize_status(std::string_view text) {
  return json::read_record_text(text, schema(static_cast<const Status*>(nullptr)));
}
Result<PeerStatus> deserialize_peer_status(std::string_view text) {
  return json::read_record_text(text, schema(static_cast<const PeerStatus*>(nullptr)));
}
Result<Brief> deserialize_brief(std::string_view text) {
  return json::read_record_text(text, schema(static_cast<const Brief*>(nullptr)));
}
Result<BriefPeer> deserialize_brief_peer(std::string_view text) {
  return json::read_record_text(text, schema(static_cast<const BriefPeer*>(nullptr)));
}
Result<UpdateView> deserialize_update_view(std::string_view text) {
  return json::read_record_text(text, schema(static_cast<const UpdateView*>(nullptr)));
}

// ---- pairing ----

std::string write_pair_request_json(const Req& r) { return json::write_record_text(schema(&r), r); }
std::string write_pair_response_json(const Resp& r) { return json::write_record_text(schema(&r), r); }
Result<Req> deserialize_pair_request(std::string_view bytes) {
  return json::read_record_text(bytes, schema(static_cast<const Req*>(nullptr)));
}
Result<Resp> deserialize_pair_response(std::string_view bytes) {
  return json::read_record_text(bytes, schema(static_cast<const Resp*>(nullptr)));
}

// ---- settings and manifest ----

Result<Settings> parse_settings(std::string_view text) {
  return json::read_record_text(text, schema(static_cast<const Settings*>(nullptr)));
}
std::string settings_to_json(const Settings& s) { return json::write_record_text(schema(&s), s); }

Result<Manifest> deserialize_manifest(std::string_view bytes) {
  // Checks presence and value types only; what the fields say is left to the caller. Unknown keys
  // are skipped, so a manifest in object form may carry more fields than this table lists.
  return json::read_record_text(bytes, schema(static_cast<const Manifest*>(nullptr)));
}

}  // namespace velmora::core::api
