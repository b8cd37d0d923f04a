// The window's seven handlers and the join worker, raised through the real
// window's callbacks against a scripted control server on loopback.
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include "gui/app_actions.h"
#include "gui/app_refresh.h"
#include "gui/qr.h"
#include "guiapp_fixture.h"

namespace velmora::gui::testing {
namespace {

using namespace std::chrono_literals;

const std::string kKey = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string line(const std::string& rest) { return std::string(R"({"token":")") + kToken + R"(",)" + rest + "}"; }

class ActionsTest : public GuiAppTest {
 protected:
  void SetUp() override {
    GuiAppTest::SetUp();
    services->state = "работает";
    core::api::Status s;
    s.adapter_up = true;
    s.addr = "100.64.0.1";
    server.on("status", status_reply(s));
  }
  // Types into the inputs and presses "Добавить".
  void add(const std::string& text, const std::string& name) {
    win().set_peer_input_text(text);
    win().set_peer_name_text(name);
    raise("add_participant", win().peer_input_text(), win().peer_name_text());
  }
};

TEST_F(ActionsTest, RequestLinesOfEveryCommand) {
  server.on("add_peer", R"({"ok":true,"addr":"100.64.3.4"})");
  server.on("remove_peer", ok_reply());
  server.on("invite", R"({"ok":true,"link":"zudiduvizi://pair?k=1&s=2"})");
  server.on("update", ok_reply());
  server.on("join", R"({"ok":true,"addr":"100.64.9.9"})");
  open();
  server.clear_requests();

  add("ключ: " + upper(kKey) + ".", "  Ноутбук \"Лены\" ");
  raise("remove_participant", key_of('b'));
  raise("new_invite");
  raise("check_update");  // nothing offered yet: a check only
  core::api::Status offered;
  offered.update.available = true;
  offered.update.latest = "0.4.0";
  state().last_status = offered;
  raise("check_update");
  const std::string link = "  ZUDIDUVIZI://pair?k=" + key_of('c') + "&s=AB ";
  add(link, "не используется");
  ASSERT_TRUE(wait_until([&] { return !win().busy(); }, 10s));

  std::vector<std::string> sent;
  for (const auto& r : server.requests())
    if (r.find(R"("cmd":"status")") == std::string::npos) sent.push_back(r);
  EXPECT_EQ(sent, (std::vector<std::string>{
                      line(R"("cmd":"add_peer","key":")" + kKey + R"(","name":"  Ноутбук \"Лены\" ")"),
                      line(R"("cmd":"remove_peer","key":")" + key_of('b') + R"(")"),
                      line(R"("cmd":"invite")"),
                      line(R"("cmd":"update","install":false)"),
                      line(R"("cmd":"update","install":true)"),
                      line(R"("cmd":"join","link":")" + link + R"(")"),
                  }));
}

TEST_F(ActionsTest, AddByKey) {
  open();
  // Success: inputs emptied, the address reported, an immediate refresh.
  server.on("add_peer", R"({"ok":true,"addr":"100.64.3.4"})");
  server.clear_requests();
  add(kKey, "Ноутбук");
  EXPECT_EQ(win().status_text(),
            "Добавлен 100.64.3.4. На том компьютере добавьте ключ этого — связь появится, когда оба знают друг "
            "друга.");
  EXPECT_EQ(win().peer_input_text(), "");
  EXPECT_EQ(win().peer_name_text(), "");
  ASSERT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(server.requests_of("status").size(), 1u);

  // Refused: the service's text, the inputs kept; a short key goes as typed.
  server.on("add_peer", error_reply("неверный ключ"));
  server.clear_requests();
  add("  " + kKey.substr(0, 63) + " ", "Ноутбук");
  EXPECT_EQ(win().status_text(), "Не добавлен: неверный ключ");
  EXPECT_EQ(win().peer_input_text(), "  " + kKey.substr(0, 63) + " ");
  EXPECT_EQ(win().peer_name_text(), "Ноутбук");
  EXPECT_EQ(server.requests(), (std::vector<std::string>{line(R"("cmd":"add_peer","key":")" +
                                                              kKey.substr(0, 63) + R"(","name":"Ноутбук")")}));

  // Nothing to add.
  server.clear_requests();
  add(" \t ", "x");
  EXPECT_EQ(win().status_text(),
            "Вставьте ключ другого компьютера: его показывает окно Velmora Сеть на том компьютере.");
  EXPECT_TRUE(server.requests().empty());

  // Service not reachable.
  state().api_address = "127.0.0.1:1";
  add(kKey, "");
  EXPECT_EQ(win().status_text(), "Не добавлен: служба не отвечает");
}

TEST_F(ActionsTest, JoinAnsweredAfterThreeSecondsShowsBusyThenTheResult) {
  server.on("join", R"({"ok":true,"addr":"100.64.9.9"})", 3000ms);
  open();
  const std::string link = "zudiduvizi://pair?k=" + key_of('c') + "&s=00";
  add(link, "имя");
  EXPECT_TRUE(win().busy());
  EXPECT_EQ(win().status_text(), "Подключаюсь по приглашению — до 30 секунд…");
  // The UI thread keeps running its event loop while the worker waits.
  const auto started = std::chrono::steady_clock::now();
  wait_until([] { return false; }, 1000ms);
  EXPECT_TRUE(win().busy());
  EXPECT_EQ(win().status_text(), "Подключаюсь по приглашению — до 30 секунд…");
  ASSERT_TRUE(wait_until([&] { return !win().busy(); }, 15s));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 2900ms);  // not before the reply
  EXPECT_EQ(win().status_text(), "Подключено: 100.64.9.9. То устройство добавило этот компьютер само.");
  EXPECT_EQ(win().peer_input_text(), "");
  EXPECT_EQ(win().peer_name_text(), "");
}

TEST_F(ActionsTest, JoinFailuresKeepTheInputs) {
  open();
  const std::string link = "Zudiduvizi://Pair?k=1";
  const struct {
    std::function<void()> arrange;
    std::string message;
  } cases[] = {
      {[&] { server.on("join", error_reply("приглашение просрочено")); }, "Не подключено: приглашение просрочено"},
      {[&] { server.on("join", R"({"ok":false})"); }, "Не подключено: "},
      {[&] { server.on("join", "не json"); }, ""},  // the client's own text, checked by prefix below
      {[&] { state().api_address = "127.0.0.1:1"; }, "Не подключено: служба не отвечает"},
  };
  for (const auto& c : cases) {
    state().api_address = server.address();
    c.arrange();
    add(link, "имя");
    ASSERT_TRUE(wait_until([&] { return !win().busy(); }, 10s));
    if (c.message.empty()) {
      EXPECT_TRUE(win().status_text().starts_with("Не подключено: ответ службы: ")) << win().status_text();
    } else {
      EXPECT_EQ(win().status_text(), c.message);
    }
    EXPECT_EQ(win().peer_input_text(), link);
    EXPECT_EQ(win().peer_name_text(), "имя");
  }
}

TEST_F(ActionsTest, JoinWorkerThatCannotStart) {
  open();
  state().start_worker = [](std::function<void()>) -> velmora::Status {
    return Error("Resource temporarily unavailable (os error 11)");
  };
  add("zudiduvizi://pair?k=1", "");
  EXPECT_FALSE(win().busy());
  EXPECT_EQ(win().status_text(), "Не подключено: Resource temporarily unavailable (os error 11)");
  EXPECT_TRUE(server.requests_of("join").empty());
}

TEST_F(ActionsTest, WithoutTokenNothingIsSent) {
  remove_token();
  open();
  server.clear_requests();
  add("zudiduvizi://pair?k=1", "");
  EXPECT_FALSE(win().busy());
  EXPECT_EQ(win().status_text(), "Служба ещё не запускалась.");
  add(kKey, "имя");
  EXPECT_EQ(win().status_text(), "Не добавлен: служба ещё не запускалась");
  raise("remove_participant", kKey);
  EXPECT_EQ(win().status_text(), "Не удалён: служба ещё не запускалась");
  raise("new_invite");
  EXPECT_EQ(win().status_text(), "Приглашение: служба ещё не запускалась");
  raise("check_update");
  EXPECT_EQ(win().status_text(), "Обновления: служба ещё не запускалась");
  process_events();
  EXPECT_TRUE(server.requests().empty());

  // A token file created later is picked up by the next call.
  write_token();
  server.on("remove_peer", ok_reply());
  raise("remove_participant", kKey);
  EXPECT_EQ(win().status_text(), "Участник удалён.");
}

TEST_F(ActionsTest, ForeignControlAddressIsRefusedBeforeTheToken) {
  remove_token();
  options.api_address = "10.1.2.3:47310";
  open();
  const std::string refusal = "10.1.2.3:47310: адрес управления не локальный (допустимы только 127.0.0.0/8 и ::1)";
  add("zudiduvizi://pair?k=1", "");
  EXPECT_FALSE(win().busy());
  EXPECT_EQ(win().status_text(), "Не подключено: " + refusal);
  add(kKey, "");
  EXPECT_EQ(win().status_text(), "Не добавлен: " + refusal);
}

TEST_F(ActionsTest, RemoveInviteAndUpdateMessages) {
  open();
  server.on("remove_peer", ok_reply());
  server.clear_requests();
  raise("remove_participant", kKey);
  EXPECT_EQ(win().status_text(), "Участник удалён.");
  EXPECT_EQ(server.requests_of("status").size(), 1u);  // refreshed at once
  server.on("remove_peer", error_reply("нет такого участника"));
  raise("remove_participant", kKey);
  EXPECT_EQ(win().status_text(), "Не удалён: нет такого участника");

  // Invite refused: nothing but the message changes.
  server.on("invite", error_reply("сеть не готова"));
  raise("new_invite");
  EXPECT_EQ(win().status_text(), "Приглашение: сеть не готова");
  EXPECT_FALSE(win().connect_dialog_open());
  EXPECT_EQ(win().invite_link(), "");
  EXPECT_TRUE(win().invite_qr().isNull());

  // Invite: QR, link, remembered row count, the dialog; no message.
  win().set_status_text("прежнее");
  const std::string link = "zudiduvizi://pair?k=" + key_of('a') + "&s=0011";
  server.on("invite", R"({"ok":true,"link":")" + link + R"("})");
  raise("new_invite");
  EXPECT_TRUE(win().connect_dialog_open());
  EXPECT_EQ(win().invite_link(), link);
  EXPECT_EQ(win().invite_qr(), *build_qr_image(link));
  EXPECT_EQ(win().status_text(), "прежнее");
  EXPECT_EQ(state().invite_peer_count, std::optional<std::size_t>(0));

  // A link too long for a QR code: the dialog still opens with it, the
  // previous picture stays.
  const QImage previous = win().invite_qr();
  const std::string long_link = "zudiduvizi://pair?k=1&n=" + std::string(3000, 'x');
  server.on("invite", R"({"ok":true,"link":")" + long_link + R"("})");
  raise("new_invite");
  EXPECT_EQ(win().status_text(), "QR не построился — отправьте ссылку.");
  EXPECT_EQ(win().invite_link(), long_link);
  EXPECT_EQ(win().invite_qr(), previous);
  EXPECT_TRUE(win().connect_dialog_open());

  // Update: install only when the last status offered it.
  server.on("update", ok_reply());
  state().update_ticks = 0;
  raise("check_update");
  EXPECT_EQ(win().status_text(), "Проверяю обновления…");
  EXPECT_EQ(state().update_ticks, 15u);
  core::api::Status offered;
  offered.update.available = true;
  state().last_status = offered;
  raise("check_update");
  EXPECT_EQ(win().status_text(),
            "Ставлю обновление: окно закроется, связь пропадёт на 10–20 секунд. Откройте Velmora Сеть снова через "
            "минуту.");
  server.on("update", error_reply("обновление уже идёт"));
  state().update_ticks = 3;
  raise("check_update");
  EXPECT_EQ(win().status_text(), "Обновления: обновление уже идёт");
  EXPECT_EQ(state().update_ticks, 3u);
}

TEST_F(ActionsTest, CopyAndPaste) {
  open();
  win().set_status_text("прежнее");
  raise("copy_text", "");
  raise("copy_text", "…");
  EXPECT_EQ(win().status_text(), "прежнее");
  EXPECT_FALSE(clipboard->text.has_value());

  raise("copy_text", "100.64.0.1");
  EXPECT_EQ(win().status_text(), "Скопирован IP-адрес: 100.64.0.1");
  EXPECT_EQ(clipboard->text, std::optional<std::string>("100.64.0.1"));
  raise("copy_text", kKey);
  EXPECT_EQ(win().status_text(), "Скопирован ключ: " + kKey);
  clipboard->busy = true;
  raise("copy_text", kKey);
  EXPECT_EQ(win().status_text(), "Буфер обмена занят другой программой — попробуйте ещё раз.");

  // Paste: nothing, blanks only, or a busy clipboard give the no-text message.
  const std::string no_text = "В буфере обмена нет текста — скопируйте ключ на другом компьютере.";
  for (std::optional<std::string> t : {std::optional<std::string>(), std::optional<std::string>(" \n\t ")}) {
    clipboard->busy = false;
    clipboard->text = t;
    win().set_status_text("прежнее");
    raise("paste");
    EXPECT_EQ(win().status_text(), no_text);
  }
  clipboard->busy = true;
  raise("paste");
  EXPECT_EQ(win().status_text(), no_text);
  clipboard->busy = false;

  // A text with two keys: the first goes into the input, no message.
  win().set_status_text("прежнее");
  clipboard->text = "мой " + upper(kKey) + ", его " + key_of('b');
  raise("paste");
  EXPECT_EQ(win().peer_input_text(), kKey);
  EXPECT_EQ(win().status_text(), "прежнее");

  // An invite link stays whole, so that "Добавить" joins through it.
  const std::string link = "ZUDIDUVIZI://pair?k=" + kKey + "&s=00112233";
  clipboard->text = "\n" + link + "  ";
  raise("paste");
  EXPECT_EQ(win().peer_input_text(), link);
  server.on("join", R"({"ok":true,"addr":"100.64.9.9"})");
  raise("add_participant", win().peer_input_text(), "");
  ASSERT_TRUE(wait_until([&] { return !win().busy(); }, 10s));
  EXPECT_EQ(server.requests_of("join").size(), 1u);
  EXPECT_TRUE(server.requests_of("add_peer").empty());
}

TEST_F(ActionsTest, RestartService) {
  open();
  const struct {
    std::optional<std::string> state;
    bool stop_fails;
    bool start_fails;
    std::vector<std::string> calls;
    const char* message;
  } cases[] = {
      {"работает", false, false, {"query", "stop", "start"}, "Служба запущена. Связь с участниками появится в течение 10–20 секунд."},
      {"работает", true, false, {"query", "stop"}, "Не получилось: служба не остановилась за 15 с"},
      {"работает", false, true, {"query", "stop", "start"}, "Не получилось: запуск службы: IO error in winapi call"},
      {"остановлена", false, false, {"query", "start"}, "Служба запущена. Связь с участниками появится в течение 10–20 секунд."},
      {"запускается", false, false, {"query", "start"}, "Служба запущена. Связь с участниками появится в течение 10–20 секунд."},
      {std::nullopt, false, true, {"query", "start"}, "Не получилось: запуск службы: IO error in winapi call"},
  };
  for (const auto& c : cases) {
    services->state = c.state;
    services->stop_result = c.stop_fails ? velmora::Status(Error("служба не остановилась за 15 с")) : velmora::Status();
    services->start_result =
        c.start_fails ? velmora::Status(Error("запуск службы: IO error in winapi call")) : velmora::Status();
    services->calls.clear();
    server.clear_requests();
    raise("restart_service");
    EXPECT_EQ(win().status_text(), c.message);
    // Then a refresh, in every case (its service query included).
    std::vector<std::string> want = c.calls;
    want.push_back("query");
    EXPECT_EQ(services->calls, want) << c.message;
    EXPECT_EQ(server.requests_of("status").size(), 1u);
  }
}

TEST_F(ActionsTest, JoinOutcomeAfterTheWindowIsGoneIsDropped) {
  server.on("join", R"({"ok":true,"addr":"100.64.9.9"})", 500ms);
  open();
  add("zudiduvizi://pair?k=1", "");
  ASSERT_TRUE(win().busy());
  session.reset();
  // The worker finishes after the window's side is torn down.
  std::this_thread::sleep_for(900ms);
  process_events();
  EXPECT_EQ(server.requests_of("join").size(), 1u);
}

}  // namespace
}  // namespace velmora::gui::testing

namespace velmora::gui::testing {
namespace {

// The whole road on the shown window: typing into the key field, clicking
// "Добавить", the message line and the new row, then "Перезапустить службу".
TEST_F(ActionsTest, ShownWindowClicksReachTheService) {
  core::api::Status s;
  s.adapter_up = true;
  s.addr = "100.64.0.1";
  server.on("status", status_reply(s));
  server.on("add_peer", R"({"ok":true,"addr":"100.64.3.4"})");
  open();
  QQuickWindow* qw = win().quick_window();
  qw->resize(900, 680);
  qw->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(qw));
  process_events();
  EXPECT_EQ(win().element("status_badge")->property("text").toString(), QStringLiteral("Работает"));

  QQuickItem* key_field = win().element("key_field");
  ASSERT_NE(key_field, nullptr);
  key_field->forceActiveFocus();
  for (char c : kKey) QTest::keyClick(qw, c);
  process_events();
  ASSERT_EQ(win().peer_input_text(), kKey);

  s.peers = {peer(kKey, "", "100.64.3.4", "offline")};
  server.on("status", status_reply(s));
  auto click = [&](const char* name) {
    QQuickItem* it = win().element(name);
    ASSERT_NE(it, nullptr) << name;
    const QPoint at = it->mapToScene(QPointF(it->width() / 2, it->height() / 2)).toPoint();
    QTest::mouseClick(qw, Qt::LeftButton, Qt::NoModifier, at);
    process_events();
  };
  click("add_button");
  EXPECT_EQ(server.requests_of("add_peer"),
            (std::vector<std::string>{line(R"("cmd":"add_peer","key":")" + kKey + R"(","name":"")")}));
  EXPECT_TRUE(win().element("message_line")->property("text").toString().startsWith(QStringLiteral("Добавлен 100.64.3.4.")));
  EXPECT_EQ(win().peer_input_text(), "");
  ASSERT_EQ(state().peer_model->size(), 1u);
  EXPECT_EQ(state().peer_model->rows()[0].name, "Компьютер 100.64.3.4");

  services->calls.clear();
  click("service_button");
  EXPECT_EQ(services->calls, (std::vector<std::string>{"query", "stop", "start", "query"}));
  EXPECT_EQ(win().status_text(), "Служба запущена. Связь с участниками появится в течение 10–20 секунд.");
  qw->hide();
}

}  // namespace
}  // namespace velmora::gui::testing
