// Test-only ARJ archive writer: methods 0 to 4 (the compressed ones through the shared
// LZSS and Huffman test encoder, method 4 on its own). Its archives were checked once
// against Debian's arj.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace arjtest {

using Bytes = std::vector<uint8_t>;

Bytes Compress(int method, const Bytes& data);

struct Entry {
  std::string name;
  Bytes data;
  int method = 1;
  uint8_t hostOs = 2;
  uint8_t fileType = 0;
  uint8_t flags = 0;
  uint8_t version = 11;
  uint8_t minVersion = 1;
  std::optional<Bytes> packed;            // stored instead of the compressed data
  std::optional<uint32_t> originalSize;   // declared instead of the data's size
  std::optional<uint32_t> crc;            // declared instead of the data's CRC
};

// A main header (named archiveName), the entries, the end mark.
Bytes Archive(const std::vector<Entry>& entries, const std::string& archiveName = "test.arj");

}  // namespace arjtest
