#pragma once
// The main window's side of dravik-gui: the state its handlers share, the
// one road to the control API, and the small platform pieces the handlers
// reach through (the service manager, the clipboard, the UI thread).
//
// Everything here lives on the UI thread, except UiDispatcher::post, which
// any thread may call.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "gui/clipboard.h"
#include "gui/peer_model.h"
#include "platform/user.h"
#include "rt/result.h"
#include "vnet/core/records.h"

class QObject;

namespace velmora::gui {

// What the window asks of the service manager about the service.
class ServiceControl {
 public:
  virtual ~ServiceControl() = default;
  // "остановлена", "запускается", "останавливается", "работает",
  // "приостановлена"; nothing when the service cannot be queried (in
  // practice: it is not installed).
  virtual std::optional<std::string> query_state() = 0;
  virtual velmora::Status start() = 0;
  // Sends the stop request and waits until the service has stopped.
  virtual velmora::Status stop() = 0;
};

// The service "ZudiduvIzi" through the service-control functions.
std::shared_ptr<ServiceControl> system_service_control();

// Hands work from other threads to the UI thread, and only while the
// window's side still exists: once closed, posts are dropped.
class UiDispatcher {
 public:
  // `target` lives on the UI thread; posted work runs in its event loop.
  explicit UiDispatcher(QObject* target) : target_(target) {}
  // False when the dispatcher was closed (the work is dropped).
  bool post(std::function<void()> work);
  // Called on the UI thread before the target goes away.
  void close();

 private:
  std::mutex mutex_;
  QObject* target_;
};

// Starts `body` on a new detached thread; an error when the system refuses
// the thread.
using WorkerStarter = std::function<velmora::Status(std::function<void()> body)>;
velmora::Status start_detached_thread(std::function<void()> body);

// The state shared by the window's handlers and its refresh timer. One per
// window, used only on the UI thread.
struct GuiState {
  std::filesystem::path data_dir;
  std::string api_address;
  std::shared_ptr<PeerModel> peer_model = std::make_shared<PeerModel>();
  std::optional<core::api::Status> last_status;
  std::uint32_t update_ticks = 0;
  std::optional<std::size_t> invite_peer_count;

  // Platform pieces.
  std::shared_ptr<ServiceControl> services;
  std::shared_ptr<Clipboard> clipboard;
  std::shared_ptr<UiDispatcher> dispatcher;
  WorkerStarter start_worker = start_detached_thread;
};

// The control token from "api.token" in the data folder, and the user who
// owns that file (only listeners of root or of that user get the token).
struct ApiToken {
  std::string token;
  platform::user::Id owner = 0;
};

// Error text: "служба ещё не запускалась" for any failure to read the file.
Result<ApiToken> read_api_token(const GuiState& state);

// Sends one command to the service with a freshly read token. The control
// address must be a loopback one; that is checked before the token is read.
// A reply with "ok" false gives its "error" text. Never throws; blocks the
// calling thread for the whole exchange.
Result<core::api::Response> call_service(const GuiState& state, const core::api::Cmd& cmd);

}  // namespace velmora::gui
