// Control request: reader messages with their positions, and the writer's bytes.
#include <gtest/gtest.h>

#include <string>

#include "vnet/core/records.h"

using namespace velmora::core::api;

namespace {

std::string read_error(std::string_view line) {
  auto r = velmora::core::api::parse_control_request(line);
  return r.ok() ? std::string("<ok>") : r.message();
}

const std::string kVariants =
    "expected one of `status`, `add_peer`, `remove_peer`, `update`, `invite`, `join`, `brief`";

TEST(ControlRequest, ReadsEveryCommandWithMembersInAnyOrder) {
  struct Case {
    std::string line;
    Request want;
  };
  const Case cases[] = {
      {R"({"cmd":"status","token":"t"})", {"t", cmd::Status{}}},
      {R"({"key":"k1","token":"t","name":"Имя","cmd":"add_peer"})", {"t", cmd::AddPeer{"k1", "Имя"}}},
      {R"({"token":"t","cmd":"remove_peer","key":"k"})", {"t", cmd::RemovePeer{"k"}}},
      {R"({"token":"t","cmd":"update"})", {"t", cmd::Update{false}}},
      {R"({"token":"t","cmd":"update","install":true})", {"t", cmd::Update{true}}},
      {R"({"token":"t","cmd":"invite"})", {"t", cmd::Invite{}}},
      {R"({"token":"t","cmd":"join","link":"zudiduvizi://pair?x"})", {"t", cmd::Join{"zudiduvizi://pair?x"}}},
      {R"({"token":"","cmd":"brief"})", {"", cmd::Brief{}}},
      {R"({"token":"t","cmd":6})", {"t", cmd::Brief{}}},
      {R"({"token":"t","cmd":1,"key":"k","name":"n"})", {"t", cmd::AddPeer{"k", "n"}}},
      // escapes are decoded in keys and values
      {R"({"tok\u0065n":"a\"b","cmd":"st\u0061tus"})", {"a\"b", cmd::Status{}}},
      // unit commands ignore every other member, even repeated and nested ones
      {R"({"token":"t","cmd":"status","key":1,"key":[1,{"a":[]}],"name":{"x":null},"name":2})", {"t", cmd::Status{}}},
      // a repeated member that the command does not use is accepted
      {R"({"token":"t","cmd":"add_peer","key":"k","name":"n","install":1,"install":2,"link":null})",
       {"t", cmd::AddPeer{"k", "n"}}},
      // line ends and white space around the object
      {" {\"token\":\"t\",\"cmd\":\"invite\"}\r\n", {"t", cmd::Invite{}}},
      {"{\"token\":\"t\",\"cmd\":\"invite\"}\n", {"t", cmd::Invite{}}},
  };
  for (const auto& c : cases) {
    auto r = parse_control_request(c.line);
    ASSERT_TRUE(r.ok()) << c.line << ": " << r.message();
    EXPECT_EQ(*r, c.want) << c.line;
  }
}

