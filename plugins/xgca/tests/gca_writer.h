// Test-only GCA archive writer: plain and wrapped layouts, the three directory versions,
// compressed, encrypted and CRC-checked tables, solid and per-entry data, and knobs to
// damage what the reader checks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "plugins/xgca/gca_archive.h"
#include "plugins/xgca/tests/gca_encoder.h"

namespace gcatest {

struct WriterEntry {
  WriterEntry(std::string n, std::string d = {}, uint32_t a = 0x20,
              uint64_t t = 0x01D7000000000000ull)  // some day in 2021
      : name(std::move(n)), data(std::move(d)), attributes(a), time(t) {}
  std::string name;
  std::string data;
  uint32_t attributes;
  uint64_t time;
  std::optional<uint32_t> crc;  // stored CRC when it should not match
  bool longName = false;        // "GCA0"/"GCA1": 16-bit length form
};

enum class Version { k0, k1, k3 };  // "GCA0", "GCA1" (solid), "GCA3"

struct WriterOptions {
  Version version = Version::k0;
  bool wrapped = false;  // "GCA3" is always wrapped
  bool tableCompressed = false, tableCrc = false, tableEncrypted = false;
  bool blockCoded = false, dataCrc = false, dataEncrypted = false;
  bool solid = false;  // "GCA3" flag; "GCA1" is solid by itself
  // "GCA0"/"GCA1": the data flags go on the last file entry only.
  bool flagsOnLastEntryOnly = false;
  BlockOptions block;
  size_t blockSize = 0x100000;
  bool carryLzp = false;
  std::string password = gca::kGcaBuiltInPassword;
  std::string directoryPassword = gca::kGcaBuiltInPassword;

  // Damage.
  uint32_t wrapperField = 0;
  std::string signature;  // replaces the directory signature when set
  uint32_t checkWord = 0;
  bool badDirectoryCrc = false;
  std::optional<int64_t> countOverride;
  std::optional<uint32_t> headerSizeOverride;  // "GCA0"/"GCA1" H
  std::optional<uint64_t> directorySizeOverride;  // "GCA3" S
};

std::vector<uint8_t> WriteGca(const std::vector<WriterEntry>& entries, const WriterOptions& o);

}  // namespace gcatest
