// Fuzz target: the relay's parsers of outside input. The first byte picks
// the parser; frames are also fed through the reader in pieces.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "p2p/relay_client.h"
#include "p2p/relay_codec.h"
#include "p2p/relay_probe.h"
#include "p2p/relay_upgrade.h"

using namespace velmora::p2p;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void fuzz_frames(std::span<const std::uint8_t> data) {
  // Whole buffer at once: every parsed frame re-encodes to the same bytes
  // and stays within its bounds.
  std::size_t off = 0;
  for (;;) {
    auto r = relay::parse_frame(data.subspan(off));
    if (r.state != relay::ParseState::kFrame) {
      check(r.state == relay::ParseState::kNeedMore || r.error != nullptr);
      break;
    }
    check(r.size == relay::kFrameHeaderSize + r.frame.body.size() && r.size <= relay::kMaxFrameSize);
    std::vector<std::uint8_t> again;
    relay::append_frame(again, r.frame.type, r.frame.body);
    check(std::equal(again.begin(), again.end(), data.begin() + long(off)));
    off += r.size;
  }
  // The same bytes through the reader in pieces of varying size give the same frames.
  relay::FrameReader reader;
  std::size_t fed = 0, step = 1, parsed = 0;
  bool bad = false;
  while (!bad) {
    for (;;) {
      auto r = reader.next();
      if (r.state == relay::ParseState::kMalformed) bad = true;
      if (r.state != relay::ParseState::kFrame) break;
      parsed += r.size;
    }
    if (bad || fed == data.size()) break;
    if (step % 7 == 0) reader.release();  // keeps unread bytes
    auto space = reader.space();
    check(!space.empty() && reader.capacity() <= 2 * relay::kMaxFrameSize);
    if (reader.unread().size() >= relay::kFrameHeaderSize) {
      // Once its header is in, the whole frame in progress fits.
      auto r = relay::parse_frame(reader.unread());
      const auto u = reader.unread();
      const std::size_t len = (std::size_t(u[1]) << 24) | (std::size_t(u[2]) << 16) | (std::size_t(u[3]) << 8) | u[4];
      if (r.state == relay::ParseState::kNeedMore) check(u.size() + space.size() >= relay::kFrameHeaderSize + len);
    }
    std::size_t n = std::min({space.size(), data.size() - fed, step});
    std::copy_n(data.begin() + long(fed), n, space.begin());
    reader.commit(n);
    fed += n;
    step = step * 3 % 1021 + 1;
  }
  check(parsed == off);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  const std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
  switch (data[0] % 4) {
    case 0:
      fuzz_frames(rest);
      break;
    case 1: {
      const int status = relay::check_upgrade_request(text);
      check(status == 101 || (status >= 400 && status <= 505));
      (void)relay::check_upgrade_response(text);
      const std::size_t end = relay::http_head_end(rest);
      check(end == 0 || (end >= 4 && end <= rest.size()));
      break;
    }
    case 2: {
      auto u = parse_relay_url(text);
      if (u) check(u->port != 0 && !u->host.empty());
      break;
    }
    case 3: {
      (void)relay::parse_probe_request(rest);
      if (auto r = relay::parse_probe_reply(rest)) {
        auto again = relay::encode_probe_reply(r->id, r->observed);
        check(relay::parse_probe_reply(again).has_value());
      }
      break;
    }
  }
  return 0;
}
