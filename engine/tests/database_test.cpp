// Table formats, name sources, stamps, the folder white list and the loaders.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <atomic>
#include <cstring>
#include <random>

#include "engine/database.h"
#include "engine/engine.h"
#include "engine/md5.h"
#include "engine/tests/support/engine_harness.h"
#include "engine/tests/support/test_data.h"
#include "engine/workfolder.h"
#include "platform/fs.h"
#include "platform/lzexpand.h"

namespace {

using avcore::NameDatabase;
using avcore::SigRecord;
using testing_support::ReadFile;
using testing_support::WriteFile;

// Category and platform tables shared by the name and record tests. Entry 0 is the empty text, so
// an index of 0 means no name. "Virus" stands at both 1 and 3 on purpose: a lookup has to settle
// on the first of two equal entries.
NameDatabase Names() {
  auto table = testing_support::NameTable;
  NameDatabase names;
  names.SetTable(0, table({"", "Virus", "Trojan", "Virus"}));
  names.SetTable(1, table({"", "Win32", "W32"}));
  return names;
}

// Sends a source name through both directions, text to record and record back to text, so a case
// covers the parser and the formatter at once. The record starts zeroed, so parts the parser
// leaves alone read as absent.
std::string NameOf(const std::string& source, const NameDatabase& names) {
  SigRecord r{};
  avcore::ParseNameSource(source, names, r);
  return avcore::DetectionName(r, names);
}

TEST(Database, SizeBuckets) {
  // Mostly pairs on both sides of a bucket edge: 0xFF is the last size of bucket 0 and 0x100 the
  // first of bucket 1, while 0x97FF and 0x9800 part buckets 42 and 43. Negative sizes fall into
  // bucket 0, and sizes from 0x200000 up share bucket 59, so the result is usable as an index for
  // any int32_t.
  const std::pair<int32_t, int> cases[] = {
      {-5, 0},       {0, 0},        {0xFF, 0},      {0x100, 1},        {0x1BFF, 21},
      {0x1C00, 22},  {0x1FFF, 22},  {0x97FF, 42},   {0x9800, 43},      {0xFFFF, 43},
      {0x1FFFFF, 58}, {0x200000, 59}, {INT32_MAX, 59}};
  for (const auto& [size, bucket] : cases) EXPECT_EQ(avcore::SizeBucket(size), bucket) << std::hex << size;
}

TEST(Database, NameSources) {
  NameDatabase names = Names();
  // A suffix made of letters becomes a number in base 26 with a = 1: "z" is 26, "aa" is 1*26+1 =
  // 27, "ab" is 28 and "ba" is 2*26+1 = 53. "B1" holds a digit and is kept as text. An unknown
  // category or platform is left out of the result, and a family name is cut to 23 characters, so
  // the 26-letter one ends at W.
  const std::pair<const char*, const char*> cases[] = {
      {"Virus.Win32.Foo", "Virus.Win32/Foo"},
      {"HEUR.Virus.Win32.Foo", "Virus.Win32/Foo"},
      {"heur.virus.WIN32.Foo", "Virus.Win32/Foo"},  // lookups ignore case, the table's text wins
      {"Virus.Win32.Foo.ab", "Virus.Win32/Foo.28"},
      {"Virus.Win32.Foo.b", "Virus.Win32/Foo.2"},
      {"Virus.Win32.Foo.z", "Virus.Win32/Foo.26"},
      {"Virus.Win32.Foo.aa", "Virus.Win32/Foo.27"},
      {"Virus.Win32.Foo.ba", "Virus.Win32/Foo.53"},
      {"Virus.Win32.Foo.B1", "Virus.Win32/Foo.B1"},
      {"Foo", "Foo"},
      {"Trojan.Foo", "Trojan.Foo"},
      {"Unknown.Win32.Foo", "Win32/Foo"},
      {"Virus.Unknown.Foo", "Virus.Foo"},
      {"HEUR", "HEUR"},
      {"Virus.W32.ABCDEFGHIJKLMNOPQRSTUVWXYZ", "Virus.W32/ABCDEFGHIJKLMNOPQRSTUVW"},
      {"", ""},
  };
  for (const auto& [source, name] : cases) EXPECT_EQ(NameOf(source, names), name) << source;

  // The HEUR prefix must leave no trace in the record. Comparing whole records rather than printed
  // names shows this for the fields that DetectionName does not print as well.
  SigRecord plain{}, heur{};
  avcore::ParseNameSource("Virus.Win32.Foo", names, plain);
  avcore::ParseNameSource("HEUR.Virus.Win32.Foo", names, heur);
  EXPECT_EQ(std::memcmp(&plain, &heur, sizeof(plain)), 0);
  // Both entries 1 and 3 hold "Virus", so the printed name alone could not tell which one was
  // chosen.
  EXPECT_EQ(plain.category, 1) << "the first equal entry";
}

TEST(Database, RecordLines) {
  NameDatabase names = Names();
  // The columns are sections, column2, size, offset, length, digest and name, parted by TABs. The
  // two lines differ in the case of the digest, in CR LF against LF and in the text after the
  // name's closing TAB, and none of these may reach the record.
  SigRecord upper = avcore::ParseRecordLine(
      "3\t7\t4096\t0\t0\t44D88612FEA8A8F36DE82E1278ABB02F\tVirus.Win32.Foo\tignored\r\n", names);
  SigRecord lower = avcore::ParseRecordLine(
      "3\t7\t4096\t0\t0\t44d88612fea8a8f36de82e1278abb02f\tVirus.Win32.Foo\t\n", names);
  EXPECT_EQ(std::memcmp(&upper, &lower, sizeof(upper)), 0);
  EXPECT_EQ(upper.present, 1);
  EXPECT_EQ(upper.sections, 3);
  EXPECT_EQ(upper.column2, 7);
  EXPECT_EQ(upper.size, 4096);
  EXPECT_EQ(avcore::DigestHex(upper.digest), "44d88612fea8a8f36de82e1278abb02f");
  EXPECT_EQ(avcore::DetectionName(upper, names), "Virus.Win32/Foo");

  // A short digest fills the leading bytes and leaves the rest zero: "0102" gives 01 02 00 and so
  // on. The name here runs into the LF without a TAB, so family and category both stay empty.
  SigRecord noTab = avcore::ParseRecordLine("0\t0\t10\t2\t3\t0102\tVirus.Win32.Foo\n", names);
  EXPECT_EQ(noTab.offset, 2);
  EXPECT_EQ(noTab.length, 3);
  EXPECT_EQ(noTab.digest[0], 1);
  EXPECT_EQ(noTab.digest[1], 2);
  EXPECT_EQ(noTab.digest[2], 0);
  EXPECT_EQ(noTab.family[0], '\0') << "a name not closed by a TAB is no name";
  EXPECT_EQ(noTab.category, 0);

  // Columns that the line does not reach are zero, and the ones before its end are still taken.
  SigRecord shortLine = avcore::ParseRecordLine("5\t1\t100\n", names);
  EXPECT_EQ(shortLine.sections, 5);
  EXPECT_EQ(shortLine.size, 100);
  EXPECT_EQ(shortLine.offset, 0);

  // An empty line is still a record: present is 1 and all else is zero. This is why a blank line
  // in a table takes up a record number.
  SigRecord empty = avcore::ParseRecordLine("", names);
  SigRecord zero{};
  zero.present = 1;
  EXPECT_EQ(std::memcmp(&empty, &zero, sizeof(zero)), 0);

  // Numbers saturate as strtol's do, then are cut to atoi's int.
  SigRecord huge = avcore::ParseRecordLine("0\t0\t18446744073709551715\t-18446744073709551715\t", names);
  // The text is 2^64 + 99. It saturates to the largest 64-bit long, whose low 32 bits are all
  // ones, hence -1. The negative one saturates to the smallest long, whose low 32 bits are zero,
  // hence 0.
  EXPECT_EQ(huge.size, -1);
  EXPECT_EQ(huge.offset, 0);

  // Characters that are not hexadecimal digits add nothing to their half of the byte.
  SigRecord odd = avcore::ParseRecordLine("0\t0\t1\t0\t0\tg1Zf\tx\t", names);
  // Of "g1", the g leaves the high half 0 and the 1 sets the low half, giving 0x01. "Zf" gives
  // 0x0f in the same way.
  EXPECT_EQ(odd.digest[0], 0x01);
  EXPECT_EQ(odd.digest[1], 0x0f);
}

TEST(Database, TableTextEndsAtTheMarker) {
  NameDatabase names = Names();
  std::string record = "0\t0\t1\t0\t0\t00\tFoo\t\n";
  // Two header lines are skipped, then records are counted until a line whose leading number is
  // 99. Lines are taken in pieces of at most 511 bytes, which decides several cases: 600 sevens
  // make pieces of 511 and 89, so two records, and 510 spaces before "99" put one 9 in each of two
  // pieces, so neither reads as 99 and both count.
  const std::pair<std::string, size_t> cases[] = {
      {"h1\nh2\n" + record + record, 2},
      {"h1\nh2\n" + record + "99\n" + record, 1},
      {"h1\nh2\n" + record + "99\t0\t1\t0\t0\t00\tFoo\t\n" + record, 1},
      {"h1\nh2\n" + record + " 099x\n" + record, 1},  // as atoi reads it
      {"h1\nh2\n99\n", 0},
      {"99\n99\n" + record, 1},  // the header lines are never read
      {"h1\n", 0},
      {"", 0},
      {"h1\nh2\n" + record + "\n", 2},  // an empty line is a record of zeros
      {"h1\nh2\n" + std::string(600, '7') + "\n", 2},  // read in 511-byte pieces
      {"h1\nh2\n" + std::string(510, ' ') + "99\n" + record, 3},  // "9" ends one piece
      {"h1\nh2\n" + std::string(511, 'x') + "\n99\n" + record, 2},  // LF as a line of its own
      {"h1\nh2\n" + record + std::string("9\0" "9\n", 4) + record, 3},  // NUL ends a line's text
      {"h1\nh2\n" + record + "4294967395\n" + record, 1},  // atoi's int: 2^32 + 99
      {"h1\nh2\n" + record + "18446744073709551715\n" + record, 3},  // saturates, not 99
      {"h1\nh2\n" + record + record.substr(0, 5), 2},  // no LF at the end
  };
  // CountRecords and ParseRecords find the end of the table separately, so they are held to the
  // same number for each text. If they drifted apart, a count taken beforehand would not fit the
  // records that follow.
  for (const auto& [text, count] : cases) {
    EXPECT_EQ(avcore::CountRecords(text), count) << text;
    std::vector<SigRecord> records;
    avcore::ParseRecords(text, names, records);
    EXPECT_EQ(records.size(), count);
    // The same count from the text in pieces, as an expanded copy is written.
    for (size_t piece : {size_t(1), size_t(2), size_t(7), size_t(510), size_t(511), size_t(512), text.size() + 1}) {
      // The counter has to carry its place in the line, the header and the marker from one Feed to
      // the next. Piece 1 cuts at each byte, while 510, 511 and 512 lie around the line buffer's
      // own length. The size text.size() + 1 hands over the whole text at once and is still above
      // zero for an empty text, so the loop can advance.
      avcore::RecordCounter counter;
      for (size_t at = 0; at < text.size(); at += piece)
        counter.Feed(text.data() + at, std::min(piece, text.size() - at));
      EXPECT_EQ(counter.Finish(), count) << "pieces of " << piece << ": " << text;
    }
  }
}

TEST(Database, NameTables) {
  // The first line after the headers holds only CR LF and must still become entry 0, otherwise
  // "Virus" would move from index 1 to 0 and the indexes would all shift. CR is dropped, the long
  // entry is cut to 23 characters, and "Not" lies behind the end marker.
  std::vector<avcore::NameEntry> e =
      avcore::ParseNameTable("h1\nh2\n\r\nVirus\r\nABCDEFGHIJKLMNOPQRSTUVWXYZ\n99\nNot\n");
  ASSERT_EQ(e.size(), 3u);
  EXPECT_STREQ(e[0].text, "");
  EXPECT_STREQ(e[1].text, "Virus");
  EXPECT_STREQ(e[2].text, "ABCDEFGHIJKLMNOPQRSTUVW");
}

TEST(Database, IndexGivesTheRecordsOfALinearWalkInOrder) {
  std::mt19937 random(7);
  // Small tables, and two large enough for the indexes to be built side by side.
  for (int round = 0; round < 22; ++round) {
    // The first 20 rounds use up to 399 records and may draw an empty table. The last two use
    // 70000.
    std::vector<SigRecord> records(round < 20 ? size_t(random() % 400) : size_t(70000));
    for (SigRecord& r : records) {
      r = SigRecord{};
      r.present = 1;
      // Many equal digests, told apart in either half.
      r.digest[0] = uint8_t(random() % 8);
      r.digest[7] = uint8_t(random() % 2);
      r.digest[12] = uint8_t(random() % 2);
      r.size = int32_t(random() % 5);
      // About a quarter of the records become range records. The length of 1 makes them so even
      // when the offset drawn is 0.
      if (random() % 4 == 0) r.offset = int32_t(random() % 3), r.length = 1;
      std::snprintf(r.family, sizeof(r.family), "F%u", unsigned(random() % 6));
    }
    // The table takes over the copy. The original stays here as the reference for the linear walks
    // below.
    std::vector<SigRecord> copy = records;
    avcore::SigTable t(std::move(copy), records.size(), true);
    ASSERT_EQ(t.size(), records.size());
    // Counts through the digests: d / 4 is byte 0 and the two low bits are bytes 7 and 12, so d =
    // 5 gives 1, 1 and 0. Byte 0 reaches 8, a value no record was given, so lookups that must find
    // nothing are covered too.
    for (int d = 0; d < 9 * 4; ++d) {
      uint8_t digest[16] = {uint8_t(d / 4)};
      digest[7] = uint8_t(d & 1);
      digest[12] = uint8_t(d >> 1 & 1);
      std::vector<uint32_t> linear, indexed;
      for (size_t k = 0; k < records.size(); ++k)
        if (std::memcmp(records[k].digest, digest, 16) == 0) linear.push_back(uint32_t(k));
      for (uint32_t k : t.WithDigest(digest)) indexed.push_back(k);
      // Comparing the vectors checks the order as well as the members: equal keys must come out by
      // rising record number.
      EXPECT_EQ(indexed, linear);
    }
    // Families run from F0 to F5, so F6 is the lookup without a match.
    for (int f = 0; f < 7; ++f) {
      std::string family = "F" + std::to_string(f);
      std::vector<uint32_t> linear, indexed;
      for (size_t k = 0; k < records.size(); ++k)
        if (family == records[k].family) linear.push_back(uint32_t(k));
      for (uint32_t k : t.WithFamily(family)) indexed.push_back(k);
      EXPECT_EQ(indexed, linear);
    }
    // Sizes were drawn from 0 to 4, so 5 has no records. A record belongs to this index when its
    // offset or its length is not zero; whole-file records of the same size must not appear.
    for (int size = 0; size < 6; ++size) {
      std::vector<uint32_t> linear, indexed;
      for (size_t k = 0; k < records.size(); ++k)
        if ((records[k].offset || records[k].length) && records[k].size == size) linear.push_back(uint32_t(k));
      avcore::RecordSpan ranges = t.RangesOfSize(size);
      indexed.assign(ranges.begin(), ranges.end());
      EXPECT_EQ(indexed, linear);
    }
  }
}

// The size filter never denies a size that a record has, and denies most others.
TEST(Database, SizeFilterKeepsEverySizeOfTheTable) {
  std::mt19937 random(3);
  for (size_t n : {0, 1, 5, 3000}) {
    // This table is filled record by record with Add and closed with Finish before it is queried,
    // unlike the one above, which is built from a finished vector.
    avcore::SigTable t(nullptr, n);
    std::vector<int32_t> sizes;
    for (size_t i = 0; i < n; ++i) {
      SigRecord r{};
      r.present = 1;
      // Half the sizes lie below 100000, and the others use all 32 bits, so negative sizes occur
      // as well.
      r.size = int32_t(random() % 2 ? random() % 100000 : random());
      sizes.push_back(r.size);
      t.Add(r);
    }
    t.Finish(n, false);
    for (int32_t size : sizes) EXPECT_TRUE(t.MayHaveSize(size)) << size;
    int allowed = 0;
    for (int i = 0; i < 10000; ++i) {
      // Probes run from 200000 to 299999, above the small half of the sizes, so nearly all that
      // pass are false positives. At most 1499 of 10000 may pass, and none at all for the empty
      // table.
      int64_t size = int64_t(random() % 100000) + 200000;
      allowed += t.MayHaveSize(size) ? 1 : 0;
    }
    EXPECT_LT(allowed, n ? 1500 : 1) << n;
    // 2^40 fits no int32_t size. Its low 32 bits are zero, so a filter that cut the argument to 32
    // bits would take it for size 0.
    EXPECT_FALSE(t.MayHaveSize(int64_t(1) << 40));
  }
}

TEST(Database, Stamps) {
  // Keys are matched without regard to case, a CR before the LF is dropped, and a line without a
  // colon is passed over.
  avcore::StampRecord r = avcore::ParseStamp(
      "NAME:index.html\r\nsize:12\nMd5:abc\nyear:2024\nmonth:5\ndayofweek:3\nday:8\nhour:7\n"
      "minute:6\nsecond:5\nmilliseconds:4\nnoise\n");
  EXPECT_EQ(r.name, "index.html");
  EXPECT_EQ(r.size, 12);
  EXPECT_EQ(r.md5, "abc");
  EXPECT_EQ(r.year, 2024);
  EXPECT_EQ(r.dayOfWeek, 3);
  EXPECT_EQ(r.day, 8);
  EXPECT_EQ(r.milliseconds, 4);
  avcore::StampRecord missing = avcore::ParseStamp("year:2024\n");
  EXPECT_EQ(missing.month, 0);
  int64_t ms;
  // The missing month reads as 0, which is no month, so no time can be made of the stamp. The next
  // two lines show that the day is checked against the calendar: 29 February exists in 2024 but
  // not in 2023.
  EXPECT_FALSE(avcore::StampTime(missing, ms));
  EXPECT_FALSE(avcore::StampTime(avcore::ParseStamp("year:2023\nmonth:2\nday:29\n"), ms));
  EXPECT_TRUE(avcore::StampTime(avcore::ParseStamp("year:2024\nmonth:2\nday:29\n"), ms));
}

TEST(Database, StampCheckDecidesReloads) {
  std::string dir = testing_support::MakeTempFolder("stamp");
  std::string path = dir + "/index.html";
  auto stamp = [&](int day, int ms) {
    return "year:2024\nmonth:5\nday:" + std::to_string(day) + "\nmilliseconds:" + std::to_string(ms) + "\n";
  };
  // Carries the state from check to check: StampCheck compares the file with this record and
  // replaces it when it reports a newer stamp. The steps below therefore depend on their order.
  avcore::StampRecord stored;
  EXPECT_FALSE(avcore::StampCheck(path, stored)) << "no stamp file";
  WriteFile(path, stamp(8, 0));
  EXPECT_TRUE(avcore::StampCheck(path, stored)) << "the first check of a present stamp";
  EXPECT_EQ(stored.day, 8);
  EXPECT_FALSE(avcore::StampCheck(path, stored)) << "unchanged";
  WriteFile(path, stamp(8, 1));
  EXPECT_TRUE(avcore::StampCheck(path, stored)) << "one millisecond later";
  WriteFile(path, stamp(7, 0));
  EXPECT_FALSE(avcore::StampCheck(path, stored)) << "back in time";
  // A refused stamp must leave the stored one in place. Had day 7 been taken over, the stamp of
  // day 8 would count as new again and cause another reload.
  EXPECT_EQ(stored.day, 8);
  WriteFile(path, "year:2024\nmonth:13\n");
  EXPECT_FALSE(avcore::StampCheck(path, stored)) << "a damaged date never reloads";
  // A first check succeeds for a readable stamp, as above, but not for a damaged one: the date has
  // to be valid even when nothing is stored yet.
  avcore::StampRecord fresh;
  EXPECT_FALSE(avcore::StampCheck(path, fresh));
  testing_support::RemoveTree(dir);
}

TEST(Database, FolderWhiteListFiles) {
  struct Case {
    const char* folder;
    bool mapped;
    // The list file is named after leading parts of the folder path, not all of it: the four-level
    // path maps to var/lib.db. Relative paths, the root alone, "..", and empty parts as in "//"
    // are refused. With ".." accepted, the result could lie outside the list's own folder.
    const char* listFile;
  } cases[] = {
      {"/var/lib/daviduv/wct/", true, "/w/var/lib.db"},
      {"/var/lib", true, "/w/var.db"},
      {"/var/", true, "/w/var.db"},
      {"/var", true, "/w/var.db"},
      {"relative/x/", false, ""},
      {"/", false, ""},
      {"/../etc/x/", false, ""},
      {"/var/../x/", false, ""},
      {"/var//x/", false, ""},
  };
  for (const Case& c : cases) {
    std::string folder, file;
    EXPECT_EQ(avcore::FolderWhiteListFile("/w", c.folder, folder, file), c.mapped) << c.folder;
    if (c.mapped) {
      EXPECT_EQ(file, c.listFile) << c.folder;
    }
  }
}

TEST(Database, RegisteringAFolderTwiceLeavesOneLine) {
  std::string dir = testing_support::MakeTempFolder("fwhite");
  // The lists are kept below the profile folder in the engine's global state, so it has to point
  // into the temporary folder before the first registration.
  avcore::g.profileFolder = dir + "/profile";
  testing::internal::CaptureStdout();
  avcore::RegisterFolderWhite("/srv/mail/spool/");
  avcore::RegisterFolderWhite("/srv/mail/spool/");
  avcore::RegisterFolderWhite("/srv/mail/other/");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "/srv/mail/spool/\n/srv/mail/spool/\n/srv/mail/other/\n");
  // Both folders share srv/mail.db, in the order they were registered. The repeated one is echoed
  // to stdout again but adds no second line.
  EXPECT_EQ(ReadFile(dir + "/profile/WENLIB/fwhite/srv/mail.db"), "/srv/mail/spool/\n/srv/mail/other/\n");
  testing_support::RemoveTree(dir);
}

