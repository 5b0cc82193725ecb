#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "platform/fs.h"
#include "plugins/common/bytes.h"
#include "plugins/common/crc.h"
#include "plugins/common/output.h"
#include "plugins/xgca/gca_archive.h"
#include "plugins/xgca/tests/gca_writer.h"
#include "plugins/xgca/tests/test_files.h"

namespace {

using gcatest::TempFolder;
using gcatest::Tree;
using gcatest::Version;
using gcatest::WriterEntry;
using gcatest::WriterOptions;
using Lines = std::vector<std::string>;

std::string Pattern(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s;
  static const char* words[] = {"alpha ", "beta ", "gamma ", "delta\r\n", "epsilon ", "zeta "};
  while (s.size() < size) s += words[rng() % 6];
  s.resize(size);
  return s;
}

// A folder, a file inside it, a larger file crossing several blocks, an empty read-only
// file and a file with binary noise.
std::vector<WriterEntry> SampleEntries() {
  std::string noise(3000, '\0');
  std::mt19937 rng(3);
  for (char& c : noise) c = char(rng());
  return {
      {"a\\b", "", 0x10},
      {"a\\b\\c.txt", "inside a folder\r\n", 0x20, 0x01D5000000000000ull},
      {"big.txt", Pattern(10000, 1), 0x20, 0x01D6123456789ABCull},
      {"empty.dat", "", 0x21, 0x01D4000000000000ull},
      {"noise.bin", noise},
  };
}

Lines SampleTree() {
  std::vector<WriterEntry> entries = SampleEntries();
  return {"a/", "a/b/", "a/b/c.txt=" + entries[1].data, "big.txt=" + entries[2].data,
          "empty.dat=", "noise.bin=" + entries[4].data};
}

struct Result {
  bool ok = false;
  std::vector<uint32_t> codes;
  Lines tree;
};

struct ReaderSetup {
  std::function<int(uint32_t)> answer;  // hook answers; -1 as without a hook
  bool permitDirectoryPassword = false;
  std::string password;
  std::string defaultPassword = gca::kGcaBuiltInPassword;
  bool directoryCrcCheck = true;
  bool keepFolders = true;
  std::function<void(const std::string& folder)> prepare;  // runs before extraction
};

Result Extract(const std::vector<uint8_t>& archive, const ReaderSetup& setup = {},
               std::string* folderOut = nullptr, const TempFolder* keep = nullptr) {
  static int serial = 0;
  TempFolder tmp;
  const TempFolder& t = keep ? *keep : tmp;
  std::string file = t / ("in" + std::to_string(serial++) + ".gca");
  gcatest::WriteBytes(file, archive);
  std::string out = t / "out";
  platform::MakeFolder(out);
  if (setup.prepare) setup.prepare(out);
  Result r;
  gca::GcaArchive a;
  EXPECT_TRUE(a.AllocateBuffers());
  a.SetArchivePath(file);
  a.SetOutputFolder(out);
  a.SetPassword(setup.password);
  a.SetDefaultPassword(setup.defaultPassword);
  a.SetDirectoryPasswordPermitted(setup.permitDirectoryPassword);
  a.SetDirectoryCrcCheck(setup.directoryCrcCheck);
  a.SetKeepFolders(setup.keepFolders);
  a.SetMessageHook([&](uint32_t code, const char* text) {
    EXPECT_STREQ(text, "");
    r.codes.push_back(code);
    return setup.answer ? setup.answer(code) : -1;
  });
  r.ok = a.ExtractAll();
  a.Close();
  r.tree = Tree(out);
  if (folderOut) *folderOut = out;
  return r;
}

bool Has(const std::vector<uint32_t>& codes, uint32_t code) {
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

TEST(GcaArchive, EveryLayoutVersionAndFlagCombination) {
  struct VersionCase { const char* what; Version version; bool solid; };
  const VersionCase versions[] = {{"GCA0", Version::k0, false},
                                  {"GCA1", Version::k1, true},
                                  {"GCA3", Version::k3, false},
                                  {"GCA3 solid", Version::k3, true}};
  std::vector<WriterEntry> entries = SampleEntries();
  const Lines want = SampleTree();
  for (const VersionCase& v : versions) {
    for (int mask = 0; mask < 64; ++mask) {
      WriterOptions o;
      o.version = v.version;
      o.solid = v.solid;
      o.wrapped = mask & 1;
      o.tableCompressed = mask & 2;
      o.tableCrc = mask & 4;
      o.blockCoded = mask & 8;
      o.dataEncrypted = mask & 16;
      o.tableEncrypted = mask & 32;
      o.dataCrc = bool(mask & 4) != bool(mask & 8);
      o.blockSize = 4096;  // entries start and end in the middle of blocks
      o.block.kind = (mask & 2) ? gcatest::BlockKind::kGcf2 : gcatest::BlockKind::kGcf1;
      o.block.model = gcatest::ModelWord(true, true, true, 2, 1, 5, 6, 4, 4);
      ReaderSetup setup;
      setup.permitDirectoryPassword = true;
      Result r = Extract(gcatest::WriteGca(entries, o), setup);
      ASSERT_TRUE(r.ok) << v.what << " mask " << mask;
      ASSERT_EQ(r.tree, want) << v.what << " mask " << mask;
      ASSERT_FALSE(Has(r.codes, gca::kMsgEntryCrc)) << v.what << " mask " << mask;
    }
  }
}

TEST(GcaArchive, TimesAndAttributesAreSet) {
  std::vector<WriterEntry> entries = SampleEntries();
  TempFolder t;
  std::string out;
  Result r = Extract(gcatest::WriteGca(entries, {}), {}, &out, &t);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(gcatest::ModifiedNs(out + "/a/b/c.txt"), platform::FileTimeToUnixNs(entries[1].time));
  EXPECT_EQ(gcatest::ModifiedNs(out + "/big.txt"), platform::FileTimeToUnixNs(entries[2].time));
  EXPECT_EQ(gcatest::ModifiedNs(out + "/empty.dat"), platform::FileTimeToUnixNs(entries[3].time));
  EXPECT_TRUE(platform::IsReadOnly(out + "/empty.dat"));
  EXPECT_FALSE(platform::IsReadOnly(out + "/big.txt"));
  // Each entry is announced and finished, in directory order.
  std::vector<uint32_t> want;
  for (size_t i = 0; i < entries.size(); ++i) {
    want.push_back(gca::kMsgEntryStart);
    want.push_back(gca::kMsgEntryDone);
  }
  EXPECT_EQ(r.codes, want);
}

TEST(GcaArchive, NameAreaLengthForms) {
  // "GCA0": a second byte below 0x20 means a 16-bit length (here 0x1F05 bytes, second
  // byte 0x1F); a second byte "A" means an 8-bit length.
  std::string longName(0x1F05, 'n');
  std::vector<WriterEntry> entries = {{"Abc", "1"}, {"x", "2"}, {longName, "3"}};
  entries[1].longName = true;
  TempFolder t;
  std::string file = t / "names.gca";
  gcatest::WriteBytes(file, gcatest::WriteGca(entries, {}));
  gca::GcaArchive a;
  ASSERT_TRUE(a.AllocateBuffers());
  a.SetArchivePath(file);
  ASSERT_TRUE(a.LoadDirectory());
  ASSERT_EQ(a.entries().size(), 3u);
  EXPECT_EQ(a.entries()[0].name, "Abc");
  EXPECT_EQ(a.entries()[1].name, "x");
  EXPECT_EQ(a.entries()[2].name, longName);
  EXPECT_EQ(a.totalSize(), 3u);
}

TEST(GcaArchive, NamesStayInsideTheOutputFolder) {
  std::vector<WriterEntry> entries = {
      {"..\\x", "1"},
      {"C:\\y", "2"},
      {"a/../../z", "3"},
      // 0x95 0x5C is one Shift-JIS character: its second byte is no separator.
      {"\x95\x5c.txt", "4"},
      {"d\\\x95\x5c\\e", "5"},
  };
  Result r = Extract(gcatest::WriteGca(entries, {}));
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.tree, (Lines{"a/", "a/z=3", "d/", "d/\x95\x5c/", "d/\x95\x5c/e=5", "x=1", "y=2",
                           "\x95\x5c.txt=4"}));
}

TEST(GcaArchive, RelativeNames) {
  struct Case { const char* stored; bool keep; const char* want; };
  const Case cases[] = {
      {"a\\b\\c", true, "a/b/c"},     {"a\\b\\c", false, "c"},   {"\\\\x\\.\\y", true, "x/y"},
      {"c:x", true, "x"},             {"..", true, ""},          {"a\\..", false, ""},
      {"\x81\x5c\\b", false, "b"},    {"\x81\x5c", false, "\x81\x5c"},
      {"\x81/x", true, "\x81/x"},  // 0x2F is no second byte: a separator
  };
  for (const Case& c : cases) EXPECT_EQ(gca::GcaRelativeName(c.stored, c.keep), c.want) << c.stored;
}

TEST(GcaArchive, SolidEntryStartsInsideABlock) {
  // Three 700-byte entries in 1000-byte blocks: the second begins 700 bytes into the
  // first block and ends 400 bytes into the second.
  std::vector<WriterEntry> entries = {{"1", Pattern(700, 1)}, {"2", Pattern(700, 2)}, {"3", Pattern(700, 3)}};
  WriterOptions o;
  o.version = Version::k1;
  o.blockCoded = true;
  o.dataCrc = true;
  o.blockSize = 1000;
  Result r = Extract(gcatest::WriteGca(entries, o));
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.tree, (Lines{"1=" + entries[0].data, "2=" + entries[1].data, "3=" + entries[2].data}));
}

