// File names for decoded parts: safe, short enough, and unique within one output folder.
#pragma once

#include <set>
#include <string>
#include <string_view>

namespace mailcodec {

// Longest file name written, in bytes. Work folder, separator and name stay well inside
// the engine's path buffers.
inline constexpr size_t kMaxNameBytes = 200;

// The name a sender gave, as a plain file name: only the part after the last "/" or
// "\\", control characters as "_", without the trailing dots and blanks that Windows
// drops when it saves a file; a longer name keeps its start and its end (the extension
// and what precedes it decide the scanner's name checks) and is cut on UTF-8 character
// boundaries. "" when nothing usable is left ("", ".", "..").
std::string CleanFileName(std::string_view name);

// Hands out names inside one fresh output folder. A name already given (compared without
// case, as Windows file systems do) gets a number in front, "2_name", "3_name", ..., so
// its end stays as the sender wrote it.
class UniqueNames {
 public:
  std::string Take(const std::string& name);

 private:
  std::set<std::string> taken_;
};

}  // namespace mailcodec