// A data folder with a database written the way the engine reads it.
class LoaderTest : public testing::Test {
 protected:
  // The loaders take their paths from the global state, which is pointed at a fresh folder here.
  // There is no white list folder, and workCounter starts at 0 so that a test can tell whether
  // work folders were made.
  void SetUp() override {
    root_ = testing_support::MakeTempFolder("loader");
    avcore::g.dataFolder = root_ + "/data";
    avcore::g.workRoot = root_ + "/profile/wct";
    avcore::g.workCounter = 0;
    platform::MakeFolderTree(avcore::g.dataFolder + "/database/diff");
    platform::MakeFolderTree(avcore::g.dataFolder + "/database/nam");
  }
  // The loaded tables are global and would outlive the test, so they are released here.
  void TearDown() override {
    avcore::ReleaseNameDatabase();
    avcore::ReleaseSignatureDatabase();
    avcore::ReleaseWhiteDatabase();
    testing_support::RemoveTree(root_);
  }
  // Writes a database file, SZDD-compressed unless told otherwise. The loaders accept both forms,
  // and tests mix them for that reason.
  void Put(const std::string& name, const std::string& text, bool compress = true) {
    std::string bytes = text;
    if (compress) {
      std::vector<uint8_t> z = platform::SzddCompress(reinterpret_cast<const uint8_t*>(text.data()), text.size());
      bytes.assign(z.begin(), z.end());
    }
    WriteFile(avcore::g.dataFolder + "/database/" + name, bytes);
  }
  std::string root_;
};

