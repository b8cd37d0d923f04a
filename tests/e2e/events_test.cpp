// Everyday events with two real nodes in namespaces of their own, pings
// running both ways all along: one node killed (SIGKILL) and started again,
// or stopped (SIGSTOP) for longer than the idle time-out and resumed, with
// relays off (LAN discovery finds the address) and with a relay. Each
// event is tried on the node whose key sorts lower (the one that dials)
// and on the other one; the pings must come back both ways within a few
// seconds. The times are printed for the record.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include "tests/support/programs.h"

namespace velmora::e2e {
namespace {

// Pings come back within this long of the event, on a loaded machine too
// (on a quiet one it takes well under 3 s; the measured time is printed).
constexpr auto kBackWithin = 5s;
// Longer than the endpoint's idle time-out (30 s); VELMORA_EVENTS_PAUSE
// (seconds) sets another length for runs by hand.
std::chrono::seconds pause_length() {
  if (const char* s = std::getenv("VELMORA_EVENTS_PAUSE")) return std::chrono::seconds(std::atoi(s));
  return 45s;
}

double epoch_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// `ping -D` from a namespace, running in the background: the time of
// every reply is in its log.
class PingWatch {
 public:
  PingWatch(const Netns& ns, std::string to, std::string log) : ns_(ns), to_(std::move(to)), log_(std::move(log)) {
    start();
  }
  // Started again if it ended (it does when its route went away).
  void keep_running() {
    if (!proc_->running()) start();
  }
  // The first reply that came at `since` (epoch seconds) or later.
  std::optional<double> first_reply_since(double since) const {
    std::istringstream in(all_);
    std::string line;
    while (std::getline(in, line)) {
      if (line.size() < 3 || line[0] != '[' || line.find(" bytes from ") == std::string::npos) continue;
      const double t = std::strtod(line.c_str() + 1, nullptr);
      if (t >= since) return t;
    }
    return std::nullopt;
  }
  void refresh() { all_ = earlier_ + proc_->log(); }
  std::string text() const { return all_; }

 private:
  void start() {
    if (proc_) earlier_ += proc_->log();
    auto argv = ns_.prefix();
    // Line by line into the log, as the replies come.
    argv.insert(argv.end(), {"stdbuf", "-oL", "ping", "-D", "-n", "-i", "0.2", "-W", "1", to_});
    proc_ = std::make_unique<Process>(argv, log_ + "." + std::to_string(++starts_));
  }
  const Netns& ns_;
  std::string to_, log_, earlier_, all_;
  int starts_ = 0;
  std::unique_ptr<Process> proc_;
};

class Events : public ::testing::Test {
 protected:
  static constexpr const char* kRelayUrl = "http://10.9.1.1:3340";

  // a and b on one link; with a relay, the relay in r, linked to both.
  void set_up(bool with_relay) {
    relay_on_ = with_relay;
    link(a_, "lan0", "10.9.0.1/24", b_, "lan0", "10.9.0.2/24");
    if (with_relay) {
      r_ = std::make_unique<Netns>("r");
      link(a_, "up0", "10.9.1.2/24", *r_, "ra0", "10.9.1.1/24");
      link(b_, "up0", "10.9.2.2/24", *r_, "rb0", "10.9.2.1/24");
      ASSERT_EQ(b_.exec({"ip", "route", "add", "10.9.1.0/24", "via", "10.9.2.1"}).exit_code, 0);
      auto argv = r_->prefix();
      argv.insert(argv.end(), {relay_path(), "--listen", "10.9.1.1:3340"});
      relay_ = std::make_unique<Process>(argv, tmp_.sub("relay.log"));
      ASSERT_TRUE(relay_->wait_log("listening on", 10s)) << relay_->log();
    }
    id_[0] = node_id(tmp_.sub("a"));
    id_[1] = node_id(tmp_.sub("b"));
    // Byte order of the keys is the order of their hexadecimal texts.
    lower_ = id_[0].key < id_[1].key ? 0 : 1;
    start_node(0);
    start_node(1);
    for (int i : {0, 1}) {
      ASSERT_TRUE(node_[i]->started()) << node_[i]->process().log();
      ASSERT_TRUE(node_[i]->adapter_up()) << node_[i]->process().log();
    }
    ping_[0] = std::make_unique<PingWatch>(a_, id_[1].addr, tmp_.sub("ping-a"));
    ping_[1] = std::make_unique<PingWatch>(b_, id_[0].addr, tmp_.sub("ping-b"));
    // Connected: pings both ways.
    ASSERT_TRUE(back_within(epoch_now(), 30s)) << logs();
  }

  void start_node(int i) {
    std::vector<std::string> args;
    if (relay_on_) {
      args = {"--relay-url", kRelayUrl};
    } else {
      args = {"--no-relay"};
      // LAN discovery on, inside this test's namespaces only.
      ::unsetenv("DRAVIK_NO_LAN");
    }
    args.insert(args.end(), {"--peer", id_[1 - i].key});
    const std::string name = std::string(i == 0 ? "a" : "b");
    node_[i] = std::make_unique<Node>(i == 0 ? a_ : b_, tmp_.sub(name), args,
                                      tmp_.sub(name + "." + std::to_string(++runs_) + ".log"), true);
    ::setenv("DRAVIK_NO_LAN", "1", 1);
  }