TEST(GcaArchive, DataFlagsOfAnyEntryApplyToAll) {
  std::vector<WriterEntry> entries = {{"1", Pattern(3000, 1)}, {"2", Pattern(3000, 2)}};
  WriterOptions o;
  o.blockCoded = o.dataEncrypted = o.dataCrc = true;
  o.flagsOnLastEntryOnly = true;
  Result r = Extract(gcatest::WriteGca(entries, o));
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.tree, (Lines{"1=" + entries[0].data, "2=" + entries[1].data}));
}

TEST(GcaArchive, EntryPasswords) {
  // Data encrypted with the built-in default password and each stored name; the reader
  // uses the password given, else its default password setting.
  std::vector<WriterEntry> entries = {{"d\\one.txt", Pattern(500, 1)}, {"two.txt", Pattern(500, 2)}};
  const Lines want = {"d/", "d/one.txt=" + entries[0].data, "two.txt=" + entries[1].data};
  for (auto [solid, blockCoded] : {std::pair{false, false}, {false, true}, {true, true}}) {
    WriterOptions o;
    o.version = solid ? Version::k1 : Version::k0;
    o.blockCoded = blockCoded;
    o.dataEncrypted = o.dataCrc = true;
    EXPECT_EQ(Extract(gcatest::WriteGca(entries, o)).tree, want);

    o.password = "other";
    std::vector<uint8_t> other = gcatest::WriteGca(entries, o);
    ReaderSetup given;
    given.password = "other";
    EXPECT_EQ(Extract(other, given).tree, want);
    ReaderSetup setting;
    setting.defaultPassword = "other";
    EXPECT_EQ(Extract(other, setting).tree, want);
    // The wrong password: garbage or a corrupt block, never a crash; stored data keep
    // their size and fail the CRC check.
    Result wrong = Extract(other);
    EXPECT_NE(wrong.tree, want);
    EXPECT_TRUE(!wrong.ok || Has(wrong.codes, gca::kMsgEntryCrc));
  }
}

