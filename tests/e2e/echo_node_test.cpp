// A real node and `dravik echo` in a namespace of the test's own, both
// behind a local relay: the echo participant joins the node's invite, the
// node pings it through its adapter, and the spent link is refused to a
// second device.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <memory>
#include <sstream>

#include "tests/support/programs.h"

namespace velmora::e2e {
namespace {

std::string last_line(const std::string& text) {
  std::string t = text;
  while (!t.empty() && t.back() == '\n') t.pop_back();
  const auto nl = t.rfind('\n');
  return nl == std::string::npos ? t : t.substr(nl + 1);
}

TEST(EchoAgainstNode, JoinsByInviteAndAnswersThePingsOfTheNode) {
  TempDir tmp;
  Netns ns("echo");
  auto relay_argv = ns.prefix();
  relay_argv.insert(relay_argv.end(), {relay_path(), "--listen", "127.0.0.1:3340"});
  Process relay(relay_argv, tmp.sub("relay.log"));
  ASSERT_TRUE(relay.wait_log("listening on", 10s)) << relay.log();
  const std::string relay_url = "http://127.0.0.1:3340";

  Node node(ns, tmp.sub("node"), {"--relay-url", relay_url}, tmp.sub("node.log"));
  ASSERT_TRUE(node.started()) << node.process().log();
  auto invite = node.ctl({"invite"});
  ASSERT_EQ(invite.exit_code, 0) << invite.output;
  const std::string link = last_line(invite.output);
  ASSERT_EQ(link.rfind("zudiduvizi://pair?k=", 0), 0u) << invite.output;
  const NodeId node_id = velmora::e2e::node_id(tmp.sub("node"));

  auto echo_argv = ns.prefix();
  echo_argv.insert(echo_argv.end(), {dravik_path(), "echo", "--key", tmp.sub("echo.key"), "--relay-url", relay_url,
                                     "--join", link});
  Process echo(echo_argv, tmp.sub("echo.log"));
  ASSERT_TRUE(echo.wait_log("echo: подключился по приглашению к " + node_id.addr, 40s)) << echo.log();
  // The greeting names the echo participant's address.
  const std::string log = echo.log();
  const std::string marker = " адрес ";
  const auto at = log.find(marker, log.find("echo: я "));
  ASSERT_NE(at, std::string::npos) << log;
  const std::string echo_addr = log.substr(at + marker.size(), log.find(' ', at + marker.size()) - at - marker.size());

  // The node added it under the name it sent and saved its list.
  ASSERT_TRUE(node.process().wait_log("по приглашению подключился " + echo_addr + " «echo»", 10s))
      << node.process().log();
  std::stringstream saved;
  saved << std::ifstream(tmp.sub("node") + "/peers.txt").rdbuf();
  EXPECT_NE(saved.str().find("echo"), std::string::npos) << saved.str();

  // When the node's key sorts lower it dials the moment it has added the
  // joiner, often before the joiner has the node on its own list: that first
  // connection is refused ("not a member") and the node dials again a second
  // later. Only a connection that the echo side serves carries pings, so wait
  // for the echo's line, then for the node's side of that same connection.
  ASSERT_TRUE(echo.wait_log("участник " + node_id.addr + " на связи", 30s)) << echo.log() << node.process().log();
  auto node_serves = [&] {
    const std::string path = peer_path(node.ctl({"status"}).output, echo_addr);
    return !path.empty() && path != "offline";
  };
  ASSERT_TRUE(wait_until(node_serves, 10s)) << node.process().log();
  auto ping = ns.exec({"ping", "-c", "3", "-i", "0.2", "-W", "2", echo_addr});
  EXPECT_EQ(ping.exit_code, 0) << ping.output << "\n--- node ---\n" << node.process().log() << "\n--- echo ---\n"
                               << echo.log() << "\n--- status ---\n" << node.ctl({"status"}).output;
  EXPECT_NE(ping.output.find(" 0% packet loss"), std::string::npos) << ping.output;
  EXPECT_NE(ping.output.find("ttl=64"), std::string::npos) << ping.output;

  // The link is spent: a second echo participant is refused and ends.
  auto second_argv = ns.prefix();
  second_argv.insert(second_argv.end(), {dravik_path(), "echo", "--key", tmp.sub("second.key"), "--relay-url",
                                         relay_url, "--join", link});
  auto second = run(second_argv);
  EXPECT_EQ(second.exit_code, 1) << second.output;
  EXPECT_NE(second.output.find("ошибка: приглашение недействительно или устарело — попросите новое"),
            std::string::npos)
      << second.output;

  echo.signal(SIGINT);
  EXPECT_EQ(echo.wait_exit(10s), std::optional<int>(0)) << echo.log();
}

}  // namespace
}  // namespace velmora::e2e
