#include "platform/http.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/support/test_http_server.h"
#include "tests/platform/tls_test_server.h"
#include "velmora/build_config.h"

namespace velmora::platform {
namespace {

using velmora::testing::TestHttpServer;

std::string text(const std::vector<std::uint8_t>& b) { return {b.begin(), b.end()}; }

TEST(ParseHttpUrl, SplitsSchemeHostPortAndPath) {
  struct Case {
    const char* url;
    bool secure;
    const char* host;
    int port;
    const char* path;
  } cases[] = {
      {"https://updates.example/velmora-set/manifest.json", true, "updates.example", 443, "/velmora-set/manifest.json"},
      {"http://updates.example/a", false, "updates.example", 80, "/a"},
      {"https://h:8443/x?y=1&z", true, "h", 8443, "/x?y=1&z"},
      {"http://h", false, "h", 80, "/"},
      {"http://h/", false, "h", 80, "/"},
      {"http://h:0/", false, "h", 0, "/"},
      {"http://h:65535", false, "h", 65535, "/"},
      {"http://[::1]:8080/m", false, "[::1]", 8080, "/m"},
      {"http://[::1]/m", false, "[::1]", 80, "/m"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto u = parse_http_url(c.url);
    ASSERT_TRUE(u) << u.message();
    EXPECT_EQ(u->secure, c.secure);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->path, c.path);
  }
}

TEST(ParseHttpUrl, RefusesOtherSchemesAndBadPorts) {
  struct Case {
    const char* url;
    const char* error;
  } cases[] = {
      {"HTTPS://h/x", "неверный адрес HTTPS://h/x"},
      {"ftp://h/x", "неверный адрес ftp://h/x"},
      {"h/x", "неверный адрес h/x"},
      {"", "неверный адрес "},
      {"http://h:/x", "неверный порт в http://h:/x"},
      {"http://h:65536/x", "неверный порт в http://h:65536/x"},
      {"http://h:80a/x", "неверный порт в http://h:80a/x"},
      {"http://h:-1/x", "неверный порт в http://h:-1/x"},
  };
  for (const auto& c : cases) {
    auto u = parse_http_url(c.url);
    ASSERT_FALSE(u) << c.url;
    EXPECT_EQ(u.message(), c.error);
    // http_get reports the same without touching the network.
    auto g = http_get(c.url, 100);
    ASSERT_FALSE(g);
    EXPECT_EQ(g.message(), c.error);
  }
}

TEST(HttpGet, FetchesBodyWithAgentAndNoCacheHeader) {
  TestHttpServer server;
  std::string big(200000, 'x');  // several read buffers long
  big[12345] = 'y';
  server.set("/feed/manifest.json?v=1", big);
  auto body = http_get(server.url("/feed/manifest.json?v=1"), big.size());
  ASSERT_TRUE(body) << body.message();
  EXPECT_EQ(text(*body), big);

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/feed/manifest.json?v=1");
  EXPECT_EQ(reqs[0].headers["user-agent"], std::string("Velmora-Set/") + VELMORA_VERSION);
  EXPECT_EQ(reqs[0].headers["cache-control"], "no-cache");
}

TEST(HttpGet, UrlWithoutPathRequestsRoot) {
  TestHttpServer server;
  server.set("/", "root");
  auto body = http_get(server.url(), 100);
  ASSERT_TRUE(body) << body.message();
  EXPECT_EQ(text(*body), "root");
}

TEST(HttpGet, LimitAcceptsExactSizeAndRefusesOneMore) {
  TestHttpServer server;
  server.set("/f", std::string(1024, 'a'));
  server.set("/empty", "");
  EXPECT_TRUE(http_get(server.url("/f"), 1024));
  EXPECT_TRUE(http_get(server.url("/empty"), 0));
  auto over = http_get(server.url("/f"), 1023);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.message(), "ответ 127.0.0.1 больше ожидаемого");
}

TEST(HttpGet, StatusOtherThan200IsReportedWithHost) {
  TestHttpServer server;
  server.set("/gone", TestHttpServer::Reply{500, "broken", "", TestHttpServer::Mode::Normal});
  server.set("/nobody", TestHttpServer::Reply{204, "", "", TestHttpServer::Mode::Normal});
  auto missing = http_get(server.url("/missing"), 1 << 20);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.message(), "127.0.0.1 ответил 404");
  auto broken = http_get(server.url("/gone"), 1);  // the status decides, not the size of its body
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.message(), "127.0.0.1 ответил 500");
  auto nobody = http_get(server.url("/nobody"), 10);
  ASSERT_FALSE(nobody);
  EXPECT_EQ(nobody.message(), "127.0.0.1 ответил 204");
}

