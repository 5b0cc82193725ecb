// avdb's listing records against the listings the disassembly plug-in writes for a
// rebuilt copy of the sample, walked by the rules of the engine's disassembly scan.
#include <gtest/gtest.h>
#include <strings.h>

#include <string>
#include <vector>

#include "engine/database.h"
#include "engine/md5.h"
#include "engine/tests/support/engine_harness.h"
#include "platform/fs.h"
#include "plugins/xpeek/tests/pe_writer.h"
#include "tools/avdb/dbedit.h"
#include "tools/avdb/listing.h"

namespace {

using testing_support::CommandResult;
using testing_support::RunCommand;

CommandResult Avdb(const std::string& database, std::vector<std::string> args) {
  // The program, "-d" and the folder go in front, so the subcommand in `args` follows them.
  args.insert(args.begin(), {testing_support::BinDir() + "/avdb", "-d", database});
  return RunCommand(args);
}

// The disassembly scan's finding for an executable of `size` bytes whose listings are
// `listings` (in walk order), with the default tolerance and minimum listing size: a
// match is moved aside, and when a header summary is among the listings a later listing
// must match too; the name gets "DUDA-" before its family.
std::string Finding(const avcore::SlotDatabase& db, const avcore::NameDatabase& names,
                    const std::vector<avdb::ListingFile>& listings, uint32_t size) {
  // A first match is kept in `saved` and a second one in `verdict`; which of them counts is
  // settled after the loop, when it is known whether a header summary was listed.
  const int32_t tolerance = 512;
  std::string verdict, saved;
  bool header = false;
  for (const avdb::ListingFile& f : listings) {
    // Stands before the `continue`, so a summary that comes after the deciding match is still
    // noticed.
    header |= f.name.size() > 4 && strcasecmp(f.name.c_str() + f.name.size() - 4, ".phd") == 0;
    if (!verdict.empty()) continue;
    // The slot comes from the size of the executable, not from that of the listing. A slot without
    // a table gives kNoRecord and skips the loop.
    const avcore::SigTable* table = db.Slot(avcore::kPlainGroup + avcore::SizeBucket(int32_t(size)));
    for (uint32_t i = table ? table->FirstWithDigest(f.digest.bytes) : avcore::kNoRecord; i != avcore::kNoRecord;
         i = table->NextWithDigest(i)) {
      const avcore::SigRecord& r = (*table)[i];
      // Records with an offset or length are passed over. The size may differ by 512 either way: a
      // record of 4096 matches from 3584 to 4608. The 64-bit arithmetic keeps sizes near the int32
      // limits from overflowing.
      if (r.offset == 0 && r.length == 0 && int64_t(size) >= int64_t(r.size) - tolerance &&
          int64_t(size) <= int64_t(r.size) + tolerance) {
        verdict = avcore::DetectionName(r, names);
        break;
      }
    }
    // The swap empties `verdict`, so the search goes on with the next listing. A second match
    // finds `saved` filled and stays in `verdict`.
    if (saved.empty()) saved.swap(verdict);
  }
  // Without a summary one match is enough. With one, `verdict` is left as it is: if 00.phd and
  // 01.asm both match, the second gives the name, and if only 00.phd matches, `verdict` is empty.
  if (!header) verdict = saved;
  const size_t slash = verdict.rfind('/');
  // "Virus.Win32/Foo" becomes "Virus.Win32/DUDA-Foo". An empty verdict has no slash and gives "".
  return slash == std::string::npos ? "" : verdict.substr(0, slash) + "/DUDA-" + verdict.substr(slash + 1);
}

// Each test gets its own temporary folder. The database path in it is only a name until avdb
// creates the folder.
class AvdbListingTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing_support::MakeTempFolder("avdb-listing");
    db_ = dir_ + "/database";
  }
  void TearDown() override { testing_support::RemoveTree(dir_); }

  // Returns the full path, ready to be passed to avdb or Scan.
  std::string File(const std::string& name, const std::string& content) {
    testing_support::WriteFile(dir_ + "/" + name, content);
    return dir_ + "/" + name;
  }
  // Loads the database as the engine does and gives the finding for `executable`.
  std::string Scan(const std::string& executable) {
    avcore::NameDatabase names;
    avcore::SlotDatabase db;
    // The name tables are loaded first, because loading the slots takes them as input.
    avcore::LoadNameTables(names, avdb::NamesFolder(db_), avcore::ReadTableOrNothing, false);
    avcore::LoadSlotTables(db, names, db_, avdb::PartFolder(db_, avdb::Part::kDiff), true,
                           avcore::ReadTableOrNothing, false);
    std::vector<avdb::ListingFile> listings;
    size_t written = 0;
    std::string error;
    // The minimum of 512 has to agree with the one avdb applies when adding, or the two sides
    // would compare different listings.
    EXPECT_TRUE(avdb::ExecutableListings(testing_support::BinDir(), executable, 512, listings, written, error))
        << error;
    // The size is that of the scanned file, so a rebuilt copy must lie within the tolerance of the
    // sample.
    return Finding(db, names, listings, uint32_t(testing_support::ReadFile(executable).size()));
  }

  std::string dir_, db_;
};

