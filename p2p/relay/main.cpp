// velmora-relay: relay server for nodes that cannot reach each other directly.
#include <fmt/format.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "p2p/relay/server.h"
#include "rt/log.h"

namespace {

using velmora::p2p::relay::server::ServerOptions;

// Turns the command line into a ServerOptions and runs the relay server on it until SIGINT or
// SIGTERM. parse_args first gathers the raw option texts and only then converts them, so options
// may come in any order. A refusal travels as nullopt with its reason in `why`, which main prints
// above the usage text. One io_context carries the work of the server and the signal handler,
// shared by main's own thread and up to three more. The final statistics are read once all of
// these have left it.
constexpr std::string_view kUsage =
    R"(Usage: velmora-relay --listen ADDR:PORT [--cert FILE --key FILE] [--rate-limit MBIT]
                     [--max-per-address N] [--idle-timeout SECONDS]

Relay server for Velmora nodes: authenticates each node by its key, forwards
packets between nodes addressed by public key, tells a node when a peer is
gone, and answers UDP address probes on the same port number.

Options:
  --listen ADDR:PORT   address and port to serve on (TCP, and UDP for address
                       probes); an IPv6 address goes in brackets ([::]:443);
                       port 0 lets the system choose. Nodes use the URL
                       http://ADDR:PORT, or https://... with --cert and --key.
  --cert FILE          PEM certificate (chain) to serve HTTPS; needs --key
  --key FILE           PEM private key of that certificate; needs --cert
  --rate-limit MBIT    per-client limit on the traffic a client sends through
                       the relay, in Mbit/s (default 800; 0 = no limit)
  --max-per-address N  connections one source address may hold (an IPv6 /64
                       counts as one address; default 64)
  --idle-timeout SECONDS
                       close an authenticated session that has sent nothing
                       for this long (default 120; clients send a keep-alive
                       every 30 s)
  -h, --help           show this text

In all the relay serves as many connections as its descriptor limit
(ulimit -n) allows, less a reserve; when they are all taken, a client from
another address still gets in and the address that holds the most gives a
connection up. Packets wait for a node in a queue of at most 1 MiB, and
96 MiB for all nodes together (each gets less while they fill); what does
not fit is dropped, and a node that does not read what it is sent (its queue
does not go down by half in 10 s) is disconnected.

On start it prints "listening on URL" to standard output; each session ends
with one line on standard error.
)";

// The usage text repeats this default and the idle one as plain numbers, so a change here has to
// be made there too.
constexpr std::uint64_t kDefaultRateMbit = 800;
constexpr std::uint64_t kDefaultIdleSeconds = 120;

// A whole number from `min` to `max`, or nullopt.
std::optional<std::uint64_t> parse_count(std::string_view text, std::uint64_t min, std::uint64_t max) {
  // Nine digits stay below 10^9, so the sum cannot overflow. Leading zeros count towards the
  // length: "0000000005" is refused.
  if (text.empty() || text.size() > 9) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + std::uint64_t(c - '0');
  }
  if (v < min || v > max) return std::nullopt;
  return v;
}

// When `help` is set, parsing stopped early and `options` has not been filled in from the
// arguments.
struct Parsed {
  ServerOptions options;
  bool help = false;
};

std::optional<asio::ip::tcp::endpoint> parse_listen(std::string_view text, std::string& why) {
  std::string_view addr, port;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      why = "--listen: expected [IPV6]:PORT";
      return std::nullopt;
    }
    addr = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    // The first and last colon must be the same one. A bare "::1:443" is refused because nothing
    // marks where its port begins.
    if (colon == std::string_view::npos || text.find(':') != colon) {
      why = "--listen: expected ADDR:PORT (an IPv6 address in brackets)";
      return std::nullopt;
    }
    addr = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  std::error_code ec;
  auto a = asio::ip::make_address(std::string(addr), ec);
  if (ec || (text.front() == '[') != a.is_v6()) {
    why = fmt::format("--listen: \"{}\" is not an IP address", addr);
    return std::nullopt;
  }
  unsigned v = 0;
  bool ok = !port.empty() && port.size() <= 5;
  for (char c : port) {
    if (c < '0' || c > '9') ok = false;
    else v = v * 10 + unsigned(c - '0');
  }
  if (!ok || v > 65535) {
    why = fmt::format("--listen: port \"{}\" is not a number from 0 to 65535", port);
    return std::nullopt;
  }
  return asio::ip::tcp::endpoint(a, std::uint16_t(v));
}

