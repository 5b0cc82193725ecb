// Writes the seed corpora of the GCA fuzz targets: xgca_fuzz_seeds <corpus folder>
// (fuzz/corpus in the source tree).
#include <cstdio>
#include <string>
#include <vector>

#include "plugins/xgca/tests/gca_writer.h"

namespace {

void Save(const std::string& path, const std::vector<uint8_t>& data) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return;
  std::fwrite(data.data(), 1, data.size(), f);
  std::fclose(f);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string root = argv[1];
  const std::string text = "GCA seed text, GCA seed text, GCA seed text. 0123456789 abcdefghij";
  const uint8_t* p = reinterpret_cast<const uint8_t*>(text.data());
  using gcatest::BlockKind;
  gcatest::LzpEncoder lzp;
  Save(root + "/xgca_block_fuzz/stored", gcatest::EncodeBlock(p, 5, {BlockKind::kStored}, lzp));
  Save(root + "/xgca_block_fuzz/gcf1", gcatest::EncodeBlock(p, uint32_t(text.size()), {BlockKind::kGcf1, 0, false}, lzp));
  Save(root + "/xgca_block_fuzz/gcf2", gcatest::EncodeBlock(p, uint32_t(text.size()),
       {BlockKind::kGcf2, gcatest::ModelWord(true, true, true, 2, 2, 5, 6, 4, 4), false}, lzp));

  std::vector<gcatest::WriterEntry> entries = {{"d", "", 0x10}, {"d\\a.txt", text}, {"b.bin", "\x01\x02\x03"}};
  gcatest::WriterOptions plain;
  Save(root + "/xgca_entry_fuzz/plain", gcatest::WriteGca(entries, plain));
  gcatest::WriterOptions solid;
  solid.version = gcatest::Version::k1;
  solid.blockCoded = solid.tableCompressed = solid.tableCrc = solid.dataCrc = true;
  Save(root + "/xgca_entry_fuzz/solid", gcatest::WriteGca(entries, solid));
  gcatest::WriterOptions v3;
  v3.version = gcatest::Version::k3;
  v3.blockCoded = v3.dataEncrypted = v3.tableCompressed = true;
  v3.block = {BlockKind::kGcf2, gcatest::ModelWord(false, true, true, 1, 1, 5, 6, 5, 6), false};
  Save(root + "/xgca_entry_fuzz/wrapped3", gcatest::WriteGca(entries, v3));
  return 0;
}
