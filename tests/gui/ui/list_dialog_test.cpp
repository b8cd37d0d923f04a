// The participant list with a real participant model, the participant
// rows, and the connect-device and about dialogs.
#include <QPointer>
#include <QTest>
#include <vector>

#include "gui_fixture.h"

namespace velmora::gui::testing {
namespace {

QColor rgb(const char* hex) { return QColor(QString::fromLatin1(hex)); }

PeerItem participant(int i, int link_kind = 1) {
  PeerItem p;
  p.address = "100.64.0." + std::to_string(10 + i);
  p.avatar = "У";
  p.key = std::string(63, 'a') + std::to_string(i % 10);
  p.name = "Участник " + std::to_string(i);
  p.rtt_text = "12 мс";
  p.link_text = link_kind == 1 ? "напрямую" : link_kind == 2 ? "через сервер Velmora" : "нет связи";
  p.traffic_text = "принято 1.5 КБ · отправлено 900 Б";
  p.link_kind = link_kind;
  return p;
}

std::vector<PeerItem> participants(int n) {
  std::vector<PeerItem> rows;
  for (int i = 0; i < n; ++i) rows.push_back(participant(i));
  return rows;
}

class ListTest : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    if (HasFatalFailure()) return;
    model = std::make_shared<PeerModel>();
    win->set_peers(model);
    win->on_copy_text([this](std::string t) { copied.push_back(t); });
    win->on_remove_participant([this](std::string k) {
      // The confirmation is closed before the callback is raised.
      for (int i = 0; i < row_count(); ++i) EXPECT_FALSE(row(i)->property("confirming").toBool());
      removed.push_back(k);
    });
  }

  QQuickItem* rows() const { return win->element("peer_rows"); }
  int row_count() const { return rows() ? rows()->property("count").toInt() : 0; }
  QQuickItem* row(int i) const {
    QQuickItem* r = nullptr;
    if (rows()) QMetaObject::invokeMethod(rows(), "itemAt", Q_RETURN_ARG(QQuickItem*, r), Q_ARG(int, i));
    return r;
  }
  static QQuickItem* part(QQuickItem* parent, const char* name) {
    QQuickItem* found = parent ? parent->findChild<QQuickItem*>(QString::fromLatin1(name)) : nullptr;
    EXPECT_NE(found, nullptr) << name;
    return found;
  }
  // The visible scroll bar of the list in the given orientation, or null.
  QQuickItem* scroll_bar(Qt::Orientation o) const {
    for (QQuickItem* it : item("peer_scroll")->findChildren<QQuickItem*>())
      if (it->inherits("QQuickScrollBar") && it->property("orientation").toInt() == o) return it;
    return nullptr;
  }
  int confirming_row() const {
    int at = -1;
    for (int i = 0; i < row_count(); ++i)
      if (row(i)->property("confirming").toBool()) {
        EXPECT_EQ(at, -1) << "two rows confirm at once";
        at = i;
      }
    return at;
  }

  std::shared_ptr<PeerModel> model;
  std::vector<std::string> copied, removed;
};

TEST_F(ListTest, HintAndListSwapWithTheParticipantCount) {
  show();
  const QRectF card = rect("peers_card");
  ASSERT_NE(item("empty_hint")->property("item").value<QObject*>(), nullptr);
  QQuickItem* hint = item("empty_hint_text");
  // The hint is centred in the area below the card's header row.
  const QRectF area = rect("empty_hint");
  EXPECT_EQ(area.left(), 36);
  EXPECT_EQ(area.width(), 900 - 72);
  EXPECT_NEAR(rect(hint).center().x(), area.center().x(), 1);
  EXPECT_NEAR(rect(hint).center().y(), area.center().y(), 1);
  EXPECT_EQ(win->element("peer_scroll"), nullptr);

  model->set_rows(participants(1));
  settle();
  EXPECT_EQ(win->element("empty_hint_text"), nullptr);
  ASSERT_EQ(row_count(), 1);
  const QRectF list = rect("peer_scroll");
  EXPECT_EQ(list.left(), 36);
  EXPECT_EQ(list.top(), area.top());
  EXPECT_EQ(list.height(), area.height());
  EXPECT_EQ(rect(row(0)), QRectF(36, list.top(), list.width(), 68));
  EXPECT_EQ(rect("peers_card"), card);
  EXPECT_FALSE(scroll_bar(Qt::Vertical) && scroll_bar(Qt::Vertical)->isVisible());

  model->set_rows(participants(20));
  settle();
  ASSERT_EQ(row_count(), 20);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(row(i)->y(), i * 76) << i;
    EXPECT_EQ(row(i)->height(), 68) << i;
  }
  EXPECT_EQ(rect("peers_card"), card);
  QQuickItem* bar = scroll_bar(Qt::Vertical);
  ASSERT_NE(bar, nullptr);
  EXPECT_TRUE(bar->isVisible());
  EXPECT_LT(bar->property("size").toDouble(), 1.0);
  save_grab("list_20.png");

  model->set_rows({});
  settle();
  EXPECT_EQ(win->element("peer_scroll"), nullptr);
  EXPECT_NE(win->element("empty_hint_text"), nullptr);
  EXPECT_EQ(rect("peers_card"), card);
}

