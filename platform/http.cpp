/*
 * Fetches a URL with a blocking libcurl GET, holds the body in memory, and returns it with the
 * status or an error text that names the host. http_fetch parses the URL, sets up the handle and
 * runs the transfer; meanwhile libcurl calls the header, body and progress callbacks, which note
 * in one Transfer what arrived and why they stopped. Afterwards http_fetch reads those notes in a
 * fixed order, because libcurl's own code says only that a callback ended the transfer, not why.
 */
#include "platform/http.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <charconv>
#include <memory>
#include <mutex>

#include "velmora/build_config.h"

namespace velmora::platform {
namespace {

// libcurl has one connect time-out that also covers name lookup, so http_fetch passes the sum of
// these two, 30000 ms.
constexpr long kResolveTimeoutMs = 15000;
constexpr long kConnectTimeoutMs = 15000;
// The longest silence allowed once connected, not a limit on the whole transfer.
constexpr auto kReceiveTimeout = std::chrono::milliseconds(60000);
constexpr long kBufferSize = 65536;
constexpr long kMaxRedirects = 10;

void global_init_once() {
  static std::once_flag once;
  // Threads that arrive during the first call wait for it to finish, so no handle is created
  // before libcurl is initialised.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// State of one transfer, shared by http_fetch and the callbacks. They get its address, so it must
// stay in place until curl_easy_perform returns. No lock is needed, as the callbacks run inside
// that call on the same thread.
struct Transfer {
  CURL* curl = nullptr;
  std::uint64_t limit = 0;
  std::vector<std::uint8_t> body;
  bool over_limit = false;
  bool wrong_status = false;
  bool timed_out = false;
  bool deadline_hit = false;
  bool secure = false;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  std::chrono::milliseconds deadline{0};
  // Status and completeness of the response head being read; a redirect's
  // head is replaced by the next one.
  long status = 0;
  bool head_complete = false;
  std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();
  curl_off_t last_dl = 0, last_ul = 0;

  void touch() { last_activity = std::chrono::steady_clock::now(); }

  bool past_deadline() const {
    // A deadline of 0 means there is none.
    return deadline.count() > 0 && std::chrono::steady_clock::now() - started >= deadline;
  }

  bool connected() const {
    curl_off_t t = 0;
    // The time stays 0 until the step is done. For https that step is the end of the TLS
    // handshake, for http the TCP connection.
    curl_easy_getinfo(curl, secure ? CURLINFO_APPCONNECT_TIME_T : CURLINFO_CONNECT_TIME_T, &t);
    return t > 0;
  }
};

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  std::string_view line(data, len);
  t->touch();
  // A status line opens a new head, so what the previous one left is cleared. Parsing starts after
  // the first space and stops at the first non-digit: "HTTP/1.1 302 Found" gives 302.
  if (line.starts_with("HTTP/")) {
    t->head_complete = false;
    t->status = 0;
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      auto rest = line.substr(sp + 1);
      long code = 0;
      auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), code);
      if (ec == std::errc()) t->status = code;
    }
  } else if (line == "\r\n" || line == "\n") {
    // The head of an informational (1xx) response is followed by the real one.
    t->head_complete = t->status >= 200;
  }
  return len;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  t->touch();
  long code = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &code);
  // Returning less than len makes libcurl end the transfer with a write error; the flag tells
  // http_fetch the real cause.
  if (code != 200) {
    // The status decides; the body of a refusal is not read.
    t->wrong_status = true;
    return 0;
  }
  // Checked before the bytes are added, so body never grows past the limit. With a limit of 100
  // and 90 bytes held, 10 more are accepted and 11 stop the transfer.
  if (t->body.size() + len > t->limit) {
    t->over_limit = true;
    return 0;
  }
  t->body.insert(t->body.end(), reinterpret_cast<const std::uint8_t*>(data),
                 reinterpret_cast<const std::uint8_t*>(data) + len);
  return len;
}

