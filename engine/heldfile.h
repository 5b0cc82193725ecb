// One read of a file for all the steps that scan it.
//
// The dispatch of one file looks at it several times: its first bytes to tell the type,
// the whole content for the signatures, again for the script carvers, again trimmed, and
// again after unpacking. While a scope is open for a path, the first of these reads takes
// the whole file into memory and the later ones use that copy, for as long as the file on
// disk is still the one read (same device, inode, size and modification and change times).
// Files over the scanner's size limit (16 MiB at most) are never held: the steps read them
// as before.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <sys/types.h>

namespace avcore {

struct HeldBytes {
  const uint8_t* data = nullptr;  // followed by a NUL byte
  uint32_t size = 0;
};

class HeldFileScope {
 public:
  explicit HeldFileScope(const std::string& path);
  ~HeldFileScope();
  HeldFileScope(const HeldFileScope&) = delete;
  HeldFileScope& operator=(const HeldFileScope&) = delete;
};

// The content of `path` when it is the file of the innermost open scope, a regular file
// and no larger than the limit; read on first use. False otherwise: the caller reads the
// file itself.
bool HeldFile(const std::string& path, HeldBytes& out);

// The largest file held: the scanner's size limit up to 16 MiB, or 4 MiB without one.
uint32_t HeldFileLimit();

}  // namespace avcore
