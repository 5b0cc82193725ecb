// The text form of registry keys that administrators know from regedit: "REGEDIT4",
// then "[HKEY_LOCAL_MACHINE\\KEY]" sections with one line per value:
//   "Name"="text"           string (printable UTF-8 without NUL)
//   "Name"=dword:0000001a   DWORD
//   "Name"=hex:01,ff        binary
//   "Name"=hex(N):..        any other type (N in hex), or a string that is not printable
//   @=...                   the key's default (unnamed) value
// Long hex data continue on the next line after a trailing backslash. Export and import
// keep every value's type and bytes exactly. Import also takes "[-KEY]" (delete a key),
// "Name"=- (delete a value), ";" comment lines, and regedit's UTF-16LE files headed
// "Windows Registry Editor Version 5.00", whose texts become UTF-8.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/registry/registry.h"

namespace platform::registry {

// A key as administrators type it: with or without a root ("HKLM\\", "HKEY_LOCAL_MACHINE\\",
// or "HKCR\\" / "HKEY_CLASSES_ROOT\\" for the classes root), giving a path Hive takes.
// False for another root (the hive holds only the machine keys) or a remote "\\\\host" key.
bool ParseRootedKey(std::string_view text, std::string& key, std::string& why);
// "HKEY_LOCAL_MACHINE" plus the stored path.
std::string RootedKeyName(std::string_view storedPath);

// One step of an import.
struct RegFileEntry {
  enum Kind { kCreateKey, kDeleteKey, kSetValue, kDeleteValue } kind;
  std::string key;  // a path Hive takes
  std::string name;
  uint32_t type = kRegNone;
  std::string data;
  int line = 0;
};

// The key and every key below it, depth first in name order; on failure `error` says why.
Status ExportKey(Hive& hive, std::string_view key, std::string& text, std::string& error);
// Reads a whole file's text; false with "line N: ..." in `error` when it is malformed.
bool ParseRegFile(std::string_view text, std::vector<RegFileEntry>& entries, std::string& error);
// Applies parsed entries in one transaction: all of them, or none when one fails.
Status ApplyRegFile(Hive& hive, const std::vector<RegFileEntry>& entries, std::string& error);

}  // namespace platform::registry
