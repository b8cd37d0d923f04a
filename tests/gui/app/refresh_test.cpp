// The window's status refresh and its 2-second tick, against a scripted
// control server on loopback and a service manager state set by the test.
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTimer>

#include "gui/app_actions.h"
#include "gui/app_refresh.h"
#include "guiapp_fixture.h"
#include "platform/svcmgr.h"
#include "vnet/service/svcctl.h"

namespace velmora::gui::testing {
namespace {

using namespace std::chrono_literals;

core::api::Status running_status() {
  core::api::Status s;
  s.version = "0.3.5";
  s.id = key_of('e');
  s.addr = "100.64.0.1";
  s.adapter_up = true;
  s.relay_kbps = 256;
  s.peers = {peer(key_of('1'), "Альфа", "100.64.0.2"), peer(key_of('2'), "Бета", "100.64.0.3", "relay")};
  return s;
}

using RefreshTest = GuiAppTest;

TEST_F(RefreshTest, StartupRefreshesOnceBeforeShowingAndTicksEveryTwoSeconds) {
  services->state = "остановлена";
  open();
  // No node answers: only the badge and the service button speak.
  EXPECT_FALSE(win().quick_window()->isVisible());
  EXPECT_EQ(win().status_badge_text(), "Служба остановлена");
  EXPECT_EQ(win().status_kind(), 3);
  EXPECT_EQ(win().service_button_text(), "Запустить службу");
  EXPECT_TRUE(win().service_installed());
  EXPECT_EQ(win().my_address(), "…");
  EXPECT_EQ(server.requests_of("status").size(), 1u);
  EXPECT_EQ(server.requests_of("status")[0], std::string(R"({"token":")") + kToken + R"(","cmd":"status"})");
  // The window shows the state's list, and the timer is the 2 s refresh.
  EXPECT_EQ(win().peers(), state().peer_model);
  ASSERT_NE(session->timer, nullptr);
  EXPECT_TRUE(session->timer->isActive());
  EXPECT_FALSE(session->timer->isSingleShot());
  EXPECT_EQ(session->timer->interval(), 2000);
  EXPECT_TRUE(wait_until([&] { return server.requests_of("status").size() >= 2; }, 5s));
}

TEST_F(RefreshTest, BadgeAndServiceButtonWithoutAReply) {
  open();
  // First a good status, which a failed refresh must leave in place.
  services->state = "работает";
  server.on("status", status_reply(running_status()));
  refresh_status(state(), win());
  ASSERT_EQ(win().my_address(), "100.64.0.1");

  const struct {
    std::optional<std::string> state;
    bool node_refuses;  // else nothing listens on the scripted command
    const char* badge;
    int kind;
    const char* button;
    bool installed;
  } cases[] = {
      {std::nullopt, true, "Служба не установлена", 3, "Служба не установлена", false},
      {"работает", true, "Служба не отвечает: сломано", 3, "Перезапустить службу", true},
      {"работает", false, "Служба не отвечает: служба не отвечает", 3, "Перезапустить службу", true},
      {"запускается", true, "Служба запускается", 2, "Запустить службу", true},
      {"остановлена", false, "Служба остановлена", 3, "Запустить службу", true},
      {"останавливается", true, "Служба останавливается", 3, "Запустить службу", true},
      {"приостановлена", true, "Служба приостановлена", 3, "Запустить службу", true},
  };
  for (const auto& c : cases) {
    services->state = c.state;
    server.on("status", error_reply("сломано"));
    if (!c.node_refuses) state().api_address = "127.0.0.1:1";  // nobody listens there
    refresh_status(state(), win());
    state().api_address = options.api_address;
    EXPECT_EQ(win().status_badge_text(), c.badge);
    EXPECT_EQ(win().status_kind(), c.kind) << c.badge;
    EXPECT_EQ(win().service_button_text(), c.button) << c.badge;
    EXPECT_EQ(win().service_installed(), c.installed) << c.badge;
    // The rest keeps the last values that arrived.
    EXPECT_EQ(win().my_address(), "100.64.0.1");
    EXPECT_EQ(win().my_key(), key_of('e'));
    EXPECT_EQ(win().version_text(), "0.3.5");
    EXPECT_EQ(state().peer_model->size(), 2u);
    ASSERT_TRUE(state().last_status.has_value());
    EXPECT_EQ(state().last_status->addr, "100.64.0.1");
  }
}

TEST_F(RefreshTest, BadgeAndRelayLineFromAReply) {
  open();
  const struct {
    std::optional<std::string> state;
    bool adapter_up;
    std::string adapter_error;
    const char* badge;
    int kind;
  } badges[] = {
      {"работает", true, "", "Работает", 1},
      {"запускается", true, "ошибка", "Работает", 1},
      {std::nullopt, true, "", "Работает (из консоли)", 1},
      {"работает", false, "нет драйвера", "Адаптер: нет драйвера", 3},
      {std::nullopt, false, "", "Адаптер поднимается…", 2},
  };
  for (const auto& b : badges) {
    services->state = b.state;
    core::api::Status s = running_status();
    s.adapter_up = b.adapter_up;
    s.adapter_error = b.adapter_error;
    server.on("status", status_reply(s));
    refresh_status(state(), win());
    EXPECT_EQ(win().status_badge_text(), b.badge);
    EXPECT_EQ(win().status_kind(), b.kind) << b.badge;
  }
  // A console node while the service is not installed.
  EXPECT_EQ(win().service_button_text(), "Служба не установлена");
  EXPECT_FALSE(win().service_installed());

  const struct {
    std::optional<std::uint64_t> kbps;
    const char* line;
  } relays[] = {
      {std::nullopt, ""},
      {0, "через сервер Velmora — выключено"},
      {1000, "через сервер Velmora — до 1 Мбит/с на участника"},
      {2000, "через сервер Velmora — до 2 Мбит/с на участника"},
      {1500, "через сервер Velmora — до 1500 кбит/с на участника"},
      {999, "через сервер Velmora — до 999 кбит/с на участника"},
      {256, "через сервер Velmora — до 256 кбит/с на участника"},
  };
  for (const auto& r : relays) {
    core::api::Status s = running_status();
    s.relay_kbps = r.kbps;
    server.on("status", status_reply(s));
    refresh_status(state(), win());
    EXPECT_EQ(win().relay_text(), r.line);
  }

  // A successful reply without a status record is a blank status.
  services->state = "работает";
  server.on("status", ok_reply());
  refresh_status(state(), win());
  EXPECT_EQ(win().status_badge_text(), "Адаптер поднимается…");
  EXPECT_EQ(win().my_address(), "");
  EXPECT_EQ(win().relay_text(), "");
  EXPECT_EQ(state().peer_model->size(), 0u);
  EXPECT_EQ(state().last_status, core::api::Status{});
}

TEST_F(RefreshTest, UpdateButton) {
  open();
  const struct {
    std::string text;
    bool available;
    const char* button;
    bool offered;
  } cases[] = {
      {"", false, "Проверить обновления", false},
      {"", true, "Установить 0.4.0", true},
      {"Скачиваю 0.4.0…", true, "Обновляю…", false},
      {"Ставлю… окно закроется", true, "Обновляю…", false},
      {"версия 0.4.0…готова", true, "Установить 0.4.0", true},  // "…" before a letter
      {"Установлена последняя версия", false, "Проверить обновления", false},
  };
  for (const auto& c : cases) {
    core::api::Status s = running_status();
    s.update = {"0.4.0", c.available, c.text, false};
    server.on("status", status_reply(s));
    refresh_status(state(), win());
    EXPECT_EQ(win().update_button_text(), c.button) << c.text;
    EXPECT_EQ(win().update_available(), c.offered) << c.text;
  }
}

TEST_F(RefreshTest, RowsReplacedInPlaceOnlyWhenKeysMatch) {
  server.on("status", status_reply(running_status()));
  open();
  PeerModel& model = *state().peer_model;
  ASSERT_EQ(model.size(), 2u);
  EXPECT_EQ(model.rows()[0].name, "Альфа");
  QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
  QSignalSpy changes(&model, &QAbstractItemModel::dataChanged);

  // Same participants, one with new counters: only its row changes.
  core::api::Status s = running_status();
  s.peers[1].rx_bytes = 4096;
  server.on("status", status_reply(s));
  refresh_status(state(), win());
  EXPECT_EQ(resets.count(), 0);
  ASSERT_EQ(changes.count(), 1);
  EXPECT_EQ(changes[0][0].value<QModelIndex>().row(), 1);
  EXPECT_EQ(model.rows()[1].traffic_text, "принято 4.0 КБ · отправлено 0 Б");

  // Nothing new: nothing touched.
  refresh_status(state(), win());
  EXPECT_EQ(resets.count(), 0);
  EXPECT_EQ(changes.count(), 1);

  // The same participants in another order: the whole list.
  std::swap(s.peers[0], s.peers[1]);
  server.on("status", status_reply(s));
  refresh_status(state(), win());
  EXPECT_EQ(resets.count(), 1);
  EXPECT_EQ(model.rows()[0].name, "Бета");

  // One more participant: the whole list again.
  s.peers.push_back(peer(key_of('3'), "", "100.64.0.4", "offline"));
  server.on("status", status_reply(s));
  refresh_status(state(), win());
  EXPECT_EQ(resets.count(), 2);
  ASSERT_EQ(model.size(), 3u);
  EXPECT_EQ(model.rows()[2].name, "Компьютер 100.64.0.4");
}

TEST_F(RefreshTest, ConnectDialogClosesWhenTheListGrowsBeyondTheInvite) {
  services->state = "работает";
  server.on("status", status_reply(running_status()));
  server.on("invite", R"({"ok":true,"link":"zudiduvizi://pair?k=1&s=2"})");
  open();
  win().set_status_text("прежнее");
  raise("new_invite");
  ASSERT_TRUE(win().connect_dialog_open());
  EXPECT_EQ(state().invite_peer_count, std::optional<std::size_t>(2));

  // One removed and another added between two ticks: still two rows.
  core::api::Status s = running_status();
  s.peers[1] = peer(key_of('4'), "Гамма", "100.64.0.5");
  server.on("status", status_reply(s));
  on_refresh_tick(state(), win());
  EXPECT_TRUE(win().connect_dialog_open());
  EXPECT_EQ(win().status_text(), "прежнее");

  // A third participant arrives: the dialog closes with its name.
  s.peers.push_back(peer(key_of('5'), "Телефон", "100.64.0.6"));
  server.on("status", status_reply(s));
  on_refresh_tick(state(), win());
  EXPECT_FALSE(win().connect_dialog_open());
  EXPECT_EQ(win().status_text(), "Подключено устройство «Телефон».");
  // The count survives that tick and is cleared by the next one.
  EXPECT_TRUE(state().invite_peer_count.has_value());
  on_refresh_tick(state(), win());
  EXPECT_FALSE(state().invite_peer_count.has_value());

  // Closed by the window's own controls: the count goes on the next tick too.
  raise("new_invite");
  win().set_connect_dialog_open(false);
  on_refresh_tick(state(), win());
  EXPECT_FALSE(state().invite_peer_count.has_value());
}

TEST_F(RefreshTest, UpdateTextShownForFifteenTicks) {
  services->state = "работает";
  core::api::Status s = running_status();
  s.update = {"0.4.0", false, "Проверяю ленту обновлений", false};
  server.on("status", status_reply(s));
  server.on("update", ok_reply());
  open();
  raise("check_update");
  EXPECT_EQ(win().status_text(), "Проверяю обновления…");
  EXPECT_EQ(state().update_ticks, 15u);
  for (int i = 0; i < 15; ++i) {
    win().set_status_text("другое");
    on_refresh_tick(state(), win());
    EXPECT_EQ(win().status_text(), "Обновления: Проверяю ленту обновлений") << i;
  }
  EXPECT_EQ(state().update_ticks, 0u);
  win().set_status_text("другое");
  on_refresh_tick(state(), win());
  EXPECT_EQ(win().status_text(), "другое");

  // On a tick that also closes the dialog, the update text is what remains.
  server.on("invite", R"({"ok":true,"link":"zudiduvizi://pair?k=1&s=2"})");
  raise("new_invite");
  state().update_ticks = 1;
  s.peers.push_back(peer(key_of('6'), "Новый", "100.64.0.7"));
  server.on("status", status_reply(s));
  on_refresh_tick(state(), win());
  EXPECT_FALSE(win().connect_dialog_open());
  EXPECT_EQ(win().status_text(), "Обновления: Проверяю ленту обновлений");

  // An empty update text writes nothing, but the ticks still count down.
  s.update.text.clear();
  server.on("status", status_reply(s));
  state().update_ticks = 2;
  win().set_status_text("другое");
  on_refresh_tick(state(), win());
  EXPECT_EQ(win().status_text(), "другое");
  EXPECT_EQ(state().update_ticks, 1u);
}

TEST_F(RefreshTest, MissingTokenOrForeignAddressEndsBeforeAnyConnection) {
  services->state = "работает";
  remove_token();
  open();
  EXPECT_EQ(win().status_badge_text(), "Служба не отвечает: служба ещё не запускалась");
  EXPECT_TRUE(server.requests().empty());

  state().api_address = "192.0.2.1:47310";
  refresh_status(state(), win());
  EXPECT_EQ(win().status_badge_text(),
            "Служба не отвечает: 192.0.2.1:47310: адрес управления не локальный (допустимы только 127.0.0.0/8 и ::1)");
}

// The real service-control functions against an empty service registry.
TEST_F(RefreshTest, RealServiceManagerWithoutTheService) {
  TempFolder registry;
  ::setenv("VELMORA_SCM_DIR", (registry.path() / "reg").c_str(), 1);
  auto made = open_window(options, system_service_control(), clipboard);
  ASSERT_TRUE(made.ok()) << made.message();
  session = std::move(made.value());
  EXPECT_EQ(win().status_badge_text(), "Служба не установлена");
  EXPECT_EQ(win().service_button_text(), "Служба не установлена");
  EXPECT_FALSE(win().service_installed());

  const std::string start_error = velmora::service::start_service().message();
  ASSERT_FALSE(start_error.empty());
  raise("restart_service");
  EXPECT_EQ(win().status_text(), "Не получилось: " + start_error);
  session.reset();
  ::unsetenv("VELMORA_SCM_DIR");
}

}  // namespace
}  // namespace velmora::gui::testing
