#pragma once
// The node's long-lived Ed25519 key: the key file, the public key text and
// reading public keys typed by people or stored in files.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "keys/keys.h"
#include "rt/result.h"

namespace velmora::net {

// Reads the 32-byte seed from `path`, or makes a new key and writes it
// (created 0600, links not followed, missing folders created 0700) when the
// file does not exist or does not hold exactly 32 bytes. A file of another
// length is first moved aside to "<name>.bad" (or "<name>.bad.N"), mode
// 0600, so its bytes are kept. A read error other than "file not found" is
// returned as it is and nothing is replaced. A file (or a link in its place)
// that another user owns, or that group or others may write, is refused with
// an error that names it, and left as it is. Errors carry the OS message unchanged
// (callers put "ключ: " in front); a failed random generator gives
// "unexpected situation".
//
// A file set aside is told in `set_aside` (when given): the new identity
// means that every peer loses this computer, so callers say so (see
// key_set_aside_warning).
struct KeySetAside {
  std::filesystem::path file;  // where the old bytes are now
  std::size_t size = 0;        // how many there were
};
Result<NodeKey> load_or_create_key(const std::filesystem::path& path,
                                   std::optional<KeySetAside>* set_aside = nullptr);

// The warning for a key file that was set aside, naming the file.
std::string key_set_aside_warning(const KeySetAside& aside);

// Derives the public key of a 32-byte seed (RFC 8032).
NodeKey node_key_from_secret(const std::array<std::uint8_t, 32>& secret);

// 64 lower-case hexadecimal characters, in byte order, high nibble first.
std::string key_to_hex(const PublicKey& key);

// Exactly 64 characters: lower-case hexadecimal (capitals are refused).
// Any other length: ASCII small letters are made capitals and the text is
// read as RFC 4648 base32 without padding, which must give 32 bytes.
// Either way the bytes must decode to a point of the Ed25519 curve (points
// of small order are accepted). The error text names the cause.
Result<PublicKey> parse_public_key(std::string_view text);

// True when the 32 bytes decode to a point of the Ed25519 curve
// (RFC 8032 decoding: canonical y, a square root exists for x).
bool is_curve_point(const PublicKey& key);

}  // namespace velmora::net
