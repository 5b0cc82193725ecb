// Matching of disassembly listings against listing records built in memory.
#include <gtest/gtest.h>

#include <cstring>

#include "engine/database.h"
#include "engine/disasmscan.h"
#include "engine/dispatch.h"
#include "engine/engine.h"
#include "engine/md5.h"
#include "engine/scanner.h"
#include "engine/tests/support/engine_harness.h"
#include "engine/tests/support/scan_fixture.h"
#include "engine/tests/support/test_data.h"
#include "platform/fs.h"

namespace {

using avcore::SlotDatabase;
using testing_support::WriteFile;

// 50000 is 0xC350, in the bucket from 0x9800 to 0xFFFF, and so are 49400 and 50600. Misses in the
// tolerance test therefore come from the tolerance and not from looking in another slot.
constexpr int32_t kRecorded = 50000;  // the recorded executable size; ±600 stays in its bucket

// Tests call Record for the listings to be known, Build to turn them into a database, and Match to
// scan one listing against it.
class ListingTest : public testing_support::ScanFixture {
 protected:
  ListingTest() : ScanFixture("listing", {"", "Win32"}) {}
  std::string Executable(uint32_t size) { return File("prog.exe", std::string(size, 'M')); }
  // A listing record of `listing` for an executable of `size` bytes.
  void Record(const std::string& listing, const std::string& name, int32_t size = kRecorded,
              int32_t offset = 0, int32_t length = 0) {
    // Written in the text form of a table line and parsed like one. The digest is that of the
    // listing but the size is that of the executable, and the closing TAB is needed, since a name
    // without it is dropped.
    std::string line = "0\t0\t" + std::to_string(size) + "\t" + std::to_string(offset) + "\t" +
                       std::to_string(length) + "\t" +
                       avcore::DigestHex(avcore::Md5Of(listing.data(), listing.size()).bytes) + "\t" + name + "\t";
    // The slot follows from the recorded size, so a listing is found only through an executable
    // whose size falls into the same bucket.
    const int slot = avcore::kPlainGroup + avcore::SizeBucket(size);
    records_[slot].push_back(avcore::ParseRecordLine(line.c_str(), avcore::g_names));
  }
  SlotDatabase Build() {
    SlotDatabase db;
    for (auto& [slot, records] : records_) {
      size_t n = records.size();
      // The records are copied, so records_ stays whole. Slots without records remain null.
      db.slots[slot] = std::make_unique<avcore::SigTable>(std::vector<avcore::SigRecord>(records), n, false);
    }
    return db;
  }
  std::string Match(const SlotDatabase& db, const std::string& listing, const std::string& exe, int32_t tolerance) {
    char verdict[avcore::kVerdictSize];
    // Filled with x and no terminator, so an empty result shows that the scanner itself cleared
    // the verdict on a miss.
    std::memset(verdict, 'x', sizeof(verdict));
    avcore::DisASMScanner(db, db, listing, exe, tolerance, verdict);
    return verdict;
  }