// Stops a transfer that has waited longer than the receive time-out for data
// (until the connection stands, the connect time-out applies instead), and
// one that has run past its overall deadline, however steadily data comes.
int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  // This comes first because a transfer that keeps moving returns early below and would otherwise
  // never meet its deadline.
  if (t->past_deadline()) {
    t->deadline_hit = true;
    return 1;
  }
  // Any change in either byte count is activity. Before the connection stands the idle clock is
  // restarted on each call, so time spent connecting does not count as silence.
  if (dlnow != t->last_dl || ulnow != t->last_ul || !t->connected()) {
    t->last_dl = dlnow;
    t->last_ul = ulnow;
    t->touch();
    return 0;
  }
  if (std::chrono::steady_clock::now() - t->last_activity > kReceiveTimeout) {
    // A nonzero return makes libcurl report an abort by callback; the flag lets http_fetch report
    // it as a time-out instead.
    t->timed_out = true;
    return 1;
  }
  return 0;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

std::string winhttp_error_text(std::string_view prefix, std::string_view host, long code) {
  return fmt::format("{} {}: код {}", prefix, host, code);
}

std::string http_user_agent() { return std::string("Velmora-Set/") + VELMORA_VERSION; }

Result<HttpUrl> parse_http_url(std::string_view url) {
  HttpUrl out;
  std::string_view rest;
  if (url.starts_with("https://")) {
    out.secure = true;
    out.port = 443;
    rest = url.substr(8);
  } else if (url.starts_with("http://")) {
    out.port = 80;
    rest = url.substr(7);
  } else {
    return make_error(fmt::format("неверный адрес {}", url));
  }
  // With "h:8080/a?b=1" left after the scheme, the host part is "h:8080" and the path "/a?b=1",
  // query included. Without a slash the whole rest is the host part and the path is "/".
  auto slash = rest.find('/');
  std::string_view host_part = rest.substr(0, slash);
  out.path = slash == std::string_view::npos ? "/" : "/" + std::string(rest.substr(slash + 1));

  auto colon = host_part.rfind(':');
  // A colon inside an IPv6 literal's brackets is not a port separator.
  auto bracket = host_part.rfind(']');
  // In "[a::b]:80" the last colon is at 6, after the bracket at 5, so a port follows. In "[a::b]"
  // it is at 3, inside the brackets, and the scheme's default port stays.
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    std::string_view port = host_part.substr(colon + 1);
    unsigned value = 0;
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // from_chars accepts leading digits and stops, so the check on p is what refuses "80x". 70000
    // parses but fails the range check, which must come before the cast to 16 bits.
    if (port.empty() || ec != std::errc() || p != port.data() + port.size() || value > 65535) {
      return make_error(fmt::format("неверный порт в {}", url));
    }
    out.port = static_cast<std::uint16_t>(value);
    out.host = std::string(host_part.substr(0, colon));
  } else {
    out.host = std::string(host_part);
  }
  return out;
}

namespace {

// The deadline in whole seconds, rounded up.
std::string deadline_error_text(std::string_view host, std::chrono::milliseconds deadline) {
  // 1500 ms gives (1500 + 999) / 1000 = 2 seconds, and 2000 ms stays 2.
  const auto seconds = std::max<long long>(1, (deadline.count() + 999) / 1000);
  return fmt::format("скачивание с {} не уложилось в {} с", host, seconds);
}

}  // namespace

Result<std::vector<std::uint8_t>> http_get(std::string_view url, std::uint64_t limit, const HttpGetOptions& options) {
  // The status is dropped here; a caller that must tell a refusal from a lost connection needs
  // http_fetch.
  return http_fetch(url, limit, options).body;
}

