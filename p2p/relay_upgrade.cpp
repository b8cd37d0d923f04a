#include "p2p/relay_upgrade.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "rt/ascii.h"

namespace velmora::p2p::relay {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// True when the comma-separated header value holds `token` (case-insensitive).
bool has_token(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    auto comma = value.find(',');
    if (ascii::iequals(trim(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// Splits an HTTP head into its first line and its header lines. False when a
// header line has no colon.
struct Head {
  std::string_view first;
  std::vector<std::pair<std::string_view, std::string_view>> headers;
};
std::optional<Head> split_head(std::string_view head) {
  Head h;
  bool first = true;
  while (!head.empty()) {
    auto eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    head.remove_prefix(eol == std::string_view::npos ? head.size() : eol + 2);
    if (first) {
      h.first = line;
      first = false;
      continue;
    }
    if (line.empty()) break;
    auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    h.headers.emplace_back(line.substr(0, colon), trim(line.substr(colon + 1)));
  }
  if (first) return std::nullopt;
  return h;
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 101: return "Switching Protocols";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 426: return "Upgrade Required";
    case 431: return "Request Header Fields Too Large";
    case 505: return "HTTP Version Not Supported";
    default: return "Error";
  }
}

// Printable, bounded copy of peer-supplied text for error messages.
std::string printable(std::string_view s) {
  std::string out;
  for (char c : s.substr(0, 120)) out += (c >= 0x20 && c < 0x7f) ? c : '?';
  return out;
}

}  // namespace

std::size_t http_head_end(std::span<const std::uint8_t> buf) {
  static constexpr std::uint8_t kEnd[] = {'\r', '\n', '\r', '\n'};
  auto it = std::search(buf.begin(), buf.end(), std::begin(kEnd), std::end(kEnd));
  return it == buf.end() ? 0 : std::size_t(it - buf.begin()) + 4;
}

std::string upgrade_request(std::string_view host) {
  std::string r = "GET ";
  r += kRelayPath;
  r += " HTTP/1.1\r\nHost: ";
  r += host;
  r += "\r\nConnection: Upgrade\r\nUpgrade: ";
  r += kUpgradeToken;
  r += "\r\n\r\n";
  return r;
}

int check_upgrade_request(std::string_view head) {
  auto h = split_head(head);
  if (!h) return 400;
  std::string_view line = h->first;
  auto sp1 = line.find(' ');
  auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return 400;
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  if (version.substr(0, 5) != "HTTP/" || version.find(' ') != std::string_view::npos) return 400;
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return 505;
  if (target != kRelayPath) return 404;
  if (method != "GET") return 405;
  for (auto& [name, value] : h->headers)
    if (ascii::iequals(name, "upgrade") && has_token(value, kUpgradeToken)) return 101;
  return 426;
}

std::string http_response(int status) {
  std::string r = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason_phrase(status)) + "\r\n";
  if (status == 101) {
    r += "Connection: Upgrade\r\nUpgrade: ";
    r += kUpgradeToken;
    r += "\r\n\r\n";
    return r;
  }
  if (status == 426) {
    r += "Upgrade: ";
    r += kUpgradeToken;
    r += "\r\n";
  }
  r += "Content-Length: 0\r\nConnection: close\r\n\r\n";
  return r;
}

Status check_upgrade_response(std::string_view head) {
  auto h = split_head(head);
  if (!h) return make_error("relay sent a malformed HTTP answer");
  std::string_view line = h->first;
  const bool is_101 = line.size() >= 12 && line.substr(0, 7) == "HTTP/1." && line.substr(8, 4) == " 101" &&
                      (line.size() == 12 || line[12] == ' ');
  if (!is_101) return make_error("relay answered \"" + printable(line) + "\" instead of switching protocols");
  for (auto& [name, value] : h->headers)
    if (ascii::iequals(name, "upgrade") && has_token(value, kUpgradeToken)) return {};
  return make_error("relay switched to another protocol");
}

}  // namespace velmora::p2p::relay