TEST(GcaArchive, DirectoryRefusals) {
  std::vector<WriterEntry> entries = {{"f.txt", "content"}};
  const Lines want = {"f.txt=content"};
  struct Case {
    const char* what;
    WriterOptions options;
    uint32_t code;       // reported; 0: none
    bool answerZeroGoesOn;
  };
  std::vector<Case> cases;
  auto add = [&](const char* what, uint32_t code, bool goesOn, auto change) {
    Case c{what, {}, code, goesOn};
    change(c.options);
    cases.push_back(c);
  };
  add("wrapper field", gca::kMsgBadSignature, false, [](WriterOptions& o) { o.wrapped = true; o.wrapperField = 1; });
  add("unknown signature", gca::kMsgBadSignature, true, [](WriterOptions& o) { o.signature = "GCA7"; });
  add("unknown signature wrapped", gca::kMsgBadSignature, true, [](WriterOptions& o) { o.wrapped = true; o.signature = "GCAZ"; });
  add("encrypted directory", gca::kMsgDirectoryEncrypted, true, [](WriterOptions& o) { o.tableEncrypted = true; });
  add("encrypted GCA3 directory", gca::kMsgDirectoryEncrypted, true,
      [](WriterOptions& o) { o.version = Version::k3; o.tableEncrypted = true; });
  add("directory CRC", gca::kMsgDirectoryCrc, true, [](WriterOptions& o) { o.tableCrc = true; o.badDirectoryCrc = true; });
  add("GCA3 directory CRC", gca::kMsgDirectoryCrc, true, [](WriterOptions& o) { o.version = Version::k3; o.badDirectoryCrc = true; });
  for (const Case& c : cases) {
    std::vector<uint8_t> archive = gcatest::WriteGca(entries, c.options);
    Result refused = Extract(archive);
    EXPECT_FALSE(refused.ok) << c.what;
    EXPECT_TRUE(refused.tree.empty()) << c.what;
    EXPECT_EQ(refused.codes, std::vector<uint32_t>{c.code}) << c.what;
    ReaderSetup yes;
    yes.answer = [](uint32_t) { return 0; };
    Result accepted = Extract(archive, yes);
    EXPECT_EQ(accepted.ok, c.answerZeroGoesOn) << c.what;
    EXPECT_EQ(accepted.tree, c.answerZeroGoesOn ? want : Lines{}) << c.what;
  }
}

