#include "gui/app_actions.h"

#include "gui/app_refresh.h"
#include "gui/qr.h"
#include "rt/ascii.h"
#include "vnet/control/api_client.h"
#include "vnet/core/names.h"

namespace velmora::gui {
namespace {

constexpr std::string_view kInvitePrefix = "zudiduvizi://pair?";

// Wraps a handler so that it runs only while the window exists and only on
// its thread.
template <class... A, class F>
std::function<void(A...)> with_window(AppWindow& window, F body) {
  // The window keeps this closure, so it captures a weak handle: a strong one would let the window
  // keep itself alive. The body gets a strong handle just for the duration of the call.
  return [weak = window.weak(), body = std::move(body)](A... args) {
    if (auto w = weak.upgrade()) body(*w, std::move(args)...);
  };
}

}  // namespace

// Tries the prefix at each offset, so a link inside a longer message is found too. Only the text
// is lower-cased, so kInvitePrefix must itself stay in lower case.
bool is_invite_text(std::string_view text) {
  if (text.size() < kInvitePrefix.size()) return false;
  // Adding on the left instead of subtracting on the right keeps the unsigned arithmetic from
  // wrapping on short text.
  for (std::size_t i = 0; i + kInvitePrefix.size() <= text.size(); ++i) {
    std::size_t j = 0;
    while (j < kInvitePrefix.size() && ascii::lower(text[i + j]) == kInvitePrefix[j]) ++j;
    if (j == kInvitePrefix.size()) return true;
  }
  return false;
}

std::string extract_key(std::string_view text) {
  std::string run;
  for (char c : text) {
    if (ascii::hex_digit(c) >= 0) {
      run.push_back(ascii::lower(c));
      if (run.size() == 64) return run;
    } else {
      // Any other byte (non-ASCII characters included) breaks the run.
      run.clear();
    }
  }
  return std::string(core::trim_white_space(text));
}

void on_add_peer(GuiState& state, AppWindow& window, const std::string& text, const std::string& name) {
  if (is_invite_text(text)) {
    // A foreign control address never gets the token.
    if (auto addr = control::parse_loopback_control_addr(state.api_address); !addr) {
      window.set_status_text("Не подключено: " + addr.message());
      return;
    }
    auto token = read_api_token(state);
    if (!token) {
      window.set_status_text("Служба ещё не запускалась.");
      return;
    }
    window.set_busy(true);
    window.set_status_text("Подключаюсь по приглашению — до 30 секунд…");
    PairingJob job{state.api_address, token->token, token->owner, text, window.weak(), state.dispatcher};
    auto started = state.start_worker([job = std::move(job)]() mutable { run_pairing_worker(std::move(job)); });
    if (!started) {
      window.set_busy(false);
      window.set_status_text("Не подключено: " + started.message());
    }
    return;
  }

  const std::string key = extract_key(text);
  if (key.empty()) {
    window.set_status_text(
        "Вставьте ключ другого компьютера: его показывает окно Velmora Сеть на том компьютере.");
    return;
  }
  auto reply = call_service(state, core::api::cmd::AddPeer{key, name});
  if (!reply) {
    window.set_status_text("Не добавлен: " + reply.message());
    return;
  }
  window.set_peer_input_text("");
  window.set_peer_name_text("");
  window.set_status_text("Добавлен " + reply->addr +
                         ". На том компьютере добавьте ключ этого — связь появится, когда оба знают друг друга.");
  refresh_status(state, window);
}

void run_pairing_worker(PairingJob job) {
  PairingOutcome outcome = PairingFailure{};
  try {
    auto reply =
        control::send_control_command(job.api_address, job.token, core::api::cmd::Join{job.link}, job.token_owner);
    if (!reply) {
      outcome = PairingFailure{reply.message()};
    } else if (!reply->ok) {
      outcome = PairingFailure{reply->error};
    } else {
      outcome = PairingSuccess{reply->addr};
    }
  } catch (const std::exception& e) {
    outcome = PairingFailure{e.what()};
  } catch (...) {
    outcome = PairingFailure{"unexpected situation"};
  }
  if (!job.dispatcher) return;
  try {
    job.dispatcher->post([window = std::move(job.window), outcome = std::move(outcome)] {
      if (auto w = window.upgrade()) show_pairing_result(*w, outcome);
    });
  } catch (...) {
  }
}

// A failure leaves the link in the input, so the user can try it again without pasting.
void show_pairing_result(AppWindow& window, const PairingOutcome& outcome) {
  window.set_busy(false);
  if (const auto* ok = std::get_if<PairingSuccess>(&outcome)) {
    window.set_peer_input_text("");
    window.set_peer_name_text("");
    window.set_status_text("Подключено: " + ok->addr + ". То устройство добавило этот компьютер само.");
  } else {
    window.set_status_text("Не подключено: " + std::get<PairingFailure>(outcome).error);
  }
}

void on_remove_peer(GuiState& state, AppWindow& window, const std::string& key) {
  auto reply = call_service(state, core::api::cmd::RemovePeer{key});
  if (!reply) {
    window.set_status_text("Не удалён: " + reply.message());
    return;
  }
  window.set_status_text("Участник удалён.");
  refresh_status(state, window);
}

void on_copy_text(Clipboard& clipboard, AppWindow& window, const std::string& text) {
  // Empty text and a lone ellipsis are ignored silently, leaving the clipboard as it was.
  if (text.empty() || text == "…") return;
  if (!clipboard.write_text(text)) {
    window.set_status_text("Буфер обмена занят другой программой — попробуйте ещё раз.");
    return;
  }
  const char* kind = text.find('.') != std::string::npos ? "IP-адрес" : "ключ";
  window.set_status_text(std::string("Скопирован ") + kind + ": " + text);
}

void on_paste(Clipboard& clipboard, AppWindow& window) {
  auto text = clipboard.read_text();
  if (!text || core::trim_white_space(*text).empty()) {
    window.set_status_text("В буфере обмена нет текста — скопируйте ключ на другом компьютере.");
    return;
  }
  // An invite link stays whole, so that "Добавить" joins through it.
  if (is_invite_text(*text)) {
    window.set_peer_input_text(std::string(core::trim_white_space(*text)));
  } else {
    window.set_peer_input_text(extract_key(*text));
  }
}

void on_restart_service(GuiState& state, AppWindow& window) {
  if (state.services) {
    bool stopped = true;
    // Only a service reported as running is stopped first; in any other state the code goes
    // straight to start.
    if (state.services->query_state() == std::optional<std::string>("работает")) {
      if (auto st = state.services->stop(); !st) {
        window.set_status_text("Не получилось: " + st.message());
        // Skips the start, so the stop error stays in the status line. The refresh at the end runs
        // either way.
        stopped = false;
      }
    }
    if (stopped) {
      if (auto st = state.services->start(); !st) {
        window.set_status_text("Не получилось: " + st.message());
      } else {
        window.set_status_text("Служба запущена. Связь с участниками появится в течение 10–20 секунд.");
      }
    }
  }
  refresh_status(state, window);
}

void on_check_update(GuiState& state, AppWindow& window) {
  const bool install = state.last_status && state.last_status->update.available;
  auto reply = call_service(state, core::api::cmd::Update{install});
  if (!reply) {
    window.set_status_text("Обновления: " + reply.message());
    return;
  }
  window.set_status_text(install ? "Ставлю обновление: окно закроется, связь пропадёт на 10–20 секунд. Откройте "
                                   "Velmora Сеть снова через минуту."
                                 : "Проверяю обновления…");
  state.update_ticks = kUpdateTextTicks;
}

void on_new_invite(GuiState& state, AppWindow& window) {
  auto reply = call_service(state, core::api::cmd::Invite{});
  if (!reply) {
    window.set_status_text("Приглашение: " + reply.message());
    return;
  }
  if (auto image = build_qr_image(reply->link)) {
    window.set_invite_qr(*image);
  } else {
    window.set_status_text("QR не построился — отправьте ссылку.");
  }
  window.set_invite_link(reply->link);
  state.invite_peer_count = state.peer_model->size();
  window.set_connect_dialog_open(true);
}

void bind_window_handlers(AppWindow& window, const std::shared_ptr<GuiState>& state) {
  // The clipboard is chosen once, here; one set in the state takes precedence over the system's.
  // The closures share ownership of it and of the state, so both live as long as the handlers do.
  std::shared_ptr<Clipboard> clipboard = state->clipboard ? state->clipboard : system_clipboard();
  window.on_copy_text(with_window<std::string>(
      window, [clipboard](AppWindow& w, std::string text) { on_copy_text(*clipboard, w, text); }));
  window.on_paste(with_window<>(window, [clipboard](AppWindow& w) { on_paste(*clipboard, w); }));
  window.on_new_invite(with_window<>(window, [state](AppWindow& w) { on_new_invite(*state, w); }));
  window.on_add_participant(with_window<std::string, std::string>(
      window, [state](AppWindow& w, std::string text, std::string name) { on_add_peer(*state, w, text, name); }));
  window.on_remove_participant(with_window<std::string>(
      window, [state](AppWindow& w, std::string key) { on_remove_peer(*state, w, key); }));
  window.on_check_update(with_window<>(window, [state](AppWindow& w) { on_check_update(*state, w); }));
  window.on_restart_service(with_window<>(window, [state](AppWindow& w) { on_restart_service(*state, w); }));
}

}  // namespace velmora::gui
