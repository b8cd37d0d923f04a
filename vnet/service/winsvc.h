#pragma once
// Running dravik as the service "ZudiduvIzi": the process hands its main
// thread to the service dispatcher, `service_main` reports the service's
// states, builds the runtime and runs the node in its service form until a
// Stop or Shutdown control fires the stop signal.
//
// The node run itself is handed in (`NodeServiceRun`), so this module does
// not depend on the node.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/svcmgr.h"
#include "rt/result.h"
#include "rt/runtime.h"
#include "vnet/core/config.h"

namespace velmora::service {

// The receiving side of the service's one-shot stop signal: `wait()`
// completes when the signal fires or when its sending side is dropped.
class ServiceStopSignal {
 public:
  explicit ServiceStopSignal(std::shared_ptr<rt::OneShot<>> shot) : shot_(std::move(shot)) {}
  rt::Task<void> wait() const;
  bool fired() const { return shot_->is_set(); }

 private:
  std::shared_ptr<rt::OneShot<>> shot_;
};

// The sending side; firing twice, or after the receiver is gone, is no error.
class ServiceStopSender {
 public:
  explicit ServiceStopSender(std::shared_ptr<rt::OneShot<>> shot) : shot_(std::move(shot)) {}
  ServiceStopSender(ServiceStopSender&& o) noexcept : shot_(std::move(o.shot_)) {}
  ServiceStopSender& operator=(ServiceStopSender&& o) noexcept;
  ServiceStopSender(const ServiceStopSender&) = delete;
  ServiceStopSender& operator=(const ServiceStopSender&) = delete;
  ~ServiceStopSender() { fire(); }
  void fire();

 private:
  std::shared_ptr<rt::OneShot<>> shot_;
};

std::pair<ServiceStopSender, ServiceStopSignal> make_service_stop_signal();

// The node in its service form: runs until the stop signal, then stops;
// success or the node's error text.
using NodeServiceRun = std::function<rt::Task<Status>(core::NodeConfig, ServiceStopSignal)>;

// What the control handler shares with the service main: the stop signal's
// sender, present until the first Stop or Shutdown takes it out.
struct ServiceControlContext {
  std::mutex mu;
  std::optional<ServiceStopSender> sender;
};

// The service's status reports.
inline constexpr std::uint32_t kStartPendingWaitHintMs = 30000;
inline constexpr std::uint32_t kStopPendingWaitHintMs = 10000;
inline constexpr std::uint32_t kServiceAcceptedControls =
    platform::scm::SERVICE_ACCEPT_STOP | platform::scm::SERVICE_ACCEPT_SHUTDOWN;

// Stores the configuration and the node run (the first ones stay) and runs
// the dispatcher until the service has stopped. Fails with
// "диспетчер служб: {} (запускать так может только Windows)" when the
// process was not started by the service manager.
Status run_service_dispatcher(core::NodeConfig config, NodeServiceRun node);

// The service's entry; the start arguments are ignored.
void service_main(std::vector<std::string> args);

// The control handler: Stop and Shutdown fire the stop signal (once) and
// answer 0, Interrogate answers 0, everything else 120.
std::uint32_t handle_service_control(std::uint32_t control, std::uint32_t event_type, void* event_data,
                                     void* context);

// Reports RUNNING (accepting `accept`) and runs the node.
rt::Task<Status> serve_as_service(platform::scm::StatusHandle handle, std::uint32_t accept, core::NodeConfig config,
                                  ServiceStopSignal stop, NodeServiceRun node);

}  // namespace velmora::service
