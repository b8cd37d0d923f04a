// The main window through its facade: initial values, bindings, the add
// form and its keys, focus order, geometry, pixels and accessibility.
#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QClipboard>
#include <QGuiApplication>
#include <QTest>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

#include "gui_fixture.h"

namespace velmora::gui::testing {
namespace {

// Every callback of the window, counted with its last arguments.
struct Calls {
  std::vector<std::pair<std::string, std::string>> add;
  std::vector<std::string> copy;
  std::vector<std::string> remove;
  int invite = 0, paste = 0, restart = 0, update = 0;

  void install(AppWindow& w) {
    w.on_add_participant([this](std::string t, std::string n) { add.emplace_back(t, n); });
    w.on_copy_text([this](std::string t) { copy.push_back(t); });
    w.on_remove_participant([this](std::string k) { remove.push_back(k); });
    w.on_new_invite([this] { ++invite; });
    w.on_paste([this] { ++paste; });
    w.on_restart_service([this] { ++restart; });
    w.on_check_update([this] { ++update; });
  }
};

QColor rgb(const char* hex) { return QColor(QString::fromLatin1(hex)); }

TEST_F(WindowTest, FreshWindowHasItsInitialValues) {
  EXPECT_FALSE(qw->isVisible());
  EXPECT_EQ(qw->title(), QString("Velmora Сеть"));
  EXPECT_FALSE(qw->icon().isNull());
  EXPECT_EQ(win->status_text(), "");
  EXPECT_EQ(win->status_badge_text(), "Подключаюсь к службе…");
  EXPECT_EQ(win->status_kind(), 0);
  EXPECT_EQ(win->relay_text(), "");
  EXPECT_EQ(win->my_address(), "…");
  EXPECT_EQ(win->my_key(), "");
  EXPECT_EQ(win->version_text(), "");
  EXPECT_EQ(win->update_button_text(), "Проверить обновления");
  EXPECT_FALSE(win->update_available());
  EXPECT_EQ(win->service_button_text(), "Перезапустить службу");
  EXPECT_TRUE(win->service_installed());
  EXPECT_FALSE(win->busy());
  EXPECT_FALSE(win->connect_dialog_open());
  EXPECT_EQ(win->invite_link(), "");
  EXPECT_TRUE(win->invite_qr().isNull());
  EXPECT_EQ(win->peer_input_text(), "");
  EXPECT_EQ(win->peer_name_text(), "");
  ASSERT_NE(win->peers(), nullptr);
  EXPECT_EQ(win->peers()->size(), 0u);

  show();
  EXPECT_EQ(text_of("header_line"), QString("Velmora Сеть · этот компьютер"));
  EXPECT_EQ(text_of("status_badge"), QString("Подключаюсь к службе…"));
  EXPECT_EQ(text_of("address_text"), QString("…"));
  EXPECT_EQ(text_of("key_text"), QString("Ключ: "));
  EXPECT_EQ(text_of("relay_line"), QString());
  EXPECT_EQ(text_of("message_line"), QString());
  EXPECT_EQ(text_of("update_button"), QString("Проверить обновления"));
  EXPECT_EQ(color_of("update_button", "text_color"), rgb("#6B7385"));
  EXPECT_EQ(text_of("service_button"), QString("Перезапустить службу"));
  EXPECT_TRUE(item("service_button")->isEnabled());
  EXPECT_EQ(text_of("add_button"), QString("Добавить"));
  EXPECT_TRUE(item("add_button")->isEnabled());
  EXPECT_EQ(item("key_field")->property("placeholderText").toString(),
            QString("Ключ другого устройства или ссылка-приглашение"));
  EXPECT_EQ(item("name_field")->property("placeholderText").toString(), QString("Имя, например «Склад»"));
  // The participants card shows the hint; no dialog exists.
  EXPECT_NE(item("empty_hint")->property("item").value<QObject*>(), nullptr);
  EXPECT_EQ(item("peer_list")->property("item").value<QObject*>(), nullptr);
  EXPECT_EQ(item("connect_dialog")->property("item").value<QObject*>(), nullptr);
  EXPECT_EQ(item("about_dialog")->property("item").value<QObject*>(), nullptr);
  save_grab("initial.png");
}

TEST_F(WindowTest, PropertiesDriveTextsColoursAndStates) {
  show();
  win->set_version_text("0.3.5");
  settle();
  EXPECT_EQ(text_of("header_line"), QString("Velmora Сеть 0.3.5 · этот компьютер"));
  win->set_version_text("");
  settle();
  EXPECT_EQ(text_of("header_line"), QString("Velmora Сеть · этот компьютер"));

  win->set_my_address("100.64.12.34");
  win->set_my_key("ab12");
  win->set_relay_text("через сервер Velmora — до 2 Мбит/с на участника");
  win->set_status_text("Участник удалён.");
  win->set_status_badge_text("Работает");
  win->set_status_kind(1);
  settle();
  EXPECT_EQ(text_of("address_text"), QString("100.64.12.34"));
  EXPECT_EQ(text_of("key_text"), QString("Ключ: ab12"));
  EXPECT_EQ(text_of("relay_line"), QString("через сервер Velmora — до 2 Мбит/с на участника"));
  EXPECT_EQ(text_of("message_line"), QString("Участник удалён."));
  EXPECT_EQ(text_of("status_badge"), QString("Работает"));

  // The update flag only recolours the button; it stays clickable.
  Calls calls;
  calls.install(*win);
  win->set_update_button_text("Установить 0.4.0");
  win->set_update_available(true);
  settle();
  EXPECT_EQ(text_of("update_button"), QString("Установить 0.4.0"));
  EXPECT_EQ(color_of("update_button", "text_color"), rgb("#2F6BFF"));
  click("update_button");
  EXPECT_EQ(calls.update, 1);
  win->set_update_available(false);
  settle();
  EXPECT_EQ(color_of("update_button", "text_color"), rgb("#6B7385"));
  click("update_button");
  EXPECT_EQ(calls.update, 2);

  // Not installed: the service button is greyed out and ignores clicks.
  win->set_service_button_text("Служба не установлена");
  win->set_service_installed(false);
  settle();
  EXPECT_EQ(text_of("service_button"), QString("Служба не установлена"));
  EXPECT_FALSE(item("service_button")->isEnabled());
  click("service_button");
  EXPECT_EQ(calls.restart, 0);
  win->set_service_installed(true);
  settle();
  click("service_button");
  EXPECT_EQ(calls.restart, 1);

  // Busy: the add button's text and state and the key placeholder follow.
  win->set_busy(true);
  settle();
  EXPECT_EQ(text_of("add_button"), QString("Подключаюсь…"));
  EXPECT_FALSE(item("add_button")->isEnabled());
  EXPECT_EQ(item("key_field")->property("placeholderText").toString(), QString("Подключаюсь по приглашению…"));
  EXPECT_TRUE(item("key_field")->isEnabled());
  EXPECT_TRUE(item("name_field")->isEnabled());
  win->set_busy(false);
  settle();
  EXPECT_EQ(text_of("add_button"), QString("Добавить"));
  EXPECT_TRUE(item("add_button")->isEnabled());
}

TEST_F(WindowTest, BadgeBodyAndDotColoursByKind) {
  show();
  win->set_status_badge_text("Работает");
  struct Case {
    int kind;
    const char* body;
    const char* fg;
  };
  const Case cases[] = {{1, "#E3F6EA", "#12A150"}, {2, "#FFF1D6", "#B26A00"}, {3, "#FDE4E4", "#D23C3C"},
                        {0, "#ECEEF3", "#7B8294"}, {4, "#ECEEF3", "#7B8294"}, {-1, "#ECEEF3", "#7B8294"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    win->set_status_kind(c.kind);
    const QImage img = grab();
    const QRectF badge = rect("status_badge");
    EXPECT_EQ(badge.height(), 24);
    // Left of the dot, on the body's vertical centre; then the dot's centre.
    EXPECT_EQ(QColor(img.pixel(int(badge.x()) + 5, int(badge.y()) + 12)), rgb(c.body));
    EXPECT_EQ(QColor(img.pixel(int(badge.x()) + 13, int(badge.y()) + 12)), rgb(c.fg));
    EXPECT_EQ(item("status_badge")->findChild<QQuickItem*>("badge_label")->property("color").value<QColor>(),
              rgb(c.fg));
  }
  // The badge follows its text's width: 26 px more than the label.
  QQuickItem* label = item("status_badge")->findChild<QQuickItem*>("badge_label");
  win->set_status_badge_text("");
  settle();
  EXPECT_EQ(rect("status_badge").width(), 26);
  win->set_status_badge_text("Служба не установлена");
  settle();
  EXPECT_DOUBLE_EQ(rect("status_badge").width(), label->implicitWidth() + 26);
  // It stays at the right end of the header row.
  EXPECT_NEAR(rect("status_badge").right(), rect("header_row").right(), 0.5);
}

TEST_F(WindowTest, AddTriggersPassBothTextsAlsoWhileBusy) {
  show();
  // No handler yet: raising does nothing.
  click("add_button");
  Calls calls;
  calls.install(*win);

  QQuickItem* key_field = item("key_field");
  key_field->forceActiveFocus();
  QTest::keyClick(qw, Qt::Key_A, Qt::NoModifier);
  QTest::keyClick(qw, Qt::Key_B, Qt::NoModifier);
  settle();
  EXPECT_EQ(win->peer_input_text(), "ab");
  win->set_peer_name_text("Склад");
  settle();
  EXPECT_EQ(item("name_field")->property("text").toString(), QString("Склад"));

  key(key_field, Qt::Key_Return, Qt::NoModifier, "\r");
  key(item("name_field"), Qt::Key_Enter, Qt::NoModifier, "\r");
  click("add_button");
  ASSERT_EQ(calls.add.size(), 3u);
  for (const auto& call : calls.add) {
    EXPECT_EQ(call.first, "ab");
    EXPECT_EQ(call.second, "Склад");
  }

  win->set_busy(true);
  settle();
  key(key_field, Qt::Key_Return, Qt::NoModifier, "\r");
  key(item("name_field"), Qt::Key_Return, Qt::NoModifier, "\r");
  EXPECT_EQ(calls.add.size(), 5u);
  click("add_button");
  EXPECT_EQ(calls.add.size(), 5u);

  // The application clears the fields after a success.
  win->set_peer_input_text("");
  win->set_peer_name_text("");
  settle();
  EXPECT_EQ(key_field->property("text").toString(), QString());
  EXPECT_EQ(item("name_field")->property("text").toString(), QString());
  // An empty form still raises the callback: the form validates nothing.
  win->set_busy(false);
  settle();
  click("add_button");
  ASSERT_EQ(calls.add.size(), 6u);
  EXPECT_EQ(calls.add.back(), std::make_pair(std::string(), std::string()));
}

TEST_F(WindowTest, PasteShortcutInTheKeyField) {
  show();
  Calls calls;
  calls.install(*win);
  QQuickItem* key_field = item("key_field");
  struct Case {
    Qt::KeyboardModifiers mods;
    const char* text;
    int pastes;
    const char* field_after;
  };
  const Case cases[] = {
      {Qt::ControlModifier, "м", 1, ""},
      {Qt::ControlModifier, "М", 1, ""},
      {Qt::ControlModifier | Qt::ShiftModifier, "М", 1, ""},
      {Qt::ControlModifier | Qt::AltModifier, "м", 1, ""},
      {Qt::NoModifier, "м", 0, "м"},
      {Qt::ShiftModifier, "М", 0, "М"},
      // Ctrl+V on a Latin layout is the field's own paste.
      {Qt::ControlModifier, "\x16", 0, "из буфера"},
  };
  QGuiApplication::clipboard()->setText("из буфера");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    win->set_peer_input_text("");
    calls.paste = 0;
    key(key_field, Qt::Key_V, c.mods, QString::fromUtf8(c.text));
    EXPECT_EQ(calls.paste, c.pastes);
    EXPECT_EQ(key_field->property("text").toString(), QString::fromUtf8(c.field_after));
  }
  // The paste button raises the same callback.
  calls.paste = 0;
  click("paste_button");
  EXPECT_EQ(calls.paste, 1);
}

TEST_F(WindowTest, SetPeerInputTextWritesAndFocusesTheKeyField) {
  show();
  item("name_field")->forceActiveFocus();
  settle();
  win->set_peer_input_text("0123abcd");
  settle();
  EXPECT_EQ(item("key_field")->property("text").toString(), QString("0123abcd"));
  EXPECT_EQ(win->peer_input_text(), "0123abcd");
  EXPECT_TRUE(item("key_field")->hasActiveFocus());
  item("name_field")->forceActiveFocus();
  win->set_peer_input_text("");
  settle();
  EXPECT_EQ(item("key_field")->property("text").toString(), QString());
  EXPECT_TRUE(item("key_field")->hasActiveFocus());
}

TEST_F(WindowTest, ButtonsRaiseTheirCallbacks) {
  show();
  Calls calls;
  calls.install(*win);
  click("copy_ip_button");
  click("copy_key_button");
  win->set_my_address("100.64.0.7");
  win->set_my_key("beef");
  settle();
  click("copy_ip_button");
  click("copy_key_button");
  EXPECT_EQ(calls.copy, (std::vector<std::string>{"…", "", "100.64.0.7", "beef"}));
  click("connect_button");
  EXPECT_EQ(calls.invite, 1);
  // A handler replaced by a new one: only the new one runs.
  int replaced = 0;
  win->on_new_invite([&] { ++replaced; });
  click("connect_button");
  EXPECT_EQ(calls.invite, 1);
  EXPECT_EQ(replaced, 1);
  click("about_button");
  EXPECT_NE(item("about_dialog")->property("item").value<QObject*>(), nullptr);
}

TEST_F(WindowTest, TabVisitsTheStandardWidgetsInElementOrder) {
  show();
  const char* order[] = {"connect_button", "key_field", "name_field", "add_button", "service_button",
                         "connect_button"};
  item(order[0])->forceActiveFocus();
  settle();
  for (size_t i = 1; i < std::size(order); ++i) {
    QTest::keyClick(qw, Qt::Key_Tab);
    settle();
    EXPECT_TRUE(item(order[i])->hasActiveFocus()) << "after " << order[i - 1];
  }
}

TEST_F(WindowTest, GeometryAtTheDefaultSizeAndOnResize) {
  EXPECT_EQ(qw->minimumSize(), QSize(780, 560));
  EXPECT_EQ(qw->size(), QSize(900, 680));
  show(900, 680);
  const QImage img = grab();
  ASSERT_EQ(img.size(), QSize(900, 680));
  EXPECT_EQ(QColor(img.pixel(5, 5)), rgb("#F3F5FA"));
  EXPECT_EQ(rect("header_card"), QRectF(20, 20, 860, 148));
  EXPECT_EQ(rect("peers_card").top(), 182);
  EXPECT_EQ(rect("peers_card").left(), 20);
  EXPECT_EQ(rect("peers_card").width(), 860);
  // Inside the cards: white bodies, the header's gradient from blue to violet.
  EXPECT_EQ(QColor(img.pixel(40, 300)), rgb("#FFFFFF"));
  const QColor header_left = img.pixel(30, 30), header_right = img.pixel(870, 160);
  EXPECT_LT(header_left.red(), header_right.red());
  EXPECT_GT(header_left.blue(), 200);
  // The rows of the header sit inside the card's padding.
  EXPECT_EQ(rect("header_row").topLeft(), QPointF(40, 36));
  EXPECT_EQ(rect("header_row").width(), 820);
  EXPECT_EQ(rect("logo_image"), QRectF(42, 38, 20, 20));
  EXPECT_EQ(item("logo_image")->property("status").toInt(), 1);  // loaded from the program itself
  EXPECT_EQ(rect("header_row").height(), 24);
  EXPECT_EQ(rect("key_row").height(), 26);
  // The IP button is centred beside the large address; the key button sits
  // at the top of its row.
  EXPECT_NEAR(rect("copy_ip_button").center().y(), rect("address_row").center().y(), 0.5);
  EXPECT_EQ(rect("copy_key_button").top(), rect("key_row").top());
  EXPECT_EQ(rect("copy_key_button").height(), 26);
  EXPECT_EQ(rect("input_row").width(), 828);
  EXPECT_EQ(rect("bottom_row").width(), 860);
  save_grab("geometry_900x680.png");

  const QRectF header = rect("header_card"), peers = rect("peers_card"), add = rect("add_card"),
               bottom = rect("bottom_row");
  EXPECT_EQ(bottom.bottom(), 660);
  resize(900, 900);
  EXPECT_EQ(rect("header_card"), header);
  EXPECT_EQ(rect("peers_card").height(), peers.height() + 220);
  EXPECT_EQ(rect("add_card"), add.translated(0, 220));
  EXPECT_EQ(rect("bottom_row"), bottom.translated(0, 220));
}

TEST_F(WindowTest, KeyAndNameFieldsShareTheRowThreeToOne) {
  show(1100, 680);
  const double key_1100 = rect("key_area").width(), name_1100 = rect("name_field").width();
  resize(1300, 680);
  EXPECT_DOUBLE_EQ(rect("key_area").width() - key_1100, 3 * (rect("name_field").width() - name_1100));
  EXPECT_GT(rect("name_field").width(), name_1100);
  resize(780, 560);
  EXPECT_EQ(rect("name_field").width(), 170);
  EXPECT_EQ(rect("key_field").width(), rect("key_area").width());
  // The paste button and the add button keep their own widths.
  EXPECT_EQ(rect("paste_button").width(), item("paste_button")->implicitWidth());
}

TEST_F(WindowTest, LongTextsElideOrWrap) {
  show(900, 680);
  win->set_my_key(std::string(120, 'f'));
  settle();
  QQuickItem* key_text = item("key_text");
  EXPECT_EQ(key_text->width(), 560);
  EXPECT_TRUE(key_text->property("truncated").toBool());
  EXPECT_NEAR(rect("copy_key_button").left(), rect("key_text").right() + 8, 1);
  resize(780, 560);
  EXPECT_EQ(key_text->width(), 560);
  resize(900, 680);

  const QRectF peers = rect("peers_card"), bottom = rect("bottom_row"), update = rect("update_button");
  win->set_status_text(QString("Не подключено: ").repeated(12).toStdString());
  settle();
  const double grown = rect("bottom_row").height() - bottom.height();
  EXPECT_GT(grown, 10);
  EXPECT_EQ(rect("peers_card").height(), peers.height() - grown);
  EXPECT_EQ(rect("update_button").top(), rect("bottom_row").top());
  EXPECT_EQ(rect("update_button").height(), update.height());
  EXPECT_EQ(rect("service_button").height(), rect("bottom_row").height());
  EXPECT_LE(rect("message_line").right() + 10, rect("update_button").left() + 0.5);
  // The participants card never shrinks below its header and the hint.
  win->set_status_text(QString("Не подключено: ").repeated(60).toStdString());
  settle();
  EXPECT_GE(rect("empty_hint").height(), item("empty_hint_text")->height());
  EXPECT_GE(rect("empty_hint").top(), rect("peers_header").bottom() + 10);
  save_grab("long_texts.png");
}

// A key or an invite link after the copy message is one word longer than
// the line: it breaks inside the width beside the three buttons.
TEST_F(WindowTest, UnbrokenWordsInTheStatusLineWrapBesideTheButtons) {
  show(780, 560);
  const std::string key = "3f9a" + std::string(56, '7') + "c0de";
  const std::string link = "zudiduvizi://pair?k=" + key + "&s=" + std::string(43, 'Q') + "&n=%D0%A1%D0%BA%D0%BB%D0%B0%D0%B4";
  for (const std::string& text : {"Скопирован ключ: " + key, "Скопирована ссылка: " + link, key}) {
    SCOPED_TRACE(text);
    win->set_status_text(text);
    settle();
    QQuickItem* line = item("message_line");
    const QRectF box = rect("message_line");
    EXPECT_GT(line->property("lineCount").toInt(), 1);
    // Painted inside its own box, which ends before the buttons of the row.
    EXPECT_LE(line->property("contentWidth").toDouble(), box.width() + 0.5);
    EXPECT_LE(box.right() + 10, rect("update_button").left() + 0.5);
    EXPECT_LE(rect("update_button").right() + 10, rect("about_button").left() + 0.5);
    EXPECT_LE(box.height(), rect("bottom_row").height() + 0.5);
    EXPECT_LE(rect("service_button").right(), 760.5);
  }
  save_grab("long_key_status_780x560.png");
}

// A long error in the badge is cut at what the header row leaves and shows
// whole as a tooltip; short texts keep their natural width.
TEST_F(WindowTest, LongBadgeTextStaysInsideTheHeaderCard) {
  show(780, 560);
  const QString error = "Служба не отвечает: ответ службы: Connection timed out (os error 110)";
  win->set_status_kind(3);
  win->set_status_badge_text(error.toStdString());
  settle();
  QQuickItem* badge = item("status_badge");
  QQuickItem* label = badge->findChild<QQuickItem*>("badge_label");
  ASSERT_NE(label, nullptr);
  const QRectF box = rect(badge), row = rect("header_row"), card = rect("header_card");
  EXPECT_LE(box.right(), row.right() + 0.5);
  EXPECT_LE(box.right(), card.right() - 20 + 0.5);
  EXPECT_GE(box.left(), rect("header_line").right() + 8 - 0.5);
  EXPECT_EQ(box.height(), 24);
  EXPECT_TRUE(label->property("truncated").toBool());
  EXPECT_LE(rect(label).right(), box.right() - 5 + 0.5);
  EXPECT_EQ(label->property("text").toString(), error);
  save_grab("long_badge_780x560.png");

  // Hovering shows the whole text.
  QTest::mouseMove(qw, box.center().toPoint());
  // The tooltip's text sits in the window's overlay, outside the badge.
  std::function<bool(QQuickItem*)> tooltip_shown = [&](QQuickItem* it) {
    if (it != label && it != badge && it->isVisible() && it->property("text").toString() == error &&
        !badge->isAncestorOf(it))
      return true;
    for (QQuickItem* child : it->childItems())
      if (tooltip_shown(child)) return true;
    return false;
  };
  bool shown = false;
  for (int i = 0; i < 40 && !shown; ++i) {
    QTest::qWait(50);
    shown = tooltip_shown(qw->contentItem());
  }
  EXPECT_TRUE(shown);

  // A short text is never cut.
  win->set_status_badge_text("Работает");
  settle();
  EXPECT_FALSE(label->property("truncated").toBool());
  EXPECT_DOUBLE_EQ(rect(badge).width(), label->implicitWidth() + 26);
  EXPECT_NEAR(rect(badge).right(), rect("header_row").right(), 0.5);
}

// The standard push buttons have room beside their texts, and the primary
// button's emphasis (a filled accent body) is not its keyboard focus mark:
// focus on it still shows.
TEST_F(WindowTest, PushButtonsHavePaddingAndAPrimaryLookApartFromFocus) {
  show();
  click("about_button");
  win->set_connect_dialog_open(true);
  settle();
  for (const char* name : {"connect_button", "add_button", "service_button", "done_button", "about_close_button"}) {
    SCOPED_TRACE(name);
    QQuickItem* b = item(name);
    ASSERT_NE(b, nullptr);
    EXPECT_GE(b->property("leftPadding").toDouble(), 12);
    EXPECT_GE(b->property("rightPadding").toDouble(), 12);
    auto* content = b->property("contentItem").value<QQuickItem*>();
    ASSERT_NE(content, nullptr);
    EXPECT_GE(b->implicitWidth(), content->implicitWidth() + 24);
  }
  click("about_close_button");
  win->set_connect_dialog_open(false);
  settle();
  ASSERT_EQ(item("about_dialog")->property("item").value<QObject*>(), nullptr);

  QQuickItem* connect = item("connect_button");
  QQuickItem* add = item("add_button");
  item("name_field")->forceActiveFocus();
  const QRect area = rect(connect).toAlignedRect().adjusted(-3, -3, 3, 3);
  const QImage rest = grab().copy(area);
  save_grab("buttons.png");
  // The primary body is the accent colour; a plain button's is not.
  const QPoint body = QPoint(6, int(rect(connect).height() / 2)) + QPoint(3, 3);
  EXPECT_EQ(QColor(rest.pixel(body)).name(), rgb("#2F6BFF").name());
  const QImage plain = grab().copy(rect(add).toAlignedRect());
  EXPECT_NE(QColor(plain.pixel(6, int(rect(add).height() / 2))).name(), rgb("#2F6BFF").name());

  connect->forceActiveFocus(Qt::TabFocusReason);
  settle();
  ASSERT_TRUE(connect->property("visualFocus").toBool());
  const QImage focused = grab().copy(area);
  save_grab("buttons_focus.png");
  EXPECT_TRUE(focused != rest);
}

// Collects the accessible elements under `iface` in tree order.
void collect(QAccessibleInterface* iface, std::vector<QAccessibleInterface*>& out) {
  for (int i = 0; i < iface->childCount(); ++i) {
    QAccessibleInterface* child = iface->child(i);
    if (!child) continue;
    out.push_back(child);
    collect(child, out);
  }
}

// Assistive technology is active before the window is built, as with a
// screen reader that runs when the program starts.
class AccessibleWindowTest : public WindowTest {
 protected:
  void SetUp() override {
    QAccessible::setActive(true);
    WindowTest::SetUp();
  }
};

TEST_F(AccessibleWindowTest, AccessibleRolesAndNames) {
  show();
  Calls calls;
  calls.install(*win);
  win->set_my_address("100.64.1.2");
  win->set_my_key("cafe");
  settle();
  QAccessibleInterface* root = QAccessible::queryAccessibleInterface(qw);
  ASSERT_NE(root, nullptr);
  std::vector<QAccessibleInterface*> all;
  collect(root, all);
  std::vector<std::pair<QAccessible::Role, QString>> seen;
  for (auto* a : all) seen.emplace_back(a->role(), a->text(QAccessible::Name));

  // The header card, in element order.
  const std::vector<std::pair<QAccessible::Role, QString>> header = {
      {QAccessible::Graphic, ""},
      {QAccessible::StaticText, "Velmora Сеть · этот компьютер"},
      {QAccessible::StaticText, "Подключаюсь к службе…"},
      {QAccessible::StaticText, "100.64.1.2"},
      {QAccessible::StaticText, "Копировать IP"},
      {QAccessible::StaticText, "Ключ: cafe"},
      {QAccessible::StaticText, "Копировать ключ"},
  };
  ASSERT_GE(seen.size(), header.size());
  for (size_t i = 0; i < header.size(); ++i) {
    EXPECT_EQ(seen[i].first, header[i].first) << i;
    EXPECT_EQ(seen[i].second, header[i].second) << i;
  }

  auto find = [&](QAccessible::Role role, const QString& name) -> QAccessibleInterface* {
    for (auto* a : all)
      if (a->role() == role && a->text(QAccessible::Name) == name) return a;
    return nullptr;
  };
  for (const char* name : {"Участники сети", "Добавить участника", "Вставить", "О программе",
                           "Проверить обновления"})
    EXPECT_NE(find(QAccessible::StaticText, name), nullptr) << name;
  QAccessibleInterface* connect = find(QAccessible::Button, "Подключить устройство (QR)");
  QAccessibleInterface* add = find(QAccessible::Button, "Добавить");
  QAccessibleInterface* service = find(QAccessible::Button, "Перезапустить службу");
  ASSERT_TRUE(connect && add && service);
  std::vector<QAccessibleInterface*> fields;
  for (auto* a : all)
    if (a->role() == QAccessible::EditableText) fields.push_back(a);
  ASSERT_EQ(fields.size(), 2u);
  win->set_peer_input_text("0a0b");
  settle();
  EXPECT_EQ(fields[0]->text(QAccessible::Value), QString("0a0b"));
  EXPECT_EQ(fields[0]->text(QAccessible::Description), QString("Ключ другого устройства или ссылка-приглашение"));
  EXPECT_EQ(fields[1]->text(QAccessible::Description), QString("Имя, например «Склад»"));
  // No element of an action button is announced as a button.
  EXPECT_EQ(find(QAccessible::Button, "Вставить"), nullptr);

  // The default action of a standard button acts like a click.
  ASSERT_NE(add->actionInterface(), nullptr);
  add->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  settle();
  EXPECT_EQ(calls.add.size(), 1u);
  win->set_busy(true);
  settle();
  add->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  settle();
  EXPECT_EQ(calls.add.size(), 1u);
  connect->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  settle();
  EXPECT_EQ(calls.invite, 1);
}

TEST_F(AccessibleWindowTest, RowsAndDialogsExposeTheirTexts) {
  show();
  PeerItem p;
  p.address = "100.64.0.9";
  p.avatar = "С";
  p.key = std::string(64, 'b');
  p.name = "Склад";
  p.rtt_text = "8 мс";
  p.link_text = "напрямую";
  p.traffic_text = "принято 0 Б · отправлено 0 Б";
  p.link_kind = 1;
  win->peers()->set_rows({p});
  win->set_connect_dialog_open(true);
  settle();
  std::vector<QAccessibleInterface*> all;
  collect(QAccessible::queryAccessibleInterface(qw), all);
  auto has = [&](QAccessible::Role role, const QString& name) {
    for (auto* a : all)
      if (a->role() == role && a->text(QAccessible::Name) == name) return true;
    return false;
  };
  for (const char* text : {"С", "Склад", "100.64.0.9", "напрямую", "8 мс", "принято 0 Б · отправлено 0 Б",
                           "Копировать IP", "Удалить", "Подключить устройство", "Новая ссылка",
                           "Копировать ссылку"})
    EXPECT_TRUE(has(QAccessible::StaticText, text)) << text;
  EXPECT_FALSE(has(QAccessible::Button, "Удалить"));
  EXPECT_TRUE(has(QAccessible::Button, "Готово"));
  int graphics = 0;
  for (auto* a : all) graphics += a->role() == QAccessible::Graphic;
  EXPECT_EQ(graphics, 2);  // the logo and the QR image

  // "Готово" closes the dialog through its default action as well.
  for (auto* a : all)
    if (a->role() == QAccessible::Button && a->text(QAccessible::Name) == "Готово")
      a->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  settle();
  EXPECT_FALSE(win->connect_dialog_open());
}

TEST(AppWindowPlatform, NoDisplayIsAnErrorNotAnAbort) {
  // Runs in a fresh process, before any UI platform exists.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        unsetenv("QT_QPA_PLATFORM");
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        auto made = AppWindow::create();
        std::fprintf(stderr, "%s\n", made.ok() ? "created" : made.message().c_str());
        std::exit(made.ok() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "нет графической среды");
}

TEST_F(WindowTest, RunShowsTheWindowUntilItIsClosed) {
  bool shown_while_running = false;
  QTimer::singleShot(0, [&] {
    shown_while_running = qw->isVisible();
    qw->close();
  });
  const Status ran = win->run();
  EXPECT_TRUE(ran.ok()) << ran.message();
  EXPECT_TRUE(shown_while_running);
  EXPECT_FALSE(qw->isVisible());
}

TEST_F(WindowTest, WeakHandleUpgradesOnlyWhileTheWindowLives) {
  WeakAppWindow weak = win->weak();
  EXPECT_EQ(weak.upgrade(), win);
  std::shared_ptr<AppWindow> from_thread = win;
  std::thread([&] { from_thread = weak.upgrade(); }).join();
  EXPECT_EQ(from_thread, nullptr);
  win.reset();
  EXPECT_EQ(weak.upgrade(), nullptr);
}

}  // namespace
}  // namespace velmora::gui::testing