TEST_F(LoaderTest, SlotsFollowTheListingAndDifferentialFilesAppend) {
  // The position in the listing decides what a name file is for: the first holds categories, the
  // second platforms, and a third is not used. Each of the two begins with an empty entry, so the
  // total is 2 + 2 = 4.
  Put("nam/a.db", "h\nh\n\nVirus\n99\n");
  Put("nam/b.db", "h\nh\n\nWin32\n", false);
  Put("nam/c.db", "h\nh\n\nIgnored\n");
  // The listing ignores case, so a.db takes slot 0 and B.db slot 1; by byte value B would come
  // first and the slots would be swapped.
  Put("B.db", "h\nh\n0\t0\t1\t0\t0\t01\tVirus.Win32.Two\t\n99\n");
  Put("a.db", "h\nh\n0\t0\t1\t0\t0\t01\tVirus.Win32.One\t\n0\t0\t1\t0\t0\t01\tVirus.Win32.One2\t\n");
  Put("c.db", std::string("SZDD\x88\xf0\x27\x33", 8));  // header cut short: an empty table
  // A differential file is joined to the main table of the same name, behind its records.
  // orphan.db has no such partner and adds nothing, which leaves a total of 2 + 2 + 0 = 4.
  Put("diff/B.db", "h\nh\n0\t0\t1\t0\t0\t02\tVirus.Win32.Three\t\n");
  Put("diff/orphan.db", "h\nh\n0\t0\t1\t0\t0\t02\tNo\t\n");

  testing::internal::CaptureStdout();
  // Names come first: record lines are resolved to category and platform indexes while they are
  // parsed, so the name tables must already be there.
  avcore::LoadNameDatabase();
  avcore::LoadSignatureDatabase();
  avcore::LoadWhiteDatabase();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out,
            "Name Database Loading ... |\b/\b\b\b\b\b\b\b\b\b\b\b\b\bTotal 4.          \n"
            "Database Loading ... |\b/\b-\b\b\b\b\b\b\b\b\b\b\b\b\bTotal 4.\n"
            "White Database Loading ... \b\b\b\b\b\b\b\b\b\b\b\bTotal 0.          \n");

  const avcore::SigTable* a = avcore::g_signatures.Slot(0);
  const avcore::SigTable* b = avcore::g_signatures.Slot(1);
  const avcore::SigTable* c = avcore::g_signatures.Slot(2);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(avcore::g_signatures.Slot(3), nullptr);
  ASSERT_EQ(a->size(), 2u);
  EXPECT_EQ(avcore::DetectionName((*a)[0], avcore::g_names), "Virus.Win32/One");
  ASSERT_EQ(b->size(), 2u);
  // mainCount is where the main file's records end; the differential ones begin at that index.
  EXPECT_EQ(b->mainCount(), 1u);
  EXPECT_EQ(avcore::DetectionName((*b)[1], avcore::g_names), "Virus.Win32/Three");
  // One entry past size() can be read and has present = 0, so a walk may stop there without
  // knowing the size.
  EXPECT_EQ((*b)[2].present, 0) << "terminator";
  EXPECT_EQ(c->size(), 0u);

  std::vector<platform::FolderEntry> left;
  avcore::RemoveSpareFolders();
  platform::ListFolder(avcore::g.workRoot, left);
  EXPECT_TRUE(left.empty()) << "work folders are removed";
  // An empty work root proves something only if work folders had been made in the first place.
  EXPECT_GT(avcore::g.workCounter, 0);
}