TEST(ControlRequest, RefusalsCarryTheirMessageAndPosition) {
  struct Case {
    std::string line;
    std::string want;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n", "EOF while parsing a value at line 2 column 0"},
      {R"(["t","status"])", "invalid type: sequence, expected struct Request at line 1 column 0"},
      {R"("x")", "invalid type: string \"x\", expected struct Request at line 1 column 3"},
      // decided after the whole object: the column is the closing brace's
      {R"({"token":"t","cmd":"Status"})", "unknown variant `Status`, " + kVariants + " at line 1 column 28"},
      {R"({"token":"t","cmd":7})", "invalid value: integer `7`, expected variant index 0 <= i < 7 at line 1 column 21"},
      {R"({"token":"t","cmd":-1})", "invalid type: integer `-1`, expected variant identifier at line 1 column 22"},
      {R"({"token":"t","cmd":1.5})", "invalid type: floating point `1.5`, expected variant identifier at line 1 column 23"},
      {R"({"token":"t","cmd":null})", "invalid type: null, expected variant identifier at line 1 column 24"},
      {R"({"token":"t","cmd":["status"]})", "invalid type: sequence, expected variant identifier at line 1 column 30"},
      {R"({"token":"t","cmd":true})", "invalid type: boolean `true`, expected variant identifier at line 1 column 24"},
      {R"({"cmd":"nope"})", "missing field `token` at line 1 column 14"},
      // columns count bytes, not characters
      {R"({"token":"Жж","cmd":"x"})", "unknown variant `x`, " + kVariants + " at line 1 column 26"},
      {R"({"token":"t"})", "missing field `cmd` at line 1 column 13"},
      {R"({"token":"t","cmd":"status","cmd":"status"})", "duplicate field `cmd` at line 1 column 43"},
      {R"({"token":"t","cmd":"nope","cmd":"status"})", "unknown variant `nope`, " + kVariants + " at line 1 column 41"},
      {R"({"token":"t","cmd":"add_peer"})", "missing field `key` at line 1 column 30"},
      {R"({"token":"t","cmd":"add_peer","name":"n"})", "missing field `key` at line 1 column 41"},
      {R"({"token":"t","cmd":"add_peer","key":"k"})", "missing field `name` at line 1 column 40"},
      {R"({"token":"t","cmd":"add_peer","key":5,"name":null})",
       "invalid type: integer `5`, expected a string at line 1 column 50"},
      {R"({"token":"t","cmd":"add_peer","key":"a","key":"b","name":"n"})",
       "duplicate field `key` at line 1 column 61"},
      {R"({"token":"t","cmd":"remove_peer"})", "missing field `key` at line 1 column 33"},
      {R"({"token":"t","cmd":"join","link":null})", "invalid type: null, expected a string at line 1 column 38"},
      {R"({"token":"t","cmd":"join"})", "missing field `link` at line 1 column 26"},
      {R"({"token":"t","cmd":"update","install":null})", "invalid type: null, expected a boolean at line 1 column 43"},
      {R"({"token":"t","cmd":"update","install":"yes"})",
       "invalid type: string \"yes\", expected a boolean at line 1 column 44"},
      {R"({"token":"t","cmd":"update","install":true,"install":true})",
       "duplicate field `install` at line 1 column 58"},
      // "token" is checked where it stands, before anything about the command
      {R"({"cmd":"nope","token":5})", "invalid type: integer `5`, expected a string at line 1 column 23"},
      {R"({"cmd":"nope","token":null})", "invalid type: null, expected a string at line 1 column 26"},
      {R"({"token":{"a":1},"cmd":"status"})", "invalid type: map, expected a string at line 1 column 9"},
      {R"({"token":"a","token":"b","cmd":"status"})", "duplicate field `token` at line 1 column 20"},
      {R"({"token":"a","token" : "b"})", "duplicate field `token` at line 1 column 21"},
      // after the object only white space
      {R"({"token":"t","cmd":"status"}{"token":"t","cmd":"status"})", "trailing characters at line 1 column 29"},
      {"{\"token\":\"t\",\"cmd\":\"status\"} x", "trailing characters at line 1 column 30"},
      // malformed JSON inside an ignored member is still an error
      {R"({"token":"t","cmd":"status","x":[1,2)", "EOF while parsing a list at line 1 column 36"},
      {R"({"token":"t","cmd":"status","x":tru})", "expected ident at line 1 column 36"},
      {R"({"token":"t" "cmd":"status"})", "expected `,` or `}` at line 1 column 14"},
      {R"({"token" "t"})", "expected `:` at line 1 column 10"},
      {R"({"token":"t",})", "trailing comma at line 1 column 14"},
      {R"({"token":"t",5:1})", "key must be a string at line 1 column 14"},
      {R"({"token":"t)", "EOF while parsing a string at line 1 column 11"},
      {R"({"token":"\x"})", "invalid escape at line 1 column 12"},
      {"{\"token\":\"a\tb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 12"},
      {R"({"token":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 16"},
      {R"({"token":"\ud800x"})", "unexpected end of hex escape at line 1 column 17"},
      {R"({"token":"t","x":01})", "invalid number at line 1 column 19"},
      {R"({"token":"t","x":1.})", "invalid number at line 1 column 20"},
      {R"({"token":"t","x":1e999})", "number out of range at line 1 column 22"},
      {R"({"token":"t","x":-})", "invalid number at line 1 column 19"},
      {R"({"token":"t","x":})", "expected value at line 1 column 18"},
      {R"({"token":"t","x":[1,]})", "trailing comma at line 1 column 21"},
      {"{\"token\":\"\xff\"}", "invalid unicode code point at line 1 column 12"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.line), c.want) << c.line;
}

TEST(ControlRequest, NestingLimitIs127Levels) {
  // The request object is level 1; "x" holds levels 2..n.
  auto with_depth = [](int levels) {
    std::string inner(levels - 1, '[');
    inner += std::string(levels - 1, ']');
    return R"({"token":"t","cmd":"status","x":)" + inner + "}";
  };
  EXPECT_TRUE(velmora::core::api::parse_control_request(with_depth(127)).ok());
  // The 128th bracket is at byte 32 + 126 = 158 (0-based), reported 1-based.
  EXPECT_EQ(read_error(with_depth(128)), "recursion limit exceeded at line 1 column 159");
  // A huge nesting stops at the limit instead of exhausting the stack.
  EXPECT_EQ(read_error(std::string(100000, '{')), "key must be a string at line 1 column 2");
  std::string deep_arrays = R"({"token":"t","x":)" + std::string(100000, '[');
  EXPECT_EQ(read_error(deep_arrays).substr(0, 24), "recursion limit exceeded");
}

TEST(ControlRequest, WriterBytes) {
  struct Case {
    Request req;
    std::string want;
  };
  const Case cases[] = {
      {{"t", cmd::Status{}}, R"({"token":"t","cmd":"status"})"},
      {{"t", cmd::AddPeer{"k", "n"}}, R"({"token":"t","cmd":"add_peer","key":"k","name":"n"})"},
      {{"t", cmd::RemovePeer{"k"}}, R"({"token":"t","cmd":"remove_peer","key":"k"})"},
      {{"t", cmd::Update{true}}, R"({"token":"t","cmd":"update","install":true})"},
      {{"t", cmd::Update{false}}, R"({"token":"t","cmd":"update","install":false})"},
      {{"t", cmd::Invite{}}, R"({"token":"t","cmd":"invite"})"},
      {{"t", cmd::Join{"zudiduvizi://pair?k=1&n=a/b"}}, R"({"token":"t","cmd":"join","link":"zudiduvizi://pair?k=1&n=a/b"})"},
      {{"", cmd::Brief{}}, R"({"token":"","cmd":"brief"})"},
      {{"t", cmd::AddPeer{"k", "a\"b\\c\n\t\x01\x7f Ж"}},
       "{\"token\":\"t\",\"cmd\":\"add_peer\",\"key\":\"k\",\"name\":\"a\\\"b\\\\c\\n\\t\\u0001\x7f Ж\"}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(write_request_json(c.req), c.want);
    auto back = parse_control_request(c.want);
    ASSERT_TRUE(back.ok()) << back.message();
    EXPECT_EQ(*back, c.req);
  }
}

}  // namespace
