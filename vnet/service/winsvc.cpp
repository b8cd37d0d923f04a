#include "vnet/service/winsvc.h"

#include <fmt/format.h>

#include <chrono>
#include <exception>

#include "rt/log.h"
#include "vnet/service/svcctl.h"

namespace velmora::service {

namespace scm = platform::scm;

namespace {

constexpr const char* kTarget = "dravik::winsvc";
constexpr auto kRuntimeShutdownLimit = std::chrono::seconds(5);

struct StoredService {
  core::NodeConfig config;
  NodeServiceRun node;
};

// Guards g_cell, which is written by the dispatcher call and read by the service entry.
std::mutex g_cell_mu;
std::optional<StoredService> g_cell;

// Lives as long as the process, so that a control that comes late finds
// it empty rather than gone.
ServiceControlContext& control_context() {
  static ServiceControlContext ctx;
  return ctx;
}

void report(scm::StatusHandle handle, std::uint32_t state, std::uint32_t accepted, std::uint32_t wait_hint,
            std::uint32_t exit_code) {
  scm::ServiceStatus s;
  s.service_type = scm::SERVICE_WIN32_OWN_PROCESS;
  s.current_state = state;
  s.controls_accepted = accepted;
  s.win32_exit_code = exit_code;
  s.service_specific_exit_code = 0;
  s.check_point = 0;
  s.wait_hint = wait_hint;
  (void)scm::set_service_status(handle, s);
}

std::string exception_text(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown error";
  }
}

Status run_service_main() {
  std::optional<StoredService> stored;
  {
    std::lock_guard lk(g_cell_mu);
    stored = g_cell;
  }
  if (!stored) return make_error("нет настроек");

  auto [sender, signal] = make_service_stop_signal();
  ServiceControlContext& ctx = control_context();
  {
    std::lock_guard lk(ctx.mu);
    // The sender must be in place before the handler is registered, as a control may arrive right
    // after that and would find nothing to fire.
    ctx.sender.emplace(std::move(sender));
  }
  auto handle = scm::register_service_ctrl_handler_ex(kServiceName, handle_service_control, &ctx);
  if (!handle) {
    // Declared outside the lock, so the sender's destructor fires the signal after ctx.mu is
    // released.
    std::optional<ServiceStopSender> dropped;
    {
      std::lock_guard lk(ctx.mu);
      dropped = std::move(ctx.sender);
      ctx.sender.reset();
    }
    return handle.error();
  }
  // Accepting no controls while pending keeps Stop from being delivered until RUNNING is reported.
  report(*handle, scm::SERVICE_START_PENDING, 0, kStartPendingWaitHintMs, 0);

  std::unique_ptr<rt::Runtime> runtime;
  try {
    runtime = std::make_unique<rt::Runtime>();
  } catch (...) {
    // Nothing will run: tell the manager so instead of leaving it waiting.
    report(*handle, scm::SERVICE_STOPPED, 0, 0, 1);
    return make_error(exception_text(std::current_exception()));
  }

  Status node = make_error("");
  try {
    // An exception from the node becomes an error status, so the reports below are still made and
    // the manager sees the service end.
    node = runtime->block_on(serve_as_service(*handle, kServiceAcceptedControls, stored->config, signal,
                                              stored->node));
  } catch (...) {
    node = make_error(exception_text(std::current_exception()));
  }
  const std::uint32_t exit_code = node ? 0 : 1;
  if (!node) VLOG_ERROR(kTarget, "{}", node.message());
  report(*handle, scm::SERVICE_STOP_PENDING, 0, kStopPendingWaitHintMs, exit_code);
  // The 5 s limit stays below the 10 s wait hint just reported. STOPPED comes last, because the
  // process may end once the manager has it.
  runtime->shutdown(std::chrono::duration_cast<std::chrono::milliseconds>(kRuntimeShutdownLimit));
  report(*handle, scm::SERVICE_STOPPED, 0, 0, exit_code);
  if (!node) return node.error();
  return {};
}

}  // namespace

rt::Task<void> ServiceStopSignal::wait() const { co_await shot_->wait(); }

ServiceStopSender& ServiceStopSender::operator=(ServiceStopSender&& o) noexcept {
  if (this != &o) {
    // Overwriting a sender drops its old signal, and dropping means firing, so whoever waits on it
    // is released first.
    fire();
    shot_ = std::move(o.shot_);
  }
  return *this;
}

void ServiceStopSender::fire() {
  // A moved-from sender holds no shot, so its destructor does nothing and moving does not fire the
  // signal.
  if (shot_) shot_->send();
}

std::pair<ServiceStopSender, ServiceStopSignal> make_service_stop_signal() {
  auto shot = std::make_shared<rt::OneShot<>>();
  return {ServiceStopSender(shot), ServiceStopSignal(shot)};
}

Status run_service_dispatcher(core::NodeConfig config, NodeServiceRun node) {
  {
    std::lock_guard lk(g_cell_mu);
    if (!g_cell) g_cell = StoredService{std::move(config), std::move(node)};
  }
  const scm::ServiceTableEntry table[] = {{kServiceName, service_main}};
  if (auto ok = scm::start_service_ctrl_dispatcher(table); !ok) {
    return make_error(fmt::format("диспетчер служб: {} (запускать так может только Windows)", ok.message()));
  }
  return {};
}

void service_main(std::vector<std::string>) {
  if (auto done = run_service_main(); !done) VLOG_ERROR(kTarget, "служба: {}", done.message());
}

std::uint32_t handle_service_control(std::uint32_t control, std::uint32_t, void*, void* context) {
  switch (control) {
    case scm::SERVICE_CONTROL_STOP:
    case scm::SERVICE_CONTROL_SHUTDOWN: {
      auto* ctx = static_cast<ServiceControlContext*>(context);
      if (ctx == nullptr) return scm::NO_ERROR;
      std::optional<ServiceStopSender> sender;
      {
        std::lock_guard lk(ctx->mu);
        sender = std::move(ctx->sender);
        // Moving from an optional leaves it engaged with an empty sender; the reset makes a second
        // Stop find nothing. Firing then happens outside the lock.
        ctx->sender.reset();
      }
      if (sender) sender->fire();
      return scm::NO_ERROR;
    }
    case scm::SERVICE_CONTROL_INTERROGATE:
      return scm::NO_ERROR;
    default:
      return scm::ERROR_CALL_NOT_IMPLEMENTED;
  }
}

rt::Task<Status> serve_as_service(scm::StatusHandle handle, std::uint32_t accept, core::NodeConfig config,
                                  ServiceStopSignal stop, NodeServiceRun node) {
  report(handle, scm::SERVICE_RUNNING, accept, 0, 0);
  if (!node) co_return make_error("нет настроек");
  co_return co_await node(std::move(config), std::move(stop));
}

}  // namespace velmora::service
