#include "platform/svcmgr_store.h"
#include "platform/fd.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace velmora::platform::scm {

namespace {
// Thread-local, so a failure on one thread cannot replace the code another is about to read. It is
// 0 at first and then stands until the next fail or set_last_error on the same thread; success
// does not clear it here.
thread_local std::uint32_t g_last_error = 0;
}

std::uint32_t last_error() { return g_last_error; }

// The variable is read afresh on each call, and an empty value counts as unset. A relative value
// is resolved against the current directory, so the result keeps its meaning if the process
// changes directory later.
std::filesystem::path registry_dir() {
  if (const char* v = std::getenv(store::kRegistryVariable); v != nullptr && *v != '\0') {
    std::error_code ec;
    auto p = std::filesystem::absolute(v, ec);
    return ec ? std::filesystem::path(v) : p;
  }
  return store::kDefaultRegistry;
}

namespace store {

void set_last_error(std::uint32_t code) { g_last_error = code; }

// One text serves for all codes, so a caller that needs the reason must ask last_error() on the
// same thread before another failure replaces it.
Error fail(std::uint32_t code) {
  g_last_error = code;
  return Error(kCallFailedText);
}

std::filesystem::path config_file(const std::filesystem::path& f) { return f / "config"; }
std::filesystem::path status_file(const std::filesystem::path& f) { return f / "status"; }
std::filesystem::path status_log_file(const std::filesystem::path& f) { return f / "status.log"; }
std::filesystem::path socket_file(const std::filesystem::path& f) { return f / "control.sock"; }
std::filesystem::path lock_file(const std::filesystem::path& f) { return f / "supervisor.lock"; }
std::filesystem::path deleted_marker(const std::filesystem::path& f) { return f / "deleted"; }

// The name becomes a folder under the registry, so a separator or one of the two dot names would
// lead to a different folder. Other names with dots, such as "..a", pass. The limit counts bytes,
// not characters.
bool valid_service_name(std::string_view name) {
  if (name.empty() || name.size() > 256 || name == "." || name == "..") return false;
  for (char c : name) {
    if (c == '/' || c == '\\' || c == '\0' || c == '\n' || c == '\r') return false;
  }
  return true;
}

// The whole text must be digits. from_chars takes no leading blank or sign, and the test of p
// refuses leftovers, so "12x" fails although 12 was read. "4294967296" fails as out of range
// instead of wrapping to 0.
std::optional<std::uint32_t> parse_u32(std::string_view s) {
  std::uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

namespace {

// Values are kept on one line: backslash, line ends escaped.
std::string escape(std::string_view v) {
  // The backslash itself is escaped too, or a value holding a backslash followed by n would come
  // back as a line end. '=' needs no escape because lines_of splits at the first one only.
  std::string out;
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<std::string> unescape(std::string_view v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '\\') {
      out += v[i];
      continue;
    }
    // A backslash must be followed by one of the three characters that escape() writes. At the end
    // of the value, or before anything else, it marks the value as damaged.
    if (++i == v.size()) return std::nullopt;
    switch (v[i]) {
      case '\\': out += '\\'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      default: return std::nullopt;
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> lines_of(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> kv;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    // If the last line has no line end, this puts pos one past the size, which ends the loop.
    pos = end + 1;
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    // "binary_path=/bin/x --a=b" gives the value "/bin/x --a=b". Repeated keys are kept, in order.
    kv.emplace_back(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
  }
  return kv;
}

}  // namespace

std::string config_to_text(const ServiceConfig& c) {
  // Only free text goes through escape(). A key must be spelled here as in config_from_text, which
  // skips keys it does not know without failing.
  std::ostringstream o;
  o << "service_type=" << c.service_type << "\n";
  o << "start_type=" << c.start_type << "\n";
  o << "error_control=" << c.error_control << "\n";
  o << "binary_path=" << escape(c.binary_path) << "\n";
  o << "display_name=" << escape(c.display_name) << "\n";
  o << "account=" << escape(c.account) << "\n";
  o << "description=" << escape(c.description) << "\n";
  o << "failure_reset_period_s=" << c.failure_actions.reset_period_s << "\n";
  o << "failure_reboot_msg=" << escape(c.failure_actions.reboot_msg) << "\n";
  o << "failure_command=" << escape(c.failure_actions.command) << "\n";
  o << "failure_actions=";
  // The actions {1, 60000} and {0, 0} become "1:60000,0:0". With no actions the value stays empty,
  // which adds nothing when read.
  for (std::size_t i = 0; i < c.failure_actions.actions.size(); ++i) {
    if (i > 0) o << ",";
    o << c.failure_actions.actions[i].type << ":" << c.failure_actions.actions[i].delay_ms;
  }
  o << "\n";
  o << "failure_actions_on_non_crash_failures=" << (c.failure_actions_on_non_crash_failures ? 1 : 0) << "\n";
  return o.str();
}

std::optional<ServiceConfig> config_from_text(std::string_view text) {
  // Fields missing from the text keep their defaults. A repeated key overwrites the earlier value,
  // except failure_actions, whose entries add up.
  ServiceConfig c;
  bool have_path = false;
  for (const auto& [k, raw] : lines_of(text)) {
    // This comes before the key is looked at, so a broken escape rejects the text even under an
    // unknown key.
    auto v = unescape(raw);
    if (!v) return std::nullopt;
    auto number = [&](std::uint32_t& out) {
      auto n = parse_u32(*v);
      if (!n) return false;
      out = *n;
      return true;
    };
    bool ok = true;
    if (k == "service_type") {
      ok = number(c.service_type);
    } else if (k == "start_type") {
      ok = number(c.start_type);
    } else if (k == "error_control") {
      ok = number(c.error_control);
    } else if (k == "binary_path") {
      c.binary_path = *v;
      have_path = true;
    } else if (k == "display_name") {
      c.display_name = *v;
    } else if (k == "account") {
      c.account = *v;
    } else if (k == "description") {
      c.description = *v;
    } else if (k == "failure_reset_period_s") {
      ok = number(c.failure_actions.reset_period_s);
    } else if (k == "failure_reboot_msg") {
      c.failure_actions.reboot_msg = *v;
    } else if (k == "failure_command") {
      c.failure_actions.command = *v;
    } else if (k == "failure_actions") {
      std::string_view rest = *v;
      // Each pass takes the item before the first comma. For "1:60000,0:0" the first pass reads 1
      // and 60000 and leaves "0:0"; the second finds no comma and empties rest. An empty item, as
      // in ",0:0", has no colon and rejects the text, but one comma at the end is accepted.
      while (!rest.empty()) {
        auto comma = rest.find(',');
        std::string_view item = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        auto colon = item.find(':');
        if (colon == std::string_view::npos) return std::nullopt;
        auto t = parse_u32(item.substr(0, colon));
        auto d = parse_u32(item.substr(colon + 1));
        if (!t || !d) return std::nullopt;
        c.failure_actions.actions.push_back({*t, *d});
      }
    } else if (k == "failure_actions_on_non_crash_failures") {
      // Unlike the numeric keys this one cannot fail: any text but "1" reads as false.
      c.failure_actions_on_non_crash_failures = (*v == "1");
    }
    if (!ok) return std::nullopt;
  }
  // binary_path is the one key that must be present, which also turns away an empty file. Its
  // value may be empty, as only the key is noted.
  if (!have_path) return std::nullopt;
  return c;
}

std::string status_to_text(const ServiceStatusProcess& s) {
  std::ostringstream o;
  o << "type=" << s.status.service_type << " state=" << s.status.current_state
    << " accepted=" << s.status.controls_accepted << " exit=" << s.status.win32_exit_code
    << " specific=" << s.status.service_specific_exit_code << " checkpoint=" << s.status.check_point
    << " wait_hint=" << s.status.wait_hint << " pid=" << s.process_id << "\n";
  return o.str();
}

std::optional<ServiceStatusProcess> status_from_text(std::string_view text) {
  ServiceStatusProcess s;
  std::istringstream in{std::string(text)};
  std::string item;
  int seen = 0;
  // Extraction splits at line ends as well as blanks, so if the text holds several records, later
  // values overwrite earlier ones.
  while (in >> item) {
    auto eq = item.find('=');
    if (eq == std::string::npos) return std::nullopt;
    auto n = parse_u32(std::string_view(item).substr(eq + 1));
    if (!n) return std::nullopt;
    std::string k = item.substr(0, eq);
    if (k == "type") {
      s.status.service_type = *n;
    } else if (k == "state") {
      s.status.current_state = *n;
      ++seen;
    } else if (k == "accepted") {
      s.status.controls_accepted = *n;
    } else if (k == "exit") {
      s.status.win32_exit_code = *n;
    } else if (k == "specific") {
      s.status.service_specific_exit_code = *n;
    } else if (k == "checkpoint") {
      s.status.check_point = *n;
    } else if (k == "wait_hint") {
      s.status.wait_hint = *n;
    } else if (k == "pid") {
      s.process_id = *n;
    }
  }
  // Without this, an empty text would pass for a status made of defaults. The pairs other than
  // "state" may be missing.
  if (seen == 0) return std::nullopt;
  return s;
}

bool write_file_atomic(const std::filesystem::path& path, std::string_view data, unsigned mode) {
  // The temporary file lies beside the target because rename cannot cross file systems. Its name
  // is the same for each call on a path, so writers of one path must take turns.
  const std::string tmp = path.string() + ".tmp";
  {
    // O_TRUNC clears what an interrupted write may have left, and O_NOFOLLOW fails the open if the
    // temporary name is a symbolic link. The mode is set again below because the umask can reduce
    // the one given here.
    const UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
    if (!fd) return false;
    ::fchmod(fd.get(), mode);
    if (write_all(fd.get(), data.data(), data.size()) != 0) {
      ::unlink(tmp.c_str());
      return false;
    }
    ::fsync(fd.get());
  }
  // Done only after the data is written in full: rename replaces the target in one step, so a
  // reader opening it gets either the old contents or the new, not a mixture.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

// An empty file gives an empty string; a file that cannot be opened or read gives nullopt.
std::optional<std::string> read_file(const std::filesystem::path& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return std::nullopt;
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    out.append(buf, std::size_t(n));
    if (out.size() > (1u << 20)) break;
  }
  return out;
}

// ---- messages ----

namespace {
void put_u32(std::string& out, std::uint32_t v) {
  // Lowest byte first, whatever the machine's own order: 258 becomes 02 01 00 00.
  for (int i = 0; i < 4; ++i) out += char((v >> (8 * i)) & 0xff);
}
bool get_u32(std::string_view& in, std::uint32_t& v) {
  if (in.size() < 4) return false;
  v = 0;
  // Without the cast to unsigned char, a byte such as 0xff could be sign-extended and set all the
  // higher bits.
  for (int i = 0; i < 4; ++i) v |= std::uint32_t(static_cast<unsigned char>(in[i])) << (8 * i);
  in.remove_prefix(4);
  return true;
}
// Bounds both directions: send_message refuses more, and recv_message has a buffer of this size,
// so what send_message lets through is not cut short.
constexpr std::size_t kMaxMessage = 64 * 1024;
}  // namespace

std::string encode_message(const Message& m) {
  std::string out;
  // The count includes the type, which is stored as the first string. Type "stop" with the field
  // "a" gives count 2, length 4, "stop", length 1, "a": 17 bytes. Explicit lengths let a field
  // hold any byte, NUL included.
  put_u32(out, std::uint32_t(m.fields.size() + 1));
  put_u32(out, std::uint32_t(m.type.size()));
  out += m.type;
  for (const auto& f : m.fields) {
    put_u32(out, std::uint32_t(f.size()));
    out += f;
  }
  return out;
}

std::optional<Message> decode_message(std::string_view in) {
  std::uint32_t count = 0;
  if (!get_u32(in, count) || count == 0 || count > 1024) return std::nullopt;
  std::vector<std::string> parts;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t len = 0;
    // The length's own bytes are already removed, so in.size() is what is left for the string. The
    // test keeps the two calls below in bounds.
    if (!get_u32(in, len) || len > in.size()) return std::nullopt;
    parts.emplace_back(in.substr(0, len));
    in.remove_prefix(len);
  }
  // Leftover bytes mean that count and contents disagree, so nothing of the message is used.
  if (!in.empty()) return std::nullopt;
  Message m;
  m.type = std::move(parts.front());
  m.fields.assign(std::make_move_iterator(parts.begin() + 1), std::make_move_iterator(parts.end()));
  return m;
}

bool send_message(int fd, const Message& m) {
  const std::string bytes = encode_message(m);
  if (bytes.size() > kMaxMessage) return false;
  for (;;) {
    // One send is one record on this kind of socket, so there is no loop for a remainder.
    // MSG_NOSIGNAL makes a closed peer an error return instead of a SIGPIPE, which by default ends
    // the process.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    return n == ssize_t(bytes.size());
  }
}

std::optional<Message> recv_message(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    int r = ::poll(&p, 1, timeout_ms);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    break;
  }
  std::string buf(kMaxMessage, '\0');
  for (;;) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    return decode_message(std::string_view(buf.data(), std::size_t(n)));
  }
}

std::vector<std::string> status_fields(const ServiceStatus& s) {
  // The order is the format: status_from_fields reads by position, so both must change together.
  return {std::to_string(s.service_type),    std::to_string(s.current_state),
          std::to_string(s.controls_accepted), std::to_string(s.win32_exit_code),
          std::to_string(s.service_specific_exit_code), std::to_string(s.check_point),
          std::to_string(s.wait_hint)};
}

std::optional<ServiceStatus> status_from_fields(const std::vector<std::string>& f, std::size_t first) {
  // `first` skips fields that stand before the status in a message. Fields after the seven are
  // ignored.
  if (f.size() < first + 7) return std::nullopt;
  std::uint32_t v[7];
  for (int i = 0; i < 7; ++i) {
    auto n = parse_u32(f[first + i]);
    if (!n) return std::nullopt;
    v[i] = *n;
  }
  return ServiceStatus{v[0], v[1], v[2], v[3], v[4], v[5], v[6]};
}

}  // namespace store