TEST_F(ListTest, RowColoursFollowTheLinkKind) {
  show(900, 760);  // tall enough for all four rows to show
  struct Case {
    int kind;
    const char* circle;
    const char* letter;
    int badge_kind;
    const char* badge_body;
  };
  const Case cases[] = {{1, "#DFE9FF", "#2F6BFF", 1, "#E3F6EA"},
                        {2, "#FFF1D6", "#B26A00", 2, "#FFF1D6"},
                        {0, "#ECEEF3", "#7B8294", 0, "#ECEEF3"},
                        {3, "#ECEEF3", "#7B8294", 0, "#ECEEF3"}};
  std::vector<PeerItem> rows_in;
  for (size_t i = 0; i < std::size(cases); ++i) rows_in.push_back(participant(int(i), cases[i].kind));
  model->set_rows(rows_in);
  const QImage img = grab();
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].kind);
    QQuickItem* r = row(int(i));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(part(r, "avatar_circle")->property("color").value<QColor>(), rgb(cases[i].circle));
    EXPECT_EQ(part(r, "avatar_letter")->property("color").value<QColor>(), rgb(cases[i].letter));
    EXPECT_EQ(rect(part(r, "avatar_circle")).top() - rect(r).top(), 14);
    QQuickItem* badge = part(r, "link_badge");
    EXPECT_EQ(badge->property("kind").toInt(), cases[i].badge_kind);
    const QRectF b = rect(badge);
    EXPECT_EQ(QColor(img.pixel(int(b.x()) + 5, int(b.y()) + 12)), rgb(cases[i].badge_body));
    EXPECT_EQ(part(r, "lower_line")->property("text").toString(),
              QString("принято 1.5 КБ · отправлено 900 Б"));
    EXPECT_EQ(part(r, "lower_line")->property("color").value<QColor>(), rgb("#6B7385"));
  }
  save_grab("rows_by_kind.png");
}

TEST_F(ListTest, RowTextsRelayNoteAndInPlaceUpdates) {
  show();
  model->set_rows(participants(2));
  settle();
  QQuickItem* first = row(0);
  QQuickItem* second = row(1);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(part(first, "name_text")->property("text").toString(), QString("Участник 0"));
  EXPECT_EQ(part(first, "address_text")->property("text").toString(), QString("100.64.0.10"));
  EXPECT_EQ(part(first, "rtt_text")->property("text").toString(), QString("12 мс"));
  // The round-trip time sits 8 px after the badge.
  EXPECT_NEAR(rect(part(first, "rtt_text")).left(), rect(part(first, "link_badge")).right() + 8, 0.5);

  // A changed row is updated in place: the same row element, new texts.
  PeerItem relayed = participant(0, 2);
  relayed.relay_note = "скорость через сервер ограничена";
  relayed.rtt_text = "";
  relayed.name = "<b>Склад</b> с очень длинным именем, которое не помещается в колонку";
  ASSERT_TRUE(model->set_row(0, relayed));
  settle();
  ASSERT_EQ(row(0), first);
  QQuickItem* lower = part(first, "lower_line");
  EXPECT_EQ(lower->property("text").toString(), QString("скорость через сервер ограничена"));
  EXPECT_EQ(lower->property("color").value<QColor>(), rgb("#B26A00"));
  EXPECT_EQ(part(first, "rtt_text")->property("text").toString(), QString());
  // Names from other devices are plain text, elided in their column.
  QQuickItem* name = part(first, "name_text");
  EXPECT_EQ(name->property("text").toString(), QString::fromStdString(relayed.name));
  EXPECT_EQ(name->property("textFormat").toInt(), 0);  // plain text
  EXPECT_TRUE(name->property("truncated").toBool());
  EXPECT_EQ(name->width(), 150);
  // The address is never shortened; its pointer area matches it exactly.
  QQuickItem* address = part(first, "address_text");
  EXPECT_EQ(address->width(), address->implicitWidth());
  EXPECT_EQ(part(first, "address_area")->width(), address->implicitWidth());
  // The other row is left alone: the same element with its own texts.
  EXPECT_EQ(row(1), second);
  EXPECT_EQ(part(second, "name_text")->property("text").toString(), QString("Участник 1"));
  EXPECT_FALSE(model->set_row(2, relayed));
}