// Every record of every slot, in order, as text.
std::vector<std::string> Dump(const avcore::SlotDatabase& db, const NameDatabase& names) {
  std::vector<std::string> out;
  for (int i = 0; i < avcore::kSlotCount; ++i) {
    const avcore::SigTable* t = db.Slot(i);
    if (!t) continue;
    out.push_back("slot " + std::to_string(i) + " main " + std::to_string(t->mainCount()));
    // The bound is <= so that the terminator after the last record is compared too.
    for (size_t k = 0; k <= t->size(); ++k) {
      SigRecord r = (*t)[k];
      char head[96];
      std::snprintf(head, sizeof(head), "%d %d %d %d %d %d ", r.present, r.sections, r.column2, r.size,
                    r.offset, r.length);
      // The number of records sharing the family brings the family index into the comparison. The
      // terminator is not a record, so it is given no number.
      std::string family = k < t->size() ? std::to_string(t->WithFamily(t->Family(uint32_t(k))).size()) : "";
      out.push_back(head + avcore::DigestHex(r.digest) + " " + avcore::DetectionName(r, names) + " " + family);
    }
  }
  return out;
}

// Slots of very different sizes, some with differential files, one of them large enough
// to be held in huge pages: the engine's load on several threads gives exactly what a
// plain one-by-one read of the files gives, and so does parsing from copies on disk.
TEST_F(LoaderTest, ThreadsAndCopiesChangeNoTable) {
  Put("nam/a.db", "h\nh\n\nVirus\nTrojan\n99\n");
  Put("nam/b.db", "h\nh\n\nWin32\n", false);
  std::mt19937 rng(11);
  auto table = [&](size_t n, const char* tag) {
    std::string text = "h\nh\n";
    char line[200];
    for (size_t i = 0; i < n; ++i) {
      // The second column is the line's own number, so records joined in the wrong order would
      // show in the dump.
      std::snprintf(line, sizeof(line), "%u\t%u\t0\t%u\t0\t0\t%08x%08x%08x%08x\t%s.Win32.%s%u\t\n",
                    unsigned(rng() % 4), unsigned(i), unsigned(rng() % 9000), unsigned(rng()), unsigned(rng()),
                    unsigned(rng()), unsigned(rng()), rng() % 2 ? "Virus" : "Trojan", tag, unsigned(rng() % 40));
      text += line;
    }
    return text + "99\n";
  };
  // Empty and one-record tables stand between large ones, so that threads finish out of order and
  // slots must still follow the listing.
  const size_t sizes[] = {0, 1, 3000, 17, 900, 2, 4000, 60, 1, 250, 0, 1200};
  for (size_t i = 0; i < std::size(sizes); ++i) {
    char name[16];
    std::snprintf(name, sizeof(name), "%03zu.db", i);
    Put(name, table(sizes[i], "M"));
    // Tables 1, 4, 7 and 10 get a differential file. The + 1 keeps it from being empty, so table
    // 10 has no main records and one differential record.
    if (i % 3 == 1) Put(std::string("diff/") + name, table(sizes[i] / 2 + 1, "D"));
  }
  std::string large = table(80000, "L");
  ASSERT_GT(large.size(), size_t(5) << 20);
  // Parsed in pieces on several threads: lines longer than a line buffer and a NUL where
  // pieces are cut, and records after the end marker, which count for nothing.
  for (size_t at : {size_t(1) << 20, (size_t(2) << 20) - 300}) {
    // With 700 digits this line exceeds the 511-byte buffer and is read as two records. A cut
    // between threads has to reproduce that split.
    std::string odd = "1\t7\t0\t" + std::string(700, '5') + "\t0\t0\tabc\n";
    odd += std::string("3\t9\t0\t77\0") + "\t0\t0\t00112233445566778899aabbccddeeff\tVirus.Win32.Nul\t\n";
    large.insert(large.find('\n', at) + 1, odd);
  }
  large += "1\t1\t0\t5\t0\t0\t00112233445566778899aabbccddeeff\tVirus.Win32.After\t\n";
  Put("100.db", large, false);

  testing::internal::CaptureStdout();
  avcore::LoadNameDatabase();
  avcore::LoadSignatureDatabase();
  std::string out = testing::internal::GetCapturedStdout();
  // One spinner character for each of the 13 main tables, cycling through three signs.
  // Differential files turn it no further.
  std::string spinner;
  for (size_t i = 0; i <= std::size(sizes); ++i) spinner += std::string(1, "|/-"[i % 3]) + "\b";
  size_t total = avcore::g_signatures.RecordCount();
  // The name loader's line ends in the same words, so the search runs from the back to find the
  // signature loader's.
  EXPECT_EQ(out.substr(out.rfind("Database Loading ... ")),
            "Database Loading ... " + spinner + "\b\b\b\b\b\b\b\b\b\b\b\bTotal " + std::to_string(total) + ".\n");

  std::string database = avcore::g.dataFolder + "/database";
  const std::vector<std::string> engine = Dump(avcore::g_signatures, avcore::g_names);
  for (unsigned threads : {1u, 3u}) {
    avcore::SlotDatabase plain;
    avcore::LoadSlotTables(plain, avcore::g_names, database, database + "/diff", true, avcore::ReadTableOrNothing,
                           false, threads);
    EXPECT_EQ(Dump(plain, avcore::g_names), engine) << threads;
  }
  // Texts read back in pieces from expanded copies.
  std::atomic<int> copies{0};
  auto fromCopy = [&](const std::string& folder, const std::string& name, avcore::TableText& text) {
    text.Reset();
    std::string bytes;
    if (!avcore::ReadTableFile(folder + "/" + name, bytes)) return;
    // The reader runs on two threads, so the atomic counter gives each copy a path of its own.
    text.copyPath = root_ + "/copy" + std::to_string(++copies);
    WriteFile(text.copyPath, bytes);
    text.fd = open(text.copyPath.c_str(), O_RDONLY | O_CLOEXEC);
  };
  avcore::SlotDatabase read;
  avcore::LoadSlotTables(read, avcore::g_names, database, database + "/diff", true, fromCopy, false, 2);
  EXPECT_EQ(Dump(read, avcore::g_names), engine);
  // More than 12 means at least 13, the number of main tables, so the copies were really used.
  EXPECT_GT(copies.load(), 12);
  EXPECT_GT(total, 80000u);
  std::vector<platform::FolderEntry> left;
  avcore::RemoveSpareFolders();
  platform::ListFolder(avcore::g.workRoot, left);
  EXPECT_TRUE(left.empty()) << "work folders are removed";
}

TEST_F(LoaderTest, AMissingFolderGivesNoTables) {
  testing_support::RemoveTree(avcore::g.dataFolder + "/database");
  testing::internal::CaptureStdout();
  avcore::LoadNameDatabase();
  avcore::LoadSignatureDatabase();
  std::string out = testing::internal::GetCapturedStdout();
  // Only the signature loader ends its line right after the full stop; the name loader pads it
  // with blanks.
  EXPECT_NE(out.find("Total 0.\n"), std::string::npos);
  EXPECT_EQ(avcore::g_signatures.RecordCount(), 0u);
  // A missing folder leaves the slot null, whereas a file that cannot be expanded gives a table of
  // size 0.
  EXPECT_EQ(avcore::g_signatures.Slot(0), nullptr);
}

}  // namespace
