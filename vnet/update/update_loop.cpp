// The service's periodic update check.
#include "vnet/update/update_loop.h"

#include <chrono>
#include <exception>
#include <functional>

namespace velmora::update {

using namespace std::chrono_literals;

rt::Task<void> run_update_loop(std::shared_ptr<UpdateShelf> shelf, bool install, rt::Duration first,
                               rt::Duration period) {
  rt::Task<void> first_wait = rt::sleep(first);
  co_await std::move(first_wait);
  for (;;) {
    try {
      // Named locals, not temporaries, across the await (g++ 12 mishandles
      // temporaries that live across a co_await).
      std::function<void()> job = [shelf, install] { run_update_check(*shelf, install); };
      rt::Task<void> waiting = rt::spawn_blocking(std::move(job));
      co_await std::move(waiting);
    } catch (...) {
      // An abort of the loop ends it; a fault of the check itself is dropped
      // here (the check reports its own failures).
      if (rt::detail::is_abort(std::current_exception())) throw;
    }
    rt::Task<void> pause = rt::sleep(period);
    co_await std::move(pause);
  }
}

rt::Task<void> run_update_loop(std::shared_ptr<UpdateShelf> shelf, bool install) {
  return run_update_loop(std::move(shelf), install, 120s, 21600s);
}

}  // namespace velmora::update
