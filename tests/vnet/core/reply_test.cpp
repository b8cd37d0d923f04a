// Control reply records: compact and indented writers, readers.
#include <gtest/gtest.h>

// Designated initialisers leave the other reply fields at their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <limits>
#include <string>

#include "vnet/core/records.h"

using namespace velmora::core::api;

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

velmora::core::api::PeerStatus peer_row() {
  velmora::core::api::PeerStatus p;
  p.id = std::string(64, 'a');
  p.name = "Ноутбук";
  p.addr = "100.64.1.2";
  p.path = "direct";
  p.rtt_ms = 12;
  p.tx_bytes = kMax;
  p.rx_bytes = 2;
  p.tx_pkts = 3;
  p.rx_pkts = 4;
  p.last_rx_s = std::nullopt;
  p.relay_dropped = 5;
  return p;
}

Status status_record(bool with_peer) {
  Status s;
  s.version = "0.1.0";
  s.id = std::string(64, 'b');
  s.addr = "100.64.0.1";
  s.adapter = "Velmora";
  s.adapter_up = true;
  s.adapter_error = "";
  s.relay = "выключен";
  s.uptime_s = 42;
  if (with_peer) s.peers.push_back(peer_row());
  s.send_err = 0;
  s.spoofed = 1;
  s.relay_kbps = with_peer ? std::optional<std::uint64_t>(256) : std::nullopt;
  s.update = UpdateView{"0.2.0", true, "доступна 0.2.0", false};
  if (with_peer) {
    s.refused_handshakes = 7;
    s.retried_handshakes = 8;
    s.adapter_ring_dropped = 9;
    s.udp_send_dropped = 10;
  }
  return s;
}

std::string response_error(std::string_view text) {
  auto r = velmora::core::api::deserialize_response(text);
  return r.ok() ? std::string("<ok>") : r.message();
}

