// ARJ headers: the basic header's fields, the main header search and archive names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace xarj {

constexpr size_t kMaxBasicHeader = 2600;
constexpr size_t kNotFound = size_t(-1);

struct Header {
  uint8_t firstSize = 0;  // offset of the name in the basic header
  uint8_t version = 0;
  uint8_t minVersion = 0;
  uint8_t hostOs = 0;     // 2: UNIX
  uint8_t flags = 0;      // bit 0: encrypted
  uint8_t method = 0;
  uint8_t fileType = 0;   // 0 binary, 1 7-bit text, 2 comment, 3 folder, 4 volume label
  uint32_t time = 0;      // MS-DOS date (high half) and time
  uint32_t compressedSize = 0;  // main header: modification time
  uint32_t originalSize = 0;
  uint32_t crc = 0;
  uint16_t entryPos = 0;
  uint16_t attributes = 0;
  uint16_t hostData = 0;
  std::string name;       // at most 511 bytes
  std::string comment;    // at most 2047 bytes
};

// Fields of a basic header of `size` bytes (CRC already read apart).
void ParseBasicHeader(const uint8_t* p, size_t size, Header& h);

// Offset of the main header: the first id 0x60 0xEA before `limit` whose size is at most
// 2600 and whose basic header matches the CRC after it.
size_t FindMainHeader(const uint8_t* data, size_t size, size_t limit);

// The archive name from the command line: at most 511 bytes; a final "." is removed,
// else ".arj" is added when the last part has no ".".
std::string ArchiveName(const char* arg);

// "YYYY-MM-DD hh:mm:ss" of a header's time stamp: an MS-DOS date and time, except from
// UNIX hosts, whose archivers store seconds since 1970 there.
std::string TimeText(uint32_t stamp, uint8_t hostOs);

}  // namespace xarj
