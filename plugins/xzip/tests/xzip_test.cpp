/*
 * Runs the unzip plugin in process, through the entry the engine uses, and checks its exit code,
 * its printed text and the files it leaves. Archives come either from a fixture script or from
 * testzip::Build, sometimes with bytes patched by hand afterwards. Write stores them in the test
 * root, Extract hands the path to Call, and Call points descriptors 1 and 2 at files while the
 * entry runs. Runs in one test share a work folder, so Reset has to come before a run whose file
 * tree must not show earlier results. The name mapping table calls xzip::MapName directly and
 * needs none of this.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>

#include "platform/dynlib.h"
#include "platform/fs.h"
#include "plugins/common/plugin.h"
#include "plugins/common/tests/plugin_harness.h"
#include "plugins/xzip/unzip.h"
#include "plugins/xzip/tests/zipbuilder.h"

namespace {

using plugin_test::MarkedTree;
using plugin_test::ReadFile;

using testenc::Bytes;
using testzip::Member;

std::string Str(const Bytes& b) { return std::string(b.begin(), b.end()); }

struct Outcome {
  int code = -1;
  std::string out, err;
};

class XzipTest : public plugin_test::FixtureTest {
 protected:
  static void SetUpTestSuite() { MakeFixtures("plugins/xzip/tests/make_fixtures.py"); }

  // A fatal assertion in SetUp keeps the test body from running, so the tests can call entry_
  // without checking it. The pointer is good only while lib_ keeps the library loaded.
  void SetUp() override {
    FixtureTest::SetUp();
    ASSERT_TRUE(lib_.Load(AVCORE_BIN_DIR, "xzip.dll")) << lib_.error();
    entry_ = reinterpret_cast<PluginArgvEntry>(lib_.Symbol("UNZIP_Start"));
    ASSERT_NE(entry_, nullptr);
  }

  // Calls the entry with the given arguments after argv[0], capturing its output.
  Outcome Call(const std::vector<std::string>& args) {
    // argv points into the strings of `all`, so `all` must not change once the pointers are taken.
    // The closing null is not counted: Extract passes a count of 4 (program, archive, -d, folder)
    // and five pointers.
    std::vector<std::string> all = {std::string(AVCORE_BIN_DIR) + "/avscan.exe"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Text already buffered has to go out before the descriptors are switched, or it would land in
    // the captured files.
    std::fflush(stdout);
    std::fflush(stderr);
    // The switch is made on the descriptors, so it also covers writes that do not go through this
    // program's stdout object. The duplicates are needed to put the real streams back.
    int saveOut = dup(1), saveErr = dup(2);
    std::string outPath = root_ + "/stdout", errPath = root_ + "/stderr";
    // Mode "w" empties the files, so an Outcome holds no text from an earlier call in the same
    // test.
    FILE* o = std::fopen(outPath.c_str(), "w");
    FILE* e = std::fopen(errPath.c_str(), "w");
    dup2(fileno(o), 1);
    dup2(fileno(e), 2);
    Outcome r;
    r.code = entry_(int32_t(all.size()), argv.data());
    // This must happen while 1 and 2 still lead to the files; after the next dup2 any text left in
    // the buffers would go to the real streams and be missing from the Outcome.
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(saveOut, 1);
    dup2(saveErr, 2);
    close(saveOut);
    close(saveErr);
    std::fclose(o);
    std::fclose(e);
    r.out = ReadFile(outPath);
    r.err = ReadFile(errPath);
    return r;
  }
  // As the engine calls it.
  Outcome Extract(const std::string& archive) { return Call({archive, "-d", work_}); }
  // The stream is a temporary, so the file is flushed and closed at the end of its statement,
  // before the entry opens it. Reusing a name replaces the earlier archive.
  std::string Write(const std::string& name, const Bytes& data) {
    std::string path = root_ + "/" + name;
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), long(data.size()));
    return path;
  }
  // Without this, files of an earlier run would appear in the next tree comparison. Archives that
  // Write put in root_ are not touched.
  void Reset() {
    platform::DeleteTreeRetry(work_, 3, 10);
    platform::MakeFolder(work_);
  }

  platform::Library lib_;
  PluginArgvEntry entry_ = nullptr;
};

TEST_F(XzipTest, ExtractsWhatPythonWrites) {
  Outcome r = Extract(Fx("basic.zip"));
  EXPECT_EQ(r.code, 0) << r.err;
  std::set<std::string> want = {"dir/", "dir/deflated.txt", "ro.txt", "stored.txt"};
  EXPECT_EQ(MarkedTree(work_), want);
  EXPECT_EQ(ReadFile(work_ + "/stored.txt"), "stored data\n");
  std::string deflated;
  for (int i = 0; i < 1000; ++i) deflated += "deflated ";
  EXPECT_EQ(ReadFile(work_ + "/dir/deflated.txt"), deflated);
  EXPECT_TRUE(platform::IsReadOnly(work_ + "/ro.txt"));
  EXPECT_FALSE(platform::IsReadOnly(work_ + "/stored.txt"));
  struct stat st;
  ASSERT_EQ(stat((work_ + "/stored.txt").c_str(), &st), 0);
  // DOS fields packed by hand: year 21 counted from 1980, month 9, day 9; then hour 1, minute 46
  // and 20 units of two seconds, which is 40 seconds.
  EXPECT_EQ(st.st_mtime, platform::DosDateTimeToUnix((21 << 9) | (9 << 5) | 9, (1 << 11) | (46 << 5) | 20));
  EXPECT_NE(r.out.find("Archive:  " + Fx("basic.zip") + "\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" extracting: " + work_ + "/stored.txt"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  inflating: " + work_ + "/dir/deflated.txt"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "");
}

TEST_F(XzipTest, DecodesEveryMethod) {
  Bytes data = testenc::SampleData(150000, 11);
  std::vector<Member> members;
  // Pairs of method and flags. Bits 2 and 4 choose the implode dictionary and tree count, so 0, 2,
  // 4 and 6 cover every combination for method 6.
  const std::pair<uint16_t, uint16_t> methods[] = {{0, 0}, {1, 0}, {6, 0}, {6, 2}, {6, 4},
                                                    {6, 6}, {8, 0}, {9, 0}};
  for (auto [method, flags] : methods) {
    Member m;
    m.name = "m" + std::to_string(method) + "_" + std::to_string(flags);
    m.data = data;
    m.method = method;
    m.flags = flags;
    members.push_back(m);
  }
  Outcome r = Extract(Write("all.zip", testzip::Build(members)));
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  // Comparing inside EXPECT_TRUE makes a mismatch print the member name instead of 150000 bytes of
  // data.
  for (const Member& m : members) EXPECT_TRUE(ReadFile(work_ + "/" + m.name) == Str(data)) << m.name;
  for (const char* stem : {" extracting: ", "unshrinking: ", "  exploding: ", "  inflating: "})
    EXPECT_NE(r.out.find(stem), std::string::npos) << stem;
}

// Deflated members after the first are decoded ahead on spare cores; files, reports and
// their order are those of members decoded in their turn.
TEST_F(XzipTest, MembersDecodedAheadGiveWhatMembersInTurnGive) {
  std::vector<Member> members;
  for (int i = 0; i < 8; ++i) {
    Member m{"f" + std::to_string(i) + ".bin", testenc::SampleData(70000 + size_t(i) * 1000, unsigned(40 + i))};
    // Members 3 and 7 are Deflate64 and the others plain deflate, so the two kinds are mixed
    // within one archive.
    m.method = i % 4 == 3 ? 9 : 8;
    members.push_back(m);
  }
  // Only the recorded CRC is wrong, not the data, so member 2 is still written in full and belongs
  // in the final comparison.
  members[2].crcDelta = 1;
  // All bits set reads as a final block of type 3, which deflate reserves, so decoding fails at
  // the first block header. Members 6 and 7 must still come out; 5 is the one index left out of
  // the comparison below.
  members[5].packed = Bytes(300, 0xFF);  // not a deflate stream
  members[5].usePacked = true;
  Outcome r = Extract(Write("many.zip", testzip::Build(members)));
  EXPECT_EQ(r.code, 2) << r.out << r.err;
  std::string order;
  // The digit lies 13 characters plus the folder's length after the match: 11 for "inflating: "
  // and 2 for "/f". Advancing `at` by one keeps the next search from finding the same line again.
  for (size_t at = 0; (at = r.out.find("inflating: " + work_ + "/f", at)) != std::string::npos; ++at)
    order += r.out[at + 13 + work_.size()];
  EXPECT_EQ(order, "01234567");
  EXPECT_NE((r.out + r.err).find(" bad CRC "), std::string::npos) << r.out << r.err;
  EXPECT_NE((r.out + r.err).find("invalid compressed data to inflate"), std::string::npos) << r.out << r.err;
  for (int i : {0, 1, 2, 3, 4, 6, 7}) EXPECT_TRUE(ReadFile(work_ + "/f" + std::to_string(i) + ".bin") == Str(members[i].data)) << i;
}

TEST_F(XzipTest, NamesAreMappedIntoTheFolder) {
  Outcome r = Extract(Fx("names.zip"));
  EXPECT_EQ(r.code, 1) << r.err;
  std::set<std::string> tree = MarkedTree(work_);
  for (const char* f : {"evil.txt", "abs/x.txt", "a_b_.txt", "a.txt", "cd.txt", "v.txt", "win/sub/w.txt"})
    EXPECT_TRUE(tree.count(f)) << f;
  // The second a.txt went under a numbered name.
  std::string renamed;
  // A longer name that begins with "a.txt" is taken as the renamed copy; the check from index 5
  // then requires that nothing but digits follows.
  for (const auto& f : tree)
    if (f.size() > 5 && f.compare(0, 5, "a.txt") == 0) renamed = f;
  ASSERT_FALSE(renamed.empty());
  EXPECT_EQ(renamed.find_first_not_of("0123456789", 5), std::string::npos);
  EXPECT_EQ(ReadFile(work_ + "/a.txt"), "first");
  EXPECT_EQ(ReadFile(work_ + "/" + renamed), "second");
  EXPECT_EQ(tree.size(), 11u);  // the eight files and abs/, win/, win/sub/
  EXPECT_NE(r.err.find("warning:  skipped \"../\" path component(s) in ../../evil.txt\n"), std::string::npos);
  EXPECT_NE(r.err.find("warning:  stripped absolute path spec from /abs/x.txt\n"), std::string::npos);
  EXPECT_NE(r.err.find("appears to use backslashes as path separators"), std::string::npos);
  // The scan covers the whole test root, so a file that climbed one level out of the work folder
  // would show up. The two extra names are the capture files of Call.
  std::set<std::string> outside = MarkedTree(root_);
  for (const auto& p : outside)
    EXPECT_TRUE(p.rfind("work", 0) == 0 || p == "stdout" || p == "stderr") << p;
}

TEST(XzipNames, MappingTable) {
  struct Case {
    const char* stored;
    unsigned host;
    const char* path;
    bool folder, absolute, dotdot;
  };
  // For host 0 a backslash separates folders in a name without slashes, but becomes an underscore
  // once a slash is present, as in a\b/c. For host 3 it becomes an underscore. Control characters
  // do not hide a "..": "..\x01/y" is still reported as one. A version suffix such as ";1" goes,
  // while ";x" stays, and a name of ".." alone maps to an empty path.
  const Case cases[] = {
      {"a/b.txt", 3, "a/b.txt", false, false, false},
      {"../../x", 3, "x", false, false, true},
      {"/etc/passwd", 3, "etc/passwd", false, true, false},
      {"//a/./b/", 3, "a/b", true, true, false},
      {"C:\\win\\x.exe", 0, "C_/win/x.exe", false, false, false},
      {"C:\\win\\x.exe", 3, "C__win_x.exe", false, false, false},
      {"a\\b/c", 0, "a_b/c", false, false, false},
      {"q*u\"o<t>e|s", 3, "q_u_o_t_e_s", false, false, false},
      {"tab\there.txt;1", 3, "tabhere.txt", false, false, false},
      {"keep;x", 3, "keep;x", false, false, false},
      {"..\x01/y", 3, "y", false, false, true},
      {"\xe6\x97\xa5 \xe6\x9c\xac", 3, "\xe6\x97\xa5 \xe6\x9c\xac", false, false, false},
      {"..", 3, "", false, false, true},
  };
  for (const Case& c : cases) {
    xzip::MappedName m = xzip::MapName(c.stored, c.host);
    EXPECT_EQ(m.path, c.path) << c.stored;
    EXPECT_EQ(m.folder, c.folder) << c.stored;
    EXPECT_EQ(m.strippedAbsolute, c.absolute) << c.stored;
    EXPECT_EQ(m.skippedDotDot, c.dotdot) << c.stored;
  }
}

TEST_F(XzipTest, ArchiveLevelOutcomes) {
  // `files` is the complete expected tree, so a surplus file fails the row just as a missing one
  // does. An empty message matches any output, because find("") returns 0.
  struct Case {
    std::string archive;
    int code;
    std::set<std::string> files;
    std::string message;
  };
  Bytes notzip = {'j', 'u', 'n', 'k'};
  const Case cases[] = {
      {Fx("prefixed.zip"), 1, {"dir/", "dir/deflated.txt", "ro.txt", "stored.txt"},
       "warning [" + Fx("prefixed.zip") + "]:  1000 extra bytes at beginning or within zipfile\n"
       "  (attempting to process anyway)\n"},
      {Fx("empty.zip"), 1, {}, "warning [" + Fx("empty.zip") + "]:  zipfile is empty\n"},
      {Fx("notzip.txt"), 9, {}, "end-of-central-directory signature not found"},
      {Fx("missing"), 9, {}, "cannot find or open"},
      {fixtures_, 76, {}, "is a directory"},
      {Fx("bzip2.zip"), 81, {"s.txt"}, ""},
  };
  for (const Case& c : cases) {
    Reset();
    Outcome r = Extract(c.archive);
    EXPECT_EQ(r.code, c.code) << c.archive << r.err;
    EXPECT_EQ(MarkedTree(work_), c.files) << c.archive;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.archive << ": " << r.err;
  }
  EXPECT_NE(Extract(Fx("bzip2.zip")).out.find("   skipping: b.txt                   `bzip2' method not supported\n"),
            std::string::npos);
  // ".zip" is tried once; a name with wildcard characters that exists is taken as it is.
  Reset();
  EXPECT_EQ(Extract(Fx("basic")).code, 0);
  Reset();
  std::string basic = ReadFile(Fx("basic.zip"));
  // Read as a pattern, in[1].zip would match in1.zip and not itself, so success here means the
  // literal name was used.
  std::string odd = Write("in[1].zip", Bytes(basic.begin(), basic.end()));
  EXPECT_EQ(Extract(odd).code, 0);
  Reset();
  // The pattern is meant to find in[1].zip from the step above, so that file has to be in root_
  // still.
  EXPECT_EQ(Extract(root_ + "/in*.zip").code, 0);
  EXPECT_TRUE(MarkedTree(work_).count("stored.txt"));
}

TEST_F(XzipTest, MemberLevelOutcomes) {
  Member plain{"ok.txt", Bytes(1000, 'k')};
  Member secret{"secret.txt", Bytes(100, 's')};
  // Bit 0 marks a member as encrypted. The data is ordinary deflate, so the skip rests on the flag
  // alone.
  secret.flags = 1;
  Member badCrc{"crc.txt", Bytes(5000, 'c')};
  badCrc.crcDelta = 1;
  Member tooNew{"new.txt", Bytes(10, 'n')};
  // The number is ten times the version: 46 is 4.6, just above the 4.5 that the expected message
  // gives as the limit.
  tooNew.versionNeeded = 46;
  Member vms{"vms.txt", Bytes(10, 'v')};
  // The low byte 0x14 is version 2.0, which is the default and accepted elsewhere; the high byte 2
  // names another host system, and that is what makes this member unsupported.
  vms.versionNeeded = 0x0214;
  Member other{"lz.txt", {}};
  other.method = 21;
  other.usePacked = true;
  Member renamed{"central.txt", Bytes(10, 'r')};
  renamed.localName = "local.txt";
  Member label{"LABEL", {}};
  // The high byte 0 gives host 0 (DOS), for which attribute 0x08 marks a volume label. The default
  // 0x0314 would declare the member as made on Unix.
  label.versionMade = 0x0014;
  label.extAttr = 0x08;
  label.method = 0;

  struct Case {
    std::vector<Member> members;
    int code;
    std::set<std::string> files;
    std::string message;
  };
  // One skipped member makes the code 81 even when another is extracted, but a volume label is
  // passed over with code 0. A bad CRC or a differing local name still leaves the file, the latter
  // under its central name.
  const Case cases[] = {
      {{secret}, 81, {}, ""},
      {{secret, plain}, 81, {"ok.txt"}, ""},
      {{badCrc}, 2, {"crc.txt"}, " bad CRC "},
      {{tooNew, plain}, 81, {"ok.txt"}, "   skipping: new.txt                 need PK compat. v4.6 (can do v4.5)\n"},
      {{vms}, 81, {}, ""},
      {{other}, 81, {}, "   skipping: lz.txt                  unsupported compression method 21\n"},
      {{renamed}, 1, {"central.txt"}, "central.txt:  mismatching \"local\" filename (local.txt),\n"},
      {{label, plain}, 0, {"ok.txt"}, "   skipping: LABEL                   volume label\n"},
  };
  for (const Case& c : cases) {
    Reset();
    Outcome r = Extract(Write("t.zip", testzip::Build(c.members)));
    EXPECT_EQ(r.code, c.code) << c.members[0].name << r.out << r.err;
    EXPECT_EQ(MarkedTree(work_), c.files) << c.members[0].name;
    EXPECT_NE((r.out + r.err).find(c.message), std::string::npos) << c.members[0].name << r.out << r.err;
  }
  // Each round starts with Reset, so this is the ok.txt of the last row, extracted after the label
  // was skipped.
  EXPECT_EQ(ReadFile(work_ + "/ok.txt"), std::string(1000, 'k'));
}

TEST_F(XzipTest, TruncatedDataInEveryMethod) {
  Bytes data = testenc::SampleData(60000, 12);
  for (uint16_t method : {0, 1, 6, 8, 9}) {
    Member m{"t.bin", data};
    m.method = method;
    // Compress works by method here because `packed` is still empty. Once filled, `packed` is what
    // Build stores unchanged, so the headers give the halved packed size but the full uncompressed
    // size.
    m.packed = testzip::Compress(m);
    m.packed.resize(m.packed.size() / 2);
    Reset();
    Outcome r = Extract(Write("t.zip", testzip::Build({m})));
    EXPECT_EQ(r.code, 2) << method << r.err;
    // Stored data is all there as far as the directory knows; only the CRC tells.
    const char* message = method == 0 ? " bad CRC " : "  error:  invalid compressed data to ";
    EXPECT_NE(r.err.find(message), std::string::npos) << method << r.err;
    std::string got = ReadFile(work_ + "/t.bin");
    EXPECT_LE(got.size(), data.size());
    // Whatever was written before the failure must be a correct beginning of the data.
    EXPECT_TRUE(got == Str(data).substr(0, got.size())) << method;
  }
  // Data that runs past the end of the file.
  Member cut{"cut.bin", data};
  cut.method = 0;
  Bytes z = testzip::Build({cut});
  // Keeps the 30-byte local header, the 7 characters of "cut.bin" and 1000 of the 60000 stored
  // bytes.
  z.resize(30 + 7 + 1000);
  Bytes end = testzip::Build({cut});
  end.erase(end.begin(), end.end() - 22 - 46 - 7);  // directory and end record
  size_t cdOffset = z.size();
  z.insert(z.end(), end.begin(), end.end());
  // The directory offset is at byte 16 of the 22-byte end record, 6 from the end. It becomes 1037
  // (0x040D), written as 0D 04 00 00, so the directory is found while the member's promised 60000
  // bytes overrun the 1112-byte file.
  for (int i = 0; i < 4; ++i) z[z.size() - 6 + size_t(i)] = uint8_t(cdOffset >> (8 * i));
  Reset();
  Outcome r = Extract(Write("cut.zip", z));
  EXPECT_EQ(r.code, 50) << r.err;
  EXPECT_NE(r.err.find("warning:  " + work_ + "/cut.bin is probably truncated\n"), std::string::npos) << r.err;
}

TEST_F(XzipTest, BrokenDirectories) {
  Member m{"a.txt", Bytes(100, 'a')};
  // The directory offset points past the end of the file.
  testzip::Options far;
  far.cdOffsetDelta = 1 << 20;
  Outcome r = Extract(Write("far.zip", testzip::Build({m}, far)));
  EXPECT_EQ(r.code, 2) << r.err;  // read as bytes missing; the directory is found anyway
  EXPECT_NE(r.err.find("missing 1048576 bytes in zipfile"), std::string::npos) << r.err;

  // Nothing at either place the directory could start.
  Bytes z = testzip::Build({m});
  // Counting back over the end record (22), the fixed central header (46) and the name "a.txt" (5)
  // gives the first byte of the directory.
  z[z.size() - 22 - 46 - 5] ^= 0xFF;  // the central header signature
  r = Extract(Write("nocd.zip", z));
  EXPECT_EQ(r.code, 3);
  EXPECT_NE(r.err.find("start of central directory not found;\n  zipfile corrupt.\n"), std::string::npos) << r.err;

  // A local header offset outside the file.
  Bytes bad = testzip::Build({m});
  size_t cd = bad.size() - 22 - 46 - 5;
  // Bytes 42 to 45 of a central header hold the local header offset, low byte first. It was 0, so
  // it now reads 0x7F0000F0, far beyond the file but still positive as a signed 32-bit value.
  bad[cd + 42] = 0xF0;
  bad[cd + 45] = 0x7F;
  // Needed for the empty-tree check below, since the earlier calls in this test used the same
  // folder.
  Reset();
  r = Extract(Write("badoff.zip", bad));
  EXPECT_EQ(r.code, 3);
  EXPECT_NE(r.err.find("file #1:  bad zipfile offset (lseek):  "), std::string::npos) << r.err;
  EXPECT_TRUE(MarkedTree(work_).empty());
}

TEST_F(XzipTest, Zip64RecordsAndFields) {
  Member a{"big.txt", testenc::SampleData(70000, 13)};
  a.zip64 = true;
  Member b{"u\xc3\xa9.txt", Bytes(10, 'u')};
  // Bit 11 declares the name to be UTF-8.
  b.flags = 0x0800;
  b.method = 0;
  // The member's DOS date stays at its 1980 default, so the exact time checked below can only come
  // from this extra field.
  b.extra = testzip::TimestampExtra(1234567890);
  testzip::Options opt;
  opt.zip64End = true;
  Outcome r = Extract(Write("z64.zip", testzip::Build({a, b}, opt)));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(ReadFile(work_ + "/big.txt"), Str(a.data));
  EXPECT_EQ(ReadFile(work_ + "/u\xc3\xa9.txt"), Str(b.data));
  struct stat st;
  ASSERT_EQ(stat((work_ + "/u\xc3\xa9.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1234567890);
}

TEST_F(XzipTest, BudgetCutsBombs) {
  // Many directory entries over the same 4 KB of deflated zeros, each promising 4 MB.
  Bytes zeros(4 << 20, 0);
  Member m{"k", zeros};
  Bytes z = testzip::Build({m});
  // The directory starts 69 bytes from the end: 22 for the end record, 46 for the central header
  // and 1 for the name "k".
  size_t cdStart = z.size() - 22 - 46 - 1;
  Bytes central(z.begin() + long(cdStart), z.end() - 22);
  Bytes bomb(z.begin(), z.begin() + long(cdStart));
  const int kCopies = 50;
  for (int i = 0; i < kCopies; ++i) {
    Bytes c = central;
    // Byte 46 is the one-character name. Indexes 0 to 25 give A to Z and 26 to 49 give a to x, so
    // the 50 entries have distinct names while sharing one local header.
    c[46] = uint8_t(i < 26 ? 'A' + i : 'a' + i - 26);
    bomb.insert(bomb.end(), c.begin(), c.end());
  }
  Bytes end(z.end() - 22, z.end());
  // Both entry counts fit in their low bytes. The directory size becomes 47 * 50 = 2350; its
  // offset stays valid because the directory still begins at cdStart.
  end[8] = end[10] = kCopies;
  uint32_t size = uint32_t(central.size() * kCopies);
  for (int i = 0; i < 4; ++i) end[12 + i] = uint8_t(size >> (8 * i));
  bomb.insert(bomb.end(), end.begin(), end.end());
  // The entry runs in this process and so sees the variable, which must be set before the call.
  setenv("AVCORE_EXTRACT_LIMIT", "6000000", 1);
  Outcome r = Extract(Write("bomb.zip", bomb));
  EXPECT_EQ(r.code, 50) << r.err;
  EXPECT_NE(r.err.find("is probably truncated"), std::string::npos);
  uint64_t total = 0;
  for (const auto& f : MarkedTree(work_)) {
    uint64_t s = 0;
    platform::FileSize(work_ + "/" + f, s);
    total += s;
  }
  // The first member takes 4194304 bytes and the second is cut at 1805696, which uses up the
  // limit.
  EXPECT_EQ(total, 6000000u);  // one and a half members, then nothing
}

TEST_F(XzipTest, ArgumentErrors) {
  Outcome r = Call({Fx("basic.zip"), "-d"});
  EXPECT_EQ(r.code, 10);
  EXPECT_EQ(r.err, "error:  must specify directory to which to extract with -d option\n");
  r = Call({std::string(16225, 'x'), "-d", work_});
  EXPECT_EQ(r.code, 10);
  EXPECT_EQ(r.err, "error:  command line parameter #1 exceeds internal size limit\n");
  // "-d" may come first; backslashes in the paths are separators.
  r = Call({"-d", work_ + "\\sub", Fx("basic.zip")});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(ReadFile(work_ + "/sub/stored.txt"), "stored data\n");
}

}  // namespace
