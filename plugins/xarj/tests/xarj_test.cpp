#include <gtest/gtest.h>

#include <random>

#include "plugins/common/bytes.h"
#include "plugins/common/crc.h"
#include "plugins/common/output.h"
#include "plugins/common/tests/plugin_output.h"
#include "plugins/xarj/tests/arj_writer.h"

namespace {

using arjtest::Bytes;
using plugin_test::ReadFile;
using plugin_test::TempDir;

const std::string kFixtures = std::string(AVCORE_SOURCE_DIR) + "/plugins/xarj/tests/fixtures/";

std::string Str(const Bytes& b) { return std::string(b.begin(), b.end()); }
Bytes Data(const std::string& s) { return Bytes(s.begin(), s.end()); }

plugin_test::Printed Unarj(const std::vector<std::string>& args) {
  return plugin_test::CallPrinting("xarj.dll", "UNARJ_Start", args);
}

// As the engine calls it.
plugin_test::Printed Extract(const std::string& archive, const std::string& folder) {
  return Unarj({"e", archive, folder});
}

std::string Copy(const TempDir& dir, const std::string& fixture, const std::string& name) {
  std::string path = dir / name;
  plugin_test::WriteFile(path, ReadFile(kFixtures + fixture));
  return path;
}

int FilesIn(const std::string& folder) {
  int n = 0;
  for (auto& e : std::filesystem::recursive_directory_iterator(folder))
    if (e.is_regular_file()) ++n;
  return n;
}

// Rewrites one byte of the first entry's basic header and, unless told not to, its CRC.
void PatchFirstEntry(Bytes& a, size_t offset, uint8_t value, bool fixCrc = true) {
  size_t main = 4 + plugin::Load16le(&a[2]) + 4 + 2;
  size_t size = plugin::Load16le(&a[main + 2]);
  uint8_t* basic = &a[main + 4];
  basic[offset] = value;
  if (fixCrc) plugin::Store32le(basic + size, plugin::Crc32(0, basic, size));
}

// Archives made by arj with every method: the engine's call puts dir/a.txt and b.bin
// flat into the folder.
TEST(ArjExtract, EveryMethodFromArj) {
  const std::string a = ReadFile(kFixtures + "a.txt"), b = ReadFile(kFixtures + "b.bin");
  for (int method = 0; method <= 4; ++method) {
    SCOPED_TRACE(method);
    TempDir dir;
    std::string archive = kFixtures + "m" + std::to_string(method) + ".arj";
    plugin_test::Printed run = Extract(archive, dir.path());
    EXPECT_EQ(ReadFile(dir / "a.txt"), a);
    EXPECT_EQ(ReadFile(dir / "b.bin"), b);
    EXPECT_EQ(FilesIn(dir.path()), 2);
    EXPECT_EQ(run.out.rfind("UNARJ", 0), 0u);
    EXPECT_NE(run.out.find("Processing archive: " + archive + "\n"), std::string::npos);
    EXPECT_NE(run.out.find("Extracting " + dir / "a.txt"), std::string::npos);
    size_t first = run.out.find("CRC OK\n");
    ASSERT_NE(first, std::string::npos);
    EXPECT_NE(run.out.find("CRC OK\n", first + 1), std::string::npos);
    EXPECT_NE(run.out.find("    2 file(s)\n"), std::string::npos);
    EXPECT_EQ(run.out.find("error"), std::string::npos);
  }
}

// The test writer's archives are sound by arj's own test, and extract.
TEST(ArjExtract, WriterOutputPassesArjAndExtracts) {
  const bool haveArj = plugin_test::HaveTool("arj");
  std::mt19937 rng(4);
  std::string text;
  while (text.size() < 60000) text += "word" + std::to_string(rng() % 500) + (rng() % 9 ? " " : "\n");
  for (int method = 0; method <= 4; ++method) {
    SCOPED_TRACE(method);
    TempDir dir;
    arjtest::Entry e;
    e.name = "w.txt";
    e.method = method;
    e.data = Data(text);
    std::string path = dir / "w.arj";
    plugin_test::WriteFile(path, Str(arjtest::Archive({e}, "w.arj")));
    if (haveArj) {
      EXPECT_TRUE(plugin_test::Shell("arj t '" + path + "' >/dev/null 2>&1"));
    }
    std::string out = dir / "out";
    std::filesystem::create_directory(out);
    Extract(path, out);
    EXPECT_EQ(ReadFile(out + "/w.txt"), text);
  }
}

TEST(ArjExtract, SameBaseNameTwice) {
  TempDir dir;
  plugin_test::Printed run = Extract(kFixtures + "dup.arj", dir.path());
  EXPECT_EQ(ReadFile(dir / "readme"), "readme in x\n");
  char line[200];
  std::snprintf(line, sizeof line, "%-25s exists, Skipped %s\n", (dir / "readme").c_str(),
                (dir / "readme").c_str());
  EXPECT_NE(run.out.find(line), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("    1 file(s)\n\nFound     1 error(s)!\n"), std::string::npos);
}

TEST(ArjExtract, UnsupportedEntriesAreSkipped) {
  struct Case {
    std::string fixture, message, extracted;
  } cases[] = {
      {"garbled.arj", "File is password encrypted, Skipped secret.txt\n", "a.txt"},
      {"folder.arj", "Unsupported file type: 3, Skipped emptydir\n", "note.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    TempDir dir;
    plugin_test::Printed run = Extract(kFixtures + c.fixture, dir.path());
    EXPECT_NE(run.out.find(c.message), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("Found     1 error(s)!"), std::string::npos);
    EXPECT_EQ(FilesIn(dir.path()), 1);
    EXPECT_TRUE(std::filesystem::is_regular_file(dir / c.extracted));
  }
  arjtest::Entry method5, version, fine;
  method5.name = "m5";
  method5.method = 5;
  method5.packed = Data("zz");
  version.name = "v4";
  version.minVersion = 4;
  fine.name = "ok.txt";
  fine.data = Data("fine");
  TempDir dir;
  std::string path = dir / "u.arj";
  plugin_test::WriteFile(path, Str(arjtest::Archive({method5, version, fine})));
  std::string out = dir / "out";
  std::filesystem::create_directory(out);
  plugin_test::Printed run = Extract(path, out);
  EXPECT_NE(run.out.find("Unsupported method: 5, Skipped m5\n"), std::string::npos);
  EXPECT_NE(run.out.find("Unsupported version: 4, Skipped v4\n"), std::string::npos);
  EXPECT_EQ(ReadFile(out + "/ok.txt"), "fine");
  EXPECT_NE(run.out.find("Found     2 error(s)!"), std::string::npos);
}

// 60 KiB of program code before the main header.
TEST(ArjExtract, SelfExtractingArchive) {
  TempDir dir;
  std::string file(60 * 1024, '\0');
  std::mt19937 rng(5);
  for (char& c : file) c = char(rng() % 0x60);  // never 0x60 0xEA
  file[0] = 'M';
  file[1] = 'Z';
  file += ReadFile(kFixtures + "m1.arj");
  std::string path = dir / "setup.exe";
  plugin_test::WriteFile(path, file);
  std::string out = dir / "out";
  std::filesystem::create_directory(out);
  Extract(path, out);
  EXPECT_EQ(ReadFile(out + "/a.txt"), ReadFile(kFixtures + "a.txt"));
}

TEST(ArjExtract, ArchiveNames) {
  TempDir dir;
  Copy(dir, "m3.arj", "plain.arj");
  Copy(dir, "m3.arj", "dotless");
  std::string out = dir / "out";
  std::filesystem::create_directory(out);
  plugin_test::Printed run = Extract(dir / "plain", out);  // ".arj" is added
  EXPECT_NE(run.out.find("Processing archive: " + dir / "plain.arj\n"), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_regular_file(out + "/a.txt"));
  std::filesystem::remove_all(out);
  std::filesystem::create_directory(out);
  run = Extract(dir / "dotless.", out);  // the final dot is dropped
  EXPECT_TRUE(std::filesystem::is_regular_file(out + "/a.txt"));
  run = Extract(dir / "missing", out);
  EXPECT_NE(run.out.find("\nCan't open " + dir / "missing.arj\n\n" + dir /
                         "missing.arj is not an ARJ archive\n"),
            std::string::npos);
  plugin_test::WriteFile(dir / "junk.arj", std::string(1000, 'j'));
  run = Extract(dir / "junk.arj", out);
  EXPECT_NE(run.out.find("\n" + dir / "junk.arj is not an ARJ archive\n"), std::string::npos);
}

// A 7-bit text entry from MS-DOS: CR LF line ends, bit 7 cleared.
TEST(ArjExtract, TextEntryFromDos) {
  TempDir dir;
  Bytes a = Data(ReadFile(kFixtures + "text.arj"));
  PatchFirstEntry(a, 3, 0);  // host OS: MS-DOS
  std::string path = dir / "t.arj";
  plugin_test::WriteFile(path, Str(a));
  std::string out = dir / "out";
  std::filesystem::create_directory(out);
  plugin_test::Printed run = Extract(path, out);
  EXPECT_EQ(ReadFile(out + "/notes.txt"), "first line\r\nsecond line cafi\r\nthird\r\n");
  EXPECT_NE(run.out.find("CRC OK\n"), std::string::npos);
}

TEST(ArjExtract, HeaderCrcErrorStillExtracts) {
  TempDir dir;
  Bytes a = Data(ReadFile(kFixtures + "m2.arj"));
  PatchFirstEntry(a, 28, 0x55, false);  // host data, outside the checked fields
  std::string path = dir / "h.arj";
  plugin_test::WriteFile(path, Str(a));
  plugin_test::Printed run = Extract(path, dir / "");
  EXPECT_NE(run.out.find("\nHeader CRC error!\n"), std::string::npos);
  EXPECT_EQ(ReadFile(dir / "a.txt"), ReadFile(kFixtures + "a.txt"));
}

TEST(ArjCommands, ListTestAndBadCommands) {
  TempDir dir;
  std::string archive = kFixtures + "m1.arj";
  plugin_test::Printed run = Unarj({});
  EXPECT_NE(run.out.find("UNARJ e archive"), std::string::npos);

  run = Unarj({"l", archive});
  EXPECT_NE(run.out.find("Filename       Original Compressed Ratio DateTime modified CRC-32   AttrBTPMGVX\n"),
            std::string::npos);
  EXPECT_NE(run.out.find("\na.txt              5285 "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("     2 files      11285 "), std::string::npos);
  EXPECT_EQ(Unarj({archive}).out, run.out);  // one argument: list

  run = Unarj({"T", archive});
  EXPECT_NE(run.out.find("Testing    dir/a.txt                  CRC OK\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("    2 file(s)\n"), std::string::npos);

  std::string out = dir / "out";
  std::filesystem::create_directory(out);
  run = Unarj({"z", archive, out});
  EXPECT_NE(run.out.find("\nBad UNARJ command: z\n"), std::string::npos);
  EXPECT_EQ(FilesIn(out), 0);
  run = Unarj({"ex", archive, out});  // reported, then taken as "e"
  EXPECT_NE(run.out.find("\nBad UNARJ command: ex\n"), std::string::npos);
  EXPECT_EQ(FilesIn(out), 2);

  // X keeps stored folders below the current folder.
  std::string cwd = std::filesystem::current_path();
  std::filesystem::current_path(out);
  run = Unarj({"x", archive});
  std::filesystem::current_path(cwd);
  EXPECT_EQ(ReadFile(out + "/dir/a.txt"), ReadFile(kFixtures + "a.txt"));
}

// Broken and hostile archives: messages, no crash, nothing outside the folder, output
// bounded by the declared sizes and the extraction budget.
// Entries after the first are decoded ahead on spare cores; what the extraction writes
// and prints is that of entries decoded in their turn, budget and bad table included.
TEST(ArjExtract, EntriesDecodedAheadGiveWhatEntriesInTurnGive) {
  std::mt19937 rng(8);
  std::vector<arjtest::Entry> entries;
  for (int i = 0; i < 6; ++i) {
    arjtest::Entry e;
    e.name = "e" + std::to_string(i) + ".dat";
    std::string text;
    while (text.size() < 90000 + size_t(i)) text += "w" + std::to_string(rng() % 700) + (rng() % 7 ? " " : "\n");
    e.data = Data(text);
    e.method = 1 + i % 4;
    entries.push_back(e);
  }
  entries[2].packed = Bytes{0x00, 0x10, 0x19, 0x24, 0xFF, 0xFF};  // three 1-bit codes
  entries[2].method = 1;
  entries[2].originalSize = 100;
  entries[2].data.clear();
  entries[4].crc = plugin::Crc32(0, entries[4].data.data(), entries[4].data.size()) ^ 1;
  TempDir dir;
  const std::string path = dir / "many.arj";
  plugin_test::WriteFile(path, Str(arjtest::Archive(entries)));
  std::string out = dir / "out";
  std::filesystem::create_directory(out);
  plugin_test::Printed run = Extract(path, out);
  std::vector<std::string> verdicts;
  for (size_t at = 0; (at = run.out.find("Extracting ", at)) != std::string::npos; ++at) {
    const size_t end = run.out.find('\n', at);
    verdicts.push_back(run.out.substr(run.out.rfind("  ", end) + 2, end - run.out.rfind("  ", end) - 2));
  }
  EXPECT_EQ(verdicts, (std::vector<std::string>{"CRC OK", "CRC OK", "", "CRC OK", "CRC error!", "CRC OK"}))
      << run.out;
  EXPECT_NE(run.out.find("e2.dat  \nBad Huffman code table in e2.dat; the rest of it is not decoded\nCRC OK\n"),
            std::string::npos) << run.out;
  for (int i : {0, 1, 3, 4, 5}) EXPECT_EQ(ReadFile(out + "/e" + std::to_string(i) + ".dat"), Str(entries[i].data)) << i;

  std::filesystem::remove_all(out);
  std::filesystem::create_directory(out);
  const size_t budget = entries[0].data.size() + entries[1].data.size() + 7000;
  setenv(plugin::kExtractLimitVariable, std::to_string(budget).c_str(), 1);
  run = Extract(path, out);
  unsetenv(plugin::kExtractLimitVariable);
  const std::string cut = ReadFile(out + "/e3.dat");
  ASSERT_EQ(cut.size(), 7000u);
  EXPECT_EQ(cut, Str(entries[3].data).substr(0, 7000));
  EXPECT_NE(run.out.find("cut at the extraction limit\n"), std::string::npos) << run.out;
  EXPECT_EQ(ReadFile(out + "/e5.dat"), "");
}

TEST(ArjExtract, BadInput) {
  TempDir dir;
  std::string out = dir / "out";
  std::filesystem::create_directory(out);

  // Compressed data cut short: decoded to full size from filler bytes, reported.
  std::string m1 = ReadFile(kFixtures + "m1.arj");
  plugin_test::WriteFile(dir / "cut.arj", m1.substr(0, 1200));
  plugin_test::Printed run = Extract(dir / "cut.arj", out);
  EXPECT_NE(run.out.find("CRC error!\n"), std::string::npos);
  EXPECT_EQ(ReadFile(out + "/a.txt").size(), 5285u);
  EXPECT_NE(run.out.find("\nBad header\n"), std::string::npos);

  // Stored data cut short.
  std::string m0 = ReadFile(kFixtures + "m0.arj");
  plugin_test::WriteFile(dir / "scut.arj", m0.substr(0, 3000));
  std::filesystem::remove_all(out);
  std::filesystem::create_directory(out);
  run = Extract(dir / "scut.arj", out);
  EXPECT_NE(run.out.find("\nCan't read file or unexpected end of file\n"), std::string::npos);

  // Names that try to leave the folder; an inconsistent Huffman table; a huge size.
  arjtest::Entry up, dots, table, huge;
  up.name = "../../up.txt";
  up.data = Data("up");
  dots.name = "sub/..";
  dots.data = Data("dots");
  table.name = "table.bin";
  table.packed = Bytes{0x00, 0x10, 0x19, 0x24, 0xFF, 0xFF};  // three 1-bit codes
  table.originalSize = 100;
  huge.name = "huge.bin";
  huge.packed = Bytes(64, 0);
  huge.originalSize = 0xFFFFFFF0u;
  plugin_test::WriteFile(dir / "bad.arj", Str(arjtest::Archive({up, dots, table, huge})));
  std::filesystem::remove_all(out);
  std::filesystem::create_directory(out);
  setenv(plugin::kExtractLimitVariable, "500000", 1);
  run = Extract(dir / "bad.arj", out);
  unsetenv(plugin::kExtractLimitVariable);
  EXPECT_EQ(ReadFile(out + "/up.txt"), "up");
  EXPECT_NE(run.out.find("\nCan't open " + out + "/..\n"), std::string::npos);
  EXPECT_NE(run.out.find("Bad Huffman code table in table.bin"), std::string::npos);
  EXPECT_EQ(ReadFile(out + "/huge.bin").size(), 500000u - 2u);
  EXPECT_EQ(FilesIn(dir.path()), 6);  // the three archives made here and three outputs
}

}  // namespace
