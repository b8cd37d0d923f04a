// The tray's decisions against a fake shell, its Qt menu and icons
// offscreen, the poller against a scripted loopback control server, and the
// single-instance lock.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QMenu>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "gui/tray.h"
#include "gui/tray_model.h"
#include "gui/tray_options.h"
#include "gui/tray_qt.h"
#include "tests/support/loopback_listener.h"

namespace velmora::gui {
namespace {

core::api::BriefPeer peer(std::string name, std::string addr, std::string path) {
  return core::api::BriefPeer{std::move(name), std::move(addr), std::move(path)};
}

core::api::Brief brief(std::string addr, bool up, std::vector<core::api::BriefPeer> peers = {}) {
  return core::api::Brief{"0.3.5", std::move(addr), up, std::move(peers)};
}

core::api::Brief many_peers(int n) {
  std::vector<core::api::BriefPeer> ps;
  for (int i = 0; i < n; ++i)
    ps.push_back(peer("p" + std::to_string(i), "100.64.1." + std::to_string(i), i == 0 ? "relay" : ""));
  return brief("100.64.0.1", true, std::move(ps));
}

// UTF-16 units of a UTF-8 text.
std::size_t units(const std::string& s) { return QString::fromStdString(s).size(); }

// ---------------------------------------------------------------- texts

TEST(TrayStatusText, FollowsThePollOutcome) {
  struct Case {
    PollOutcome snapshot;
    bool ok;
    std::string text;
  };
  const std::vector<Case> cases = {
      {std::nullopt, false, "Velmora Сеть — служба не отвечает"},
      {brief("100.64.0.1", false, {peer("a", "100.64.0.2", "direct")}), false,
       "Velmora Сеть 100.64.0.1 — адаптер не поднят"},
      {brief("100.64.0.1", true), true, "Velmora Сеть 100.64.0.1 — участников нет"},
      {brief("100.64.0.1", true, {peer("a", "100.64.0.2", "direct"), peer("b", "100.64.0.3", ""),
                                  peer("c", "100.64.0.4", "relay")}),
       true, "Velmora Сеть 100.64.0.1 — на связи 2 из 3"},
      // Participants but none with a path: grey.
      {brief("100.64.0.1", true, {peer("a", "100.64.0.2", ""), peer("b", "100.64.0.3", "")}), false,
       "Velmora Сеть 100.64.0.1 — на связи 0 из 2"},
      // Every participant counts, not only those the menu lists.
      {many_peers(60), true, "Velmora Сеть 100.64.0.1 — на связи 1 из 60"},
  };
  for (const auto& c : cases) {
    const TrayStatus s = tray_status_text(c.snapshot);
    EXPECT_EQ(s.ok, c.ok) << c.text;
    EXPECT_EQ(s.text, c.text);
  }
}

TEST(TrayTooltipCut, KeepsAtMost127Utf16Units) {
  const std::string emoji = "\xF0\x9F\x98\x80";  // two UTF-16 units
  struct Case {
    std::string text;
    std::size_t capacity;
    std::string expect;
  };
  const std::vector<Case> cases = {
      {"короткий", kTipUnits, "короткий"},
      {std::string(200, 'a'), kTipUnits, std::string(127, 'a')},
      {std::string(127, 'a'), kTipUnits, std::string(127, 'a')},
      // Cyrillic letters are one unit each though two bytes.
      {[] { std::string s; for (int i = 0; i < 130; ++i) s += "ж"; return s; }(), kTipUnits,
       [] { std::string s; for (int i = 0; i < 127; ++i) s += "ж"; return s; }()},
      // A pair that fits ends exactly at 127; one that would straddle goes whole.
      {std::string(125, 'a') + emoji + "b", kTipUnits, std::string(125, 'a') + emoji},
      {std::string(126, 'a') + emoji, kTipUnits, std::string(126, 'a')},
      {std::string(70, 'x'), kInfoTitleUnits, std::string(63, 'x')},
  };
  for (const auto& c : cases) {
    const std::string got = cut_to_units(c.text, c.capacity);
    EXPECT_EQ(got, c.expect);
    EXPECT_LE(units(got), c.capacity - 1);
  }
}

// ----------------------------------------------------------------- menu

std::vector<std::string> texts(const TrayMenu& m) {
  std::vector<std::string> out;
  for (const auto& e : m.entries) out.push_back(e.separator ? "-" : e.text);
  return out;
}

TEST(TrayMenuModel, FailureShowsHeaderOpenAndRemoveOnly) {
  const TrayMenu m = build_tray_menu(std::nullopt);
  EXPECT_EQ(texts(m), (std::vector<std::string>{"Velmora Сеть — служба не отвечает", "-", "Открыть Velmora Сеть",
                                                "Убрать значок (вернётся при входе в Windows)"}));
  EXPECT_TRUE(m.entries[0].grayed);
  EXPECT_EQ(m.entries[0].id, kMenuNone);
  EXPECT_EQ(m.entries[2].id, kMenuOpen);
  EXPECT_TRUE(m.entries[2].is_default);
  EXPECT_EQ(m.entries[3].id, kMenuRemove);
  EXPECT_TRUE(m.ips.empty());
}

TEST(TrayMenuModel, ParticipantsWithNamesLinksAndIds) {
  const TrayMenu m = build_tray_menu(brief("100.64.0.1", true,
                                           {peer("Ноутбук & Co", "100.64.0.2", "direct"),
                                            peer("", "100.64.0.3", "relay"), peer("c", "100.64.0.4", "")}));
  EXPECT_EQ(texts(m), (std::vector<std::string>{
                          "Velmora Сеть 100.64.0.1 — на связи 2 из 3", "-", "Мой IP: 100.64.0.1 — копировать", "-",
                          "Ноутбук & Co · 100.64.0.2 · напрямую", "Компьютер · 100.64.0.3 · через сервер",
                          "c · 100.64.0.4 · нет связи", "-", "Открыть Velmora Сеть",
                          "Убрать значок (вернётся при входе в Windows)"}));
  std::vector<int> ids;
  for (const auto& e : m.entries)
    if (!e.separator) ids.push_back(e.id);
  EXPECT_EQ(ids, (std::vector<int>{0, 100, 200, 201, 202, 1, 2}));
  EXPECT_EQ(m.ips, (std::vector<std::string>{"100.64.0.1", "100.64.0.2", "100.64.0.3", "100.64.0.4"}));

  // No participants: own address between two separators.
  EXPECT_EQ(texts(build_tray_menu(brief("100.64.0.1", true))),
            (std::vector<std::string>{"Velmora Сеть 100.64.0.1 — участников нет", "-",
                                      "Мой IP: 100.64.0.1 — копировать", "-", "Открыть Velmora Сеть",
                                      "Убрать значок (вернётся при входе в Windows)"}));
}

TEST(TrayMenuModel, ListsAtMostFiftyParticipants) {
  const TrayMenu m = build_tray_menu(many_peers(60));
  std::vector<int> peer_ids;
  for (const auto& e : m.entries)
    if (e.id >= kMenuCopyPeerFirst) peer_ids.push_back(e.id);
  ASSERT_EQ(peer_ids.size(), 50u);
  EXPECT_EQ(peer_ids.front(), 200);
  EXPECT_EQ(peer_ids.back(), 249);
  EXPECT_EQ(m.ips.size(), 51u);
  EXPECT_EQ(m.entries[0].text, "Velmora Сеть 100.64.0.1 — на связи 1 из 60");

  EXPECT_EQ(lookup_menu_ip(m.ips, 100), "100.64.0.1");
  EXPECT_EQ(lookup_menu_ip(m.ips, 200), "100.64.1.0");
  EXPECT_EQ(lookup_menu_ip(m.ips, 249), "100.64.1.49");
  for (int id : {0, 1, 2, 3, 99, 101, 199, 250, 100000}) EXPECT_EQ(lookup_menu_ip(m.ips, id), std::nullopt) << id;
}

// ------------------------------------------------------ controller + shell

struct FakeShell : TrayShell {
  std::vector<std::string> calls;
  bool clipboard_ok = true;
  std::string clipboard;
  void add_icon(bool colour, const std::string& tip) override {
    calls.push_back(std::string("add ") + (colour ? "colour " : "grey ") + tip);
  }
  void modify_icon(bool colour, const std::string& tip) override {
    calls.push_back(std::string("modify ") + (colour ? "colour " : "grey ") + tip);
  }
  void show_balloon(const std::string& title, const std::string& text) override {
    calls.push_back("balloon " + title + " | " + text);
  }
  void delete_icon() override { calls.push_back("delete"); }
  bool write_clipboard_text(const std::string& text) override {
    calls.push_back("clipboard " + text);
    if (clipboard_ok) clipboard = text;
    return clipboard_ok;
  }
  bool start_ok = true;
  bool start_program(const std::string& program, const std::vector<std::string>& args) override {
    std::string s = "start " + program;
    for (const auto& a : args) s += " [" + a + "]";
    calls.push_back(s);
    return start_ok;
  }
  void quit() override { calls.push_back("quit"); }
  std::vector<std::string> take() { return std::exchange(calls, {}); }
};

struct TrayControllerTest : ::testing::Test {
  FakeShell shell;
  std::shared_ptr<BriefCell> cell = std::make_shared<BriefCell>();
  TrayController tray{shell, cell, "/opt/velmora/dravik-gui", {"--data", "/var/x y", "--api", "127.0.0.1:5"}};
  using V = std::vector<std::string>;
};

TEST_F(TrayControllerTest, CallsTheShellOnlyWhenIconOrTextChanges) {
  tray.refresh_tray_icon(true);
  EXPECT_EQ(shell.take(), (V{"add grey Velmora Сеть — служба не отвечает", "modify grey Velmora Сеть — служба не отвечает"}));
  tray.refresh_tray_icon(false);
  EXPECT_EQ(shell.take(), V{});

  cell->store(brief("100.64.0.1", true));
  tray.refresh_tray_icon(false);
  EXPECT_EQ(shell.take(), V{"modify colour Velmora Сеть 100.64.0.1 — участников нет"});
  cell->store(brief("100.64.0.1", true));  // a new poll with the same content
  tray.refresh_tray_icon(false);
  EXPECT_EQ(shell.take(), V{});

  // The flag alone changes: 1 of 1 connected, then 0 of 1.
  cell->store(brief("100.64.0.1", true, {peer("a", "100.64.0.2", "direct")}));
  tray.refresh_tray_icon(false);
  EXPECT_EQ(shell.take(), V{"modify colour Velmora Сеть 100.64.0.1 — на связи 1 из 1"});
  cell->store(brief("100.64.0.1", true, {peer("a", "100.64.0.2", "")}));
  tray.refresh_tray_icon(false);
  EXPECT_EQ(shell.take(), V{"modify grey Velmora Сеть 100.64.0.1 — на связи 0 из 1"});

  // A recreated notification area: the icon is added again, unchanged or not.
  tray.refresh_tray_icon(true);
  EXPECT_EQ(shell.take(), (V{"add grey Velmora Сеть 100.64.0.1 — на связи 0 из 1",
                             "modify grey Velmora Сеть 100.64.0.1 — на связи 0 из 1"}));
}

TEST_F(TrayControllerTest, FirstRefreshWithoutAddStillAddsTheIcon) {
  tray.refresh_tray_icon(false);
  EXPECT_EQ(shell.take(), (V{"add grey Velmora Сеть — служба не отвечает", "modify grey Velmora Сеть — служба не отвечает"}));
}

TEST_F(TrayControllerTest, LongTooltipIsCutButComparedWhole) {
  const std::string addr(200, '9');
  cell->store(brief(addr, true));
  tray.refresh_tray_icon(true);
  const V calls = shell.take();
  ASSERT_EQ(calls.size(), 2u);
  const std::string tip = calls[1].substr(std::string("modify colour ").size());
  EXPECT_EQ(units(tip), 127u);
  EXPECT_EQ(tip, ("Velmora Сеть " + addr).substr(0, std::string("Velmora Сеть ").size() + 127 - 13));
  tray.refresh_tray_icon(false);
  EXPECT_EQ(shell.take(), V{});
  // The menu header is not cut.
  EXPECT_EQ(tray.open_menu().entries[0].text, "Velmora Сеть " + addr + " — участников нет");
}

TEST_F(TrayControllerTest, CopyTakesTheAddressOfTheMenuThatWasOpen) {
  cell->store(brief("100.64.0.1", true, {peer("a", "100.64.0.2", "direct")}));
  tray.open_menu();
  // A newer poll arrives while the menu is open.
  cell->store(brief("100.64.9.9", true, {peer("b", "100.64.9.8", "direct")}));
  tray.menu_chosen(201);
  tray.menu_chosen(200);
  tray.menu_chosen(100);
  EXPECT_EQ(shell.take(), (V{"clipboard 100.64.0.2", "balloon Velmora Сеть | Скопирован IP-адрес: 100.64.0.2",
                             "clipboard 100.64.0.1", "balloon Velmora Сеть | Скопирован IP-адрес: 100.64.0.1"}));

  // The next menu replaces the addresses.
  tray.open_menu();
  tray.menu_chosen(200);
  EXPECT_EQ(shell.take(), (V{"clipboard 100.64.9.8", "balloon Velmora Сеть | Скопирован IP-адрес: 100.64.9.8"}));

  // A failure menu has no addresses; a failed clipboard write shows nothing.
  cell->store(std::nullopt);
  tray.open_menu();
  tray.menu_chosen(100);
  EXPECT_EQ(shell.take(), V{});
  cell->store(brief("100.64.0.1", true));
  tray.open_menu();
  shell.clipboard_ok = false;
  tray.menu_chosen(100);
  EXPECT_EQ(shell.take(), V{"clipboard 100.64.0.1"});
}

TEST_F(TrayControllerTest, OpenStartsTheWindowAndRemoveEndsTheTray) {
  cell->store(brief("100.64.0.1", true));
  tray.open_menu();
  for (int id : {0, 3, 99, 101, 199}) tray.menu_chosen(id);
  EXPECT_EQ(shell.take(), V{});
  tray.menu_chosen(kMenuOpen);
  EXPECT_EQ(shell.take(), V{"start /opt/velmora/dravik-gui [--data] [/var/x y] [--api] [127.0.0.1:5]"});
  // A window that cannot be started is said so, not left unsaid.
  shell.start_ok = false;
  tray.menu_chosen(kMenuOpen);
  EXPECT_EQ(shell.take(), (V{"start /opt/velmora/dravik-gui [--data] [/var/x y] [--api] [127.0.0.1:5]",
                             "balloon Velmora Сеть | Окно Velmora Сети не открылось: не удалось запустить "
                             "/opt/velmora/dravik-gui"}));
  tray.menu_chosen(kMenuRemove);
  EXPECT_EQ(shell.take(), (V{"delete", "quit"}));
}

// -------------------------------------------------------------- options

TEST(GuiOptions, ParsingAndWindowArguments) {
  struct Case {
    std::vector<std::string> args;
    bool tray;
    std::string api;
    std::optional<std::string> data;
    std::vector<std::string> window;
  };
  const std::string def = kDefaultApiAddress;
  const std::vector<Case> cases = {
      {{"--tray"}, true, def, std::nullopt, {}},
      {{"--tray", "--api", def}, true, def, std::nullopt, {}},
      {{"--api", "127.0.0.1:9", "--tray", "--data", "C:\\Мои данные"}, true, "127.0.0.1:9", "C:\\Мои данные",
       {"--data", "C:\\Мои данные", "--api", "127.0.0.1:9"}},
      {{"--data", "./x/../y"}, false, def, "./x/../y", {"--data", "./x/../y"}},
      // A value-less option at the end: the address stays, the folder goes.
      {{"--api", "127.0.0.1:1", "--api"}, false, "127.0.0.1:1", std::nullopt, {"--api", "127.0.0.1:1"}},
      {{"--data", "/a", "--data"}, false, def, std::nullopt, {}},
      // "--api" takes the next argument whatever it is.
      {{"--api", "--tray"}, false, "--tray", std::nullopt, {"--api", "--tray"}},
      // Unknown arguments are skipped; comparison is exact.
      {{"--help", "word", "--TRAY", "--tray=1"}, false, def, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    const GuiOptions o = parse_gui_options(c.args);
    const std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(o.tray, c.tray) << label;
    EXPECT_EQ(o.api_address, c.api) << label;
    EXPECT_EQ(o.data_dir, c.data) << label;
    EXPECT_EQ(window_arguments(o), c.window) << label;
  }
}

// ------------------------------------------------------- Qt menu, icons

QApplication& app() {
  static int argc = 1;
  static char arg0[] = "tray_unit_test";
  static char* argv[] = {arg0, nullptr};
  static QApplication* a = new QApplication(argc, argv);
  return *a;
}

TEST(TrayQtMenu, ActionsCarryIdsAndShowNamesAsPlainText) {
  app();
  const TrayMenu model =
      build_tray_menu(brief("100.64.0.1", true, {peer("R&D &Ноут", "100.64.0.2", "direct")}));
  auto menu = make_tray_qmenu(model);
  const QList<QAction*> actions = menu->actions();
  ASSERT_EQ(static_cast<std::size_t>(actions.size()), model.entries.size());
  for (int i = 0; i < actions.size(); ++i) {
    const MenuEntry& e = model.entries[static_cast<std::size_t>(i)];
    EXPECT_EQ(actions[i]->isSeparator(), e.separator);
    EXPECT_EQ(actions[i]->data().toInt(), e.id);
    EXPECT_EQ(actions[i]->isEnabled(), !e.grayed);
  }
  EXPECT_EQ(menu->defaultAction(), actions[model.entries.size() - 2]);
  EXPECT_EQ(menu->defaultAction()->data().toInt(), kMenuOpen);
  // No mnemonic is made of a name: the shown text is the name as it is.
  EXPECT_EQ(actions[4]->text().toStdString(), "R&&D &&Ноут · 100.64.0.2 · напрямую");
  EXPECT_EQ(actions[4]->iconText().toStdString(), "R&D &Ноут · 100.64.0.2 · напрямую");
}

TEST(TrayQtIcons, ColourAndGreyInTheSmallSizes) {
  app();
  // Drawn from the program's logo, which the program carries.
  ASSERT_TRUE(QFile::exists(":/qt/qml/Velmora/Ui/logo.png"));
  const TrayIcons icons = make_tray_icons();
  ASSERT_FALSE(icons.colour.isNull());
  ASSERT_FALSE(icons.grey.isNull());
  for (int s : {16, 20, 24, 32, 40}) {
    EXPECT_TRUE(icons.colour.availableSizes().contains(QSize(s, s))) << s;
    EXPECT_TRUE(icons.grey.availableSizes().contains(QSize(s, s))) << s;
  }
  const QImage c = icons.colour.pixmap(32, 32).toImage();
  const QImage g = icons.grey.pixmap(32, 32).toImage();
  bool coloured = false;
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x) {
      const QRgb gp = g.pixel(x, y);
      EXPECT_TRUE(qRed(gp) == qGreen(gp) && qGreen(gp) == qBlue(gp));
      const QRgb cp = c.pixel(x, y);
      if (qAlpha(cp) > 0 && (qRed(cp) != qGreen(cp) || qGreen(cp) != qBlue(cp))) coloured = true;
    }
  EXPECT_TRUE(coloured);
}

// --------------------------------------------------------------- clicks

// Runs the event loop for `ms` milliseconds.
void pump(int ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

TEST(TrayClicks, ADoubleClickOpensOnlyTheWindowASingleClickTheMenuAfterTheInterval) {
  app();
  using R = QSystemTrayIcon::ActivationReason;
  std::vector<std::string> seen;
  TrayClickSorter clicks([&] { seen.push_back("menu"); }, [&] { seen.push_back("window"); }, 150);

  // A double click as the toolkit reports it: press, press, double click.
  for (R r : {R::Trigger, R::Trigger, R::DoubleClick}) clicks.activated(r);
  EXPECT_EQ(seen, std::vector<std::string>{"window"});
  pump(400);
  EXPECT_EQ(seen, std::vector<std::string>{"window"});

  // A single left click: nothing until the interval has passed, then the menu once.
  seen.clear();
  clicks.activated(R::Trigger);
  pump(50);
  EXPECT_TRUE(seen.empty());
  pump(350);
  EXPECT_EQ(seen, std::vector<std::string>{"menu"});

  // A right click opens the menu at once and takes a waiting left click with it.
  seen.clear();
  clicks.activated(R::Trigger);
  clicks.activated(R::Context);
  EXPECT_EQ(seen, std::vector<std::string>{"menu"});
  pump(400);
  EXPECT_EQ(seen, std::vector<std::string>{"menu"});
}

// --------------------------------------------------------------- poller

// A control server on loopback that answers one connection with `reply`
// and keeps the request line it read.
class OneShotServer {
 public:
  explicit OneShotServer(std::string reply) {
    std::uint16_t port = 0;
    fd_ = velmora::test::loopback_tcp_socket(port, 4, "one-shot server");
    port_ = port;
    thread_ = std::thread([this, reply = std::move(reply)] {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char ch;
      while (::read(c, &ch, 1) == 1 && ch != '\n') request_ += ch;
      ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(c);
    });
  }
  ~OneShotServer() {
    ::shutdown(fd_, SHUT_RDWR);  // ends a pending accept
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // The request line, once the exchange is over.
  std::string request() {
    if (thread_.joinable()) thread_.join();
    return request_;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::string request_;
};

TEST(TrayPoller, StoresABriefOnlyForAGoodReply) {
  const std::string good =
      R"({"ok":true,"brief":{"version":"0.3.5","addr":"100.64.0.1","adapter_up":true,)"
      R"("peers":[{"name":"a","addr":"100.64.0.2","path":"relay"}]}})";
  struct Case {
    std::string reply;
    bool brief;
  };
  const std::vector<Case> cases = {
      {good + "\n", true},
      {"{\"ok\":true}\n", false},                          // a service too old for brief
      {"{\"ok\":false,\"error\":\"нет\"}\n", false},        // a refusal
      {"это не JSON\n", false},                             // an unreadable reply
      {"", false},                                          // closed without a reply
  };
  for (const auto& c : cases) {
    OneShotServer server(c.reply);
    const PollOutcome out = poll_brief_once(server.address());
    EXPECT_EQ(out.has_value(), c.brief) << c.reply;
    if (out) {
      EXPECT_EQ(*out, brief("100.64.0.1", true, {peer("a", "100.64.0.2", "relay")}));
    }
    EXPECT_EQ(server.request(), R"({"token":"","cmd":"brief"})");
  }
}

TEST(TrayPoller, UnreachableOrUnusableAddressIsAFailure) {
  // A port with no listener: bind one, note it, close it.
  int port = 0;
  {
    OneShotServer gone("");
    port = std::stoi(gone.address().substr(10));
  }
  for (const std::string& addr : {"127.0.0.1:" + std::to_string(port), std::string("not an address")})
    EXPECT_EQ(poll_brief_once(addr), std::nullopt) << addr;
}

// ----------------------------------------------------------------- lock

TEST(TrayInstanceLock, OnePerUserRuntimeFolder) {
  const auto dir = std::filesystem::temp_directory_path() / ("tray-lock-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  EXPECT_EQ(tray_lock_path(), dir / "ZudiduvIziTray.lock");
  EXPECT_TRUE(hold_tray_instance_lock());
  EXPECT_FALSE(hold_tray_instance_lock());

  // A lock path that is a symbolic link is not followed.
  const auto other = dir / "other";
  std::filesystem::create_directories(other);
  std::filesystem::create_symlink(dir / "target", other / "ZudiduvIziTray.lock");
  ::setenv("XDG_RUNTIME_DIR", other.c_str(), 1);
  EXPECT_FALSE(hold_tray_instance_lock());
  EXPECT_FALSE(std::filesystem::exists(dir / "target"));
  ::unsetenv("XDG_RUNTIME_DIR");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velmora::gui
