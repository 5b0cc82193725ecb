// Work folders under the work root.
#pragma once

#include <string>

namespace avcore {

// Deletes everything inside `folder` but keeps the folder itself (the work root at
// start and shutdown).
void EmptyFolder(const std::string& folder);

}  // namespace avcore