TEST_F(ListTest, HoverAndPressColours) {
  show();
  model->set_rows(participants(1));
  settle();
  QQuickItem* r = row(0);
  QQuickItem* address = part(r, "address_text");
  EXPECT_EQ(r->property("color").value<QColor>(), rgb("#FFFFFF"));
  EXPECT_EQ(address->property("color").value<QColor>(), rgb("#6B7385"));

  QTest::mouseMove(qw, rect(r).topLeft().toPoint() + QPoint(300, 5));
  settle();
  EXPECT_EQ(r->property("color").value<QColor>(), rgb("#F7F9FD"));
  QTest::mouseMove(qw, rect(address).center().toPoint());
  settle();
  EXPECT_EQ(address->property("color").value<QColor>(), rgb("#2F6BFF"));

  // An action button: a plate while hovered, a darker one while pressed,
  // one click on release.
  QQuickItem* copy = part(r, "row_copy_button");
  EXPECT_EQ(copy->property("color").value<QColor>().alpha(), 0);
  const QPoint at = rect(copy).center().toPoint();
  QTest::mouseMove(qw, at);
  settle();
  const QColor tint = copy->property("color").value<QColor>();
  EXPECT_EQ(tint, QColor(0x2F, 0x6B, 0xFF, 0x18));
  QTest::mousePress(qw, Qt::LeftButton, Qt::NoModifier, at);
  settle();
  const QColor pressed = copy->property("color").value<QColor>();
  EXPECT_EQ(pressed.alpha(), 0x18);
  EXPECT_NEAR(pressed.valueF(), tint.valueF() / 1.2, 0.01);
  EXPECT_EQ(pressed.hsvHue(), tint.hsvHue());
  EXPECT_TRUE(copied.empty());
  QTest::mouseRelease(qw, Qt::LeftButton, Qt::NoModifier, at);
  settle();
  EXPECT_EQ(copied, std::vector<std::string>{"100.64.0.10"});

  // A filled button rests on a faint white plate and shows its tint while hovered.
  QQuickItem* copy_ip = item("copy_ip_button");
  EXPECT_EQ(copy_ip->property("color").value<QColor>(), QColor(255, 255, 255, 0x26));
  QTest::mouseMove(qw, rect(copy_ip).center().toPoint());
  settle();
  EXPECT_EQ(copy_ip->property("color").value<QColor>(), QColor(255, 255, 255, 0x40));

  QTest::mouseMove(qw, QPoint(5, 5));
  settle();
  EXPECT_EQ(copy_ip->property("color").value<QColor>(), QColor(255, 255, 255, 0x26));
  EXPECT_EQ(r->property("color").value<QColor>(), rgb("#FFFFFF"));
  EXPECT_EQ(address->property("color").value<QColor>(), rgb("#6B7385"));
}

TEST_F(ListTest, DeleteConfirmationFollowsTheKey) {
  show();
  model->set_rows(participants(3));
  settle();
  auto button = [&](int i, const char* name) { return part(row(i), name); };

  // "Удалить" by itself removes nothing; a second row takes the confirmation over.
  click(button(0, "row_delete_button"));
  EXPECT_EQ(confirming_row(), 0);
  EXPECT_EQ(part(row(0), "confirm_question")->property("text").toString(), QString("Удалить участника?"));
  EXPECT_NE(part(row(1), "row_copy_button"), nullptr);  // the other rows keep theirs
  click(button(1, "row_delete_button"));
  EXPECT_EQ(confirming_row(), 1);
  click(button(1, "row_cancel_button"));
  EXPECT_EQ(confirming_row(), -1);
  EXPECT_TRUE(removed.empty());

  // While confirming, the address still copies.
  click(button(1, "row_delete_button"));
  click(part(row(1), "address_area"));
  EXPECT_EQ(copied, std::vector<std::string>{"100.64.0.11"});

  // A refresh that moves the participant keeps its confirmation.
  auto moved = participants(3);
  std::swap(moved[1], moved[2]);
  model->set_rows(moved);
  settle();
  EXPECT_EQ(confirming_row(), 2);

  // The participant disappears: no row confirms; "Удалить" elsewhere works.
  model->set_rows({participant(0), participant(2)});
  settle();
  EXPECT_EQ(confirming_row(), -1);
  click(button(1, "row_delete_button"));
  EXPECT_EQ(confirming_row(), 1);
  click(button(1, "row_confirm_button"));
  EXPECT_EQ(removed, std::vector<std::string>{participant(2).key});
  EXPECT_EQ(confirming_row(), -1);
}

