// Invite link reader on arbitrary text: it never crashes, fails only with
// its two texts, and what it reads is written back to an equivalent link.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vnet/pair.h"

using namespace velmora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto got = parse_invite_link(text);
  if (!got) {
    if (got.message() != kNotAnInviteText && got.message() != kIncompleteInviteText) std::abort();
    return 0;
  }
  InviteOffer offer;
  offer.key = got->key;
  offer.secret = got->secret;
  offer.name = got->name;
  auto again = parse_invite_link(build_invite_link(offer));
  if (!again || !(*again == *got)) std::abort();
  (void)percent_decode(text);
  return 0;
}
