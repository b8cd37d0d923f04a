// Invite link reader on arbitrary text: it never crashes, fails only with
// its two texts, and what it reads is written back to an equivalent link.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vnet/mesh/pair.h"

using namespace velmora;

namespace {
// A valid key (RFC 8032, test 1), so that inputs reach the other fields.
constexpr std::string_view kLinkWithKey =
    "zudiduvizi://pair?k=d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a&";
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  // Inputs that start with '&' are read as the rest of a link with a key.
  if (!text.empty() && text[0] == '&') text = std::string(kLinkWithKey) + text.substr(1);
  auto got = velmora::mesh::parse_invite_link(text);
  if (!got) {
    if (got.message() != velmora::mesh::kNotAnInviteText && got.message() != velmora::mesh::kIncompleteInviteText)
      std::abort();
    return 0;
  }
  velmora::mesh::InviteOffer offer;
  offer.key = got->key;
  offer.secret = got->secret;
  offer.name = got->name;
  auto again = velmora::mesh::parse_invite_link(build_invite_link(offer));
  if (!again || !(*again == *got)) std::abort();
  (void)velmora::mesh::percent_decode(text);
  return 0;
}
