#pragma once
// Our JSON reader and writer.
//
// The reader is a streaming cursor over UTF-8 bytes plus one generic,
// schema-driven record reader: a record describes its fields once (name,
// presence, how the value is read and written) and `read_record` reads any
// record from an object, or from an array of its values in field order.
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

namespace velmora::json {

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

// ---- schema-driven records ----

enum class Presence {
  Required,          // needed in both forms
  NeededInArray,     // object form: absent gives the default; array form: must be present
  Optional,          // absent gives the default in both forms
};

template <class R>
struct Field {
  std::string_view name;
  Presence presence = Presence::Required;
  void (*read)(Reader&, R&) = nullptr;
  // Reads an already held value (flattened members); null for kinds that
  // never occur there. Errors are reported at the reader's position.
  void (*read_held)(Reader&, const Held&, R&) = nullptr;
  void (*write)(Writer&, const R&) = nullptr;
  // Writer leaves the key out when this says so (null: always written).
  bool (*omit)(const R&) = nullptr;
};

template <class R>
struct Schema {
  std::string_view name;  // "Resp": expectation "struct Resp"
  std::span<const Field<R>> fields;
  bool array_form = true;
};

// Value readers and writers for the field kinds.
void read_value(Reader& in, std::string& v);
void read_value(Reader& in, bool& v);
void read_value(Reader& in, std::uint64_t& v);
void read_held(Reader& in, const Held& h, std::string& v);
void read_held(Reader& in, const Held& h, bool& v);
inline void write_value(Writer& w, const std::string& v) { w.string(v); }
inline void write_value(Writer& w, bool v) { w.boolean(v); }
inline void write_value(Writer& w, std::uint64_t v) { w.u64(v); }
inline bool is_empty(const std::string& v) { return v.empty(); }
template <class T>
bool is_empty(const std::optional<T>& v) {
  return !v.has_value();
}

template <class R>
void read_record(Reader& in, const Schema<R>& s, R& out);
template <class R>
void write_record(Writer& w, const Schema<R>& s, const R& r);

// Records: found through `schema(const T*)`, declared beside the record.
template <class T>
concept HasSchema = requires(const T* p) { schema(p); };

template <HasSchema T>
void read_value(Reader& in, T& v) {
  read_record(in, schema(static_cast<const T*>(nullptr)), v);
}
template <HasSchema T>
void write_value(Writer& w, const T& v) {
  write_record(w, schema(static_cast<const T*>(nullptr)), v);
}

// Optional values: null reads as absent and absent is written as null.
template <class T>
void read_value(Reader& in, std::optional<T>& v) {
  if (in.take_null()) {
    v.reset();
    return;
  }
  T t{};
  read_value(in, t);
  v = std::move(t);
}
template <class T>
void write_value(Writer& w, const std::optional<T>& v) {
  if (v)
    write_value(w, *v);
  else
    w.null();
}

// Lists: only a JSON array ("a sequence").
template <class T>
void read_value(Reader& in, std::vector<T>& v) {
  auto c = in.peek_ws();
  if (!c) in.fail_peek("EOF while parsing a value");
  if (*c != '[') in.invalid_type("a sequence");
  in.enter();
  v.clear();
  bool first = true;
  while (in.next_element(first)) {
    T t{};
    read_value(in, t);
    v.push_back(std::move(t));
  }
  in.eat();
  in.leave();
}
template <class T>
void write_value(Writer& w, const std::vector<T>& v) {
  w.begin_array();
  for (const auto& e : v) {
    w.element();
    write_value(w, e);
  }
  w.end_array();
}

namespace detail {
template <auto M>
struct MemberOf;
template <class C, class T, T C::*M>
struct MemberOf<M> {
  using Class = C;
  using Type = T;
};
}  // namespace detail

// One field of record R bound to member M, e.g. field<&Resp::ok>("ok").
// `omit_empty`: the writer leaves out an empty text or an absent value.
template <auto M>
constexpr Field<typename detail::MemberOf<M>::Class> field(std::string_view name,
                                                           Presence presence = Presence::Required,
                                                           bool omit_empty = false) {
  using R = typename detail::MemberOf<M>::Class;
  using T = typename detail::MemberOf<M>::Type;
  Field<R> f;
  f.name = name;
  f.presence = presence;
  f.read = [](Reader& in, R& r) { read_value(in, r.*M); };
  if constexpr (requires(Reader& in, const Held& h, T& t) { read_held(in, h, t); })
    f.read_held = [](Reader& in, const Held& h, R& r) { read_held(in, h, r.*M); };
  f.write = [](Writer& w, const R& r) { write_value(w, r.*M); };
  if constexpr (requires(const T& t) { is_empty(t); })
    if (omit_empty) f.omit = [](const R& r) { return is_empty(r.*M); };
  return f;
}

inline std::string struct_expectation(std::string_view name) { return "struct " + std::string(name); }

template <class R>
void read_record(Reader& in, const Schema<R>& s, R& out) {
  auto c = in.peek_ws();
  if (!c) in.fail_peek("EOF while parsing a value");
  const auto n = s.fields.size();
  if (*c == '{') {
    in.enter();
    std::vector<bool> seen(n, false);
    bool first = true;
    std::string key;
    while (in.next_key(first, key)) {
      std::size_t idx = n;
      for (std::size_t i = 0; i < n; ++i)
        if (s.fields[i].name == key) {
          idx = i;
          break;
        }
      if (idx == n) {
        in.colon();
        in.skip_value();
        continue;
      }
      if (seen[idx]) in.fail_in_container("duplicate field `" + key + "`", '}');
      in.colon();
      s.fields[idx].read(in, out);
      seen[idx] = true;
    }
    for (std::size_t i = 0; i < n; ++i)
      if (!seen[i] && s.fields[i].presence == Presence::Required)
        in.fail_in_container("missing field `" + std::string(s.fields[i].name) + "`", '}');
    in.eat();
    in.leave();
    return;
  }
  if (*c == '[' && s.array_form) {
    in.enter();
    bool first = true;
    for (std::size_t i = 0; i < n; ++i) {
      if (in.next_element(first)) {
        s.fields[i].read(in, out);
      } else if (s.fields[i].presence != Presence::Optional) {
        in.fail_in_container("invalid length " + std::to_string(i) + ", expected struct " +
                                 std::string(s.name) + " with " + std::to_string(n) +
                                 (n == 1 ? " element" : " elements"),
                             ']');
      }
    }
    in.end_fixed_array();
    in.leave();
    return;
  }
  in.invalid_type(struct_expectation(s.name));
}

// Reads held members (in their order) into R by the same rules: repeated
// fields and missing required ones are refused at the reader's position.
template <class R>
void read_held_members(Reader& in, const Schema<R>& s, std::span<const std::pair<std::string, Held>> members,
                       R& out) {
  const auto n = s.fields.size();
  std::vector<bool> seen(n, false);
  for (const auto& [key, value] : members) {
    for (std::size_t i = 0; i < n; ++i) {
      if (s.fields[i].name != key) continue;
      if (seen[i]) in.fail("duplicate field `" + key + "`");
      s.fields[i].read_held(in, value, out);
      seen[i] = true;
      break;
    }
  }
  for (std::size_t i = 0; i < n; ++i)
    if (!seen[i] && s.fields[i].presence != Presence::Optional)
      in.fail("missing field `" + std::string(s.fields[i].name) + "`");
}

// Writes the members of R (without braces).
template <class R>
void write_members(Writer& w, const Schema<R>& s, const R& r) {
  for (const auto& f : s.fields) {
    if (f.omit && f.omit(r)) continue;
    w.key(f.name);
    f.write(w, r);
  }
}

template <class R>
void write_record(Writer& w, const Schema<R>& s, const R& r) {
  w.begin_object();
  write_members(w, s, r);
  w.end_object();
}

// Runs `body` over the whole text; only white space may follow.
template <class T, class F>
Result<T> read_document(std::string_view text, F&& body) {
  try {
    Reader in(text);
    T value{};
    body(in, value);
    in.finish();
    return value;
  } catch (const Failure& f) {
    return Error(f.text());
  }
}

template <class R>
Result<R> read_record_text(std::string_view text, const Schema<R>& s) {
  return read_document<R>(text, [&](Reader& in, R& r) { read_record(in, s, r); });
}

template <class R>
std::string write_record_text(const Schema<R>& s, const R& r, bool pretty = false) {
  std::string out;
  out.reserve(128);
  Writer w(out, pretty);
  write_record(w, s, r);
  return out;
}

}  // namespace velmora::json
