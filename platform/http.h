#pragma once
// One HTTP or HTTPS GET for the update feed (libcurl underneath).
//
// Fixed behaviour: the program's user agent ("Velmora-Set/<version>"), the
// header "Cache-Control: no-cache", no caching, redirects followed (never from
// https down to http), certificate and host name always verified for https,
// time-outs of 15 s for name resolution plus 15 s for the connection and 60 s
// for every wait for data, an overall deadline chosen by the caller (so that a
// server sending a byte now and then cannot hold a request for ever), and a
// size limit chosen by the caller. Errors are the Russian texts the update
// check shows:
//   "неверный адрес {url}"               URL with another scheme
//   "неверный порт в {url}"              bad port
//   "WinHTTP {host}: код {n}"            no HTTP session could be made
//   "запрос к {host}: код {n}"           the request could not be built
//   "нет связи с {host}: код {n}"        name resolution, connection or TLS failed
//   "нет ответа от {host}: код {n}"      connected, but no response head arrived
//   "{host} ответил {status}"            a status other than 200
//   "обрыв при скачивании с {host}: код {n}"   the body broke off
//   "ответ {host} больше ожидаемого"     the body is longer than the limit
//   "скачивание с {host} не уложилось в {s} с"   the overall deadline passed
// where {n} is the library's error code.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "rt/result.h"

namespace velmora::platform {

struct HttpUrl {
  bool secure = false;   // "https://"
  std::string host;      // as written in the URL (an IPv6 literal keeps its brackets)
  std::uint16_t port = 0;
  std::string path;      // "/" followed by everything after the host part, query included
};

// Splits an "http://" or "https://" URL (scheme compared case-sensitively).
Result<HttpUrl> parse_http_url(std::string_view url);

// "{prefix} {host}: код {code}".
std::string winhttp_error_text(std::string_view prefix, std::string_view host, long code);

// The user agent sent with every request: "Velmora-Set/" and the program's version.
std::string http_user_agent();

struct HttpGetOptions {
  // The whole request, from name resolution to the last byte of the body,
  // must end within this time; zero means no overall limit.
  std::chrono::milliseconds deadline{0};
};

// The outcome of one GET: the body or an error text, and the status code of
// the final response (0 when no response head arrived), so that callers can
// tell a missing file (404) from other failures without reading the text.
struct HttpResponse {
  Result<std::vector<std::uint8_t>> body;
  long status = 0;
};

// GET `url`; the body, or an error text as listed above. A body of exactly
// `limit` bytes is accepted; one byte more is an error (the transfer stops there).
// Blocks the calling thread.
HttpResponse http_fetch(std::string_view url, std::uint64_t limit, const HttpGetOptions& options = {});
Result<std::vector<std::uint8_t>> http_get(std::string_view url, std::uint64_t limit,
                                           const HttpGetOptions& options = {});

}  // namespace velmora::platform
