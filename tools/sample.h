// larch make-sample: a noisy test image to try the tool on.
#pragma once

#include <string>
#include <vector>

namespace larch::tool {

// args: the words after "make-sample". Returns the exit status; throws
// Usage for a wrong command line.
int makeSampleCommand(const std::vector<std::string>& args);

}  // namespace larch::tool
