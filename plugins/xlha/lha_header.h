// LHA member headers (levels 0, 1 and 2) and the names they carry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "plugins/common/lzhuff.h"

namespace xlha {

struct Header {
  int level = 0;
  std::string method;        // five characters, "-lh5-"
  uint64_t packedSize = 0;   // data after the header (level 1: extended headers taken off)
  uint32_t originalSize = 0;
  uint32_t stamp = 0;        // as stored: MS-DOS time (levels 0, 1) or UNIX time (level 2)
  uint8_t attribute = 0;
  uint8_t os = 0;            // "M", "U", "m", "H", "K", "X", 0 generic, ...
  bool hasCrc = false;
  uint16_t crc = 0;
  bool hasUnixMode = false;
  uint16_t unixMode = 0;
  bool hasUnixTime = false;
  uint32_t unixTime = 0;
  uint16_t uid = 0, gid = 0;
  std::string name;          // converted: "/" separators, folder name in front
  size_t headerBytes = 0;    // bytes the header took in the archive
  bool checksumMismatch = false;

  // Seconds since 1970: the UNIX time when one was stored, else the stamp (an MS-DOS
  // stamp read as local time; 0 stays 0).
  int64_t Time() const;
  // File type bits of the UNIX mode (regular file unless a mode was stored).
  uint16_t FileType() const { return uint16_t((hasUnixMode ? unixMode : 0x81B6) & 0xF000); }
};

enum class HeaderResult {
  kOk,
  kEnd,             // a zero size byte or the end of the file
  kShortBase,       // "Invalid header (LHarc file ?)"
  kBadExtended,     // "Invalid header (LHa file ?)"
  kUnknownLevel,    // "Unknown level header"
  kBadLevel0,       // "Unkonwn header (lha file?)"
};

// Reads the next header. Names are converted for the header's OS (keepCase: no lowering).
HeaderResult ReadHeader(plugin::ByteSource& in, bool keepCase, Header& h);

// Name conversion for an OS identifier; Shift-JIS double-byte characters stay whole.
std::string ConvertName(std::string_view name, uint8_t os, bool keepCase);

// The path below the extraction folder for a converted stored name: only the last part
// with ignoreFolders; otherwise without a leading "/" (and an OS-9 device name), with
// empty, "." and ".." parts and drive designators dropped. "" when nothing is left.
std::string OutputName(std::string_view stored, uint8_t os, bool ignoreFolders);

// Offset of the first archive header in the start of a self-extracting file, or npos.
constexpr size_t kNotFound = size_t(-1);
size_t FindSelfExtractingHeader(const uint8_t* data, size_t size);

}  // namespace xlha
