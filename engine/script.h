// The script and HTML unpacker: carves script pieces out of a text file and scans them.
#pragma once

#include <string>

namespace avcore {

// Returns 1 when something was carved, else 0; sets the verdict on a finding.
int UnScript(const std::string& path, int depth, char* verdict);

}  // namespace avcore
