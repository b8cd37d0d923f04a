#include "vnet/core/config.h"

#include <cstdlib>
#include <set>
#include <fmt/format.h>

#include "net/node_key.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/random.h"
#include "rt/ascii.h"
#include "rt/log.h"
#include "velmora/build_config.h"
#include "vnet/core/names.h"

namespace velmora::core {

namespace {
constexpr const char* kLogTarget = "dravik::config";
constexpr std::string_view kPeersHeader = "# Участники Velmora Сети: ключ # имя";
constexpr std::string_view kBom = "\xEF\xBB\xBF";
}  // namespace

// ---- data folder and node defaults ----

std::filesystem::path default_data_dir() {
  const char* base = std::getenv("ProgramData");
  std::filesystem::path root = base ? std::filesystem::path(base) : std::filesystem::path("/var/lib");
  return root / "Velmora-Set";
}

std::filesystem::path data_dir_or_default(const std::optional<std::filesystem::path>& data) {
  return data ? *data : default_data_dir();
}

NodeConfig default_node_config(const std::optional<std::filesystem::path>& data) {
  NodeConfig c;
  c.data_dir = data_dir_or_default(data);
  c.relay_url = std::string(VELMORA_DEFAULT_RELAY_URL);
  c.wintun = platform::default_wintun_path();
  return c;
}

std::filesystem::path key_file_path(const std::filesystem::path& d) { return d / "dravik.key"; }
std::filesystem::path log_file_path(const std::filesystem::path& d) { return d / "dravik.log"; }
std::filesystem::path peers_file_path(const std::filesystem::path& d) { return d / "peers.txt"; }
std::filesystem::path token_file_path(const std::filesystem::path& d) { return d / "api.token"; }
std::filesystem::path settings_file_path(const std::filesystem::path& d) { return d / "settings.json"; }

Status create_data_dir(const std::filesystem::path& data_dir) { return platform::fs::create_private_dirs(data_dir); }

Status restrict_data_dir(const std::filesystem::path& data_dir) {
  if (auto st = platform::fs::restrict_folder(data_dir); !st) return st.error().prefixed("icacls");
  return {};
}

// ---- participants list ----

std::vector<SavedPeer> parse_peers_text(std::string_view text, std::vector<std::string>* refused) {
  std::vector<SavedPeer> peers;
  std::set<PublicKey> seen;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t lf = text.find('\n', pos);
    std::string_view line = lf == std::string_view::npos ? text.substr(pos) : text.substr(pos, lf - pos);
    pos = lf == std::string_view::npos ? text.size() : lf + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    line = trim_white_space(line);
    while (line.starts_with(kBom)) line.remove_prefix(kBom.size());
    std::string_view key_text = line, name_text;
    if (auto hash = line.find('#'); hash != std::string_view::npos) {
      key_text = trim_white_space(line.substr(0, hash));
      name_text = trim_white_space(line.substr(hash + 1));
    }
    if (key_text.empty()) continue;
    auto key = net::parse_public_key(key_text);
    if (!key) {
      std::string warning = fmt::format("строка участников «{}» пропущена: {}", key_text, key.message());
      VLOG_WARN(kLogTarget, "{}", warning);
      if (refused) refused->push_back(std::move(warning));
      continue;
    }
    if (!seen.insert(*key).second) continue;  // the first line with a key wins
    peers.push_back(SavedPeer{*key, clean_peer_name(name_text)});
  }
  return peers;
}

PeersLoad peers_from_bytes(std::string_view bytes) {
  PeersLoad out;
  if (!platform::fs::is_valid_utf8(bytes)) {
    out.state = PeersFileState::Unreadable;
    out.error = "файл не в кодировке UTF-8";
    return out;
  }
  out.state = PeersFileState::Read;
  out.peers = parse_peers_text(bytes);
  return out;
}

PeersLoad read_peers_file(const std::filesystem::path& path) {
  auto read = platform::fs::read_whole_file(path);
  if (!read.ok()) {
    PeersLoad out;
    out.state = read.not_found() ? PeersFileState::Missing : PeersFileState::Unreadable;
    if (!read.not_found()) out.error = read.error_text();
    return out;
  }
  return peers_from_bytes(read.bytes);
}

std::vector<SavedPeer> load_peers(const std::filesystem::path& path) { return read_peers_file(path).peers; }

std::string peers_file_text(std::span<const SavedPeer> peers) {
  std::string text;
  text.reserve(kPeersHeader.size() + 2 + peers.size() * 80);
  text.append(kPeersHeader).append("\r\n");
  for (const auto& p : peers) text.append(net::key_to_hex(p.key)).append(" # ").append(p.name).append("\r\n");
  return text;
}

Status save_peers(const std::filesystem::path& path, std::span<const SavedPeer> peers) {
  auto tmp = path;
  tmp.replace_extension("tmp");
  return platform::fs::replace_file_via(path, tmp, peers_file_text(peers));
}

// ---- control token ----

Result<std::string> load_or_create_token(const std::filesystem::path& path) {
  // A token file that someone else owns or may change is a token they know:
  // it is replaced like a malformed one.
  platform::fs::ReadOutcome read;
  if (auto why = platform::fs::untrusted_reason(path)) {
    VLOG_WARN(kLogTarget, "пароль управления {} {} — заменяю его новым", path.string(), *why);
    read.err = EPERM;
  } else {
    read = platform::fs::read_whole_file(path);
  }
  if (read.ok() && platform::fs::is_valid_utf8(read.bytes)) {
    std::string_view text = trim_white_space(read.bytes);
    if (text.size() == 64) return std::string(text);
  }
  std::array<std::uint8_t, 32> bytes{};
  if (auto st = platform::fill_random(bytes); !st) return st.error();
  const std::string token = ascii::hex(bytes);
  if (auto st = platform::fs::write_secret_file(path, token); !st) return st.error();
  return token;
}

bool tokens_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Gathers the differing bits of all byte pairs, with no early exit at the first mismatch: 'a'
  // against 'b' leaves 0x61 ^ 0x62 = 3, and later equal pairs cannot clear it. volatile keeps the
  // compiler from shortening the loop.
  volatile unsigned char acc = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    acc = acc | static_cast<unsigned char>(static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]));
  return acc == 0;
}

}  // namespace velmora::core
