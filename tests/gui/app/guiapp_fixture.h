#pragma once
// Shared pieces of the window-side tests: a scripted control server on
// loopback, a service manager and a clipboard whose state the test sets, a
// data folder with a token, and the real window offscreen.
#include <gtest/gtest.h>

#include <QString>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gui/app_start.h"
#include "gui/app_state.h"
#include "tests/support/temp_dir.h"
#include "vnet/core/records.h"

namespace velmora::gui::testing {

inline constexpr const char* kToken = "5f1c0e2d3b4a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0";

// A control server on 127.0.0.1 that answers each command name with a
// scripted reply line, after a scripted delay, and records every request
// line it received. Unscripted commands get {"ok":false,"error":"нет сценария"}.
class ControlScript {
 public:
  ControlScript();
  ~ControlScript();
  ControlScript(const ControlScript&) = delete;
  ControlScript& operator=(const ControlScript&) = delete;

  std::string address() const { return address_; }
  void on(const std::string& cmd, std::string reply,
          std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  void on(const std::string& cmd, const core::api::Response& reply,
          std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  std::vector<std::string> requests() const;
  // Request lines of one command only.
  std::vector<std::string> requests_of(const std::string& cmd) const;
  void clear_requests();

 private:
  void serve();
  void handle(int fd);

  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::string address_;
  mutable std::mutex mutex_;
  std::map<std::string, std::pair<std::string, std::chrono::milliseconds>> script_;
  std::vector<std::string> requests_;
  std::vector<std::thread> handlers_;
  std::thread thread_;
};

// The service manager as the test sets it.
class FakeServices final : public ServiceControl {
 public:
  std::optional<std::string> state;
  velmora::Status start_result;
  velmora::Status stop_result;
  std::vector<std::string> calls;

  std::optional<std::string> query_state() override {
    calls.push_back("query");
    return state;
  }
  velmora::Status start() override {
    calls.push_back("start");
    if (start_result) state = "работает";
    return start_result;
  }
  velmora::Status stop() override {
    calls.push_back("stop");
    if (stop_result) state = "остановлена";
    return stop_result;
  }
};

class FakeClipboard final : public Clipboard {
 public:
  std::optional<std::string> text;
  bool busy = false;
  std::optional<std::string> read_text() override { return busy ? std::nullopt : text; }
  bool write_text(const std::string& t) override {
    if (busy) return false;
    text = t;
    return true;
  }
};

// A temporary folder, removed at the end.
using TempFolder = velmora::test::TempDir;

core::api::Response status_reply(const core::api::Status& s);
core::api::Response ok_reply();
core::api::Response error_reply(const std::string& error);
core::api::PeerStatus peer(const std::string& id, const std::string& name, const std::string& addr,
                           const std::string& path = "direct");
// A 64-digit key made of one repeated hexadecimal digit.
std::string key_of(char digit);

// The window opened as the program opens it, against the scripted server,
// the fake service manager and the fake clipboard.
class GuiAppTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Opens the window (the first refresh runs here). Tests that need other
  // options or states set them before calling it.
  void open();
  void write_token();
  void remove_token();
  // Raises one of the window's callbacks as the markup does.
  void raise(const char* signal);
  void raise(const char* signal, const std::string& a);
  void raise(const char* signal, const std::string& a, const std::string& b);
  // Runs the UI event loop until `done` or the time-out.
  bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);
  void process_events();

  AppWindow& win() { return *session->window; }
  GuiState& state() { return *session->state; }

  TempFolder data;
  ControlScript server;
  GuiOptions options;
  std::shared_ptr<FakeServices> services = std::make_shared<FakeServices>();
  std::shared_ptr<FakeClipboard> clipboard = std::make_shared<FakeClipboard>();
  std::unique_ptr<WindowSession> session;
};

}  // namespace velmora::gui::testing
