#include "vnet/core/json.h"
#include "rt/ascii.h"
#include "rt/utf8.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

namespace velmora::core::json {

namespace {

// These four are all the white space JSON allows; the library's isspace would also accept vertical
// tab and form feed.
bool is_ws(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

std::string describe_number(const Number& n) {
  switch (n.kind) {
    case Number::Kind::U64:
      return "integer `" + std::to_string(n.u) + "`";
    case Number::Kind::I64:
      return "integer `" + std::to_string(n.i) + "`";
    case Number::Kind::F64:
      break;
  }
  return "floating point `" + format_float(n.f) + "`";
}

}  // namespace

bool is_valid_utf8(std::string_view s) { return utf8::is_valid(s); }

std::string Failure::text() const {
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::string Held::describe() const {
  switch (kind) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return b ? "boolean `true`" : "boolean `false`";
    case Kind::Number:
      return describe_number(num);
    case Kind::String:
      return "string " + quote_for_message(str);
    case Kind::Array:
      return "sequence";
    case Kind::Object:
      return "map";
  }
  return "null";
}

std::string format_float(double v) {
  // Zero is handled apart because -0.0 == 0 holds, so only signbit can tell the two apart.
  // Infinity and NaN must also leave early, having no exponent to find below.
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  if (!std::isfinite(v)) return std::isnan(v) ? "NaN" : (v < 0 ? "-inf" : "inf");
  char buf[64];
  // Without a precision, to_chars gives the shortest digits that read back as the same double, and
  // the steps below only rearrange them. 1234.5 arrives as "1.2345e+03", giving digits "12345" and
  // exp10 3.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  auto e = sci.find('e');
  std::string digits;
  for (char ch : sci.substr(0, e))
    if (ch != '.') digits += ch;
  int exp10 = 0;
  // from_chars accepts a minus sign but not a plus, so a '+' is stepped over.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp10);
  const int len = static_cast<int>(digits.size());
  const int k = exp10 - (len - 1);  // value = digits * 10^k
  // kk is where the decimal point falls among the digits. For 1234.5, k = 3 - 4 = -1 and kk = 4,
  // giving "1234" and "5" around the point. 100 has digits "1", k = 2 and kk = 3, giving "100.0".
  // 0.00012 has kk = -3, giving "0." with three zeros and "12". 1e21 has kk = 22, past 16, and
  // stays "1e21".
  const int kk = len + k;           // 10^(kk-1) <= value < 10^kk
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else if (len == 1) {
    out += digits;
    out += 'e';
    out += std::to_string(kk - 1);
  } else {
    out += digits[0];
    out += '.';
    out += digits.substr(1);
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

std::string quote_for_message(std::string_view s) {
  std::string out = "\"";
  char32_t cp;
  for (std::size_t i = 0; i < s.size();) {
    auto n = utf8::sequence_at(s, i, cp);
    if (n == 0) {  // not produced by the reader; shown as the replacement character
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    switch (cp) {
      case 0:
        out += "\\0";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
          out += "\\u{";
          bool lead = true;
          for (int shift = 20; shift >= 0; shift -= 4) {
            unsigned d = (cp >> shift) & 0xF;
            if (d == 0 && lead && shift > 0) continue;
            lead = false;
            out += ascii::hex_char(d);
          }
          out += '}';
        } else {
          out.append(s.substr(i, n));
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

void append_string(std::string& out, std::string_view s) {
  out += '"';
  // run marks the first byte not yet copied. Plain bytes are passed over and copied in one piece
  // when an escape or the end arrives: for a"b, "a" goes out with the escaped quote, run becomes
  // 2, and the final append adds "b".
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    const char* esc = nullptr;
    switch (c) {
      case '"':
        esc = "\\\"";
        break;
      case '\\':
        esc = "\\\\";
        break;
      case '\b':
        esc = "\\b";
        break;
      case '\t':
        esc = "\\t";
        break;
      case '\n':
        esc = "\\n";
        break;
      case '\f':
        esc = "\\f";
        break;
      case '\r':
        esc = "\\r";
        break;
      default:
        // This continue belongs to the for loop, so it skips the flush below. Bytes from 0x80 up
        // take this way too: UTF-8 is copied unchanged and is not checked here.
        if (c >= 0x20) continue;
    }
    out.append(s.substr(run, i - run));
    run = i + 1;
    if (esc) {
      out += esc;
    } else {
      // c is below 0x20 here, so two hex digits after "00" are enough and the first of them is 0
      // or 1.
      out += "\\u00";
      out += ascii::hex_char(c >> 4);
      out += ascii::hex_char(c);
    }
  }
  out.append(s.substr(run));
  out += '"';
}

// ---- Reader ----

void Reader::fail_at(std::size_t index, std::string msg) const {
  if (index > s_.size()) index = s_.size();
  std::string_view before = s_.substr(0, index);
  auto nl = before.rfind('\n');
  std::size_t start = nl == std::string_view::npos ? 0 : nl + 1;
  std::size_t line = 1;
  for (std::size_t i = 0; i < start; ++i)
    if (s_[i] == '\n') ++line;
  throw Failure{std::move(msg), line, index - start};
}

// Used once the offending byte has been consumed, so pos_ is already its 1-based column. fail_peek
// serves a byte still unread and adds the missing one.
void Reader::fail(std::string msg) const { fail_at(pos_, std::move(msg)); }
void Reader::fail_peek(std::string msg) const { fail_at(pos_ + 1, std::move(msg)); }

// Takes the closing bracket first if it is next, so that an error about the container as a whole
// points at its end.
void Reader::fail_in_container(std::string msg, char closer) {
  auto c = peek_ws();
  if (c && *c == static_cast<unsigned char>(closer)) eat();
  fail(std::move(msg));
}

std::optional<unsigned char> Reader::peek_ws() {
  while (pos_ < s_.size() && is_ws(static_cast<unsigned char>(s_[pos_]))) ++pos_;
  return peek();
}

// Takes the rest of a literal whose first letter the caller has consumed, hence "ull" and "rue".
// It does not look at what follows the last letter; the next read does.
void Reader::ident(std::string_view rest) {
  for (char expected : rest) {
    if (pos_ >= s_.size()) fail("EOF while parsing a value");
    if (s_[pos_++] != expected) fail("expected ident");
  }
}

void Reader::enter() {
  // Bounds the recursion of nested containers: starting from a budget of N, the Nth open level
  // fails. Each successful enter needs its leave, or siblings would use up the budget like
  // nesting.
  if (--depth_left_ == 0) fail_peek("recursion limit exceeded");
  eat();
}

std::uint16_t Reader::hex4() {
  if (pos_ + 4 > s_.size()) {
    // Moves to the end so that the error names the place where the text broke off.
    pos_ = s_.size();
    fail("EOF while parsing a string");
  }
  std::uint16_t n = 0;
  for (int k = 0; k < 4; ++k) {
    const int d = ascii::hex_digit(s_[pos_++]);
    if (d < 0) fail("invalid escape");
    n = static_cast<std::uint16_t>((n << 4) | d);
  }
  return n;
}

// Starts just after the backslash and appends the decoded character to out.
void Reader::parse_escape(std::string& out) {
  if (pos_ >= s_.size()) fail("EOF while parsing a string");
  char c = s_[pos_++];
  switch (c) {
    case '"':
    case '\\':
    case '/':
      out += c;
      return;
    case 'b':
      out += '\b';
      return;
    case 'f':
      out += '\f';
      return;
    case 'n':
      out += '\n';
      return;
    case 'r':
      out += '\r';
      return;
    case 't':
      out += '\t';
      return;
    case 'u':
      break;
    default:
      fail("invalid escape");
  }
  std::uint16_t n1 = hex4();
  if (n1 >= 0xDC00 && n1 <= 0xDFFF) fail("lone leading surrogate in hex escape");
  if (n1 < 0xD800 || n1 > 0xDBFF) {
    utf8::append(out, n1);
    return;
  }
  for (char want : {'\\', 'u'}) {
    if (pos_ >= s_.size()) fail("EOF while parsing a string");
    if (s_[pos_] != want) {
      ++pos_;
      fail("unexpected end of hex escape");
    }
    ++pos_;
  }
  std::uint16_t n2 = hex4();
  if (n2 < 0xDC00 || n2 > 0xDFFF) fail("lone leading surrogate in hex escape");
  utf8::append(out, 0x10000 + ((static_cast<char32_t>(n1) - 0xD800) << 10) + (n2 - 0xDC00));
}

void Reader::parse_str(std::string& out) {
  // The caller has consumed the opening quote. Clearing here lets skip_value reuse one key buffer
  // for a whole object.
  out.clear();
  std::size_t run = pos_;
  for (;;) {
    if (pos_ >= s_.size()) fail("EOF while parsing a string");
    unsigned char c = static_cast<unsigned char>(s_[pos_]);
    if (c == '"') {
      std::string_view raw = s_.substr(run, pos_ - run);
      ++pos_;
      // Checking piece by piece is sound because pieces end at a quote or backslash, and those
      // ASCII bytes never occur inside a valid multi-byte sequence.
      if (!utf8::is_valid(raw)) fail("invalid unicode code point");
      out.append(raw);
      return;
    }
    if (c == '\\') {
      std::string_view raw = s_.substr(run, pos_ - run);
      if (!utf8::is_valid(raw)) fail("invalid unicode code point");
      out.append(raw);
      ++pos_;
      parse_escape(out);
      run = pos_;
      continue;
    }
    if (c < 0x20) {
      ++pos_;
      fail("control character (\\u0000-\\u001F) found while parsing a string");
    }
    ++pos_;
  }
}

Number Reader::parse_number(bool positive) {
  // With positive false the minus sign has been consumed already, so the lexeme starts one byte
  // back to include it.
  const std::size_t start = positive ? pos_ : pos_ - 1;
  if (pos_ >= s_.size()) fail("EOF while parsing a value");
  unsigned char c = static_cast<unsigned char>(s_[pos_++]);
  if (c == '0') {
    // JSON allows no leading zeros: "0" and "0.5" pass, "01" fails.
    if (auto p = peek(); p && is_digit(*p)) fail_peek("invalid number");
  } else if (c >= '1' && c <= '9') {
    while (auto p = peek()) {
      if (!is_digit(*p)) break;
      ++pos_;
    }
  } else {
    fail("invalid number");
  }
  const std::size_t int_end = pos_;
  bool is_float = false;
  if (auto p = peek(); p && *p == '.') {
    is_float = true;
    ++pos_;
    auto q = peek();
    if (!q) fail_peek("EOF while parsing a value");
    if (!is_digit(*q)) fail_peek("invalid number");
    while (auto d = peek()) {
      if (!is_digit(*d)) break;
      ++pos_;
    }
  }
  if (auto p = peek(); p && (*p == 'e' || *p == 'E')) {
    is_float = true;
    ++pos_;
    if (auto q = peek(); q && (*q == '+' || *q == '-')) ++pos_;
    if (pos_ >= s_.size()) fail("EOF while parsing a value");
    if (!is_digit(static_cast<unsigned char>(s_[pos_++]))) fail("invalid number");
    while (auto d = peek()) {
      if (!is_digit(*d)) break;
      ++pos_;
    }
  }
  std::string_view lexeme = s_.substr(start, pos_ - start);
  Number n;
  if (!is_float) {
    std::string_view digits = s_.substr(positive ? start : start + 1, int_end - (positive ? start : start + 1));
    std::uint64_t mag = 0;
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), mag);
    // An integer too large for 64 bits is not an error; it falls through and is read as a double,
    // as 18446744073709551616 is.
    if (r.ec == std::errc()) {
      if (positive) {
        n.kind = Number::Kind::U64;
        n.u = mag;
        return n;
      }
      // -0 is left out because an integer would lose its sign; it becomes the double -0.0. The
      // magnitude 2^63 is mapped straight to the minimum, since its positive counterpart does not
      // fit in int64_t and negating would overflow.
      if (mag != 0 && mag <= (std::uint64_t{1} << 63)) {
        n.kind = Number::Kind::I64;
        n.i = mag == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min()
                                               : -static_cast<std::int64_t>(mag);
        return n;
      }
    }
  }
  n.kind = Number::Kind::F64;
  double v = 0;
  auto r = std::from_chars(lexeme.data(), lexeme.data() + lexeme.size(), v);
  // from_chars reports overflow and underflow with the same code and leaves v alone, so the lexeme
  // itself has to tell which it was.
  if (r.ec == std::errc::result_out_of_range) {
    // Overflow is an error; underflow reads as zero. Decide by the decimal
    // magnitude of the first significant digit.
    std::size_t i = positive ? 0 : 1;
    long long mag = -1;
    bool found = false;
    long long int_digits = 0;
    for (; i < lexeme.size() && is_digit(static_cast<unsigned char>(lexeme[i])); ++i) {
      if (!found && lexeme[i] != '0') found = true;
      if (found) ++int_digits;
    }
    if (found) {
      // mag is the power of ten of the first nonzero digit: "123" gives 2 and "0.05" gives -2.
      // With the exponent added, 123e400 reaches 402 and fails, while 0.05e-400 reaches -402 and
      // becomes zero.
      mag = int_digits - 1;
    } else if (i < lexeme.size() && lexeme[i] == '.') {
      long long k = 0;
      for (++i; i < lexeme.size() && is_digit(static_cast<unsigned char>(lexeme[i])); ++i) {
        ++k;
        if (!found && lexeme[i] != '0') {
          found = true;
          mag = -k;
        }
      }
    }
    auto e = lexeme.find_first_of("eE");
    long long exp = 0;
    if (e != std::string_view::npos) {
      std::size_t j = e + 1;
      bool neg = false;
      // The scan above has already required a digit after the 'e' and its optional sign, so these
      // indexes stay inside the lexeme.
      if (lexeme[j] == '+' || lexeme[j] == '-') neg = lexeme[j++] == '-';
      for (; j < lexeme.size(); ++j) {
        // Stops growing past a billion, so an exponent with very many digits cannot overflow exp;
        // the sign of the sum is settled long before.
        if (exp < 1000000000LL) exp = exp * 10 + (lexeme[j] - '0');
      }
      if (neg) exp = -exp;
    }
    if (found && mag + exp > 0) fail("number out of range");
    v = positive ? 0.0 : -0.0;
  }
  n.f = v;
  return n;
}

// Never returns, which is why callers need no return after it. A scalar is read in full so the
// message can quote it, and a malformed one reports its own syntax error instead. Arrays and
// objects are named without being consumed.
void Reader::invalid_type(std::string_view expected) {
  auto c = peek();
  std::string found;
  if (!c) fail_peek("expected value");
  switch (*c) {
    case 'n':
      eat();
      ident("ull");
      found = "null";
      break;
    case 't':
      eat();
      ident("rue");
      found = "boolean `true`";
      break;
    case 'f':
      eat();
      ident("alse");
      found = "boolean `false`";
      break;
    case '-':
      eat();
      found = describe_number(parse_number(false));
      break;
    case '"': {
      eat();
      std::string s;
      parse_str(s);
      found = "string " + quote_for_message(s);
      break;
    }
    case '[':
      found = "sequence";
      break;
    case '{':
      found = "map";
      break;
    default:
      if (is_digit(*c)) {
        found = describe_number(parse_number(true));
        break;
      }
      fail_peek("expected value");
  }
  fail("invalid type: " + found + ", expected " + std::string(expected));
}

void Reader::read_string(std::string& out) {
  auto c = peek_ws();
  if (!c) fail_peek("EOF while parsing a value");
  if (*c != '"') invalid_type("a string");
  eat();
  parse_str(out);
}

bool Reader::read_bool() {
  auto c = peek_ws();
  if (!c) fail_peek("EOF while parsing a value");
  if (*c == 't') {
    eat();
    ident("rue");
    return true;
  }
  if (*c == 'f') {
    eat();
    ident("alse");
    return false;
  }
  invalid_type("a boolean");
}

std::uint64_t Reader::read_u64() {
  auto c = peek_ws();
  if (!c) fail_peek("EOF while parsing a value");
  Number n;
  if (*c == '-') {
    eat();
    n = parse_number(false);
  } else if (is_digit(*c)) {
    n = parse_number(true);
  } else {
    invalid_type("u64");
  }
  // A negative integer is the right type with a wrong value; anything held as a double is the
  // wrong type. So 1.0, -0 and integers above the 64-bit range are all refused as floating point.
  switch (n.kind) {
    case Number::Kind::U64:
      return n.u;
    case Number::Kind::I64:
      fail("invalid value: " + describe_number(n) + ", expected u64");
    case Number::Kind::F64:
      break;
  }
  fail("invalid type: " + describe_number(n) + ", expected u64");
}

// Tries for null before a typed read. On false just white space has been consumed and the value is
// still ahead; once an 'n' is seen, anything but null throws.
bool Reader::take_null() {
  auto c = peek_ws();
  if (!c || *c != 'n') return false;
  eat();
  ident("ull");
  return true;
}

Held Reader::hold_value() {
  Held h;
  auto c = peek_ws();
  if (!c) fail_peek("EOF while parsing a value");
  switch (*c) {
    case 'n':
      eat();
      ident("ull");
      h.kind = Held::Kind::Null;
      return h;
    case 't':
      eat();
      ident("rue");
      h.kind = Held::Kind::Bool;
      h.b = true;
      return h;
    case 'f':
      eat();
      ident("alse");
      h.kind = Held::Kind::Bool;
      return h;
    case '-':
      eat();
      h.kind = Held::Kind::Number;
      h.num = parse_number(false);
      return h;
    case '"':
      eat();
      h.kind = Held::Kind::String;
      parse_str(h.str);
      return h;
    case '[':
      h.kind = Held::Kind::Array;
      // The bracket is still unread, as skip_value expects. Contents are checked for syntax and
      // dropped, so a held container keeps nothing but its kind.
      skip_value();
      return h;
    case '{':
      h.kind = Held::Kind::Object;
      skip_value();
      return h;
    default:
      if (is_digit(*c)) {
        h.kind = Held::Kind::Number;
        h.num = parse_number(true);
        return h;
      }
      fail_peek("expected value");
  }
}

void Reader::skip_value() {
  auto c = peek_ws();
  if (!c) fail_peek("EOF while parsing a value");
  switch (*c) {
    case '[': {
      enter();
      bool first = true;
      while (next_element(first)) skip_value();
      // next_element and next_key return false with the closing bracket unread, so it is consumed
      // here before the level is given back.
      eat();
      leave();
      return;
    }
    case '{': {
      enter();
      bool first = true;
      std::string key;
      while (next_key(first, key)) {
        colon();
        skip_value();
      }
      eat();
      leave();
      return;
    }
    default:
      // Scalars go to hold_value for checking and the result is discarded. The mutual calls end
      // because hold_value comes back here for brackets alone.
      hold_value();
  }
}

bool Reader::next_item(bool& first, char close, const char* eof, const char* expected) {
  auto c = peek_ws();
  if (!c) fail_peek(eof);
  if (*c == close) return false;
  if (*c == ',' && !first) {
    eat();
    c = peek_ws();
  } else if (first) {
    first = false;
  } else {
    fail_peek(expected);
  }
  if (!c) fail_peek("EOF while parsing a value");
  if (*c == close) fail_peek("trailing comma");
  return true;
}

bool Reader::next_key(bool& first, std::string& key) {
  if (!next_item(first, '}', "EOF while parsing an object", "expected `,` or `}`")) return false;
  if (*peek_ws() != '"') fail_peek("key must be a string");
  eat();
  parse_str(key);
  return true;
}

void Reader::colon() {
  auto c = peek_ws();
  if (!c) fail_peek("EOF while parsing an object");
  if (*c != ':') fail_peek("expected `:`");
  eat();
}

bool Reader::next_element(bool& first) {
  return next_item(first, ']', "EOF while parsing a list", "expected `,` or `]`");
}

void Reader::end_fixed_array() {
  auto c = peek_ws();
  if (!c) fail_peek("EOF while parsing a list");
  if (*c == ']') {
    eat();
    return;
  }
  // Called after the last element a fixed-size array may have. A comma is taken only to choose the
  // message: "trailing comma" before a bracket, "trailing characters" for an extra element.
  if (*c == ',') {
    eat();
    auto d = peek_ws();
    if (d && *d == ']') fail_peek("trailing comma");
  }
  fail_peek("trailing characters");
}

void Reader::finish() {
  if (peek_ws()) fail_peek("trailing characters");
}

// ---- value readers ----

void read_value(Reader& in, std::string& v) { in.read_string(v); }
void read_value(Reader& in, bool& v) { v = in.read_bool(); }
void read_value(Reader& in, std::uint64_t& v) { v = in.read_u64(); }

void read_held(Reader& in, const Held& h, std::string& v) {
  // The Reader serves just to raise the error, so the position given is where the cursor stands
  // now, not where the held value was.
  if (h.kind != Held::Kind::String) in.fail("invalid type: " + h.describe() + ", expected a string");
  v = h.str;
}

void read_held(Reader& in, const Held& h, bool& v) {
  if (h.kind != Held::Kind::Bool) in.fail("invalid type: " + h.describe() + ", expected a boolean");
  v = h.b;
}

// ---- Writer ----

void Writer::indent() {
  out_ += '\n';
  // The stack size is the nesting depth, at two spaces a level.
  out_.append(2 * has_items_.size(), ' ');
}

void Writer::open(char c) {
  // Writes no comma itself, so a container placed inside an array needs next_item first; one that
  // follows key has had it already.
  out_ += c;
  has_items_.push_back(false);
}

void Writer::close(char c) {
  bool had = has_items_.back();
  // Popped before indenting so the bracket lines up with the parent level. An empty container
  // skips the line break and stays "{}" or "[]".
  has_items_.pop_back();
  if (pretty_ && had) indent();
  out_ += c;
}

void Writer::next_item() {
  // Needs an open container, since back() on an empty stack is undefined.
  if (has_items_.back()) out_ += ',';
  has_items_.back() = true;
  if (pretty_) indent();
}

void Writer::key(std::string_view k) {
  next_item();
  append_string(out_, k);
  out_ += pretty_ ? ": " : ":";
}

void Writer::u64(std::uint64_t v) {
  // The largest 64-bit value has 20 digits, so to_chars cannot run out of room and its error code
  // needs no test.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

}  // namespace velmora::core::json
