#pragma once
// The service's periodic update check on the asynchronous runtime.
#include <memory>

#include "rt/runtime.h"
#include "vnet/update/update.h"

namespace velmora::update {

// The service's periodic check: the first 120 s after start, each further one
// 21600 s after the previous one ended, on the blocking pool. A check that
// ends abnormally is contained; aborting the loop leaves a running check to
// finish on its own. Never returns.
rt::Task<void> run_update_loop(std::shared_ptr<UpdateShelf> shelf, bool install);
// The same with other delays.
rt::Task<void> run_update_loop(std::shared_ptr<UpdateShelf> shelf, bool install, rt::Duration first,
                               rt::Duration period);

}  // namespace velmora::update
