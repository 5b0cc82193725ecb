// The disassembly scan: listings of an executable matched against the text tables.
#pragma once

#include <string>

namespace avcore {

// Sets the verdict when a listing matched; returns 0.
int DisASM(const std::string& path, int depth, char* verdict);

}  // namespace avcore