TEST(ControlReply, CompactResponseBytes) {
  Response ok{.ok = true};
  EXPECT_EQ(write_response_json(ok), R"({"ok":true})");
  EXPECT_EQ(write_response_json(ok).size(), 11u);
  Response fail;
  EXPECT_EQ(write_response_json(fail), R"({"ok":false})");
  EXPECT_EQ(write_response_json(fail).size(), 12u);

  Response refused{.ok = false, .error = "строка 1\nстрока \"2\"\tконец\x1f\x7f"};
  const std::string line = write_response_json(refused);
  EXPECT_EQ(line, "{\"ok\":false,\"error\":\"строка 1\\nстрока \\\"2\\\"\\tконец\\u001f\x7f\"}");
  EXPECT_EQ(line.find('\n'), std::string::npos);

  Response added{.ok = true, .addr = "100.64.0.9"};
  EXPECT_EQ(write_response_json(added), R"({"ok":true,"addr":"100.64.0.9"})");
  Response invite{.ok = true, .link = "zudiduvizi://pair?a=b"};
  EXPECT_EQ(write_response_json(invite), R"({"ok":true,"link":"zudiduvizi://pair?a=b"})");

  Response brief{.ok = true, .brief = Brief{"0.1.0", "100.64.0.1", false, {{"a", "100.64.0.2", ""}}}};
  EXPECT_EQ(write_response_json(brief),
            R"({"ok":true,"brief":{"version":"0.1.0","addr":"100.64.0.1","adapter_up":false,)"
            R"("peers":[{"name":"a","addr":"100.64.0.2","path":""}]}})");

  Response status{.ok = true, .status = status_record(true)};
  EXPECT_EQ(write_response_json(status),
            "{\"ok\":true,\"status\":{\"version\":\"0.1.0\",\"id\":\"" + std::string(64, 'b') +
                "\",\"addr\":\"100.64.0.1\",\"adapter\":\"Velmora\",\"adapter_up\":true,\"adapter_error\":\"\","
                "\"relay\":\"выключен\",\"uptime_s\":42,\"peers\":[{\"id\":\"" +
                std::string(64, 'a') +
                "\",\"name\":\"Ноутбук\",\"addr\":\"100.64.1.2\",\"path\":\"direct\",\"rtt_ms\":12,"
                "\"tx_bytes\":18446744073709551615,\"rx_bytes\":2,\"tx_pkts\":3,\"rx_pkts\":4,\"last_rx_s\":null,"
                "\"relay_dropped\":5}],\"send_err\":0,\"spoofed\":1,\"relay_kbps\":256,"
                "\"update\":{\"latest\":\"0.2.0\",\"available\":true,\"text\":\"доступна 0.2.0\",\"auto\":false},"
                "\"refused_handshakes\":7,\"retried_handshakes\":8,"
                "\"adapter_ring_dropped\":9,\"udp_send_dropped\":10}}");

  Status empty = status_record(false);
  std::string out;
  write_status_json(out, empty);
  EXPECT_NE(out.find(R"("peers":[],)"), std::string::npos);
  EXPECT_NE(out.find(R"("relay_kbps":null,)"), std::string::npos);

  // Older nodes write the document without the counters that came later:
  // those read as 0, the rest as written.
  for (const bool with_handshakes : {true, false}) {
    auto cut = write_response_json(status);
    const auto from = cut.find(with_handshakes ? R"(,"adapter_ring_dropped")" : R"(,"refused_handshakes")");
    ASSERT_NE(from, std::string::npos);
    cut.erase(from, cut.size() - 2 - from);
    auto old = deserialize_response(cut);
    ASSERT_TRUE(old.ok()) << old.message() << " in " << cut;
    ASSERT_TRUE(old->status);
    EXPECT_EQ(old->status->refused_handshakes, with_handshakes ? 7u : 0u);
    EXPECT_EQ(old->status->retried_handshakes, with_handshakes ? 8u : 0u);
    EXPECT_EQ(old->status->adapter_ring_dropped, 0u);
    EXPECT_EQ(old->status->udp_send_dropped, 0u);
    EXPECT_EQ(old->status->spoofed, 1u);
  }
}

TEST(ControlReply, RoundTripsThroughTheReader) {
  const Response cases[] = {
      {.ok = true},
      {.ok = false},
      {.ok = false, .error = "a\nb\"c\\d\x01"},
      {.ok = true, .status = status_record(true)},
      {.ok = true, .status = status_record(false)},
      {.ok = true, .brief = Brief{"v", "a", true, {{"n", "a", "relay"}, {"", "b", ""}}}},
      {.ok = true, .addr = "x", .link = "y"},
  };
  for (const auto& r : cases) {
    auto back = deserialize_response(write_response_json(r) + "\n");
    ASSERT_TRUE(back.ok()) << back.message();
    EXPECT_EQ(*back, r) << write_response_json(r);
  }
}

TEST(ControlReply, IndentedStatus) {
  EXPECT_EQ(velmora::core::api::status_to_pretty_json(status_record(true)),
            "{\n"
            "  \"version\": \"0.1.0\",\n"
            "  \"id\": \"" + std::string(64, 'b') + "\",\n"
            "  \"addr\": \"100.64.0.1\",\n"
            "  \"adapter\": \"Velmora\",\n"
            "  \"adapter_up\": true,\n"
            "  \"adapter_error\": \"\",\n"
            "  \"relay\": \"выключен\",\n"
            "  \"uptime_s\": 42,\n"
            "  \"peers\": [\n"
            "    {\n"
            "      \"id\": \"" + std::string(64, 'a') + "\",\n"
            "      \"name\": \"Ноутбук\",\n"
            "      \"addr\": \"100.64.1.2\",\n"
            "      \"path\": \"direct\",\n"
            "      \"rtt_ms\": 12,\n"
            "      \"tx_bytes\": 18446744073709551615,\n"
            "      \"rx_bytes\": 2,\n"
            "      \"tx_pkts\": 3,\n"
            "      \"rx_pkts\": 4,\n"
            "      \"last_rx_s\": null,\n"
            "      \"relay_dropped\": 5\n"
            "    }\n"
            "  ],\n"
            "  \"send_err\": 0,\n"
            "  \"spoofed\": 1,\n"
            "  \"relay_kbps\": 256,\n"
            "  \"update\": {\n"
            "    \"latest\": \"0.2.0\",\n"
            "    \"available\": true,\n"
            "    \"text\": \"доступна 0.2.0\",\n"
            "    \"auto\": false\n"
            "  },\n"
            "  \"refused_handshakes\": 7,\n"
            "  \"retried_handshakes\": 8,\n"
            "  \"adapter_ring_dropped\": 9,\n"
            "  \"udp_send_dropped\": 10\n"
            "}");
  const std::string empty = velmora::core::api::status_to_pretty_json(status_record(false));
  EXPECT_NE(empty.find("\n  \"peers\": [],\n"), std::string::npos);
  EXPECT_NE(empty.find("\n  \"relay_kbps\": null,\n"), std::string::npos);
  // The indented text reads back as the same record.
  auto back = velmora::core::api::deserialize_status(empty);
  ASSERT_TRUE(back.ok()) << back.message();
  EXPECT_EQ(*back, status_record(false));
}

TEST(ControlReply, ReaderDefaultsAndNulls) {
  auto r = velmora::core::api::deserialize_response(R"({"ok":true})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, Response{.ok = true});

  r = velmora::core::api::deserialize_response(R"({"status":null,"brief":null,"ok":false,"OK":1,"x":[{"y":[1,2,{}]}],"z":{"a":[]}})");
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(*r, Response{.ok = false});

  r = velmora::core::api::deserialize_response("[true]");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, Response{.ok = true});

  // Status without relay_kbps and update; PeerStatus without its optional keys.
  const std::string id(64, 'c');
  auto s = velmora::core::api::deserialize_status(R"({"version":"v","id":"i","addr":"a","adapter":"d","adapter_up":false,)"
                              R"("adapter_error":"","relay":"r","uptime_s":1,"send_err":2,"spoofed":3,)"
                              R"("peers":[{"id":"p","name":"","addr":"x","path":"offline","tx_bytes":0,)"
                              R"("rx_bytes":0,"tx_pkts":0,"rx_pkts":0}]})");
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_FALSE(s->relay_kbps);
  EXPECT_EQ(s->update, UpdateView{});
  ASSERT_EQ(s->peers.size(), 1u);
  EXPECT_FALSE(s->peers[0].rtt_ms);
  EXPECT_FALSE(s->peers[0].last_rx_s);
  EXPECT_EQ(s->peers[0].relay_dropped, 0u);

  // Array forms: PeerStatus with ten values, UpdateView empty.
  auto p = velmora::core::api::deserialize_peer_status(R"(["p","n","a","relay",null,1,2,3,4,7])");
  ASSERT_TRUE(p.ok()) << p.message();
  EXPECT_EQ(p->relay_dropped, 0u);
  EXPECT_EQ(p->last_rx_s, std::optional<std::uint64_t>(7));
  auto u = velmora::core::api::deserialize_update_view("[]");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(*u, UpdateView{});
  auto u2 = velmora::core::api::deserialize_update_view(R"(["1.0",true])");
  ASSERT_TRUE(u2.ok());
  EXPECT_EQ(*u2, (velmora::core::api::UpdateView{"1.0", true, "", false}));

  // Counter limits.
  auto b = velmora::core::api::deserialize_peer_status(R"(["p","n","a","relay",0,18446744073709551615,0,0,0,null,0])");
  ASSERT_TRUE(b.ok()) << b.message();
  EXPECT_EQ(b->tx_bytes, kMax);
}

TEST(ControlReply, ReaderRefusals) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"ok":true)", "EOF while parsing an object at line 1 column 10"},
      {R"({"error":"x"})", "missing field `ok` at line 1 column 13"},
      {R"({"OK":true})", "missing field `ok` at line 1 column 11"},
      {R"({"ok":true,"ok":true})", "duplicate field `ok` at line 1 column 15"},
      {R"({"ok":true,"status":null,"status":null})", "duplicate field `status` at line 1 column 33"},
      {R"({"ok":true,"error":null})", "invalid type: null, expected a string at line 1 column 23"},
      {R"({"ok":"true"})", "invalid type: string \"true\", expected a boolean at line 1 column 12"},
      {"5", "invalid type: integer `5`, expected struct Response at line 1 column 1"},
      {"null", "invalid type: null, expected struct Response at line 1 column 4"},
      {"[]", "invalid length 0, expected struct Response with 6 elements at line 1 column 2"},
      {"[true,\"\",null,\"\",null,\"\",1]", "trailing characters at line 1 column 26"},
      {"{\"ok\":true} \n x", "trailing characters at line 2 column 2"},
      {"{\"ok\":true}\n{}", "trailing characters at line 2 column 1"},
      {R"({"ok":true,"status":{}})", "missing field `version` at line 1 column 22"},
      {R"({"ok":true,"status":[]})", "invalid length 0, expected struct Status with 17 elements at line 1 column 22"},
      {R"({"ok":true,"brief":{"version":"v","addr":"a","adapter_up":true,"peers":{}}})",
       "invalid type: map, expected a sequence at line 1 column 71"},
      {R"({"ok":true,"brief":["v","a",true,[["n","a"]]]})",
       "invalid length 2, expected struct BriefPeer with 3 elements at line 1 column 43"},
  };
  for (const auto& c : cases) EXPECT_EQ(response_error(c.text), c.want) << c.text;

  struct Nested {
    std::string text;
    std::string want;
  };
  const std::string status_head =
      R"({"version":"v","id":"i","addr":"a","adapter":"d","adapter_up":false,"adapter_error":"","relay":"r",)"
      R"("uptime_s":1,"send_err":2,"spoofed":3,"peers":)";
  const Nested nested[] = {
      {status_head + "{}}", "invalid type: map, expected a sequence at line 1 column 145"},
      {status_head + R"([],"update":null})", "invalid type: null, expected struct UpdateView at line 1 column 161"},
      {status_head + R"([],"relay_kbps":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 163"},
      {status_head + R"([],"relay_kbps":1.5})", "invalid type: floating point `1.5`, expected u64 at line 1 column 164"},
      {status_head + R"([],"relay_kbps":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 181"},
      {status_head + R"([],"relay_kbps":1e3})", "invalid type: floating point `1000.0`, expected u64 at line 1 column 164"},
      {status_head + R"([],"relay_kbps":-0})", "invalid type: floating point `-0.0`, expected u64 at line 1 column 163"},
  };
  for (const auto& c : nested) {
    auto r = velmora::core::api::deserialize_status(c.text);
    EXPECT_EQ(r.ok() ? "<ok>" : r.message(), c.want) << c.text;
  }

  auto p = velmora::core::api::deserialize_peer_status(R"({"id":"p","name":"","addr":"x","path":"offline","tx_bytes":0,)"
                                   R"("rx_bytes":0,"tx_pkts":0,"rx_pkts":0,"relay_dropped":null})");
  EXPECT_EQ(p.ok() ? "<ok>" : p.message(), "invalid type: null, expected u64 at line 1 column 118");
  p = velmora::core::api::deserialize_peer_status(R"(["p","n","a","relay",null,1,2,3,4])");
  EXPECT_EQ(p.ok() ? "<ok>" : p.message(),
            "invalid length 9, expected struct PeerStatus with 11 elements at line 1 column 34");
}

}  // namespace
