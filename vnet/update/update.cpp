// The update shelf, the update check and the manifest verification.
#include "vnet/update/update.h"
#include "rt/utf8.h"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <charconv>
#include <exception>
#include <thread>

#include "rt/ascii.h"
#include "rt/log.h"
#include "velmora/build_config.h"

namespace velmora::update {
namespace {

// Runs an update check from end to end and decides whether a release on the feed may be believed.
// run_update_check calls check_shelf, which fetches the manifest and its signature, has
// verify_manifest judge them and records the outcome; when asked to install, it goes on to
// download_to_shelf and start_installer. The busy flag admits one run_update_check at a time per
// shelf, while the mutex guards the three fields update_view copies. update_command starts this on
// a detached thread and answers before the outcome is known.
constexpr std::string_view kTarget = "dravik::update";
constexpr std::uint64_t kManifestLimit = 65536;
constexpr std::uint64_t kSignatureLimit = 1024;
constexpr std::uint64_t kMaxInstallerSize = 104857600;

// Decodes one code point of valid UTF-8 at `i` and advances `i`.
char32_t next_code_point(std::string_view s, size_t& i) {
  // The lead byte gives the length: E2 starts three bytes, so E2 80 AF becomes 2<<12 | 0<<6 | 2F =
  // U+202F. The caller must keep `i` below the size.
  const auto c = static_cast<unsigned char>(s[i]);
  size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  // A sequence cut off by the end of the text is shortened, so no byte past the view is read.
  if (i + len > s.size()) len = s.size() - i;
  char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return cp;
}

bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// Removes Unicode white space at both ends of a UTF-8 text.
std::string_view trim_white_space(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t next = start;
    if (!is_white_space(next_code_point(s, next))) break;
    start = next;
  }
  size_t end = s.size();
  while (end > start) {
    // Steps back over continuation bytes (10xxxxxx) to the lead byte, because white space such as
    // C2 A0 can only be decoded from its start. A text of white space alone never gets here:
    // `start` has already reached `end`.
    size_t begin = end - 1;
    while (begin > start && (static_cast<unsigned char>(s[begin]) & 0xC0) == 0x80) --begin;
    size_t probe = begin;
    if (!is_white_space(next_code_point(s, probe))) break;
    end = begin;
  }
  return s.substr(start, end - start);
}

// Exactly 2*N hexadecimal ASCII characters, no trimming.
template <size_t N>
std::optional<std::array<std::uint8_t, N>> decode_hex_exact(std::string_view text) {
  if (text.size() != 2 * N) return std::nullopt;
  std::array<std::uint8_t, N> out{};
  if (!ascii::unhex(text, out)) return std::nullopt;
  return out;
}

// RFC 8032 point decoding: y below the field prime, a square root for x, and
// no "negative zero" x. Points of small order are accepted here; the strict
// signature check refuses them.
bool decodes_to_curve_point(const std::array<std::uint8_t, 32>& key) {
  // y (without the sign bit) must be below p = 2^255 - 19.
  std::array<std::uint8_t, 32> y = key;
  y[31] &= 0x7F;
  static constexpr std::array<std::uint8_t, 32> kPrime = {
      0xED, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F};
  // The key is little-endian, so the comparison starts at byte 31 and the first differing byte
  // decides. Reaching byte 0 with no difference means y equals p, which is refused too.
  for (int i = 31; i >= 0; --i) {
    if (y[i] < kPrime[i]) break;
    if (y[i] > kPrime[i] || i == 0) return false;
  }
  // x = 0 exactly when y = 1 or y = p - 1; then the sign bit must be clear.
  if (key[31] & 0x80) {
    std::array<std::uint8_t, 32> one{}, minus_one = kPrime;
    one[0] = 1;
    minus_one[0] -= 1;
    if (y == one || y == minus_one) return false;
  }
  // The library's point addition decodes both operands and fails when no
  // square root exists.
  unsigned char sum[32];
  return crypto_core_ed25519_add(sum, key.data(), key.data()) == 0;
}

bool release_version_form(std::string_view v) {
  int pieces = 0;
  size_t start = 0;
  while (true) {
    const size_t dot = v.find('.', start);
    const std::string_view piece = v.substr(start, dot == std::string_view::npos ? v.npos : dot - start);
    if (piece.empty()) return false;
    for (char c : piece) {
      if (c < '0' || c > '9') return false;
    }
    ++pieces;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return pieces == 3;
}

std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

std::string_view release_public_key() { return VELMORA_RELEASE_KEY; }

std::chrono::milliseconds download_deadline(const UpdateDeadlines& deadlines, std::uint64_t size) {
  // A rate of 0 counts as 1 to keep the division defined. At the default 131072 bytes per second,
  // 104857600 bytes get 800000 ms, while sizes up to 15728640 bytes stay at the 120 s floor.
  const std::uint64_t rate = std::max<std::uint64_t>(1, deadlines.download_min_bytes_per_second);
  // Whole milliseconds, rounded up; sizes are at most 100 MiB, far from overflow.
  const auto proportional = std::chrono::milliseconds((size * 1000 + rate - 1) / rate);
  return std::max(deadlines.download_floor, proportional);
}

std::shared_ptr<UpdateShelf> new_update_shelf(const std::optional<std::string>& feed,
                                              const std::filesystem::path& data_dir,
                                              const UpdateDeadlines& deadlines) {
  auto shelf = std::make_shared<UpdateShelf>();
  shelf->deadlines = deadlines;
  std::string url = feed ? *feed : std::string(VELMORA_UPDATE_FEED_URL);
  while (!url.empty() && url.back() == '/') url.pop_back();
  shelf->feed = std::move(url);
  shelf->shelf = data_dir / "обновления";
  shelf->version = VELMORA_VERSION;
  shelf->release_key = std::string(release_public_key());
  return shelf;
}

core::api::UpdateView update_view(const UpdateShelf& shelf) {
  core::api::UpdateView view;
  std::lock_guard lock(shelf.mu);
  view.latest = shelf.latest;
  view.available = shelf.available;
  view.text = shelf.text;
  return view;
}

std::vector<std::uint64_t> parse_version(std::string_view text) {
  std::vector<std::uint64_t> out;
  size_t start = 0;
  while (true) {
    const size_t dot = text.find('.', start);
    const std::string_view piece = text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
    std::uint64_t value = 0;
    auto [p, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    // from_chars stops at the first other character, so "3a" would yield 3; the digit and
    // end-pointer tests make it 0. Pieces keep their places: "1..2" gives [1, 0, 2].
    const bool digits_only = piece.find_first_not_of("0123456789") == std::string_view::npos;
    out.push_back(!piece.empty() && digits_only && ec == std::errc() && p == piece.data() + piece.size() ? value
                                                                                                          : 0);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

bool version_newer(std::string_view candidate, std::string_view own) {
  // Numbers are compared, not text: 0.3.10 is later than 0.3.9 because 10 > 9.
  return parse_version(candidate) > parse_version(own);  // lexicographic, prefix is smaller
}

std::optional<std::array<std::uint8_t, 32>> decode_hex32(std::string_view text) {
  return decode_hex_exact<32>(trim_white_space(utf8::lossy(text)));
}

Result<core::api::Manifest> verify_manifest(std::span<const std::uint8_t> manifest_bytes,
                                            std::string_view signature_text, std::string_view release_key) {
  const auto key = decode_hex32(release_key);
  if (!key) return make_error("ключ выпуска испорчен");
  const std::string sig_text = utf8::lossy(signature_text);
  const auto signature = decode_hex_exact<64>(trim_white_space(sig_text));
  if (!signature) return make_error("подпись манифеста испорчена");
  if (sodium_init() < 0 || !decodes_to_curve_point(*key)) return make_error("ключ выпуска испорчен");
  if (crypto_sign_verify_detached(signature->data(), manifest_bytes.data(), manifest_bytes.size(),
                                  key->data()) != 0) {
    return make_error("подпись манифеста не сходится — обновление отклонено");
  }
  auto manifest = core::api::deserialize_manifest(as_text(manifest_bytes));
  if (!manifest) return make_error(fmt::format("манифест: {}", manifest.message()));
  const core::api::Manifest& m = *manifest;
  if (m.product != "velmora-set" || !release_version_form(m.version) ||
      m.file != fmt::format("Velmora-Set-{}-setup.exe", m.version)) {
    return make_error("манифест не от Velmora Сеть");
  }
  if (m.size < 1 || m.size > kMaxInstallerSize || !decode_hex32(m.sha256)) {
    return make_error("в манифесте неверный размер или SHA-256");
  }
  return manifest;
}

Result<std::optional<core::api::Manifest>> check_shelf(UpdateShelf& shelf) {
  const platform::HttpGetOptions options{shelf.deadlines.feed_file};
  auto fetched = platform::http_fetch(shelf.feed + "/manifest.json", kManifestLimit, options);
  auto& manifest_bytes = fetched.body;
  if (!manifest_bytes) {
    // The feed's answer decides, not the wording: a host whose name holds
    // "404" is no missing manifest.
    if (fetched.status == 404) return make_error("на полке пока нет выпусков Velmora Сеть");
    return manifest_bytes.error();
  }
  auto sig_bytes = http_get(shelf.feed + "/manifest.sig", kSignatureLimit, options);
  if (!sig_bytes) return sig_bytes.error();

  auto manifest = verify_manifest(*manifest_bytes, as_text(*sig_bytes), shelf.release_key);
  if (!manifest) return manifest.error();

  const bool newer = version_newer(manifest->version, shelf.version);
  {
    std::lock_guard lock(shelf.mu);
    shelf.latest = manifest->version;
    shelf.available = newer;
    shelf.text = newer ? fmt::format("доступна версия {}", manifest->version) : "установлена последняя версия";
  }
  if (!newer) return std::optional<core::api::Manifest>();
  return std::optional<core::api::Manifest>(std::move(manifest).value());
}

void run_update_check(UpdateShelf& shelf, bool install) {
  if (shelf.busy.exchange(true)) return;
  struct ClearBusy {
    UpdateShelf& s;
    ~ClearBusy() { s.busy.store(false); }
  } clear_busy{shelf};

  auto set_text = [&shelf](std::string text) {
    std::lock_guard lock(shelf.mu);
    shelf.text = std::move(text);
  };
  auto fail = [&](const std::string& error) {
    VLOG_WARN(kTarget, "обновление: {}", error);
    set_text(fmt::format("обновление не удалось: {}", error));
  };

  set_text("проверяю обновления…");
  auto checked = check_shelf(shelf);
  if (!checked) return fail(checked.message());
  if (!checked->has_value()) return;
  const core::api::Manifest& manifest = **checked;
  VLOG_INFO(kTarget, "на полке версия {} (у нас {})", manifest.version, shelf.version);
  if (!install) return;

  auto installer = download_to_shelf(shelf, manifest);
  if (!installer) return fail(installer.message());

  set_text(fmt::format("устанавливаю {}… связь пропадёт на 10–20 секунд", manifest.version));
  VLOG_INFO(kTarget, "обновление: запускаю {}", installer->string());
  const std::string log_arg = "/LOG=" + (shelf.shelf / "установка.log").string();
  auto started = start_installer(*installer, log_arg, kInstallerFlagsBreakaway, manifest);
  if (!started) started = start_installer(*installer, log_arg, kInstallerFlagsPlain, manifest);
  if (!started) return fail(fmt::format("установщик: {}", started.message()));
}

void start_update_thread(std::shared_ptr<UpdateShelf> shelf, bool install) {
  // The thread owns a reference, so the shelf outlives the caller. Exceptions are stopped here
  // because one leaving a thread function would end the process through std::terminate.
  std::thread([shelf = std::move(shelf), install]() mutable {
    try {
      run_update_check(*shelf, install);
    } catch (const std::exception& e) {
      VLOG_ERROR(kTarget, "обновление: {}", e.what());
    } catch (...) {
    }
    shelf.reset();
  }).detach();
}

core::api::Response update_command(const std::shared_ptr<UpdateShelf>& shelf, bool service_mode, bool install) {
  core::api::Response r;
  if (!service_mode) {
    r.error = "обновления ставит только служба";
    return r;
  }
  start_update_thread(shelf, install);
  r.ok = true;
  return r;
}

}  // namespace velmora::update
