#pragma once
// Starting a copy of the program with administrator rights.
#include <optional>
#include <string>
#include <vector>

namespace velmora::platform::elevation {

// The program a bare name runs: the first executable regular file of that
// name in the search path (PATH, else /usr/local/bin:/usr/bin:/bin); a name
// with a slash is taken as it is. Nothing when there is none.
std::optional<std::string> find_program(const std::string& name);

// Starts `command` (the elevation helper first, then its arguments; the
// helper is looked up in the search path) from an intermediate child
// process that waits for it. The helper asks whether its parent may be
// elevated, so that parent must outlive the prompt, while this process may
// end at once. False when the helper cannot be started at all (not found,
// not executable, no child process); what the person answers at the prompt
// is not reported.
bool start_helper(const std::vector<std::string>& command);

}  // namespace velmora::platform::elevation