TEST_F(ListTest, NarrowListScrollsToTheRowMinimumWidth) {
  show(780, 560);
  model->set_rows(participants(2));
  settle();
  const double view = rect("peer_scroll").width();
  EXPECT_EQ(view, 780 - 72);
  EXPECT_EQ(row(0)->width(), view);
  click(part(row(0), "row_delete_button"));
  const double minimum = row(0)->property("minimum_width").toDouble();
  ASSERT_GT(minimum, view);
  EXPECT_EQ(row(0)->width(), minimum);
  EXPECT_EQ(row(1)->width(), minimum);
  QQuickItem* bar = scroll_bar(Qt::Horizontal);
  ASSERT_NE(bar, nullptr);
  EXPECT_TRUE(bar->isVisible());
  // The group keeps its buttons against the card's right padding.
  EXPECT_NEAR(rect(part(row(0), "row_cancel_button")).right(), rect(row(0)).right() - 10, 1);
}

class DialogTest : public WindowTest {
 protected:
  QObject* dialog(const char* loader) const { return item(loader)->property("item").value<QObject*>(); }
};

// A QR-like picture: 6 px modules, black and white.
QImage checker(int modules) {
  QImage img(modules * 6, modules * 6, QImage::Format_RGB888);
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x)
      img.setPixelColor(x, y, ((x / 6) + (y / 6)) % 2 ? Qt::black : Qt::white);
  return img;
}

TEST_F(DialogTest, ConnectDialogShowsTheInviteAndClosesFromItsBackdrop) {
  int invites = 0;
  std::vector<std::string> copied;
  win->on_new_invite([&] { ++invites; });
  win->on_copy_text([&](std::string t) { copied.push_back(t); });
  show();
  win->set_invite_link("zudiduvizi://pair?one");
  win->set_invite_qr(checker(49));
  win->set_connect_dialog_open(true);
  settle();
  QPointer<QObject> first = dialog("connect_dialog");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(rect("connect_card"), QRectF(170, 105, 560, 470));
  EXPECT_EQ(text_of("invite_link_line"), QString("zudiduvizi://pair?one"));
  const QRectF qr = rect("qr_image");
  EXPECT_EQ(qr, QRectF(190, rect("connect_title").bottom() + 10, 240, 240));
  EXPECT_EQ(rect("instructions_column").left(), 190 + 256);
  EXPECT_EQ(rect("instructions_column").width(), 264);

  const QImage img = grab();
  save_grab("connect_dialog.png");
  // The window under the backdrop is dimmed by black at alpha 0x60.
  const QColor dim = img.pixel(5, 5);
  EXPECT_NEAR(dim.red(), 0xF3 * (255 - 0x60) / 255.0, 1.5);
  EXPECT_NEAR(dim.blue(), 0xFA * (255 - 0x60) / 255.0, 1.5);
  // Hard module edges: only black and white inside the QR image.
  int other = 0;
  for (int y = int(qr.top()); y < int(qr.bottom()); ++y)
    for (int x = int(qr.left()); x < int(qr.right()); ++x) {
      const QRgb p = img.pixel(x, y);
      other += p != qRgb(0, 0, 0) && p != qRgb(255, 255, 255);
    }
  EXPECT_EQ(other, 0);

  // The pointer over the backdrop reaches nothing beneath, not even hover.
  QTest::mouseMove(qw, rect("about_button").center().toPoint());
  settle();
  EXPECT_EQ(item("about_button")->property("color").value<QColor>().alpha(), 0);

  // Clicks on the card leave the dialog open.
  click("connect_title");
  click("qr_tile");
  click(item("connect_card"), QPointF(540, 300));
  EXPECT_TRUE(win->connect_dialog_open());

  // "Новая ссылка" asks for a new invite; the new link shows in place.
  click("new_link_button");
  EXPECT_EQ(invites, 1);
  win->set_invite_link("zudiduvizi://pair?two");
  settle();
  EXPECT_EQ(dialog("connect_dialog"), first.data());
  EXPECT_EQ(text_of("invite_link_line"), QString("zudiduvizi://pair?two"));
  click("copy_link_button");
  EXPECT_EQ(copied, std::vector<std::string>{"zudiduvizi://pair?two"});
  // The buttons sit at the bottom of the card's content box.
  EXPECT_NEAR(rect("done_button").bottom(), 105 + 470 - 20, 0.5);
  EXPECT_NEAR(rect("done_button").right(), 170 + 560 - 20, 0.5);

  // A click on the backdrop over the connect button closes the dialog and
  // reaches nothing beneath.
  click(qw->contentItem(), rect("connect_button").center());
  EXPECT_FALSE(win->connect_dialog_open());
  EXPECT_EQ(invites, 1);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(first, nullptr);
  EXPECT_EQ(win->element("connect_card"), nullptr);

  // Every opening is a fresh instance; "Готово" closes it too.
  win->set_connect_dialog_open(true);
  settle();
  ASSERT_NE(dialog("connect_dialog"), nullptr);
  win->set_connect_dialog_open(true);
  settle();
  EXPECT_EQ(item("connect_dialog")->findChildren<QQuickItem*>("connect_card").size(), 1);
  click("done_button");
  EXPECT_FALSE(win->connect_dialog_open());
  EXPECT_EQ(dialog("connect_dialog"), nullptr);
}