// Adds the listings of one sample, then scans the sample, a rebuilt and relocated copy, and a
// different program, for 32 and 64 bits.
TEST_F(AvdbListingTest, ARebuiltCopyIsFoundByTheListingOfTheSample) {
  for (bool x64 : {false, true}) {
    // A separate database for each width, so records of the first round cannot produce the
    // findings of the second.
    db_ = dir_ + (x64 ? "/database64" : "/database32");
    pe_test::Build b, rebuilt, other;
    b.x64 = rebuilt.x64 = other.x64 = x64;
    // These settings change the bytes of the copy but not the expected finding.
    rebuilt.seed = 5, rebuilt.padding = 3, rebuilt.wideImmediates = true, rebuilt.dataAddress = 0x10008000;
    other.otherProgram = true;
    pe_test::Layout relocated;
    relocated.imageBase = 0x10000000, relocated.timeStamp = 0x61234567, relocated.peOffset = 0xC0;
    const std::string bits = x64 ? "64" : "32";
    const std::string sample = File("sample" + bits + ".exe", pe_test::Program(b, {}));
    const std::string copy = File("copy" + bits + ".exe", pe_test::Program(rebuilt, relocated));
    const std::string different = File("other" + bits + ".exe", pe_test::Program(other, {}));
    // If the two files were equal, finding the copy would prove nothing about the listings.
    ASSERT_NE(testing_support::ReadFile(copy), testing_support::ReadFile(sample));

    CommandResult r = Avdb(db_, {"add", "--listing", "--name", "Virus.Win32/Foo", sample});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The search text stops after the first digit of the slot, so the test accepts slot numbers
    // that begin with 2. The list call below works out the exact slot from the sample size.
    EXPECT_NE(r.out.find("listing 00.phd, slot 2"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("listing 01.asm, slot 2"), std::string::npos) << r.out;
    r = Avdb(db_, {"list", "--slot", std::to_string(avcore::kPlainGroup + avcore::SizeBucket(int32_t(
                                                        testing_support::ReadFile(sample).size())))});
    EXPECT_NE(r.out.find("Virus.Win32/Foo"), std::string::npos) << r.out;

    EXPECT_EQ(Scan(sample), "Virus.Win32/DUDA-Foo");
    EXPECT_EQ(Scan(copy), "Virus.Win32/DUDA-Foo") << "x64=" << x64;
    // Same header summary, other code: the summary alone finds nothing.
    EXPECT_EQ(Scan(different), "");
  }
}

// The same check on real compiler output, with the name given in the dotted form.
TEST_F(AvdbListingTest, ACompiledProgramRebuiltAndRelocated) {
  const std::string script = std::string(AVCORE_SOURCE_DIR) + "/plugins/xpeek/tests/make_pe.sh";
  const std::string sample = dir_ + "/sample.exe", copy = dir_ + "/copy.exe";
  // Only a failure of the first build skips the test. Once that has worked the tools are there, so
  // a failing second build is an error.
  if (std::system((script + " 32 64 16 0x400000 0x200 " + sample + " >/dev/null 2>&1").c_str()) != 0)
    GTEST_SKIP() << "no compiler or linker for PE executables";
  ASSERT_EQ(std::system((script + " 32 900 32 0x10000000 0x200 " + copy + " >/dev/null 2>&1").c_str()), 0);
  ASSERT_NE(testing_support::ReadFile(copy), testing_support::ReadFile(sample));
  CommandResult r = Avdb(db_, {"add", "--listing", "--name", "Trojan.Win32.Bar", sample});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(Scan(copy), "Trojan.Win32/DUDA-Bar");
}

TEST_F(AvdbListingTest, SamplesWithoutAMatchableListingAreRefused) {
  // A code section whose listing the engine skips as too short.
  const std::string tiny = File("tiny.exe", pe_test::WritePe({}, {{".text", "\x55\x89\xE5\xC9\xC3", pe_test::kCode}}));
  const std::string text = File("note.txt", "not an executable\n");
  struct Case { std::string file; const char* message; };
  const Case cases[] = {
      {tiny, "no code listing longer than 512 bytes"},
      {text, "not a PE executable the disassembly plug-in lists"},
  };
  // Both refusals must end with exit code 2 and tell their different reasons.
  for (const Case& c : cases) {
    CommandResult r = Avdb(db_, {"add", "--listing", "--name", "Virus.Win32/Foo", c.file});
    EXPECT_EQ(r.exitCode, 2) << c.file;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  // The same tiny file is used, yet the expected message is about the option conflict and not the
  // short listing.
  CommandResult r = Avdb(db_, {"add", "--listing", "--sections", "--name", "Virus.Win32/Foo", tiny});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_NE(r.err.find("--listing does not go with"), std::string::npos) << r.err;
}

}  // namespace
