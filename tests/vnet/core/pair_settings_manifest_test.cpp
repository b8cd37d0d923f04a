// Pairing request/reply, settings and manifest records.
#include <gtest/gtest.h>

#include <string>

#include "vnet/core/records.h"

using namespace velmora::core::api;

namespace {

template <class R>
std::string error_of(const velmora::Result<R>& r) {
  return r.ok() ? std::string("<ok>") : r.message();
}

TEST(PairRecords, WritersAlwaysWriteEveryKey) {
  EXPECT_EQ(write_pair_request_json(Req{"00ff", ""}), R"({"secret":"00ff","name":""})");
  EXPECT_EQ(write_pair_request_json(Req{"s", "Ваня \"ПК\""}), R"({"secret":"s","name":"Ваня \"ПК\""})");
  EXPECT_EQ(write_pair_response_json(Resp{false, "", "приглашение устарело"}),
            R"({"ok":false,"name":"","error":"приглашение устарело"})");
  EXPECT_EQ(write_pair_response_json(Resp{true, "дом", ""}), R"({"ok":true,"name":"дом","error":""})");
}

TEST(PairRecords, Readers) {
  struct Case {
    std::string text;
    std::optional<Resp> want;
    std::string error;
  };
  const Case resp_cases[] = {
      {R"({"ok":true})", Resp{true, "", ""}, ""},
      {"[true]", Resp{true, "", ""}, ""},
      {R"({"ok":false,"error":"нет","x":[[{}],{"y":[]}]})", Resp{false, "", "нет"}, ""},
      {R"({"ok":true} )", Resp{true, "", ""}, ""},
      {R"({"ok":true,"ok":true})", {}, "duplicate field `ok` at line 1 column 15"},
      {R"({"name":"x"})", {}, "missing field `ok` at line 1 column 12"},
      {R"({"ok":true,"name":null})", {}, "invalid type: null, expected a string at line 1 column 22"},
      {"[]", {}, "invalid length 0, expected struct Resp with 3 elements at line 1 column 2"},
      {R"([true,"","",""])", {}, "trailing characters at line 1 column 13"},
      {R"([true,"","",])", {}, "trailing comma at line 1 column 13"},
      {"true", {}, "invalid type: boolean `true`, expected struct Resp at line 1 column 4"},
      {R"({"ok":true}x)", {}, "trailing characters at line 1 column 12"},
  };
  for (const auto& c : resp_cases) {
    auto r = deserialize_pair_response(c.text);
    if (c.want) {
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.message();
      EXPECT_EQ(*r, *c.want);
    } else {
      EXPECT_EQ(error_of(r), c.error) << c.text;
    }
  }
  EXPECT_EQ(error_of(velmora::core::api::deserialize_pair_request("{}")), "missing field `secret` at line 1 column 2");
  EXPECT_EQ(error_of(velmora::core::api::deserialize_pair_request(R"({"name":"n"})")),
            "missing field `secret` at line 1 column 12");
  EXPECT_EQ(error_of(velmora::core::api::deserialize_pair_request(R"(["s"])")),
            "invalid length 1, expected struct Req with 2 elements at line 1 column 5");
  auto req = velmora::core::api::deserialize_pair_request(R"(["s","n"])");
  ASSERT_TRUE(req.ok());
  EXPECT_EQ(*req, (Req{"s", "n"}));
}

