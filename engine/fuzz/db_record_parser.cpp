// Table files as they arrive after expansion: record lines, name tables, the index.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "engine/database.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // The same bytes serve as both name tables and as a signature table.
  avcore::NameDatabase names;
  names.SetTable(0, avcore::ParseNameTable(text));
  names.SetTable(1, avcore::ParseNameTable(text.substr(size / 2)));
  std::vector<avcore::SigRecord> records;
  avcore::ParseRecords(text, names, records);
  if (records.size() != avcore::CountRecords(text)) __builtin_trap();
  size_t begin, end;
  avcore::RecordRegion(text, begin, end);
  if (begin > end || end > size) __builtin_trap();
  for (const avcore::SigRecord& r : records) avcore::DetectionName(r, names);
  std::vector<avcore::SigRecord> copy = records;
  avcore::SigTable table(std::move(copy), records.size(), true);
  for (const avcore::SigRecord& r : records) {
    if (table.WithDigest(r.digest).empty()) __builtin_trap();
    table.WithFamily(std::string_view(r.family, strnlen(r.family, sizeof(r.family))));
    table.RangesOfSize(r.size);
    avcore::SizeBucket(r.size);
  }
  return 0;
}
