// Invite secrets, their registry in the mesh, and the invite link.
#include <algorithm>
#include <stdexcept>

#include "net/node_key.h"
#include "rt/ascii.h"
#include "rt/utf8.h"
#include "platform/random.h"
#include "vnet/core/config.h"
#include "vnet/core/names.h"
#include "vnet/mesh/pair.h"

namespace velmora::mesh {

namespace {

// Two characters read as an unsigned hexadecimal number, as the usual integer
// parser reads them: digits of either case, or a '+' sign and one digit.
std::optional<std::uint8_t> hex_pair(char a, char b) {
  // The low digit is checked first because both accepted forms need it: "+7" gives 7 and "a7"
  // gives 10 << 4 | 7 = 167, while "7+" is refused here.
  const int lo = ascii::hex_digit(b);
  if (lo < 0) return std::nullopt;
  if (a == '+') return static_cast<std::uint8_t>(lo);
  const int hi = ascii::hex_digit(a);
  if (hi < 0) return std::nullopt;
  return static_cast<std::uint8_t>(hi << 4 | lo);
}

// Drops the entries whose time is up (expires <= now), keeping the order.
void purge_expired(std::vector<PendingInvite>& list, Clock::time_point now) {
  std::erase_if(list, [&](const PendingInvite& p) { return p.expires <= now; });
}

}  // namespace

// ---------------------------------------------------------------------------
// Codecs

std::string percent_encode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    // Only these characters stay as they are; any other byte is escaped on its own, so a space
    // becomes %20 and the bytes D0 9F become %D0%9F. A name in a link thus holds no '&', quotation
    // mark or white space at which parse_invite_link would cut it short.
    const bool keep = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' ||
                      b == '.' || b == '_' || b == '~';
    if (keep) {
      out += ch;
    } else {
      out += '%';
      out += ascii::hex_char(b >> 4, true);
      out += ascii::hex_char(b, true);
    }
  }
  return out;
}

// Undoes percent_encode and also reads '+' as a space; a real plus sign survives because the
// encoder writes it as %2B. A '%' without two valid digits after it stays as text, so "5%" and
// "%zz" come back unchanged. Escapes can spell bytes that are not UTF-8, hence the lossy pass over
// the finished string rather than over each piece.
std::string percent_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      bytes += ' ';
    } else if (c == '%' && i + 2 < text.size()) {
      // On success i moves past both digits and the loop's own step passes the '%'; on failure
      // only the '%' is consumed and the next two characters are read as ordinary input.
      if (auto v = hex_pair(text[i + 1], text[i + 2])) {
        bytes += static_cast<char>(*v);
        i += 2;
      } else {
        bytes += '%';
      }
    } else {
      bytes += c;
    }
  }
  return utf8::lossy(bytes);
}

std::optional<InviteSecret> parse_invite_secret(std::string_view text) {
  // Sixteen bytes need exactly 32 characters; this check also keeps the indexing below in range,
  // the last pair being 30 and 31.
  if (text.size() != 32) return std::nullopt;
  InviteSecret s{};
  for (std::size_t i = 0; i < 16; ++i) {
    auto v = hex_pair(text[2 * i], text[2 * i + 1]);
    if (!v) return std::nullopt;
    s[i] = *v;
  }
  return s;
}

// ---------------------------------------------------------------------------
// Pending invites

InviteSecret new_invite_secret(Mesh& m, std::optional<Clock::time_point> now) {
  InviteSecret secret{};
  if (!platform::fill_random(secret)) throw std::runtime_error("системный генератор случайных чисел");
  std::lock_guard lk(m.invites.mu);
  const Clock::time_point t = now ? *now : Clock::now();
  purge_expired(m.invites.list, t);
  if (m.invites.list.size() >= kMaxPendingInvites) m.invites.list.erase(m.invites.list.begin());
  m.invites.list.push_back(PendingInvite{secret, t + kInviteLifetime});
  return secret;
}

bool take_invite(Mesh& m, const InviteSecret& secret, std::optional<Clock::time_point> now) {
  std::lock_guard lk(m.invites.mu);
  const Clock::time_point t = now ? *now : Clock::now();
  purge_expired(m.invites.list, t);
  const std::string_view wanted(reinterpret_cast<const char*>(secret.data()), secret.size());
  // Every entry is compared in full, so the time taken tells nothing about
  // how much of a guess matched.
  std::optional<std::size_t> found;
  for (std::size_t i = 0; i < m.invites.list.size(); ++i) {
    const auto& s = m.invites.list[i].secret;
    const bool eq = core::tokens_equal(std::string_view(reinterpret_cast<const char*>(s.data()), s.size()), wanted);
    if (eq && !found) found = i;
  }
  if (!found) return false;
  m.invites.list.erase(m.invites.list.begin() + static_cast<std::ptrdiff_t>(*found));
  return true;
}

// Each call registers another pending secret, so offers made just for display also use up places
// in the limited list.
InviteOffer create_invite(Mesh& m) {
  InviteOffer offer;
  offer.key = m.own_key;
  offer.secret = new_invite_secret(m);
  offer.name = device_name(m);
  return offer;
}

// ---------------------------------------------------------------------------
// The link

std::string build_invite_link(const InviteOffer& offer) {
  std::string link(kInviteLinkPrefix);
  link += "k=";
  link += net::key_to_hex(offer.key);
  link += "&s=";
  link += ascii::hex(offer.secret);
  if (!offer.name.empty()) {
    link += "&n=";
    link += percent_encode(offer.name);
  }
  return link;
}

Result<InviteLink> parse_invite_link(std::string_view text) {
  const std::string folded = ascii::lower(text);
  const auto at = folded.find(kInviteLinkPrefix);
  if (at == std::string::npos) return make_error(std::string(kNotAnInviteText));

  // The query ends at white space, a quotation mark or an angle bracket.
  const std::size_t start = at + kInviteLinkPrefix.size();
  std::size_t end = start;
  while (end < text.size()) {
    const char c = text[end];
    if (c == '"' || c == '<' || c == '>') break;
    std::size_t next = end;
    auto cp = utf8::next_scalar(text, next);
    if (cp && core::is_white_space(*cp)) break;
    end = next;
  }
  const std::string_view query = text.substr(start, end - start);

  std::optional<PublicKey> key;
  std::optional<InviteSecret> secret;
  std::string name;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t amp = query.find('&', pos);
    const std::string_view piece = query.substr(pos, amp == std::string_view::npos ? query.npos : amp - pos);
    char field = 0;
    std::string_view value;
    const std::size_t eq = piece.find('=');
    if (eq == 1) {
      field = piece[0];
      value = piece.substr(2);
    } else if (eq == std::string_view::npos && piece.size() == 1) {
      field = piece[0];
    }
    if (field == 'k') {
      auto k = net::parse_public_key(ascii::lower(value));
      key = k ? std::optional<PublicKey>(*k) : std::nullopt;
    } else if (field == 's') {
      secret = parse_invite_secret(ascii::lower(value));
    } else if (field == 'n') {
      name = core::clean_peer_name(percent_decode(value));
    }
    if (amp == std::string_view::npos) break;
    pos = amp + 1;
  }
  if (!key || !secret) return make_error(std::string(kIncompleteInviteText));
  return InviteLink{*key, *secret, std::move(name)};
}

}  // namespace velmora::mesh