  // Both pings have had a reply at `since` or later, within `limit`.
  bool back_within(double since, std::chrono::milliseconds limit) {
    return wait_until(
        [&] {
          for (auto& p : ping_) {
            if (!p) continue;
            p->keep_running();
            p->refresh();
          }
          return ping_[0] && ping_[1] && ping_[0]->first_reply_since(since) && ping_[1]->first_reply_since(since);
        },
        limit);
  }

  // Seconds from `since` until replies came both ways.
  double back_after(double since) const {
    return std::max(*ping_[0]->first_reply_since(since), *ping_[1]->first_reply_since(since)) - since;
  }

  // No reply at all in [from, to): the outage was real.
  void expect_silent(double from, double to, const char* what) {
    for (auto& p : ping_) {
      p->refresh();
      auto r = p->first_reply_since(from);
      EXPECT_TRUE(!r || *r >= to) << what << ": a reply " << (r ? *r - from : 0) << " s into the outage";
    }
  }

  void kill_and_restart(int i, const char* what) {
    node_[i]->process().signal(SIGKILL);
    ASSERT_TRUE(node_[i]->process().wait_exit(10s));
    const double killed = epoch_now();
    std::this_thread::sleep_for(2s);
    const double t0 = epoch_now();
    expect_silent(killed + 0.5, t0, what);
    start_node(i);
    ASSERT_TRUE(back_within(t0, kBackWithin + 10s)) << what << "\n" << logs();
    const double took = back_after(t0);
    std::printf("%s: pings back both ways %.2f s after the restart\n", what, took);
    if (std::getenv("VELMORA_EVENTS_VERBOSE")) std::printf("%s\n", logs().c_str());
    EXPECT_LE(took, std::chrono::duration<double>(kBackWithin).count()) << what << "\n" << logs();
  }

  void stop_and_resume(int i, const char* what) {
    node_[i]->process().signal(SIGSTOP);
    const double stopped = epoch_now();
    std::this_thread::sleep_for(pause_length());
    const double t0 = epoch_now();
    expect_silent(stopped + 1.5, t0, what);
    node_[i]->process().signal(SIGCONT);
    ASSERT_TRUE(back_within(t0, kBackWithin + 20s)) << what << "\n" << logs();
    const double took = back_after(t0);
    std::printf("%s: pings back both ways %.2f s after the resume\n", what, took);
    if (std::getenv("VELMORA_EVENTS_VERBOSE")) std::printf("%s\n", logs().c_str());
    EXPECT_LE(took, std::chrono::duration<double>(kBackWithin).count()) << what << "\n" << logs();
  }

  std::string logs() {
    std::string out;
    for (int i : {0, 1}) {
      out += std::string("--- ") + (i == 0 ? "a" : "b") + (i == lower_ ? " (lower key)" : " (higher key)") + " ---\n";
      if (node_[i]) {
        out += node_[i]->process().log();
        if (auto code = node_[i]->process().wait_exit(0ms)) out += "(ended with " + std::to_string(*code) + ")\n";
      }
      if (ping_[i]) {
        ping_[i]->refresh();
        const std::string t = ping_[i]->text();
        out += "--- its pings (tail) ---\n" + t.substr(t.size() > 3000 ? t.size() - 3000 : 0);
      }
    }
    return out;
  }

  TempDir tmp_;
  Netns a_{"a"}, b_{"b"};
  std::unique_ptr<Netns> r_;
  std::unique_ptr<Process> relay_;
  bool relay_on_ = false;
  NodeId id_[2];
  int lower_ = 0;
  int runs_ = 0;
  std::unique_ptr<Node> node_[2];
  std::unique_ptr<PingWatch> ping_[2];
};

TEST_F(Events, RestartWithoutRelay) {
  ASSERT_NO_FATAL_FAILURE(set_up(false));
  kill_and_restart(1 - lower_, "no relay, the higher key restarted");
  kill_and_restart(lower_, "no relay, the lower key restarted");
}

TEST_F(Events, RestartWithRelay) {
  ASSERT_NO_FATAL_FAILURE(set_up(true));
  kill_and_restart(1 - lower_, "relay, the higher key restarted");
  kill_and_restart(lower_, "relay, the lower key restarted");
}

TEST_F(Events, PauseOfLowerKeyWithoutRelay) {
  ASSERT_NO_FATAL_FAILURE(set_up(false));
  stop_and_resume(lower_, "no relay, the lower key paused");
}

TEST_F(Events, PauseOfHigherKeyWithoutRelay) {
  ASSERT_NO_FATAL_FAILURE(set_up(false));
  stop_and_resume(1 - lower_, "no relay, the higher key paused");
}

TEST_F(Events, PauseOfLowerKeyWithRelay) {
  ASSERT_NO_FATAL_FAILURE(set_up(true));
  stop_and_resume(lower_, "relay, the lower key paused");
}

TEST_F(Events, PauseOfHigherKeyWithRelay) {
  ASSERT_NO_FATAL_FAILURE(set_up(true));
  stop_and_resume(1 - lower_, "relay, the higher key paused");
}

}  // namespace
}  // namespace velmora::e2e
