#include "gui/app_refresh.h"

#include <QChar>
#include <QString>
#include <cstdio>
#include <vector>

namespace velmora::gui {
namespace {

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // …

// Whole units, rounded down: 59 gives "59 с", 60 gives "1 мин" and 7199 gives "1 ч".
std::string age_text(std::uint64_t s) {
  if (s < 60) return std::to_string(s) + " с";
  if (s < 3600) return std::to_string(s / 60) + " мин";
  if (s < 86400) return std::to_string(s / 3600) + " ч";
  return std::to_string(s / 86400) + " дн";
}

// The first letter or digit of the name in upper case (the full mapping,
// which may give more than one character); "?" when there is none.
std::string avatar_of(const std::string& name) {
  // Works on code points, not UTF-16 units, so a letter stored as a surrogate pair is tested
  // whole. Leading punctuation is skipped: "«дом»" gives "Д".
  const QList<uint> points = QString::fromStdString(name).toUcs4();
  for (uint cp : points) {
    const char32_t c = static_cast<char32_t>(cp);
    if (QChar::isLetterOrNumber(c)) return QString::fromUcs4(&c, 1).toUpper().toStdString();
  }
  return "?";
}

// No value gives an empty line, while zero means the relay is switched off. Only whole thousands
// are shown in the larger unit: 2000 becomes "2 Мбит/с", but 1500 stays "1500 кбит/с".
std::string relay_line(const std::optional<std::uint64_t>& kbps) {
  if (!kbps) return "";
  if (*kbps == 0) return "через сервер Velmora — выключено";
  const std::string rate =
      *kbps % 1000 == 0 ? std::to_string(*kbps / 1000) + " Мбит/с" : std::to_string(*kbps) + " кбит/с";
  return "через сервер Velmora — до " + rate + " на участника";
}

// An update is under way while its text ends with "…" or holds "… ".
bool update_under_way(const std::string& text) {
  if (text.ends_with(kEllipsis)) return true;
  // The space matters: an ellipsis in mid-text with something else right after it does not count.
  return text.find(std::string(kEllipsis) + " ") != std::string::npos;
}

// Same keys in the same order: only rows that differ are replaced, so the
// others keep their view state. Anything else replaces the whole list.
void reconcile_rows(PeerModel& model, std::vector<PeerItem> items) {
  // Sizes are compared first, so the loop never indexes past the model's rows. Two peers that swap
  // places already count as different keys.
  bool same_keys = model.size() == items.size();
  for (std::size_t i = 0; same_keys && i < items.size(); ++i) same_keys = model.rows()[i].key == items[i].key;
  if (!same_keys) {
    model.set_rows(std::move(items));
    return;
  }
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!(model.rows()[i] == items[i])) model.set_row(i, std::move(items[i]));
  }
}

}  // namespace

// Units are powers of 1024: 1023 stays "1023 Б", 1536 becomes "1.5 КБ", and gigabytes get a second
// decimal.
std::string format_bytes(std::uint64_t n) {
  constexpr std::uint64_t KiB = 1024, MiB = KiB * 1024, GiB = MiB * 1024;
  char buf[64];
  if (n < KiB) return std::to_string(n) + " Б";
  if (n < MiB) {
    std::snprintf(buf, sizeof buf, "%.1f КБ", static_cast<double>(n) / static_cast<double>(KiB));
  } else if (n < GiB) {
    std::snprintf(buf, sizeof buf, "%.1f МБ", static_cast<double>(n) / static_cast<double>(MiB));
  } else {
    std::snprintf(buf, sizeof buf, "%.2f ГБ", static_cast<double>(n) / static_cast<double>(GiB));
  }
  return buf;
}