TEST(Manifest, RequiredFieldsAndSize) {
  auto m = velmora::core::api::deserialize_manifest(
      "{\n  \"version\": \"1.2.3\",\n  \"product\": \"velmora-set\",\n  \"file\": \"setup.exe\",\n"
      "  \"size\": 18446744073709551615,\n  \"sha256\": \"ab\",\n  \"extra\": {\"a\": [1]}\n}\n");
  ASSERT_TRUE(m.ok()) << m.message();
  EXPECT_EQ(*m, (Manifest{"velmora-set", "1.2.3", "setup.exe", 18446744073709551615ull, "ab", ""}));
  auto a = velmora::core::api::deserialize_manifest(R"(["p","v","f",0,"h","n"])");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(*a, (Manifest{"p", "v", "f", 0, "h", "n"}));

  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {R"({"file":"f","size":1,"sha256":"h"})", "missing field `product` at line 1 column 34"},
      {R"({"product":"p","version":"v","file":"f","size":-1,"sha256":"h"})",
       "invalid value: integer `-1`, expected u64 at line 1 column 49"},
      {R"({"product":"p","version":"v","file":"f","size":1.5,"sha256":"h"})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 50"},
      {R"({"product":"p","version":"v","file":"f","size":"1","sha256":"h"})",
       "invalid type: string \"1\", expected u64 at line 1 column 50"},
      {R"(["p","v","f",0])", "invalid length 4, expected struct Manifest with 6 elements at line 1 column 15"},
      {"{\n\"product\": null\n}", "invalid type: null, expected a string at line 2 column 15"},
      {"\"manifest\"", "invalid type: string \"manifest\", expected struct Manifest at line 1 column 10"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(velmora::core::api::deserialize_manifest(c.text)), c.want) << c.text;
}

TEST(Settings, DefaultsNullsAndForms) {
  struct Case {
    std::string text;
    Settings want;
  };
  const Case cases[] = {
      {"{}", Settings{256, true, std::nullopt}},
      {R"({"auto_update":false})", Settings{256, false, std::nullopt}},
      {R"({"relay_kbps":0})", Settings{0, true, std::nullopt}},
      {R"({"update_feed":null})", Settings{256, true, std::nullopt}},
      {R"({"update_feed":"http://127.0.0.1:8080/feed","relay_kbps":18446744073709551615,"other":1})",
       Settings{18446744073709551615ull, true, "http://127.0.0.1:8080/feed"}},
      {"[]", Settings{256, true, std::nullopt}},
      {"[1,false]", Settings{1, false, std::nullopt}},
      {R"([1,false,"f"])", Settings{1, false, "f"}},
      {" \r\n\t{ \"auto_update\" : true }\r\n", Settings{256, true, std::nullopt}},
  };
  for (const auto& c : cases) {
    auto r = parse_settings(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.message();
    EXPECT_EQ(*r, c.want) << c.text;
  }

  const std::pair<std::string, std::string> errors[] = {
      {R"({"relay_kbps":null})", "invalid type: null, expected u64 at line 1 column 18"},
      {R"({"auto_update":null})", "invalid type: null, expected a boolean at line 1 column 19"},
      {R"({"auto_update":"yes"})", "invalid type: string \"yes\", expected a boolean at line 1 column 20"},
      {R"({"relay_kbps":-5})", "invalid value: integer `-5`, expected u64 at line 1 column 16"},
      {R"({"relay_kbps":2.5e1})", "invalid type: floating point `25.0`, expected u64 at line 1 column 19"},
      {"{\n  \"auto_update\": true,\n  \"auto_update\": false\n}", "duplicate field `auto_update` at line 3 column 15"},
      {R"([1,true,null,4])", "trailing characters at line 1 column 14"},
      {"256", "invalid type: integer `256`, expected struct Settings at line 1 column 3"},
      {"{\n  \"relay_kbps\": 1,\n}", "trailing comma at line 3 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& [text, want] : errors) EXPECT_EQ(error_of(velmora::core::api::parse_settings(text)), want) << text;
}

TEST(Settings, WriterReadsBack) {
  const Settings cases[] = {{}, {0, false, "https://example.invalid/feed"}};
  for (const auto& s : cases) {
    auto back = parse_settings(settings_to_json(s));
    ASSERT_TRUE(back.ok()) << back.message();
    EXPECT_EQ(*back, s);
  }
  EXPECT_EQ(settings_to_json(Settings{}), R"({"relay_kbps":256,"auto_update":true,"update_feed":null})");
}

}  // namespace
