#include "engine/script.h"

namespace avcore {

// Nothing is carved yet: text files go on to the other text decoders.
int UnScript(const std::string&, int, char*) { return 0; }

}  // namespace avcore