PeerItem make_peer_item(const core::api::PeerStatus& peer) {
  PeerItem item;
  item.name = peer.name.empty() ? "Компьютер " + peer.addr : peer.name;
  item.avatar = avatar_of(item.name);
  if (peer.path == "relay") {
    item.link_text = "через сервер Velmora";
    item.link_kind = 2;
    if (peer.relay_dropped > 0) item.relay_note = "скорость через сервер ограничена";
  } else if (peer.path == "direct") {
    item.link_text = "напрямую";
    item.link_kind = 1;
  } else if (peer.last_rx_s) {
    item.link_text = "нет связи · " + age_text(*peer.last_rx_s) + " назад";
  } else {
    item.link_text = "нет связи";
  }
  if (peer.rtt_ms) item.rtt_text = std::to_string(*peer.rtt_ms) + " мс";
  item.traffic_text = "принято " + format_bytes(peer.rx_bytes) + " · отправлено " + format_bytes(peer.tx_bytes);
  item.address = peer.addr;
  item.key = peer.id;
  return item;
}

void refresh_status(GuiState& state, AppWindow& window) {
  const std::optional<std::string> service = state.services ? state.services->query_state() : std::nullopt;
  auto reply = call_service(state, core::api::cmd::Status{});
  if (!reply) {
    if (!service) {
      window.set_status_badge_text("Служба не установлена");
      window.set_status_kind(3);
    } else if (*service == "работает") {
      window.set_status_badge_text("Служба не отвечает: " + reply.message());
      window.set_status_kind(3);
    } else {
      window.set_status_badge_text("Служба " + *service);
      window.set_status_kind(*service == "запускается" ? 2 : 3);
    }
  } else {
    core::api::Status status = reply->status ? std::move(*reply->status) : core::api::Status{};
    window.set_my_address(status.addr);
    window.set_my_key(status.id);
    if (status.adapter_up) {
      window.set_status_badge_text(service ? "Работает" : "Работает (из консоли)");
      window.set_status_kind(1);
    } else if (!status.adapter_error.empty()) {
      window.set_status_badge_text("Адаптер: " + status.adapter_error);
      window.set_status_kind(3);
    } else {
      window.set_status_badge_text("Адаптер поднимается…");
      window.set_status_kind(2);
    }
    window.set_relay_text(relay_line(status.relay_kbps));

    std::vector<PeerItem> items;
    items.reserve(status.peers.size());
    for (const auto& p : status.peers) items.push_back(make_peer_item(p));
    reconcile_rows(*state.peer_model, std::move(items));

    window.set_version_text(status.version);
    const bool busy = update_under_way(status.update.text);
    if (busy) {
      window.set_update_button_text("Обновляю…");
    } else if (status.update.available) {
      window.set_update_button_text("Установить " + status.update.latest);
    } else {
      window.set_update_button_text("Проверить обновления");
    }
    window.set_update_available(!busy && status.update.available);
    state.last_status = std::move(status);
  }

  if (!service) {
    window.set_service_button_text("Служба не установлена");
    window.set_service_installed(false);
  } else {
    window.set_service_button_text(*service == "работает" ? "Перезапустить службу" : "Запустить службу");
    window.set_service_installed(true);
  }
}

void on_refresh_tick(GuiState& state, AppWindow& window) {
  refresh_status(state, window);

  if (window.connect_dialog_open()) {
    // Compares the row count with the one on_new_invite stored. The name shown is that of the
    // model's last row.
    if (state.invite_peer_count && state.peer_model->size() > *state.invite_peer_count) {
      std::string name;
      if (state.peer_model->size() > 0) {
        if (auto last = state.peer_model->row(state.peer_model->size() - 1)) name = last->name;
      }
      window.set_connect_dialog_open(false);
      window.set_status_text("Подключено устройство «" + name + "».");
    }
  } else {
    // Dropping the baseline once the dialog is closed, by the user or by the code above, keeps an
    // old count from matching later.
    state.invite_peer_count.reset();
  }

  // Counts down even when there is no text to show. Running after the invite check, it can replace
  // that message in the same tick.
  if (state.update_ticks > 0) {
    --state.update_ticks;
    if (state.last_status && !state.last_status->update.text.empty())
      window.set_status_text("Обновления: " + state.last_status->update.text);
  }
}

}  // namespace velmora::gui
