#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <random>

#include "plugins/common/lzhuff.h"
#include "plugins/common/tests/plugin_output.h"
#include "plugins/xlha/tests/lzh_writer.h"

namespace {

using lzhtest::Bytes;
using lzhtest::Member;
using lzhtest::Method;
using plugin_test::ReadFile;
using plugin_test::TempDir;

std::string Str(const Bytes& b) { return std::string(b.begin(), b.end()); }
Bytes Data(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Text with repeats near and far (matches of every distance class) and some noise.
Bytes SampleText(size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::string> words;
  for (int i = 0; i < 1500; ++i) {
    std::string w;
    for (int k = 0, n = 2 + int(rng() % 8); k < n; ++k) w += char('a' + rng() % 26);
    words.push_back(w);
  }
  std::string s;
  while (s.size() < size) {
    s += words[rng() % words.size()];
    s += rng() % 11 == 0 ? "\n" : " ";
    if (rng() % 97 == 0) s += char(rng() % 256);
  }
  s.resize(size);
  return Data(s);
}

Bytes SampleBinary(size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes b(size);
  for (size_t i = 0; i < size; ++i) b[i] = i % 3000 < 1000 ? uint8_t(rng()) : uint8_t(i * 7 / 5);
  return b;
}

std::string WriteArchive(const TempDir& dir, const std::string& name, const Bytes& bytes) {
  std::string path = dir / name;
  plugin_test::WriteFile(path, Str(bytes));
  return path;
}

plugin_test::Printed Lha(const std::vector<std::string>& args) {
  return plugin_test::CallPrinting("xlha.dll", "LHA_Start", args);
}

// As the engine calls it: "-xq2w=<folder>", then the archive.
plugin_test::Printed Extract(const std::string& folder, const std::string& archive) {
  return Lha({"-xq2w=" + folder, archive});
}

bool IsFile(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool IsFolder(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int FilesBelow(const std::string& folder) {
  int n = 0;
  for (auto& e : std::filesystem::recursive_directory_iterator(folder))
    if (e.is_regular_file()) ++n;
  return n;
}

const char* LevelName(int level) { return level == 0 ? "0" : level == 1 ? "1" : "2"; }

// Every method the writer knows, at every level: lhasa (an independent extractor) and the
// plug-in both give back the original files.
TEST(LhaExtract, EveryMethodAndLevelMatchesLhasa) {
  const bool haveLhasa = plugin_test::HaveTool("lhasa");
  const Method methods[] = {Method::kLh0, Method::kLh1, Method::kLh4, Method::kLh5,
                            Method::kLh6, Method::kLh7, Method::kLzs, Method::kLz5};
  const Bytes text = SampleText(150000, 1), binary = SampleBinary(70000, 2);
  for (Method method : methods) {
    for (int level = 0; level <= 2; ++level) {
      SCOPED_TRACE(std::string(lzhtest::MethodName(method)) + " level " + LevelName(level));
      TempDir dir;
      std::vector<Member> members(3);
      members[0].name = "text.txt";
      members[0].data = text;
      members[1].name = "bin.dat";
      members[1].data = binary;
      members[2].name = "one";
      members[2].data = Data("x");
      for (auto& m : members) {
        m.method = method;
        m.level = level;
        m.os = level == 0 ? 'M' : 'U';
      }
      members[0].name = level == 0 ? "sub/text.txt" : "text.txt";
      if (level != 0) members[0].folder = "sub";
      std::string archive = WriteArchive(dir, "a.lzh", lzhtest::Archive(members));

      if (haveLhasa) {
        std::string peer = dir / "peer";
        std::filesystem::create_directory(peer);
        ASSERT_TRUE(plugin_test::Shell("cd '" + peer + "' && lhasa -xq '" + archive + "' >/dev/null 2>&1"));
        EXPECT_EQ(ReadFile(peer + "/sub/text.txt"), Str(text));
        EXPECT_EQ(ReadFile(peer + "/bin.dat"), Str(binary));
      }
      std::string out = dir / "out";
      std::filesystem::create_directory(out);
      plugin_test::Printed run = Extract(out, archive);
      EXPECT_EQ(run.out + run.err, "");
      EXPECT_EQ(ReadFile(out + "/sub/text.txt"), Str(text));
      EXPECT_EQ(ReadFile(out + "/bin.dat"), Str(binary));
      EXPECT_EQ(ReadFile(out + "/one"), "x");
    }
  }
}

// Data that refers to what the window holds before the first byte: blanks for the
// "-lh" methods, LArc's byte pattern for -lz5-.
TEST(LhaExtract, InitialWindowContents) {
  const bool haveLhasa = plugin_test::HaveTool("lhasa");
  Bytes data;
  for (int v = 0; v < 256; ++v) data.insert(data.end(), 13, uint8_t(v));  // LArc pattern
  Bytes blanks(300, ' ');
  data.insert(data.end(), blanks.begin(), blanks.end());
  Bytes tail = SampleText(5000, 3);
  data.insert(data.end(), tail.begin(), tail.end());
  for (Method method : {Method::kLh1, Method::kLh5, Method::kLh7, Method::kLzs, Method::kLz5}) {
    SCOPED_TRACE(lzhtest::MethodName(method));
    TempDir dir;
    Member m;
    m.name = "w.bin";
    m.method = method;
    m.data = data;
    m.methodName = lzhtest::MethodName(method);
    m.packed = lzhtest::Compress(method, data, true);
    // The encoding differs only where it refers to the initial window.
    ASSERT_NE(m.packed, lzhtest::Compress(method, data, false));
    std::string archive = WriteArchive(dir, "w.lzh", lzhtest::Archive({m}));
    if (haveLhasa) {
      ASSERT_TRUE(plugin_test::Shell("cd '" + dir.path() + "' && (lhasa -xq w.lzh && mv w.bin peer.bin) >/dev/null 2>&1"));
      EXPECT_EQ(ReadFile(dir / "peer.bin"), Str(data));
    }
    std::string out = dir / "out";
    std::filesystem::create_directory(out);
    EXPECT_EQ(Extract(out, archive).err, "");
    EXPECT_EQ(ReadFile(out + "/w.bin"), Str(data));
  }
}

TEST(LhaExtract, Level2ArchiveWithFolderEntryKeepsTimes) {
  TempDir dir;
  std::vector<Member> members;
  for (int i = 0; i < 3; ++i) {
    Member m;
    m.name = "f" + std::to_string(i) + ".txt";
    m.folder = i == 2 ? "docs" : "";
    m.data = SampleText(3000 + 100 * size_t(i), 10 + unsigned(i));
    m.unixTime = 1600000000 + uint32_t(i) * 1000;
    members.push_back(m);
  }
  Member folder;
  folder.name = "";
  folder.folder = "empty/inner";
  folder.methodName = "-lhd-";
  folder.unixMode = 0x41ED;
  folder.unixTime = 1500000000;
  members.push_back(folder);
  std::string archive = WriteArchive(dir, "l2.lzh", lzhtest::Archive(members));
  std::string out = dir / "out";
  std::filesystem::create_directory(out);
  plugin_test::Printed run = Extract(out, archive);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
  const char* paths[] = {"/f0.txt", "/f1.txt", "/docs/f2.txt"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(ReadFile(out + paths[i]), Str(members[size_t(i)].data)) << paths[i];
    struct stat st;
    ASSERT_EQ(stat((out + paths[i]).c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, time_t(members[size_t(i)].unixTime));
  }
  EXPECT_TRUE(IsFolder(out + "/empty/inner"));
  struct stat st;
  ASSERT_EQ(stat((out + "/empty/inner").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, time_t(1500000000));
}

// Stored names become paths by the rules of the archive's OS, always inside the folder.
TEST(LhaExtract, NamesPerOperatingSystem) {
  struct Case {
    uint8_t os;
    int level;
    std::string name, folder, want;
  } cases[] = {
      {'M', 0, "DIR\\README.TXT", "", "dir/readme.txt"},
      {0, 0, "Readme.Txt", "", "Readme.Txt"},
      {0, 0, "README.TXT", "", "readme.txt"},
      {'U', 1, "Back\\Slash", "Up", "Up/Back\\Slash"},
      {'m', 2, "a:b", "", "a/b"},
      // A Shift-JIS character whose second byte is "\\" stays whole; ASCII is lowered.
      {'M', 0, "\x83\x5C" "ABC.TXT", "", "\x83\x5C" "abc.txt"},
      {'M', 2, "\x83\x5C" "X.TXT", "\x95\x5C" "DIR", "\x95\x5C" "dir/\x83\x5C" "x.txt"},
      {'M', 0, "C:\\WIN\\X.TXT", "", "win/x.txt"},
      {'U', 0, "../x", "", "x"},
      {'U', 2, "/x", "", "x"},
      {'U', 1, "y", "../../up", "up/y"},
      {'K', 2, "/h0/CMDS/tool", "", "CMDS/tool"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Member m;
    m.name = c.name;
    m.folder = c.folder;
    m.os = c.os;
    m.level = c.level;
    m.method = Method::kLh0;
    m.data = Data("content");
    std::string archive = WriteArchive(dir, "n.lzh", lzhtest::Archive({m}));
    std::string out = dir / "out";
    std::filesystem::create_directory(out);
    plugin_test::Printed run = Extract(out, archive);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(ReadFile(out + "/" + c.want), "content");
    EXPECT_EQ(FilesBelow(dir.path()), 2);  // the archive and the one member
  }
}

TEST(LhaExtract, LongLevel2HeaderIsReadWhole) {
  TempDir dir;
  Member m;
  m.name = std::string(130, 'n');
  m.folder = std::string(130, 'd');
  m.data = SampleText(2000, 5);
  Bytes archive = lzhtest::Archive({m});
  m.name.resize(m.name.size() + 300 - size_t(archive[0] | (archive[1] << 8)), 'n');
  archive = lzhtest::Archive({m});
  ASSERT_EQ(archive[0] | (archive[1] << 8), 300);
  std::string out = dir / "out";
  std::filesystem::create_directory(out);
  EXPECT_EQ(Extract(out, WriteArchive(dir, "long.lzh", archive)).err, "");
  EXPECT_EQ(ReadFile(out + "/" + m.folder + "/" + m.name), Str(m.data));
}

// A self-extracting file: program code, then the archive. The search finds level-0 and
// level-2 headers, not level-1 ones.
TEST(LhaExtract, SelfExtractingArchive) {
  Bytes program(30 * 1024);
  std::mt19937 rng(7);
  for (auto& b : program) b = uint8_t(rng() % 200);  // no "-l??-" by chance
  program[0] = 'M';
  program[1] = 'Z';
  for (int level : {0, 1, 2}) {
    SCOPED_TRACE(level);
    TempDir dir;
    Member m;
    m.name = "inside.txt";
    m.level = level;
    m.os = 'M';
    m.data = SampleText(4000, 8);
    Bytes file = program;
    Bytes archive = lzhtest::Archive({m});
    file.insert(file.end(), archive.begin(), archive.end());
    std::string out = dir / "out";
    std::filesystem::create_directory(out);
    Extract(out, WriteArchive(dir, "setup.EXE", file));
    EXPECT_EQ(IsFile(out + "/inside.txt"), level != 1);
    if (level != 1) {
      EXPECT_EQ(ReadFile(out + "/inside.txt"), Str(m.data));
    }
  }
}

TEST(LhaExtract, CrcErrorKeepsTheFile) {
  TempDir dir;
  Member m;
  m.name = "bad.txt";
  m.data = SampleText(1000, 9);
  m.crcOverride = uint16_t(lzhtest::Crc16(m.data) ^ 1);
  std::string out = dir / "out";
  std::filesystem::create_directory(out);
  plugin_test::Printed run = Extract(out, WriteArchive(dir, "c.lzh", lzhtest::Archive({m})));
  EXPECT_EQ(run.err, "LHa: Error: CRC error " + out + "/bad.txt\n");
  EXPECT_EQ(ReadFile(out + "/bad.txt"), Str(m.data));
}

// Headers the walk cannot go past end it; what came before stays.
TEST(LhaExtract, BrokenHeadersEndTheWalk) {
  Member good;
  good.name = "good.txt";
  good.data = Data("good");
  good.level = 1;
  Bytes first = lzhtest::Entry(good);

  Member level0;
  level0.name = "x";
  level0.level = 0;
  level0.os = 'M';
  level0.data = Data("x");
  Bytes impossible = lzhtest::Entry(level0);
  impossible[0] = uint8_t(impossible[0] - 2);  // CRC and OS byte: one byte short

  Member level1 = good;
  level1.name = "big";
  level1.folder = std::string(5200, 'f');  // an extended header beyond 5 KiB

  Bytes level3 = lzhtest::Entry(good);
  level3[20] = 3;

  struct Case {
    const char* message;
    Bytes rest;
  } cases[] = {
      {"LHa: Fatal error:Unknown level header ", level3},
      {"LHa: Warning: Checksum error (LHarc file?) @\nLHa: Fatal error:Unkonwn header (lha file?) ",
       impossible},
      {"LHa: Fatal error:Invalid header (LHa file ?) ", lzhtest::Entry(level1)},
      {"LHa: Fatal error:Invalid header (LHarc file ?) ", Bytes(first.begin(), first.begin() + 15)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    TempDir dir;
    Bytes archive = first;
    archive.insert(archive.end(), c.rest.begin(), c.rest.end());
    archive.push_back(0);
    std::string path = WriteArchive(dir, "b.lzh", archive);
    std::string out = dir / "out";
    std::filesystem::create_directory(out);
    plugin_test::Printed run = Extract(out, path);
    std::string want = c.message;
    size_t at = want.find('@');
    if (at != std::string::npos) want.replace(at, 1, path);
    EXPECT_EQ(run.err, want + path + "\n");
    EXPECT_EQ(ReadFile(out + "/good.txt"), "good");
    EXPECT_EQ(FilesBelow(out), 1);
  }
}

// Problems of one entry are reported and the walk goes on.
TEST(LhaExtract, EntryProblemsAreReported) {
  Member checksum;
  checksum.level = 0;
  checksum.name = "sum.txt";
  checksum.data = Data("sum");
  checksum.wrongChecksum = true;
  Member unknown;
  unknown.name = "u.bin";
  unknown.methodName = "-lh9-";
  unknown.packed = Data("zz");
  Member trial;
  trial.name = "t.bin";
  trial.methodName = "-lh3-";
  trial.packed = Data("zz");
  Member link;
  link.name = "ln|target";
  link.methodName = "-lhd-";
  link.unixMode = 0xA1FF;
  Member last;
  last.name = "last.txt";
  last.data = Data("last");

  TempDir dir;
  std::string path = WriteArchive(dir, "p.lzh", lzhtest::Archive({checksum, unknown, trial, link, last}));
  std::string out = dir / "out";
  std::filesystem::create_directory(out);
  plugin_test::Printed run = Extract(out, path);
  EXPECT_EQ(run.err, "LHa: Warning: Checksum error (LHarc file?) " + path + "\n" +
                         "LHa: Error: Unknown method skiped ... " + out + "/u.bin\n" +
                         "LHa: Error: Method not supported, skiped ... " + out + "/t.bin\n" +
                         "LHa: Error: Can't make Symbolic Link ln -> target\n");
  EXPECT_EQ(ReadFile(out + "/sum.txt"), "sum");
  EXPECT_EQ(ReadFile(out + "/last.txt"), "last");
  EXPECT_EQ(FilesBelow(out), 2);
}

// Code lengths that do not form a prefix code stop the entry with "Bad table".
TEST(LhaExtract, InconsistentHuffmanTable) {
  // One block: the code-length code gives symbols 0-2 length 1 (three codes of one bit).
  Bytes packed = {0x00, 0x10,  // 16 symbols in the block
                  0x19, 0x24,  // 5-bit count 3, lengths 1, 1, 1 (3 bits each), no zero run
                  0xFF, 0xFF, 0xFF};
  Member m;
  m.name = "t.bin";
  m.methodName = "-lh5-";
  m.packed = packed;
  m.data = Bytes(100, 'a');
  TempDir dir;
  std::string out = dir / "out";
  std::filesystem::create_directory(out);
  plugin_test::Printed run = Extract(out, WriteArchive(dir, "t.lzh", lzhtest::Archive({m})));
  EXPECT_EQ(run.err, "LHa: Error: make_table() Bad table (5)\n\n"
                     "LHa: Error: CRC error " + out + "/t.bin\n");
  EXPECT_EQ(ReadFile(out + "/t.bin"), "");
}

// Entries after the first are decoded ahead on spare cores; the files and reports are
// those of entries decoded in their turn: a bad table and a CRC error in the middle, an
// entry cut by the end of the archive, and the extraction budget running out inside one.
TEST(LhaExtract, EntriesDecodedAheadGiveWhatEntriesInTurnGive) {
  std::vector<Member> members;
  for (unsigned i = 0; i < 7; ++i) {
    Member m;
    m.name = "m" + std::to_string(i) + ".txt";
    m.data = i % 2 ? SampleText(150000 + i, 20 + i) : SampleBinary(120000 + i, 30 + i);
    m.method = i % 3 == 0 ? Method::kLh5 : i % 3 == 1 ? Method::kLh6 : Method::kLh7;
    members.push_back(m);
  }
  members[2].methodName = "-lh5-";
  members[2].packed = {0x00, 0x10, 0x19, 0x24, 0xFF, 0xFF, 0xFF};  // a table of three 1-bit codes
  members[2].data = Bytes(100, 'a');
  members[4].crcOverride = uint16_t(lzhtest::Crc16(members[4].data) ^ 1);
  Bytes archive = lzhtest::Archive(members);
  archive.resize(archive.size() - 3000);  // into the last entry's data
  TempDir dir;
  const std::string path = WriteArchive(dir, "many.lzh", archive);
  std::string out = dir / "out";
  std::filesystem::create_directory(out);
  plugin_test::Printed run = Extract(out, path);
  EXPECT_EQ(run.err, "LHa: Error: make_table() Bad table (5)\n\nLHa: Error: CRC error " + out + "/m2.txt\n" +
                         "LHa: Error: CRC error " + out + "/m4.txt\nLHa: Error: CRC error " + out + "/m6.txt\n");
  for (unsigned i = 0; i < 7; ++i) {
    const std::string got = ReadFile(out + "/m" + std::to_string(i) + ".txt");
    if (i == 2) {
      EXPECT_EQ(got, "");
    } else if (i == 6) {
      EXPECT_EQ(got.size(), members[i].data.size());
      EXPECT_EQ(got.substr(0, 1000), Str(members[i].data).substr(0, 1000));
    } else {
      EXPECT_EQ(got, Str(members[i].data)) << i;
    }
  }

  // The budget ends inside the fourth entry: it keeps what fitted, later ones stay empty,
  // and a stopped entry reports no CRC error.
  std::filesystem::remove_all(out);
  std::filesystem::create_directory(out);
  const size_t budget = members[0].data.size() + members[1].data.size() + 5000;  // the bad table gives nothing
  setenv(plugin::kExtractLimitVariable, std::to_string(budget).c_str(), 1);
  run = Extract(out, path);
  unsetenv(plugin::kExtractLimitVariable);
  EXPECT_EQ(run.err, "LHa: Error: make_table() Bad table (5)\n\nLHa: Error: CRC error " + out + "/m2.txt\n");
  EXPECT_EQ(ReadFile(out + "/m1.txt"), Str(members[1].data));
  const std::string cut = ReadFile(out + "/m3.txt");
  ASSERT_EQ(cut.size(), 5000u);
  EXPECT_EQ(cut, Str(members[3].data).substr(0, 5000));
  for (unsigned i = 4; i < 7; ++i) EXPECT_EQ(ReadFile(out + "/m" + std::to_string(i) + ".txt"), "") << i;
}

// Cut archives and declared sizes far beyond the data: no crash, output bounded by the
// declared size and by the extraction budget.
TEST(LhaExtract, TruncatedDataAndHugeSizes) {
  TempDir dir;
  std::string out = dir / "out";
  std::filesystem::create_directory(out);

  Member m;
  m.name = "cut.txt";
  m.data = SampleText(20000, 11);
  Bytes whole = lzhtest::Archive({m});
  Bytes cut(whole.begin(), whole.begin() + long(whole.size() / 2));
  plugin_test::Printed run = Extract(out, WriteArchive(dir, "cut.lzh", cut));
  EXPECT_EQ(run.err, "LHa: Error: CRC error " + out + "/cut.txt\n");
  std::string got = ReadFile(out + "/cut.txt");
  ASSERT_EQ(got.size(), m.data.size());
  EXPECT_EQ(got.substr(0, 1000), Str(m.data).substr(0, 1000));

  Member stored = m;
  stored.name = "stored.txt";
  stored.method = Method::kLh0;
  whole = lzhtest::Archive({stored});
  cut.assign(whole.begin(), whole.end() - 5000);
  run = Extract(out, WriteArchive(dir, "scut.lzh", cut));
  EXPECT_EQ(run.err, "LHa: Fatal error:file read error\nLHa: Error: CRC error " + out + "/stored.txt\n");
  EXPECT_EQ(ReadFile(out + "/stored.txt").size(), m.data.size());

  Member huge;
  huge.name = "huge.bin";
  huge.methodName = "-lh5-";
  huge.packed = Bytes(64, 0);
  huge.data = Bytes(1, 0);
  Bytes archive = lzhtest::Archive({huge});
  archive[11] = archive[12] = archive[13] = archive[14] = 0xFF;  // 4 GiB declared
  setenv(plugin::kExtractLimitVariable, "1000000", 1);
  run = Extract(out, WriteArchive(dir, "huge.lzh", archive));
  unsetenv(plugin::kExtractLimitVariable);
  EXPECT_EQ(ReadFile(out + "/huge.bin").size(), 1000000u);
}

TEST(LhaCommandLine, ErrorsAndArchiveNames) {
  TempDir dir;
  Member m;
  m.name = "m.txt";
  m.data = Data("m");
  WriteArchive(dir, "arc.lzh", lzhtest::Archive({m}));
  std::string out = dir / "out";
  std::filesystem::create_directory(out);

  EXPECT_EQ(Lha({"-xZ", dir / "arc.lzh"}).err, "LHa: Unknown option 'Z'.\n");
  EXPECT_EQ(Lha({"-xo9", dir / "arc.lzh"}).err, "LHa: error option o9\n");
  EXPECT_NE(Lha({"-k", dir / "arc.lzh"}).err.find("usage"), std::string::npos);
  EXPECT_NE(Lha({}).err.find("usage"), std::string::npos);
  EXPECT_NE(Lha({"--version"}).err, "");
  EXPECT_EQ(Lha({"-xq2w=" + out, dir / "none.lzh"}).err,
            "LHa: Fatal error: " + dir / "none.lzh" + ": No such file or directory\n");
  EXPECT_EQ(FilesBelow(out), 0);
  // Without an extension the name is tried with ".lzh" added.
  EXPECT_EQ(Lha({"-xq2w=" + out, dir / "arc"}).err, "");
  EXPECT_EQ(ReadFile(out + "/m.txt"), "m");
}

// Options are reset at every call: a second call without "i" keeps stored folders.
TEST(LhaCommandLine, SecondCallStartsFresh) {
  TempDir dir;
  Member m;
  m.name = "f.txt";
  m.folder = "keep";
  m.data = Data("f");
  std::string archive = WriteArchive(dir, "r.lzh", lzhtest::Archive({m}));
  std::string a = dir / "a", b = dir / "b";
  std::filesystem::create_directory(a);
  std::filesystem::create_directory(b);
  plugin_test::Printed first = Lha({"-xiw=" + a, archive});
  EXPECT_EQ(ReadFile(a + "/f.txt"), "f");
  EXPECT_NE(first.out, "");  // not quiet: the progress lines
  plugin_test::Printed second = Extract(b, archive);
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(ReadFile(b + "/keep/f.txt"), "f");
}

// The bit input: packed bytes, then the padding, then zeros; a source is read in pieces.
TEST(PackedBits, PaddingAndSources) {
  const uint8_t data[] = {0xA5, 0x3C};
  plugin::PackedBits in(data, 2, 2, 0xFF);
  EXPECT_EQ(in.bits(12), 0xA53u);
  EXPECT_EQ(in.bits(12), 0xCFFu);
  EXPECT_FALSE(in.pastEnd());
  EXPECT_EQ(in.bits(16), 0xFF00u);
  EXPECT_TRUE(in.pastEnd());

  struct Counting : plugin::ByteSource {
    size_t next = 0, total;
    explicit Counting(size_t n) : total(n) {}
    size_t Read(uint8_t* p, size_t n) override {
      size_t k = 0;
      while (k < n && next < total) p[k++] = uint8_t(next++);
      return k;
    }
  } source(200000);
  plugin::PackedBits chunked(source, 150000);
  for (size_t i = 0; i < 150000; ++i) ASSERT_EQ(chunked.bits(8), i & 0xFF) << i;
  EXPECT_EQ(chunked.bits(8), 0u);
  EXPECT_EQ(source.next, 150000u);
}

}  // namespace