// Returns the options, or the reason the arguments are refused.
std::optional<Parsed> parse_args(const std::vector<std::string_view>& args, std::string& why) {
  Parsed p;
  // Raw texts, unset until given: this is how a repeated or missing option is noticed.
  std::optional<std::string_view> listen, cert, key, rate, per_address, idle;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    // Help ends parsing at once, so later mistakes go unreported, while an earlier one has already
    // been refused.
    if (a == "-h" || a == "--help") {
      p.help = true;
      return p;
    }
    std::string_view name = a, value;
    bool inline_value = false;
    if (a.starts_with("--")) {
      // Only the first '=' splits, so a file name may contain others: "--cert=a=b" gives "a=b".
      if (auto eq = a.find('='); eq != std::string_view::npos) {
        name = a.substr(0, eq);
        value = a.substr(eq + 1);
        inline_value = true;
      }
    }
    std::optional<std::string_view>* slot = name == "--listen"       ? &listen
                                            : name == "--cert"       ? &cert
                                            : name == "--key"        ? &key
                                            : name == "--rate-limit" ? &rate
                                            : name == "--max-per-address" ? &per_address
                                            : name == "--idle-timeout"    ? &idle
                                                                          : nullptr;
    if (!slot) {
      why = a.starts_with("-") ? fmt::format("unknown option {}", name) : fmt::format("unexpected argument \"{}\"", a);
      return std::nullopt;
    }
    if (!inline_value) {
      if (i + 1 >= args.size()) {
        why = fmt::format("{} needs a value", name);
        return std::nullopt;
      }
      // The next argument is taken whatever it looks like: "--cert --key" makes "--key" the file
      // name.
      value = args[++i];
    }
    if (*slot) {
      why = fmt::format("{} given twice", name);
      return std::nullopt;
    }
    // Catches "--cert=" as well as a separate empty argument.
    if (value.empty()) {
      why = fmt::format("{} needs a value", name);
      return std::nullopt;
    }
    *slot = value;
  }
  if (!listen) {
    why = "--listen is required";
    return std::nullopt;
  }
  auto ep = parse_listen(*listen, why);
  if (!ep) return std::nullopt;
  p.options.listen = *ep;
  if (cert.has_value() != key.has_value()) {
    why = cert ? "--cert needs --key" : "--key needs --cert";
    return std::nullopt;
  }
  if (cert) {
    p.options.cert_file = std::string(*cert);
    p.options.key_file = std::string(*key);
  }
  std::uint64_t mbit = kDefaultRateMbit;
  if (rate) {
    mbit = 0;
    // With at most nine digits the later product stays under 1.25 * 10^14, well within 64 bits.
    bool ok = rate->size() <= 9;
    for (char c : *rate) {
      if (c < '0' || c > '9') ok = false;
      else mbit = mbit * 10 + std::uint64_t(c - '0');
    }
    if (!ok) {
      why = fmt::format("--rate-limit: \"{}\" is not a whole number of Mbit/s", *rate);
      return std::nullopt;
    }
  }
  // One Mbit is 125000 bytes, so the default 800 becomes 100000000 bytes per second. Zero stays
  // zero, meaning no limit.
  p.options.rate_bytes_per_s = mbit * 125000;
  // Without the option, the default held by ServerOptions stands.
  if (per_address) {
    auto n = parse_count(*per_address, 1, 1000000);
    if (!n) {
      why = fmt::format("--max-per-address: \"{}\" is not a whole number from 1 to 1000000", *per_address);
      return std::nullopt;
    }
    p.options.max_per_address = std::size_t(*n);
  }
  std::uint64_t idle_s = kDefaultIdleSeconds;
  if (idle) {
    // Unlike the rate, zero is refused here. The upper bound is one day.
    auto n = parse_count(*idle, 1, 86400);
    if (!n) {
      why = fmt::format("--idle-timeout: \"{}\" is not a whole number of seconds from 1 to 86400", *idle);
      return std::nullopt;
    }
    idle_s = *n;
  }
  p.options.idle_timeout = std::chrono::seconds(idle_s);
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  std::string why;
  auto parsed = parse_args(args, why);
  if (!parsed) {
    fmt::print(stderr, "velmora-relay: {}\n\n{}", why, kUsage);
    return 2;
  }
  if (parsed->help) {
    fmt::print("{}", kUsage);
    return 0;
  }
  std::signal(SIGPIPE, SIG_IGN);
  velmora::log::install(*velmora::log::Filter::parse("info"), velmora::log::stderr_sink());
  using velmora::p2p::relay::server::kLogTarget;

  asio::io_context io;
  auto server = velmora::p2p::relay::server::Server::create(io, parsed->options);
  if (!server) {
    fmt::print(stderr, "velmora-relay: {}\n", server.message());
    return 1;
  }
  auto& srv = **server;
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](std::error_code ec, int) {
    if (ec) return;
    srv.stop();
    io.stop();
  });
  srv.start();
  const std::string url = srv.url();
  fmt::print("listening on {}\n", url);
  std::fflush(stdout);
  const auto rate = parsed->options.rate_bytes_per_s;
  VLOG_INFO(kLogTarget,
            "velmora-relay listening on {} (rate limit {}; at most {} connections, {} per address; idle sessions "
            "closed after {} s; queues toward sessions {} MiB in all, {} KiB each at most)",
            url, rate ? fmt::format("{} Mbit/s per client", rate / 125000) : "off", srv.connection_limit(),
            parsed->options.max_per_address,
            std::chrono::duration_cast<std::chrono::seconds>(parsed->options.idle_timeout).count(),
            parsed->options.queue_budget >> 20, parsed->options.session_queue >> 10);

  const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  std::vector<std::thread> pool;
  for (unsigned i = 1; i < threads; ++i)
    pool.emplace_back([&io] {
      for (;;) {
        try {
          io.run();
          return;
        } catch (const std::exception& e) {
          VLOG_ERROR(kLogTarget, "unexpected error: {}", e.what());
        } catch (...) {
          VLOG_ERROR(kLogTarget, "unexpected error");
        }
      }
    });
  for (;;) {
    try {
      io.run();
      break;
    } catch (const std::exception& e) {
      VLOG_ERROR(kLogTarget, "unexpected error: {}", e.what());
    } catch (...) {
      VLOG_ERROR(kLogTarget, "unexpected error");
    }
  }
  for (auto& t : pool) t.join();
  const auto st = srv.stats();
  VLOG_INFO(kLogTarget,
            "stopped: {} sessions, {} refused, {} malformed, {} idle, {} not reading; {} connections turned away, {} "
            "closed for room",
            st.sessions, st.refused, st.malformed, st.idle, st.stalled, st.turned_away, st.evicted);
  return 0;
}