TEST(GcaArchive, DirectoryPasswordAndCrcSettings) {
  std::vector<WriterEntry> entries = {{"f.txt", "content"}};
  for (Version v : {Version::k0, Version::k3}) {
    WriterOptions o;
    o.version = v;
    o.tableEncrypted = o.tableCrc = true;
    o.directoryPassword = "secret";
    std::vector<uint8_t> archive = gcatest::WriteGca(entries, o);
    ReaderSetup permitted;
    permitted.permitDirectoryPassword = true;
    // Wrong password: the check word is not 0 after decryption.
    Result wrong = Extract(archive, permitted);
    EXPECT_FALSE(wrong.ok);
    EXPECT_EQ(wrong.codes, std::vector<uint32_t>{gca::kMsgWrongPassword});
    permitted.password = "secret";
    Result right = Extract(archive, permitted);
    EXPECT_TRUE(right.ok);
    EXPECT_EQ(right.tree, Lines{"f.txt=content"});
  }
  // A check word that is not 0 under the right password.
  WriterOptions bad;
  bad.tableEncrypted = true;
  bad.checkWord = 7;
  ReaderSetup permitted;
  permitted.permitDirectoryPassword = true;
  EXPECT_EQ(Extract(gcatest::WriteGca(entries, bad), permitted).codes,
            std::vector<uint32_t>{gca::kMsgWrongPassword});
  // With the CRC check off a "GCA0" table CRC is not looked at; "GCA3" always is.
  WriterOptions crc;
  crc.tableCrc = crc.badDirectoryCrc = true;
  ReaderSetup off;
  off.directoryCrcCheck = false;
  EXPECT_TRUE(Extract(gcatest::WriteGca(entries, crc), off).ok);
  crc.version = Version::k3;
  EXPECT_FALSE(Extract(gcatest::WriteGca(entries, crc), off).ok);
}