// ---- command lines ----

std::string quote_command_line_arg(std::string_view arg) {
  // An empty argument needs quotes or it would vanish between the blanks. Backslashes alone need
  // none, as split_command_line takes them literally unless a quote follows.
  const bool needs = arg.empty() || arg.find_first_of(" \t\n\v\"") != std::string_view::npos;
  if (!needs) return std::string(arg);
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // One backslash and a quote come out as three backslashes and a quote; split_command_line
      // halves the three to one and takes the quote literally.
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  // These stand before the closing quote, so they are doubled; otherwise the last could escape it
  // and the argument would run on.
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

std::string build_command_line(std::string_view program, std::span<const std::string> args) {
  std::string line = quote_command_line_arg(program);
  for (const auto& a : args) {
    line += ' ';
    line += quote_command_line_arg(a);
  }
  return line;
}

std::vector<std::string> split_command_line(std::string_view line) {
  std::vector<std::string> out;
  std::size_t i = 0;
  const std::size_t n = line.size();
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  for (;;) {
    while (i < n && blank(line[i])) ++i;
    if (i >= n) break;
    std::string arg;
    bool quoted = false;
    // A blank ends the argument only outside quotes, so an unclosed quote runs to the end of the
    // line.
    while (i < n && (quoted || !blank(line[i]))) {
      if (line[i] == '\\') {
        std::size_t count = 0;
        while (i < n && line[i] == '\\') {
          ++count;
          ++i;
        }
        if (i < n && line[i] == '"') {
          // Two backslashes before a quote give one and leave the quote to open or close a
          // section; three give one and a literal quote. In the even case i still points at the
          // quote, which the next pass handles.
          arg.append(count / 2, '\\');
          if (count % 2 == 1) {
            arg += '"';
            ++i;
          }
        } else {
          arg.append(count, '\\');
        }
        continue;
      }
      if (line[i] == '"') {
        // "" inside quotes is a literal quote.
        if (quoted && i + 1 < n && line[i + 1] == '"') {
          arg += '"';
          i += 2;
          continue;
        }
        // Quotes can open and close within an argument, so a" "b yields one argument of three
        // characters. An empty pair yields an empty argument.
        quoted = !quoted;
        ++i;
        continue;
      }
      arg += line[i++];
    }
    out.push_back(std::move(arg));
  }
  return out;
}

}  // namespace velmora::platform::scm