TEST(HttpGet, FetchReportsTheFinalStatus) {
  TestHttpServer server;
  server.set("/ok", "body");
  server.set("/gone", TestHttpServer::Reply{500, "broken", "", TestHttpServer::Mode::Normal});
  server.set("/moved", TestHttpServer::Reply{302, "", "Location: /missing\r\n", TestHttpServer::Mode::Normal});
  std::uint16_t port = 0;
  const int fd = velmora::test::loopback_tcp_socket(port, -1);
  struct Case {
    std::string url;
    long status;
  } cases[] = {
      {server.url("/ok"), 200},
      {server.url("/missing"), 404},
      {server.url("/moved"), 404},  // the status after the redirect
      {server.url("/gone"), 500},
      {"http://127.0.0.1:" + std::to_string(port) + "/m", 0},  // no response at all
  };
  for (const auto& c : cases) {
    auto r = http_fetch(c.url, 100);
    EXPECT_EQ(r.status, c.status) << c.url;
    EXPECT_EQ(bool(r.body), c.status == 200) << c.url;
  }
  ::close(fd);
}

TEST(HttpGet, DeadlineEndsATransferThatKeepsTrickling) {
  TestHttpServer server;
  const auto trickle = [](std::string body, int pause_ms) {
    return TestHttpServer::Reply{200, std::move(body), "", TestHttpServer::Mode::Normal,
                                 std::chrono::milliseconds(pause_ms)};
  };
  server.set("/slow", trickle(std::string(100, 's'), 200));  // 20 s in all
  server.set("/brisk", trickle("brisk", 20));

  const auto started = std::chrono::steady_clock::now();
  auto slow = http_fetch(server.url("/slow"), 1000, HttpGetOptions{std::chrono::milliseconds(1500)});
  ASSERT_FALSE(slow.body);
  EXPECT_EQ(slow.body.message(), "скачивание с 127.0.0.1 не уложилось в 2 с");
  EXPECT_EQ(slow.status, 200);
  // Back long before the trickle would have ended (a margin for a loaded machine).
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));

  auto brisk = http_get(server.url("/brisk"), 1000, HttpGetOptions{std::chrono::seconds(30)});
  ASSERT_TRUE(brisk) << brisk.message();
  EXPECT_EQ(text(*brisk), "brisk");
}

TEST(HttpGet, FollowsRedirects) {
  TestHttpServer server;
  server.set("/old", TestHttpServer::Reply{302, "", "Location: /new\r\n", TestHttpServer::Mode::Normal});
  server.set("/new", "moved");
  auto body = http_get(server.url("/old"), 100);
  ASSERT_TRUE(body) << body.message();
  EXPECT_EQ(text(*body), "moved");
}

TEST(HttpGet, FailuresNameTheirPhase) {
  TestHttpServer server;
  server.set("/silent", TestHttpServer::Reply{200, "", "", TestHttpServer::Mode::CloseWithoutReply});
  server.set("/cut", TestHttpServer::Reply{200, "partial", "", TestHttpServer::Mode::CutBody});

  // A bound socket that does not listen refuses connections.
  std::uint16_t port = 0;
  const int fd = velmora::test::loopback_tcp_socket(port, -1);
  const std::string refused = "http://127.0.0.1:" + std::to_string(port) + "/m";

  struct Case {
    std::string url;
    std::string error;
  } cases[] = {
      {refused, "нет связи с 127.0.0.1: код 7"},
      {server.url("/silent"), "нет ответа от 127.0.0.1: код 52"},
      {server.url("/cut"), "обрыв при скачивании с 127.0.0.1: код 18"},
      // A TLS client meeting a plain HTTP server never gets through the handshake.
      {"https://127.0.0.1:" + std::to_string(server.port()) + "/x", "нет связи с 127.0.0.1: код 35"},
  };
  for (const auto& c : cases) {
    auto r = http_get(c.url, 1 << 20);
    ASSERT_FALSE(r) << c.url;
    EXPECT_EQ(r.message(), c.error) << c.url;
  }
  ::close(fd);
}

TEST(HttpGet, HttpsRefusesAnUntrustedCertificate) {
  testing::TlsTestServer tls;
  auto r = http_get("https://127.0.0.1:" + std::to_string(tls.port()) + "/manifest.json", 100);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.message(), "нет связи с 127.0.0.1: код 60");  // the peer's certificate did not verify
  EXPECT_EQ(tls.handshakes(), 0);
}

}  // namespace
}  // namespace velmora::platform