TEST(GcaArchive, MalformedDirectoriesFailSilently) {
  std::vector<WriterEntry> entries = {{"f.txt", "content"}, {"g.txt", "more"}};
  std::vector<std::pair<const char*, std::vector<uint8_t>>> cases;
  auto add = [&](const char* what, auto change) {
    WriterOptions o;
    change(o);
    cases.push_back({what, gcatest::WriteGca(entries, o)});
  };
  add("H below 16", [](WriterOptions& o) { o.headerSizeOverride = 15; });
  add("H past the file", [](WriterOptions& o) { o.headerSizeOverride = 0x7FFFFFFF; });
  add("S below 32", [](WriterOptions& o) { o.version = Version::k3; o.directorySizeOverride = 31; });
  add("S past the file", [](WriterOptions& o) { o.version = Version::k3; o.directorySizeOverride = ~0ull; });
  add("records past the table", [](WriterOptions& o) { o.countOverride = 0x7FFFFFFF; });
  add("GCA3 records past the table", [](WriterOptions& o) { o.version = Version::k3; o.countOverride = 0xFFFFFFFF; });
  std::vector<uint8_t> shortFile = {'G', 'C', 'A', '0', 0, 0};
  cases.push_back({"short file", shortFile});
  std::vector<uint8_t> notGca = {'G', 'C', 'B', '0', 0, 0, 0, 0, 0, 0, 0, 0, 16, 0, 0, 0};
  cases.push_back({"no GCA prefix", notGca});
  std::vector<uint8_t> wrappedPastEnd = {'G', 'C', 'A', 'X', 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF,
                                         0xFF, 0xFF, 0xFF, 0xFF};
  cases.push_back({"directory offset past the end", wrappedPastEnd});
  // A compressed table that claims 4 GiB decoded.
  WriterOptions big;
  big.tableCompressed = true;
  std::vector<uint8_t> huge = gcatest::WriteGca(entries, big);
  huge[16] = huge[17] = huge[18] = huge[19] = 0xFF;
  cases.push_back({"decoded table too large", huge});
  // A compressed table whose blocks end before the stated length.
  std::vector<uint8_t> shortTable = gcatest::WriteGca(entries, big);
  shortTable[16] += 100;
  cases.push_back({"decoded table short", shortTable});
  for (auto& [what, archive] : cases) {
    Result r = Extract(archive);
    EXPECT_FALSE(r.ok) << what;
    EXPECT_TRUE(r.codes.empty()) << what;
    EXPECT_TRUE(r.tree.empty()) << what;
  }
  // A name area that ends early keeps the entries before it.
  std::vector<uint8_t> cut = gcatest::WriteGca(entries, {});
  cut[12] -= 5;  // H: the second name loses its last bytes
  cut.erase(cut.begin() + cut[12], cut.begin() + cut[12] + 5);
  Result r = Extract(cut);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.tree, Lines{"f.txt=content"});
}

TEST(GcaArchive, ExistingFileAnswers) {
  std::vector<WriterEntry> entries = {{"same", "first"}, {"same", "second"}, {"after", Pattern(300, 4)}};
  const std::string after = "after=" + entries[2].data;
  // Stored entries, entries coded in blocks of their own, one solid run of blocks.
  for (auto [v, blockCoded] : {std::pair{Version::k0, false}, {Version::k0, true}, {Version::k1, true}}) {
    WriterOptions o;
    o.version = v;
    o.blockCoded = blockCoded;
    std::vector<uint8_t> archive = gcatest::WriteGca(entries, o);
    // No hook: overwritten in place.
    EXPECT_EQ(Extract(archive).tree, (Lines{after, "same=second"}));
    struct Case { int answer; bool ok; Lines tree; };
    const Case cases[] = {
        {gca::kAnswerSkip, true, {after, "same=first"}},  // skipped, later entries still right
        {gca::kAnswerStop, false, {"same=first"}},
        {gca::kAnswerOverwriteClear, true, {after, "same=second"}},
        {7, true, {after, "same=second"}},
    };
    for (const Case& c : cases) {
      ReaderSetup s;
      s.answer = [&](uint32_t code) { return code == gca::kMsgFileExists ? c.answer : -1; };
      Result r = Extract(archive, s);
      EXPECT_EQ(r.ok, c.ok) << c.answer;
      EXPECT_EQ(r.tree, c.tree) << c.answer;
      EXPECT_TRUE(Has(r.codes, gca::kMsgFileExists));
    }
  }
}

TEST(GcaArchive, ReadOnlyFileIsReplacedOnlyAfterClearing) {
  if (geteuid() == 0) GTEST_SKIP() << "root writes to read-only files";
  std::vector<WriterEntry> entries = {{"ro", "new"}};
  ReaderSetup s;
  s.prepare = [](const std::string& out) {
    gcatest::WriteBytes(out + "/ro", {'o', 'l', 'd'});
    platform::SetReadOnly(out + "/ro", true);
  };
  s.answer = [](uint32_t code) { return code == gca::kMsgFileExists ? 2 : -1; };
  Result kept = Extract(gcatest::WriteGca(entries, {}), s);
  EXPECT_FALSE(kept.ok);
  EXPECT_TRUE(Has(kept.codes, gca::kMsgWriteFailed));
  s.answer = [](uint32_t code) { return code == gca::kMsgFileExists ? 0 : -1; };
  Result cleared = Extract(gcatest::WriteGca(entries, {}), s);
  EXPECT_TRUE(cleared.ok);
  EXPECT_EQ(cleared.tree, Lines{"ro=new"});
}

