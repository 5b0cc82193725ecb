#include "engine/disasm.h"

namespace avcore {

// No listings are made yet: the file keeps the verdict of its plain scan.
int DisASM(const std::string&, int, char*) { return 0; }

}  // namespace avcore
