#pragma once
// Starting a copy of the program with administrator rights.
#include <string>
#include <vector>

namespace velmora::elevation {

// Starts `command` (the elevation helper first, then its arguments; the
// helper is looked up in the search path) from an intermediate child
// process that waits for it. The helper asks whether its parent may be
// elevated, so that parent must outlive the prompt, while this process may
// end at once. Nothing is reported: when no child can be made, nothing
// is started.
void start_helper(const std::vector<std::string>& command);

}  // namespace velmora::elevation