TEST(GcaArchive, EntryCrcMismatchKeepsTheFileAndGoesOn) {
  std::vector<WriterEntry> entries = {{"bad", "payload"}, {"good", "fine"}};
  entries[0].crc = 0x12345678u;
  WriterOptions o;
  o.dataCrc = true;
  Result r = Extract(gcatest::WriteGca(entries, o));
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.tree, (Lines{"bad=payload", "good=fine"}));
  EXPECT_EQ(std::count(r.codes.begin(), r.codes.end(), gca::kMsgEntryCrc), 1);
  // Without the data CRC flag nothing is checked.
  EXPECT_FALSE(Has(Extract(gcatest::WriteGca(entries, {})).codes, gca::kMsgEntryCrc));
}

TEST(GcaArchive, FolderThatCannotBeCreatedStops) {
  // "x" is a file, so "x\\y.txt" has no folder to go to.
  std::vector<WriterEntry> entries = {{"x", "file"}, {"x\\y.txt", "lost"}, {"z", "never"}};
  Result r = Extract(gcatest::WriteGca(entries, {}));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.tree, Lines{"x=file"});
  EXPECT_EQ(r.codes.back(), gca::kMsgFolderFailed);
  std::vector<WriterEntry> folders = {{"x", "file"}, {"x", "", 0x10}};
  EXPECT_EQ(Extract(gcatest::WriteGca(folders, {})).codes.back(), gca::kMsgFolderFailed);
}

TEST(GcaArchive, OutputThatCannotBeWrittenStops) {
  // A folder where the file should go: the first write fails (code 6).
  std::vector<WriterEntry> entries = {{"x", "", 0x10}, {"x", "data"}, {"z", "never"}};
  Result r = Extract(gcatest::WriteGca(entries, {}));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.tree, Lines{"x/"});
  EXPECT_EQ(r.codes.back(), gca::kMsgWriteFailed);
  // An empty entry there writes nothing, so nothing fails.
  std::vector<WriterEntry> empty = {{"x", "", 0x10}, {"x", ""}, {"z", "z"}};
  EXPECT_EQ(Extract(gcatest::WriteGca(empty, {})).tree, (Lines{"x/", "z=z"}));
}

TEST(GcaArchive, LargeBlocksReadAheadGiveTheSameFiles) {
  // Blocks of 96 KiB letters, whose transforms run on a second thread while the block
  // before is finished; solid runs cross entries, per-entry runs stop at each entry.
  std::mt19937 rng(7);
  auto letters = [&](size_t n) {
    std::string s(n, ' ');
    for (char& c : s) c = char('a' + rng() % 26);
    return s;
  };
  std::vector<WriterEntry> entries = {{"1", letters(300000)}, {"2", letters(250000)}, {"3", letters(100000)}};
  for (Version v : {Version::k0, Version::k1}) {
    WriterOptions o;
    o.version = v;
    o.blockCoded = true;
    o.dataCrc = true;
    o.blockSize = 96 * 1024;
    std::vector<uint8_t> archive = gcatest::WriteGca(entries, o);
    Result r = Extract(archive);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.tree, (Lines{"1=" + entries[0].data, "2=" + entries[1].data, "3=" + entries[2].data}));
    // Cut inside the second entry, after its first block: everything before the cut
    // block is still written.
    size_t h = archive[12] | archive[13] << 8;
    archive.resize(h + (archive.size() - h) * 3 / 4);
    r = Extract(archive);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.codes.back(), gca::kMsgCorrupt);
    ASSERT_EQ(r.tree.size(), 2u);
    EXPECT_EQ(r.tree[0], "1=" + entries[0].data);
    EXPECT_GT(r.tree[1].size(), 2u + 50000);
    EXPECT_EQ(r.tree[1], ("2=" + entries[1].data).substr(0, r.tree[1].size()));
  }
}

