// The window's texts that need no window: byte counts, participant rows,
// the key finder; and the QR picture and the clipboard on the offscreen
// platform.
#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QMimeData>
#include <cstdio>
#include <filesystem>
#include <string>

#include "gui/app_actions.h"
#include "gui/app_refresh.h"
#include "gui/clipboard.h"
#include "gui/qr.h"
#include "guiapp_fixture.h"

namespace velmora::gui::testing {
namespace {

TEST(FormatBytes, RangesAndRounding) {
  const struct {
    std::uint64_t n;
    const char* text;
  } cases[] = {
      {0, "0 Б"},
      {1023, "1023 Б"},
      {1024, "1.0 КБ"},
      {1075, "1.0 КБ"},           // 1.0498…
      {1076, "1.1 КБ"},           // 1.0507…
      {1280, "1.2 КБ"},           // exactly 1.25: the even digit
      {1792, "1.8 КБ"},           // exactly 1.75: the even digit
      {1048575, "1024.0 КБ"},     // rounded, not promoted
      {1048576, "1.0 МБ"},
      {3 * 1048576 / 2, "1.5 МБ"},
      {1073741823, "1024.0 МБ"},
      {1073741824, "1.00 ГБ"},
      {1079110533, "1.00 ГБ"},    // 1.00499…
      {1207959552, "1.12 ГБ"},    // exactly 1.125
      {1476395008, "1.38 ГБ"},    // exactly 1.375
      {UINT64_MAX, "17179869184.00 ГБ"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_bytes(c.n), c.text) << c.n;
}

TEST(MakePeerItem, NamesAvatarsLinksAndTraffic) {
  struct Case {
    core::api::PeerStatus p;
    PeerItem want;
  };
  auto base = [](std::string name, std::string path) {
    core::api::PeerStatus p = peer(key_of('a'), std::move(name), "100.64.1.2", std::move(path));
    return p;
  };
  std::vector<Case> cases;
  {
    core::api::PeerStatus p = base("", "relay");
    p.relay_dropped = 3;
    p.rtt_ms = 42;
    p.rx_bytes = 2048;
    p.tx_bytes = 5;
    cases.push_back({p, {"100.64.1.2", "К", key_of('a'), "Компьютер 100.64.1.2", "скорость через сервер ограничена",
                         "42 мс", "через сервер Velmora", "принято 2.0 КБ · отправлено 5 Б", 2}});
  }
  {
    core::api::PeerStatus p = base("ноутбук", "relay");
    cases.push_back({p, {"100.64.1.2", "Н", key_of('a'), "ноутбук", "", "", "через сервер Velmora",
                         "принято 0 Б · отправлено 0 Б", 2}});
  }
  {
    core::api::PeerStatus p = base("  9-й этаж", "direct");
    p.rtt_ms = 0;
    cases.push_back({p, {"100.64.1.2", "9", key_of('a'), "  9-й этаж", "", "0 мс", "напрямую",
                         "принято 0 Б · отправлено 0 Б", 1}});
  }
  {
    core::api::PeerStatus p = base("—!?", "offline");
    cases.push_back({p, {"100.64.1.2", "?", key_of('a'), "—!?", "", "", "нет связи", "принято 0 Б · отправлено 0 Б", 0}});
  }
  {
    core::api::PeerStatus p = base("ßeta", "");  // full upper-case mapping gives two letters
    cases.push_back({p, {"100.64.1.2", "SS", key_of('a'), "ßeta", "", "", "нет связи", "принято 0 Б · отправлено 0 Б", 0}});
  }
  for (const auto& [s, text] : std::vector<std::pair<std::uint64_t, const char*>>{
           {0, "нет связи · 0 с назад"},
           {59, "нет связи · 59 с назад"},
           {60, "нет связи · 1 мин назад"},
           {3599, "нет связи · 59 мин назад"},
           {3600, "нет связи · 1 ч назад"},
           {86399, "нет связи · 23 ч назад"},
           {86400, "нет связи · 1 дн назад"},
           {10 * 86400 + 86399, "нет связи · 10 дн назад"}}) {
    core::api::PeerStatus p = base("x", "offline");
    p.last_rx_s = s;
    cases.push_back({p, {"100.64.1.2", "X", key_of('a'), "x", "", "", text, "принято 0 Б · отправлено 0 Б", 0}});
  }
  {
    // An unknown path counts as no link, and an age is shown only there.
    core::api::PeerStatus p = base("x", "Direct");
    p.last_rx_s = 5;
    cases.push_back({p, {"100.64.1.2", "X", key_of('a'), "x", "", "", "нет связи · 5 с назад",
                         "принято 0 Б · отправлено 0 Б", 0}});
  }
  for (const auto& c : cases) {
    EXPECT_EQ(make_peer_item(c.p), c.want) << c.p.name << " / " << c.p.path;
  }
}

TEST(ExtractKey, FindsTheFirstRunOrTrims) {
  const std::string k = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  std::string upper = k;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {k, k},
      {"ключ: " + upper + ".", k},
      {"  " + k + "\n", k},
      {k + "ff", k},                                   // a longer run gives its first 64 digits
      {"первый " + k + " второй " + key_of('b'), k},   // the first of two keys
      {k.substr(0, 63), k.substr(0, 63)},              // too short: sent as typed
      {"  " + k.substr(0, 63) + "\t", k.substr(0, 63)},
      {k.substr(0, 32) + " " + k.substr(32), k.substr(0, 32) + " " + k.substr(32)},  // broken by a blank
      {k.substr(0, 32) + "ж" + k.substr(32), k.substr(0, 32) + "ж" + k.substr(32)},  // or by a letter
      {"\u00a0\u2003 ab \u3000", "ab"},                // Unicode white space
      {"   ", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_key(c.in), c.out) << c.in;
}

TEST(InviteText, FoundInAnyCaseAnywhere) {
  EXPECT_TRUE(is_invite_text("zudiduvizi://pair?k=1"));
  EXPECT_TRUE(is_invite_text("  ZudiDuvIzi://PAIR?k=1&s=2"));
  EXPECT_TRUE(is_invite_text(key_of('a') + " и zudiduvizi://pair?"));
  EXPECT_FALSE(is_invite_text("zudiduvizi://pair"));
  EXPECT_FALSE(is_invite_text("zudiduvizi:/pair?k=1"));
  EXPECT_FALSE(is_invite_text(key_of('a')));
}

// ---- QR ----

std::string decode_qr(const QImage& image) {
  const std::string file = (std::filesystem::temp_directory_path() /
                            ("velmora-guiapp-qr-" + std::to_string(::getpid()) + ".png"))
                               .string();
  EXPECT_TRUE(image.save(QString::fromStdString(file), "PNG"));
  std::string out;
  if (FILE* f = ::popen(("/usr/bin/zbarimg --raw -q " + file + " 2>/dev/null").c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    ::pclose(f);
  }
  std::filesystem::remove(file);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(QrImage, LinkDecodesBackWithSixPixelModulesAndQuietZone) {
  std::string link = "zudiduvizi://pair?k=" + key_of('c') + "&s=00112233445566778899aabbccddeeff&n=";
  while (link.size() < 150) link += "%D0%9F";
  link.resize(150);
  auto image = build_qr_image(link);
  ASSERT_TRUE(image.has_value());
  EXPECT_EQ(image->format(), QImage::Format_RGB888);
  ASSERT_EQ(image->width(), image->height());
  ASSERT_EQ(image->width() % 6, 0);
  const int s = image->width() / 6 - 8;
  EXPECT_GE(s, 21);
  EXPECT_EQ((s - 17) % 4, 0) << s;  // a real symbol size: 17 + 4 × version
  EXPECT_LE(s, 61) << "a few dozen modules for 150 characters";

  // Every module is one colour, black or white; the quiet zone is white.
  const int n = image->width();
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      const QRgb px = image->pixel(x, y);
      const QRgb module = image->pixel(x / 6 * 6, y / 6 * 6);
      ASSERT_EQ(px, module) << x << "," << y;
      ASSERT_TRUE(px == qRgb(0, 0, 0) || px == qRgb(255, 255, 255)) << x << "," << y;
      const bool quiet = x < 24 || y < 24 || x >= n - 24 || y >= n - 24;
      if (quiet) {
        ASSERT_EQ(px, qRgb(255, 255, 255)) << x << "," << y;
      }
    }
  }
  // The top-left finder pattern starts right after the quiet zone: a dark
  // ring of 7 modules, a light ring, a dark 3 × 3 core.
  EXPECT_EQ(image->pixel(24, 24), qRgb(0, 0, 0));
  EXPECT_EQ(image->pixel(24 + 6 * 6 + 5, 24), qRgb(0, 0, 0));
  EXPECT_EQ(image->pixel(24 + 7 * 6, 24), qRgb(255, 255, 255));
  EXPECT_EQ(image->pixel(24 + 6, 24 + 6), qRgb(255, 255, 255));
  EXPECT_EQ(image->pixel(24 + 3 * 6, 24 + 3 * 6), qRgb(0, 0, 0));

  EXPECT_EQ(decode_qr(*image), link);
}

TEST(QrImage, SmallestSymbolAndTextTooLong) {
  auto small = build_qr_image("a");
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(small->width(), 174);
  EXPECT_EQ(decode_qr(*small), "a");
  // Binary data beyond what version 40 at level M holds (2331 bytes).
  EXPECT_FALSE(build_qr_image(std::string(2400, '\x7f')).has_value());
  EXPECT_FALSE(build_qr_image(std::string(4000, 'x')).has_value());
}

// ---- clipboard (the real Qt clipboard on the offscreen platform) ----

class ClipboardTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!QCoreApplication::instance()) {
      static int argc = 1;
      static char arg0[] = "guiapp_texts_test";
      static char* argv[] = {arg0, nullptr};
      new QGuiApplication(argc, argv);
    }
  }
};

