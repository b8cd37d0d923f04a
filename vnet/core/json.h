#pragma once
// Our JSON records: one generic, schema-driven reader and writer. A record
// describes its fields once (name, presence, how the value is read and
// written) and `read_record` reads any record from an object, or from an
// array of its values in field order. The text layer (cursor, writer, error
// positions) is vnet/core/json_text.h.
#include "vnet/core/json_text.h"

namespace velmora::core::json {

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

}  // namespace velmora::core::json