TEST(GcaArchive, TruncatedDataKeepsWhatCameBefore) {
  std::vector<WriterEntry> entries = {{"1", Pattern(5000, 1)}, {"2", Pattern(5000, 2)}, {"3", Pattern(5000, 3)}};
  for (bool blockCoded : {false, true}) {
    for (Version v : {Version::k0, Version::k1}) {
      WriterOptions o;
      o.version = v;
      o.blockCoded = blockCoded || v == Version::k1;
      o.blockSize = 2048;
      std::vector<uint8_t> archive = gcatest::WriteGca(entries, o);
      // Plain layout: the directory comes first, so cutting the end cuts the data. Cut
      // inside the second entry.
      size_t h = archive[12] | archive[13] << 8;
      size_t dataSize = archive.size() - h;
      archive.resize(h + dataSize / 2);
      Result r = Extract(archive);
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.codes.back(), gca::kMsgCorrupt);
      ASSERT_EQ(r.tree.size(), 2u);
      EXPECT_EQ(r.tree[0], "1=" + entries[0].data);
      EXPECT_EQ(r.tree[1].substr(0, 2), "2=");
      EXPECT_LT(r.tree[1].size(), 2 + entries[1].data.size());
      EXPECT_EQ(r.tree[1], ("2=" + entries[1].data).substr(0, r.tree[1].size()));
    }
  }
}

TEST(GcaArchive, SizesBeyondTheDataFailWithCode5) {
  // "GCA3" sizes are 64-bit: an unpacked size of 2^64 - 1 and stored sizes whose sum
  // overflows must end in code 5, with bounded work and memory.
  std::vector<WriterEntry> entries = {{"a", "alpha"}, {"b", "beta"}};
  WriterOptions o;
  o.version = Version::k3;
  std::vector<uint8_t> archive = gcatest::WriteGca(entries, o);
  // Directory behind the data; records at directory offset 32.
  size_t dir = archive.size() - (32 + 2 * 32 + 2 + 1 + 2 + 1);
  auto patch = [&](std::vector<uint8_t> a, size_t record, size_t field, uint64_t v) {
    plugin::Store64le(a.data() + dir + 32 + record * 32 + field, v);
    plugin::Store32le(a.data() + dir + 20, 0);
    plugin::Store32le(a.data() + dir + 20, plugin::Crc32(0, a.data() + dir, a.size() - dir));
    return a;
  };
  Result huge = Extract(patch(archive, 1, 16, ~0ull));  // b: unpacked size
  EXPECT_FALSE(huge.ok);
  EXPECT_EQ(huge.codes.back(), gca::kMsgCorrupt);
  EXPECT_EQ(huge.tree[0], "a=alpha");
  Result overflow = Extract(patch(archive, 0, 24, ~0ull - 3));  // a: stored size
  EXPECT_FALSE(overflow.ok);
  EXPECT_EQ(overflow.codes.back(), gca::kMsgCorrupt);
  EXPECT_EQ(overflow.tree, (Lines{"a=alpha", "b="}));
  o.solid = o.blockCoded = true;
  std::vector<uint8_t> solid = gcatest::WriteGca(entries, o);
  archive = solid;
  dir = archive.size() - (32 + 2 * 32 + 2 + 1 + 2 + 1);
  Result solidHuge = Extract(patch(archive, 1, 16, ~0ull));
  EXPECT_FALSE(solidHuge.ok);
  EXPECT_EQ(solidHuge.codes.back(), gca::kMsgCorrupt);
}

TEST(GcaArchive, ExtractionBudgetStopsTheWrite) {
  std::vector<WriterEntry> entries = {{"big", Pattern(100000, 1)}, {"next", "x"}};
  WriterOptions o;
  o.blockCoded = true;
  setenv(plugin::kExtractLimitVariable, "1000", 1);
  plugin::BeginCall();
  Result r = Extract(gcatest::WriteGca(entries, o));
  unsetenv(plugin::kExtractLimitVariable);
  plugin::BeginCall();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.codes.back(), gca::kMsgWriteFailed);
  EXPECT_EQ(r.tree, Lines{"big=" + entries[0].data.substr(0, 1000)});
}

TEST(GcaArchive, ProgressReachesTheTotal) {
  std::vector<WriterEntry> entries = SampleEntries();
  TempFolder t;
  std::string file = t / "p.gca";
  gcatest::WriteBytes(file, gcatest::WriteGca(entries, {}));
  platform::MakeFolder(t / "out");
  gca::GcaArchive a;
  ASSERT_TRUE(a.AllocateBuffers());
  a.SetArchivePath(file);
  a.SetOutputFolder(t / "out");
  uint64_t done = 0, total = 0;
  a.SetProgressHook([&](uint64_t d, uint64_t t2) { done = d; total = t2; });
  EXPECT_TRUE(a.ExtractAll());
  EXPECT_EQ(total, 10000u + 3000u + 17u);
  EXPECT_EQ(done, total);
}

}  // namespace
