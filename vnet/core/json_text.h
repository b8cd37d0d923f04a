#pragma once
// JSON text: the streaming reader cursor over UTF-8 bytes and the writer
// (the record layer on top of them is vnet/core/json.h).
//
// Errors stop the reading at once; their text is the message followed by
// " at line {} column {}", the line counted from 1 and the column in bytes
// from the start of the line (0 before the first byte of a line). Errors
// found after a bracket was read point just past that bracket.
//
// The writer produces the compact form (no white space) or the indented
// form (two spaces per level, ": " after keys, no final line end).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rt/result.h"

namespace velmora::core::json {

// Nesting limit: 127 levels are read; the 128th opening bracket stops the
// reading with "recursion limit exceeded".
inline constexpr int kMaxDepth = 128;

// A reading failure, thrown inside the reader and turned into an `Error` by
// `read_document`.
struct Failure {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;
  std::string text() const;
};

// A number as the reader classifies it: non-negative integers that fit 64
// bits are U64, negative ones down to -2^63 are I64, all others are F64
// ("-0" included).
struct Number {
  enum class Kind { U64, I64, F64 } kind = Kind::U64;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

// A member value held for later inspection. Arrays and objects are checked
// in full but keep only their kind.
struct Held {
  enum class Kind { Null, Bool, Number, String, Array, Object } kind = Kind::Null;
  bool b = false;
  Number num;
  std::string str;
  // "null", "boolean `true`", "integer `5`", "floating point `1.5`",
  // "string \"x\"", "sequence", "map".
  std::string describe() const;
};

// Shortest text that reads back as the same double, laid out as the
// reader's messages show floats ("1.5", "1000.0", "1e30", "1.2e-7").
std::string format_float(double v);
// The text in double quotes with '"', '\\' and control characters escaped
// the way the reader's messages quote strings ("\n", "\u{1b}").
std::string quote_for_message(std::string_view s);
// True when `s` is well-formed UTF-8 (no surrogates, no overlong forms).
bool is_valid_utf8(std::string_view s);
// Appends `s` as a JSON string: '"' and '\\' escaped, \b \t \n \f \r, other
// characters below U+0020 as \u00xx (lower-case), everything else unchanged.
void append_string(std::string& out, std::string_view s);

class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  // Skips JSON white space and returns the next byte without taking it.
  std::optional<unsigned char> peek_ws();
  void eat() { ++pos_; }
  std::size_t pos() const { return pos_; }

  // Stops the reading with `msg` at the current position.
  [[noreturn]] void fail(std::string msg) const;
  // Stops the reading with `msg` at the position of the next byte.
  [[noreturn]] void fail_peek(std::string msg) const;
  // A record-level error inside an object or array (repeated or missing
  // field, wrong length): takes the closing bracket when it comes next, then
  // stops with `msg` at that position.
  [[noreturn]] void fail_in_container(std::string msg, char closer);
  // "invalid type: {found}, expected {expected}" for the value at the cursor
  // (scalars are read first; brackets are not taken).
  [[noreturn]] void invalid_type(std::string_view expected);

  // Typed values; each skips white space first.
  void read_string(std::string& out);  // "a string"
  bool read_bool();                    // "a boolean"
  std::uint64_t read_u64();            // "u64"
  // True (and consumed) when the next value is null.
  bool take_null();
  // Reads any well-formed value and forgets it.
  void skip_value();
  // Reads any well-formed value and keeps its description.
  Held hold_value();

  // Containers. `enter` takes the opening bracket after the depth check;
  // `leave` gives the level back.
  void enter();
  void leave() { ++depth_left_; }
  // Next member of an object: false at '}' (not taken); else the key is read
  // (not the colon).
  bool next_key(bool& first, std::string& key);
  void colon();
  // Next element of an array: false at ']' (not taken).
  bool next_element(bool& first);
  // After the last expected element of a fixed-length array: takes ']' or
  // stops with "trailing characters" / "trailing comma".
  void end_fixed_array();
  // Only white space may follow the document.
  void finish();

 private:
  // The step shared by objects and arrays: false at `close` (not taken);
  // else the separator is taken and a value must follow.
  bool next_item(bool& first, char close, const char* eof, const char* expected);
  void parse_str(std::string& out);
  void parse_escape(std::string& out);
  std::uint16_t hex4();
  Number parse_number(bool positive);
  void ident(std::string_view rest);
  std::optional<unsigned char> peek() const {
    if (pos_ < s_.size()) return static_cast<unsigned char>(s_[pos_]);
    return std::nullopt;
  }
  [[noreturn]] void fail_at(std::size_t index, std::string msg) const;

  std::string_view s_;
  std::size_t pos_ = 0;
  int depth_left_ = kMaxDepth;
};

class Writer {
 public:
  explicit Writer(std::string& out, bool pretty = false) : out_(out), pretty_(pretty) {}
  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  void key(std::string_view k);
  void element() { next_item(); }
  void string(std::string_view s) { append_string(out_, s); }
  void u64(std::uint64_t v);
  void boolean(bool v) { out_ += v ? "true" : "false"; }
  void null() { out_ += "null"; }

 private:
  void open(char c);
  void close(char c);
  void next_item();
  void indent();
  std::string& out_;
  bool pretty_;
  std::vector<bool> has_items_;
};

}  // namespace velmora::core::json
