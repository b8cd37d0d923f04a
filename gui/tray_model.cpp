#include "gui/tray_model.h"

#include <fmt/format.h>

namespace velmora::gui {

namespace {

constexpr const char* kProduct = "Velmora Сеть";

// Length in bytes and in UTF-16 units of the character that starts at `i`.
// A malformed byte counts as one unit on its own (it shows as U+FFFD).
std::pair<std::size_t, std::size_t> next_char(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t len = 1;
  if (b >= 0xF0 && b <= 0xF4)
    len = 4;
  else if (b >= 0xE0)
    len = 3;
  else if (b >= 0xC2 && b <= 0xDF)
    len = 2;
  // Bytes that cannot start a character, and sequences cut off by the end of the text, advance by
  // one byte, so the caller's loop always moves on.
  if (b >= 0xF5 || (b >= 0x80 && b < 0xC2) || i + len > s.size()) return {1, 1};
  for (std::size_t k = 1; k < len; ++k)
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return {1, 1};
  // Four-byte characters lie above U+FFFF and take a surrogate pair in UTF-16, hence two units.
  return {len, len == 4 ? 2 : 1};
}

const char* link_word(const std::string& path) {
  if (path == "direct") return "напрямую";
  if (path == "relay") return "через сервер";
  return "нет связи";
}

}  // namespace

PollOutcome BriefCell::snapshot() const {
  std::lock_guard lock(mu_);
  return value_;
}

void BriefCell::store(PollOutcome value) {
  PollOutcome old;
  {
    std::lock_guard lock(mu_);
    // The swap leaves value_ empty, so the assignment after it has no old status to free while the
    // lock is held.
    old.swap(value_);
    value_ = std::move(value);
  }
  // `old` is released here, outside the lock.
}

TrayStatus tray_status_text(const PollOutcome& snapshot) {
  if (!snapshot) return {false, fmt::format("{} — служба не отвечает", kProduct)};
  const core::api::Brief& b = *snapshot;
  if (!b.adapter_up) return {false, fmt::format("{} {} — адаптер не поднят", kProduct, b.addr)};
  if (b.peers.empty()) return {true, fmt::format("{} {} — участников нет", kProduct, b.addr)};
  std::size_t connected = 0;
  for (const auto& p : b.peers)
    if (!p.path.empty()) ++connected;
  return {connected > 0, fmt::format("{} {} — на связи {} из {}", kProduct, b.addr, connected, b.peers.size())};
}

std::string cut_to_units(std::string_view text, std::size_t capacity) {
  // Leaves room for the terminating 0, and keeps a zero capacity from wrapping round to a huge
  // limit.
  const std::size_t limit = capacity == 0 ? 0 : capacity - 1;
  std::size_t units = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    auto [len, u] = next_char(text, i);
    // With capacity 128 the limit is 127: after 126 units a two-unit character would make 128, so
    // the text ends before it.
    if (units + u > limit) break;
    units += u;
    i += len;
  }
  return std::string(text.substr(0, i));
}

TrayMenu build_tray_menu(const PollOutcome& snapshot) {
  TrayMenu m;
  auto item = [&](std::string text, int id) { m.entries.push_back(MenuEntry{false, std::move(text), id, false, false}); };
  auto separator = [&] { m.entries.push_back(MenuEntry{true, {}, kMenuNone, false, false}); };

  m.entries.push_back(MenuEntry{false, tray_status_text(snapshot).text, kMenuNone, true, false});
  separator();
  if (snapshot) {
    const core::api::Brief& b = *snapshot;
    item(fmt::format("Мой IP: {} — копировать", b.addr), kMenuCopyOwn);
    m.ips.push_back(b.addr);
    if (!b.peers.empty()) {
      separator();
      for (std::size_t i = 0; i < b.peers.size() && i < kMenuMaxPeers; ++i) {
        const core::api::BriefPeer& p = b.peers[i];
        item(fmt::format("{} · {} · {}", p.name.empty() ? "Компьютер" : p.name, p.addr, link_word(p.path)),
             kMenuCopyPeerFirst + static_cast<int>(i));
        m.ips.push_back(p.addr);
      }
    }
    separator();
  }
  m.entries.push_back(MenuEntry{false, "Открыть Velmora Сеть", kMenuOpen, false, true});
  item("Убрать значок (вернётся при входе в Windows)", kMenuRemove);
  return m;
}

std::optional<std::string> lookup_menu_ip(const std::vector<std::string>& ips, int id) {
  std::size_t pos = 0;
  if (id == kMenuCopyOwn)
    pos = 0;
  else if (id >= kMenuCopyPeerFirst)
    pos = static_cast<std::size_t>(id - (kMenuCopyPeerFirst - 1));
  else
    return std::nullopt;
  if (pos >= ips.size()) return std::nullopt;
  return ips[pos];
}

std::string escape_menu_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out += c;
    if (c == '&') out += '&';
  }
  return out;
}

TrayController::TrayController(TrayShell& shell, std::shared_ptr<const BriefCell> cell, std::string program,
                               std::vector<std::string> window_args)
    : shell_(shell), cell_(std::move(cell)), program_(std::move(program)), window_args_(std::move(window_args)) {}

void TrayController::refresh_tray_icon(bool add) {
  const TrayStatus s = tray_status_text(cell_->snapshot());
  modify_tray_icon(add, s.ok, s.text);
}

void TrayController::modify_tray_icon(bool add, bool ok, const std::string& text) {
  // An unset status_ equals neither true nor false, so the first refresh always gets past this
  // test.
  if (!add && status_ == ok && tooltip_ == text) return;
  const bool first = !status_.has_value();
  status_ = ok;
  tooltip_ = text;
  // The cut text goes only to the shell; tooltip_ keeps the full one, so comparisons see changes
  // beyond the cut as well.
  const std::string tip = cut_to_units(text, kTipUnits);
  // The first refresh adds the icon even when `add` is false, so there is one to modify.
  if (add || first) shell_.add_icon(ok, tip);
  shell_.modify_icon(ok, tip);
}

TrayMenu TrayController::open_menu() {
  TrayMenu m = build_tray_menu(cell_->snapshot());
  // Kept so that a poll arriving while the menu is open cannot change which address an entry
  // copies.
  menu_ips_ = m.ips;
  return m;
}

void TrayController::menu_chosen(int id) {
  if (id == kMenuOpen) {
    open_main_window();
    return;
  }
  if (id == kMenuRemove) {
    shell_.delete_icon();
    shell_.quit();
    return;
  }
  auto ip = lookup_menu_ip(menu_ips_, id);
  // A dismissed menu (id 0) ends here, as does an id with no address behind it.
  if (!ip) return;
  // The balloon announces a copy, so it appears only once the shell reports that the write
  // succeeded.
  if (!shell_.write_clipboard_text(*ip)) return;
  shell_.show_balloon(cut_to_units("Velmora Сеть", kInfoTitleUnits),
                      cut_to_units(fmt::format("Скопирован IP-адрес: {}", *ip), kInfoUnits));
}

void TrayController::open_main_window() {
  if (shell_.start_program(program_, window_args_)) return;
  shell_.show_balloon(cut_to_units("Velmora Сеть", kInfoTitleUnits),
                      cut_to_units(fmt::format("Окно Velmora Сети не открылось: не удалось запустить {}",
                                               program_.empty() ? std::string("dravik-gui") : program_),
                                   kInfoUnits));
}

}  // namespace velmora::gui