  std::map<int, std::vector<avcore::SigRecord>> records_;
};

// 632 bytes long, above the 512 that an .asm listing has to exceed.
const std::string kCode = "push ebp\nmov ebp, esp\ncall rel\n" + std::string(600, 'x') + "\n";

TEST_F(ListingTest, SizeTolerance) {
  Record(kCode, "Virus.Win32.Foo");
  SlotDatabase db = Build();
  const std::string listing = File("01.asm", kCode);
  struct Case {
    // The tolerance is inclusive and works both ways: with 512, a difference of 512 matches and
    // 513 does not. Zero asks for the exact size, and -1 drops the comparison, leaving only the
    // bucket.
    int32_t delta;
    int32_t tolerance;
    bool hit;
  } cases[] = {{0, 512, true},   {300, 512, true},  {-300, 512, true}, {512, 512, true},
               {513, 512, false}, {600, 512, false}, {-600, 512, false}, {600, -1, true},
               {-600, -1, true}, {1, 0, false},     {0, 0, true}};
  for (const Case& c : cases) {
    const std::string exe = Executable(uint32_t(kRecorded + c.delta));
    EXPECT_EQ(Match(db, listing, exe, c.tolerance), c.hit ? "Virus.Win32/Foo" : "")
        << c.delta << " " << c.tolerance;
  }
}

TEST_F(ListingTest, ShortAsmListingsAreNotMatched) {
  const std::string exact(512, 'a'), longer(513, 'b');
  Record(exact, "Virus.Win32.Exact");
  Record(longer, "Virus.Win32.Longer");
  SlotDatabase db = Build();
  const std::string exe = Executable(kRecorded);
  // The bound is exclusive: 512 bytes are too short and 513 are enough. The extension is compared
  // without regard to case, so .ASM falls under it as well.
  EXPECT_EQ(Match(db, File("01.asm", exact), exe, 512), "");
  EXPECT_EQ(Match(db, File("02.ASM", exact), exe, 512), "");
  EXPECT_EQ(Match(db, File("03.asm", longer), exe, 512), "Virus.Win32/Longer");
  // Other kinds of listing have no lower bound.
  EXPECT_EQ(Match(db, File("00.phd", exact), exe, 512), "Virus.Win32/Exact");
  // The bound comes from the settings: at 600, the listing of 513 bytes that matched above is too
  // short.
  avcore::g.settings.huristicrange2 = 600;
  EXPECT_EQ(Match(db, File("03.asm", longer), exe, 512), "");
}

TEST_F(ListingTest, WhatDoesNotMatch) {
  Record(kCode, "Virus.Win32.Range", kRecorded, 10, 20);  // range records take no part
  Record(kCode, "Virus.Win32.Elsewhere", 3000);           // another size bucket
  SlotDatabase db = Build();
  const std::string listing = File("01.asm", kCode);
  // Tolerance -1 takes the size comparison out of play, so the range record and the wrong slot are
  // the reasons for the miss. A missing executable or listing ends in an empty verdict too.
  EXPECT_EQ(Match(db, listing, Executable(kRecorded), -1), "");
  EXPECT_EQ(Match(db, listing, dir_ + "/missing.exe", -1), "");
  EXPECT_EQ(Match(db, dir_ + "/missing.asm", Executable(kRecorded), -1), "");
}

TEST_F(ListingTest, SizeLimitOfTheExecutable) {
  Record(kCode, "Virus.Win32.Foo");
  SlotDatabase db = Build();
  const std::string listing = File("01.asm", kCode);
  const std::string exe = Executable(kRecorded);
  // The limit is inclusive: 50000 is refused at 49999 and accepted at 50000.
  avcore::g.settings.size = kRecorded - 1;
  EXPECT_EQ(Match(db, listing, exe, 512), "");
  avcore::g.settings.size = kRecorded;
  EXPECT_EQ(Match(db, listing, exe, 512), "Virus.Win32/Foo");
  avcore::g.settings.size = 0;  // no limit
  EXPECT_EQ(Match(db, listing, exe, 512), "Virus.Win32/Foo");
}

TEST_F(ListingTest, FolderWalk) {
  const std::string a = kCode + "a", b = kCode + "b", header = "machine i386\nsections 3\n";
  Record(a, "Virus.Win32.Alpha");
  Record(b, "Virus.Win32.Beta");
  Record(header, "Virus.Win32.Shape");
  SlotDatabase db = Build();
  const std::string exe = Executable(kRecorded);
  // Files are taken in name order, so 00.phd comes first. When it is there, the first match only
  // opens the way and a later one gives the finding: header then a yields Alpha. If the header is
  // unknown, a uses up that first match, so a alone yields nothing and a then b yields Beta.
  struct Case {
    std::vector<std::pair<std::string, std::string>> files;
    std::string verdict;
  } cases[] = {
      // Without a header summary the first match is the finding.
      {{{"01.asm", a}, {"02.asm", b}}, "Virus.Win32/Alpha"},
      {{{"01.asm", "other" + kCode}, {"02.asm", b}}, "Virus.Win32/Beta"},
      // With one, a listing must match after the first match.
      {{{"00.phd", header}, {"01.asm", a}}, "Virus.Win32/Alpha"},
      {{{"00.phd", header}, {"01.asm", a}, {"02.asm", b}}, "Virus.Win32/Alpha"},
      {{{"00.phd", header}, {"01.asm", "other" + kCode}}, ""},
      {{{"00.phd", "other"}, {"01.asm", a}}, ""},
      {{{"00.phd", "other"}, {"01.asm", a}, {"02.asm", b}}, "Virus.Win32/Beta"},
  };
  for (const Case& c : cases) {
    const std::string folder = dir_ + "/listings";
    platform::MakeFolder(folder);
    platform::MakeFolder(folder + "/sub");
    for (const auto& [name, content] : c.files) WriteFile(folder + "/" + name, content);
    char verdict[avcore::kVerdictSize] = {};
    // The return value tells that listings were there to scan, not that one matched: it is 1 for
    // the cases with an empty verdict too, and 0 for an empty or missing folder.
    EXPECT_EQ(avcore::ScanListingFolder(db, db, folder, exe, verdict), 1);
    EXPECT_EQ(std::string(verdict), c.verdict) << c.files.size() << " " << c.files[0].second;
    std::vector<platform::FolderEntry> left;
    platform::ListFolder(folder, left);
    ASSERT_EQ(left.size(), 1u);  // the files are gone; sub-folders are passed over
    EXPECT_TRUE(left[0].isFolder);
    testing_support::RemoveTree(folder);
  }
  const std::string empty = dir_ + "/empty";
  platform::MakeFolder(empty);
  char verdict[avcore::kVerdictSize] = {};
  EXPECT_EQ(avcore::ScanListingFolder(db, db, empty, exe, verdict), 0);
  EXPECT_EQ(avcore::ScanListingFolder(db, db, dir_ + "/missing", exe, verdict), 0);
}

TEST(ListingFinding, Marked) {
  // The mark goes in behind the last slash, so "a/b/c" changes only its final part. A verdict
  // without a slash is emptied.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"Virus.Win32/Foo", "Virus.Win32/DUDA-Foo"},
               {"Foo", ""},
               {"a/b/c", "a/b/DUDA-c"},
               {"Trojan/", "Trojan/DUDA-"}};
  for (const Case& c : cases) {
    char verdict[avcore::kVerdictSize] = {};
    std::snprintf(verdict, sizeof(verdict), "%s", c.in);
    avcore::MarkListingFinding(verdict);
    EXPECT_STREQ(verdict, c.out) << c.in;
  }
  char longName[avcore::kVerdictSize];
  std::memset(longName, 'n', sizeof(longName) - 1);
  longName[sizeof(longName) - 1] = '\0';
  // The buffer is full, so the five characters inserted after this slash have no room. They push
  // the same number off the end, and the terminator stays in the last byte.
  longName[10] = '/';
  avcore::MarkListingFinding(longName);
  EXPECT_EQ(std::strlen(longName), avcore::kVerdictSize - 1);  // cut, never overrun
}

}  // namespace