HttpResponse http_fetch(std::string_view url, std::uint64_t limit, const HttpGetOptions& options) {
  auto parsed = parse_http_url(url);
  if (!parsed) return HttpResponse{parsed.error()};
  const HttpUrl& u = *parsed;
  auto fail = [&](std::string text, long status = 0) { return HttpResponse{make_error(std::move(text)), status}; };

  global_init_once();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return fail(winhttp_error_text("WinHTTP", u.host, CURLE_FAILED_INIT));

  Transfer t;
  t.curl = curl.get();
  t.limit = limit;
  t.secure = u.secure;
  // A negative deadline becomes 0 and so means no deadline.
  t.deadline = std::max(options.deadline, std::chrono::milliseconds(0));

  // The URL is rebuilt from its parts so that the host and port are the ones
  // read above, whatever the library would make of the original text.
  const std::string target =
      fmt::format("{}://{}:{}{}", u.secure ? "https" : "http", u.host, u.port, u.path);
  // libcurl keeps only a pointer to this list, so its owner must outlive the transfer.
  std::unique_ptr<curl_slist, SlistDeleter> headers(curl_slist_append(nullptr, "Cache-Control: no-cache"));
  const std::string agent = http_user_agent();

  CURL* c = curl.get();
  CURLcode setup = CURLE_OK;
  // Keeps the first failure, so the options can be set in a row and checked once before the
  // transfer starts.
  auto set = [&](CURLcode rc) {
    if (setup == CURLE_OK) setup = rc;
  };
  set(curl_easy_setopt(c, CURLOPT_URL, target.c_str()));
  set(curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https"));
  set(curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L));
  set(curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects));
  set(curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, u.secure ? "https" : "http,https"));
  set(curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L));
  set(curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L));
  set(curl_easy_setopt(c, CURLOPT_USERAGENT, agent.c_str()));
  set(curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get()));
  set(curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, kResolveTimeoutMs + kConnectTimeoutMs));
  set(curl_easy_setopt(c, CURLOPT_BUFFERSIZE, kBufferSize));
  set(curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header));
  set(curl_easy_setopt(c, CURLOPT_HEADERDATA, &t));
  set(curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body));
  set(curl_easy_setopt(c, CURLOPT_WRITEDATA, &t));
  set(curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L));
  set(curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress));
  set(curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t));
  if (t.deadline.count() > 0) {
    // The progress callback ends the transfer at the deadline; this is the
    // library's own stop a little later, for phases that call back seldom.
    set(curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, long(t.deadline.count() + 1000)));
  }
  if (setup != CURLE_OK) return fail(winhttp_error_text("запрос к", u.host, setup));

  // Both clocks restart here, so the time spent on setup counts neither as silence nor towards the
  // deadline.
  t.started = std::chrono::steady_clock::now();
  t.touch();
  const CURLcode rc = curl_easy_perform(c);

  // Tested first: the head was complete with status 200 when on_body stopped, so the checks below
  // would call this a broken download.
  if (t.over_limit) return fail(fmt::format("ответ {} больше ожидаемого", u.host), t.status);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (rc == CURLE_OK) {
    // A refusal without a body never reaches on_body and ends with CURLE_OK, so the status has to
    // be checked here as well.
    if (status != 200) return fail(fmt::format("{} ответил {}", u.host, status), status);
    return HttpResponse{std::move(t.body), status};
  }
  // The status of a response whose head arrived in full, else none.
  const long seen = t.wrong_status || t.head_complete ? t.status : 0;
  if (t.wrong_status && t.status != 200) return fail(fmt::format("{} ответил {}", u.host, t.status), seen);
  // The same libcurl code stands for its connect time-out and its overall one, and elapsed time
  // tells them apart. With a deadline of 60000 ms, a time-out at 30000 is the connect one and
  // falls through; one at 61000 is the deadline.
  if (t.deadline_hit || (rc == CURLE_OPERATION_TIMEDOUT && !t.timed_out && t.past_deadline())) {
    return fail(deadline_error_text(u.host, t.deadline), seen);
  }
  const long code = t.timed_out ? long(CURLE_OPERATION_TIMEDOUT) : long(rc);
  // With a complete head the server did answer, so a 200 that ends here broke off while the body
  // was coming.
  if (t.head_complete) {
    if (t.status != 200) return fail(fmt::format("{} ответил {}", u.host, t.status), seen);
    return fail(winhttp_error_text("обрыв при скачивании с", u.host, code), seen);
  }
  // No final response head arrived in full from here on, so the message depends on how far the
  // request got.
  switch (rc) {
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return fail(winhttp_error_text("запрос к", u.host, code));
    case CURLE_SEND_ERROR:
      return fail(winhttp_error_text("нет связи с", u.host, code));
    default:
      break;
  }
  // Separates a server that was reached but did not answer from one that was never reached.
  if (t.connected()) return fail(winhttp_error_text("нет ответа от", u.host, code));
  return fail(winhttp_error_text("нет связи с", u.host, code));
}

}  // namespace velmora::platform