TEST_F(ClipboardTest, WritesAndReadsUnicodeText) {
  for (const std::string& text : {std::string(""), std::string("Скопирован ключ: ß 😀"), key_of('d')}) {
    ASSERT_TRUE(write_clipboard_text(text)) << text;
    EXPECT_EQ(read_clipboard_text(), std::optional<std::string>(text));
    EXPECT_EQ(system_clipboard()->read_text(), std::optional<std::string>(text));
  }
}

TEST_F(ClipboardTest, ReadLimitNulSurrogatesAndNoText) {
  QClipboard* cb = QGuiApplication::clipboard();
  cb->setText(QString(kClipboardReadLimit + 10, QChar(u'я')));
  auto long_text = read_clipboard_text();
  ASSERT_TRUE(long_text.has_value());
  EXPECT_EQ(QString::fromStdString(*long_text).size(), kClipboardReadLimit);

  QString lone = QStringLiteral("a");
  lone.append(QChar(static_cast<char16_t>(0xD800)));
  lone.append(u'b');
  lone.append(QChar(static_cast<char16_t>(0xDC00)));
  cb->setText(lone);
  EXPECT_EQ(read_clipboard_text(), std::optional<std::string>("a\xEF\xBF\xBD" "b\xEF\xBF\xBD"));

  cb->setText(QString::fromUtf8("до", 4) + QChar(u'\0') + QStringLiteral("после"));
  EXPECT_EQ(read_clipboard_text(), std::optional<std::string>("до"));

  auto* picture = new QMimeData();
  picture->setImageData(QImage(4, 4, QImage::Format_RGB888));
  cb->setMimeData(picture);
  EXPECT_EQ(read_clipboard_text(), std::nullopt);
}

}  // namespace
}  // namespace velmora::gui::testing
