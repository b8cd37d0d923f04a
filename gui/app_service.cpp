// The window's road to the service: the token, the control client, the
// service manager, and handing work back to the UI thread.
#include <QMetaObject>
#include <QObject>
#include <system_error>
#include <thread>

#include "gui/app_state.h"
#include "vnet/control/api_client.h"
#include "vnet/core/config.h"
#include "vnet/service/svcctl.h"

namespace velmora::gui {
namespace {

class SystemServiceControl final : public ServiceControl {
 public:
  std::optional<std::string> query_state() override { return service::query_service_state(); }
  velmora::Status start() override { return service::start_service(); }
  velmora::Status stop() override { return service::stop_service(); }
};

constexpr const char* kNotStartedYet = "служба ещё не запускалась";

}  // namespace

std::shared_ptr<ServiceControl> system_service_control() { return std::make_shared<SystemServiceControl>(); }

bool UiDispatcher::post(std::function<void()> work) {
  std::lock_guard lock(mutex_);
  if (target_ == nullptr) return false;
  // Posting under the lock: close() cannot run between the check and the post.
  return QMetaObject::invokeMethod(target_, std::move(work), Qt::QueuedConnection);
}

void UiDispatcher::close() {
  std::lock_guard lock(mutex_);
  target_ = nullptr;
}

velmora::Status start_detached_thread(std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error& e) {
    return Error(os_error_text(e.code().value()));
  } catch (const std::exception& e) {
    return Error(e.what());
  }
  return {};
}

Result<ApiToken> read_api_token(const GuiState& state) {
  auto file = control::read_token_file(core::token_file_path(state.data_dir));
  if (!file) return Error(kNotStartedYet);
  return ApiToken{std::move(file->token), file->owner};
}

Result<core::api::Response> call_service(const GuiState& state, const core::api::Cmd& cmd) {
  // The token goes only to a local node: a foreign address is refused
  // before the token file is even opened.
  if (auto addr = control::parse_loopback_control_addr(state.api_address); !addr) return addr.error();
  auto token = read_api_token(state);
  if (!token) return token.error();
  auto reply = control::send_control_command(state.api_address, token->token, cmd, token->owner);
  if (!reply) return reply.error();
  if (!reply->ok) return Error(std::move(reply->error));
  return std::move(reply.value());
}

}  // namespace velmora::gui