TEST_F(DialogTest, LongLinkWrapsInsideTheCard) {
  show();
  win->set_invite_link("zudiduvizi://pair?" + std::string(300, 'x'));
  win->set_connect_dialog_open(true);
  settle();
  EXPECT_LE(item("invite_link_line")->width(), 520);
  EXPECT_GT(item("invite_link_line")->property("lineCount").toInt(), 2);
  EXPECT_NEAR(rect("done_button").bottom(), 105 + 470 - 20, 0.5);
  // Resizing keeps the card centred and at its size.
  resize(1000, 800);
  EXPECT_EQ(rect("connect_card"), QRectF(220, 165, 560, 470));
}

TEST_F(DialogTest, AboutDialogOpensFromItsButtonAndClosesByButtonOrBackdrop) {
  show(780, 560);
  click("about_button");
  ASSERT_NE(dialog("about_dialog"), nullptr);
  EXPECT_EQ(rect("about_card"), QRectF(180, 115, 420, 330));
  EXPECT_EQ(text_of("about_title"), QString("Velmora Сеть"));
  EXPECT_LE(item("about_description")->width(), 380);
  EXPECT_GT(item("about_description")->property("lineCount").toInt(), 1);
  EXPECT_NEAR(rect("about_close_button").right(), 180 + 420 - 20, 0.5);
  save_grab("about_dialog.png");

  click("about_description");
  click(item("about_card"), QPointF(10, 300));
  ASSERT_NE(dialog("about_dialog"), nullptr);
  click("about_close_button");
  EXPECT_EQ(dialog("about_dialog"), nullptr);

  click("about_button");
  QPointer<QObject> second = dialog("about_dialog");
  ASSERT_NE(second, nullptr);
  click(qw->contentItem(), QPointF(20, 20));
  EXPECT_EQ(dialog("about_dialog"), nullptr);
}

TEST_F(DialogTest, AboutDialogLiesOverTheConnectDialog) {
  int invites = 0;
  win->on_new_invite([&] { ++invites; });
  show();
  win->set_connect_dialog_open(true);
  settle();
  // The connect dialog's backdrop covers the about button.
  click(qw->contentItem(), rect("about_button").center());
  EXPECT_FALSE(win->connect_dialog_open());
  EXPECT_EQ(dialog("about_dialog"), nullptr);

  // With both open, the about dialog is on top and takes the click.
  click("about_button");
  win->set_connect_dialog_open(true);
  settle();
  ASSERT_NE(dialog("about_dialog"), nullptr);
  ASSERT_NE(dialog("connect_dialog"), nullptr);
  click(qw->contentItem(), QPointF(20, 20));
  EXPECT_EQ(dialog("about_dialog"), nullptr);
  EXPECT_TRUE(win->connect_dialog_open());
  EXPECT_EQ(invites, 0);
}

}  // namespace
}  // namespace velmora::gui::testing
