// A test-only zip writer for archives no tool at hand makes: any method (the data
// compressed by the test encoders or zlib), odd flags and versions, hand-made extra
// fields, Zip64 records, headers that disagree.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "plugins/xzip/tests/encoders.h"

namespace testzip {

using testenc::Bytes;

struct Member {
  Member() = default;
  Member(std::string n, Bytes d) : name(std::move(n)), data(std::move(d)) {}
  std::string name;
  Bytes data;              // uncompressed
  uint16_t method = 8;     // 0, 1, 6, 8, 9 are compressed here; others need `packed`
  uint16_t flags = 0;
  Bytes packed;            // used as it is when not empty
  bool usePacked = false;  // take `packed` even when empty
  uint16_t versionMade = 0x0314;  // Unix, 2.0
  uint16_t versionNeeded = 20;
  uint32_t extAttr = 0;
  uint16_t time = 0;
  uint16_t date = 0x21;  // 1980-01-01
  std::string extra;          // central and local
  std::string localName;      // "" : the same as name
  int64_t crcDelta = 0;       // added to the stored CRC
  bool zip64 = false;         // sizes and offset through the Zip64 extra field
};

struct Options {
  Bytes prefix;          // bytes in front, offsets not adjusted for them
  bool zip64End = false;  // Zip64 end record and locator
  int64_t cdOffsetDelta = 0;  // added to the recorded directory offset
};

Bytes Compress(const Member& m);
Bytes Build(const std::vector<Member>& members, const Options& options = {});

// Raw deflate through zlib.
Bytes ZlibDeflate(const Bytes& data, int level = 6);

// An extended-timestamp extra field with the modification time only.
std::string TimestampExtra(uint32_t mtime);

}  // namespace testzip
