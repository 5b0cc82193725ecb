// avdb as administrators run it, and the engine reading what it writes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/tests/support/engine_harness.h"
#include "platform/fs.h"

namespace {

using testing_support::CommandResult;
using testing_support::EngineHarness;
using testing_support::RunCommand;
using testing_support::WriteFile;

// The EICAR test file, put together from pieces.
std::string Eicar() {
  // Joined at run time, so the source does not hold the full string that scanners report. The
  // result is 68 bytes long, the size used for this file's digest in the hash list below.
  return std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$") + "EICAR-STANDARD-ANTIVIRUS" + "-TEST-FILE!$H+H*";
}

CommandResult Avdb(const std::string& database, std::vector<std::string> args, const std::string& input = "") {
  // `input` becomes standard input, which the commands below read when given "-" as the file.
  args.insert(args.begin(), {testing_support::BinDir() + "/avdb", "-d", database});
  return RunCommand(args, {}, input);
}

// An executable with two sections of the given sizes.
std::string Pe(uint32_t codeSize, uint32_t dataSize, size_t pad) {
  // Offset of the PE header. The 248 bytes after it are the signature (4), the file header (20)
  // and the PE32 optional header (224), and the 80 are two section headers of 40. The first
  // section starts at 128 + 248 + 80 = 456.
  uint32_t h = 0x80;
  size_t headerEnd = h + 248 + 80;
  std::string file(headerEnd, '\0');
  auto put32 = [&](size_t at, uint32_t v) {
    // Lowest byte first, as PE fields are stored.
    for (int i = 0; i < 4; ++i) file[at + i] = char(v >> (8 * i));
  };
  file[0] = 'M', file[1] = 'Z';
  // The field at 0x3C tells a reader where the PE header starts.
  put32(0x3C, h);
  // The length is given because the text holds NUL bytes, at which a plain C string would end.
  file.replace(h, 4, std::string("PE\0\0", 4));
  // Low byte of the section count; it must agree with the two headers written below.
  file[h + 6] = 2;
  const uint32_t sizes[2] = {codeSize, dataSize};
  uint32_t at = uint32_t(headerEnd);
  for (int i = 0; i < 2; ++i) {
    size_t sh = h + 248 + 40 * size_t(i);
    // Raw size, file position and flags of the section: 0x20 marks code, 0x40 initialized data.
    // With 0x400 bytes of code the second section starts at 456 + 1024 = 1480.
    put32(sh + 16, sizes[i]);
    put32(sh + 20, at);
    put32(sh + 36, i == 0 ? 0x20 : 0x40);
    at += sizes[i];
  }
  // The padding follows the last section, so it changes the file size and leaves the section
  // contents alone.
  return file + std::string(codeSize, 'c') + std::string(dataSize, 'd') + std::string(pad, 'p');
}

// Gives each test a temporary folder; the database folder inside is left for avdb to create.
class AvdbTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing_support::MakeTempFolder("avdb");
    db_ = dir_ + "/database";
  }
  void TearDown() override { testing_support::RemoveTree(dir_); }
  std::string File(const std::string& name, const std::string& content) {
    WriteFile(dir_ + "/" + name, content);
    return dir_ + "/" + name;
  }
  std::string dir_, db_;
};

TEST_F(AvdbTest, ListsTakeHashesSectionsAndHandWrittenLines) {
  // Mixes what a hash list may hold: a comment line, a CR LF line end, upper-case digits and both
  // forms of a name. Only the two hash lines count as records.
  std::string hashes = File("list.hdb",
                            "# a hash list\n"
                            "44d88612fea8a8f36de82e1278abb02f:68:Virus.DOS.EICAR-Test-File\r\n"
                            "0123456789ABCDEF0123456789abcdef:7200:Worm.Win32/Big\n");
  CommandResult r = Avdb(db_, {"add-hashes", hashes});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "2 records added\n");
  r = Avdb(db_, {"add-sections", "--count", "3", "--other", "-"}, "4096:00000000000000000000000000000001:Virus.W32.Sec\n");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The first column of a hand-written line is a group name or a slot number, here "plain" and 7.
  // The second line also closes its name with a TAB, the first does not.
  r = Avdb(db_, {"add-records", "--diff", "-"},
           "plain\t0\t5\t300\t10\t20\t0000000000000000000000000000000f\tTrojan.JS.Range\n"
           "7\t0\t0\t1\t0\t0\t0000000000000000000000000000000e\tExploit.Win32.Foo.ab\t\n");
  ASSERT_EQ(r.exitCode, 0) << r.err;

  r = Avdb(db_, {"list"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // Rows come in slot order whatever the order of adding, and main and differential records are
  // mixed. Digests appear in lower case and names in the slash form. The variant "ab" is shown as
  // 28, which is 1 * 26 + 2. The 5 of the hand-written line has no column here.
  EXPECT_EQ(r.out,
            "slot\trecord\tfile\tgroup\tsections\tsize\toffset\tlength\tmd5\tname\n"
            "0\t0\tmain\tbinary\t0\t68\t0\t0\t44d88612fea8a8f36de82e1278abb02f\tVirus.DOS/EICAR-Test-File\n"
            "7\t0\tdiff\tbinary\t0\t1\t0\t0\t0000000000000000000000000000000e\tExploit.Win32/Foo.28\n"
            "22\t0\tmain\tbinary\t0\t7200\t0\t0\t0123456789abcdef0123456789abcdef\tWorm.Win32/Big\n"
            "136\t0\tmain\tother\t3\t4096\t0\t0\t00000000000000000000000000000001\tVirus.W32/Sec\n"
            "241\t0\tdiff\tplain\t0\t300\t10\t20\t0000000000000000000000000000000f\tTrojan.JS/Range\n");
}

TEST_F(AvdbTest, BadLinesAreNamedAndNothingIsWritten) {
  // Creates an empty database first, so the list call after the failures has something to read.
  ASSERT_EQ(Avdb(db_, {"init"}).exitCode, 0);
  const std::pair<std::string, std::string> cases[] = {
      {"44d88612fea8a8f36de82e1278abb02f:68:Ok\n# note\n\nxyz:68:Bad\n", "4: digest 'xyz' is not 32 hexadecimal digits"},
      {"44d88612fea8a8f36de82e1278abb02f:-1:Bad\n", "1: size '-1' is not a decimal number above 0"},
      {"44d88612fea8a8f36de82e1278abb02f:68\n", "1: expected md5:size:name"},
      {"44d88612fea8a8f36de82e1278abb02f:68:Virus.ABCDEFGHIJKLMNOPQRSTUVWXYZ.Foo\n",
       "1: platform 'ABCDEFGHIJKLMNOPQRSTUVWXYZ' is longer than 23 characters"},
  };
  for (const auto& [text, message] : cases) {
    std::string list = File("list", text);
    CommandResult r = Avdb(db_, {"add-hashes", list});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.err, "avdb: " + list + ":" + message + "\n");
  }
  // The group name is not part of the stored line, which would therefore start with the 99 and end
  // the table when read back. Standard input is named "-" in the message.
  CommandResult hand = Avdb(db_, {"add-records", "-"}, "binary\t99\t0\t1\t0\t0\t00000000000000000000000000000000\tX\n");
  EXPECT_EQ(hand.exitCode, 2);
  EXPECT_NE(hand.err.find("-:1: a line starting with 99 ends a table"), std::string::npos) << hand.err;
  // Only the heading is left. The first case began with a valid line, so this shows that one bad
  // line keeps the good ones out as well.
  EXPECT_EQ(Avdb(db_, {"list"}).out, "slot\trecord\tfile\tgroup\tsections\tsize\toffset\tlength\tmd5\tname\n");

  // Even a command that only reads must fail, because the check is made while the database is
  // opened.
  WriteFile(db_ + "/extra.db", "");
  CommandResult foreign = Avdb(db_, {"list"});
  EXPECT_EQ(foreign.exitCode, 2);
  EXPECT_NE(foreign.err.find(db_ + "/extra.db: not a slot file of avdb"), std::string::npos) << foreign.err;
}

TEST_F(AvdbTest, SectionRecordsFromASampleAndCheck) {
  std::string sample = File("sample.exe", Pe(0x400, 0x300, 0));
  // The sample has 456 + 1024 + 768 = 2248 bytes, and 1/600 of that is about 3.7, so two more
  // bytes stay within the limit.
  std::string variant = File("variant.exe", Pe(0x400, 0x300, 2));  // within 1/600 of the size
  CommandResult r = Avdb(db_, {"add", "--sections", "--name", "Virus.W32.Foo", sample});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The second path does not exist. It sets the exit code to 2 but does not suppress the finding
  // for the first.
  r = Avdb(db_, {"check", variant, sample + "x"});
  EXPECT_EQ(r.exitCode, 2) << "one file could not be read";
  // The size of 1024 is the 0x400 bytes of the code section, not the file size.
  EXPECT_NE(r.out.find(variant + ": Virus.W32/Foo [slot 64 (code) record 0 (main), sections: size 1024"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(sample + "x: not a readable file"), std::string::npos) << r.out;

  // "Win32" does not contain the text "W32", so the name that worked above in its other form is
  // refused here.
  r = Avdb(db_, {"add", "--sections", "--name", "Virus.Win32.Foo", sample});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_NE(r.err.find("section findings count only when the name holds \"W32\""), std::string::npos) << r.err;
}

// avdb builds a database, the engine loads it and names what it finds; records added
// later are found by the next request, without a restart.
TEST(AvdbEngine, BuildLoadDetectAndReload) {
  EngineHarness e;
  std::string db = e.dataFolder() + "/database";
  std::string eicar = e.root() + "/eicar.com";
  std::string sample = e.root() + "/sample.bin";
  WriteFile(eicar, Eicar());
  // The length is given because the content starts with a NUL byte.
  WriteFile(sample, std::string("\0\1sample", 8));
  // The database is built before Start, so the engine has tables to load.
  CommandResult r = Avdb(db, {"add", "--name", "Virus.DOS/EICAR-Test-File", eicar});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  ASSERT_TRUE(e.Start());

  r = e.Avscan({eicar, sample});
  // Findings are printed in upper case, whatever the case in the database. One hit among the files
  // is enough for exit code 1.
  EXPECT_EQ(r.out, eicar + ": VIRUS.DOS/EICAR-TEST-FILE FOUND\n" + sample + ": OK\n");
  EXPECT_EQ(r.exitCode, 1);

  // Added while the engine runs. The request that follows must already find it, with no pause or
  // restart between.
  r = Avdb(db, {"add", "--name", "Trojan.Win32.Sample", sample});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  r = e.Avscan({sample});
  EXPECT_EQ(r.out, sample + ": TROJAN.WIN32/SAMPLE FOUND\n");

  // The signature record stays in the database, so the OK below shows that the white table takes
  // precedence.
  r = Avdb(db, {"add", "--white", eicar});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  r = e.Avscan({eicar});
  EXPECT_EQ(r.out, eicar + ": OK\n") << "white-listed now";
  // The engine is stopped before its output is read, so the hit on the white list has been written
  // by then.
  EXPECT_EQ(e.Stop(), 0);
  EXPECT_NE(e.Stdout().find("hit " + eicar + " -> WhiteList\n"), std::string::npos);
}

TEST(AvdbEngine, SampleDatabaseNamesTheTestFile) {
  EngineHarness e;
  e.UseSampleDatabase();
  std::string eicar = e.root() + "/eicar.com";
  WriteFile(eicar, Eicar());
  // One byte longer than the test file, so its size and digest differ from those of the plain one;
  // it must get the same name all the same.
  WriteFile(e.root() + "/eicar-lf.com", Eicar() + "\n");
  ASSERT_TRUE(e.Start());
  CommandResult r = e.Avscan({eicar, e.root() + "/eicar-lf.com"});
  EXPECT_EQ(r.out, eicar + ": VIRUS.DOS/EICAR-TEST-FILE FOUND\n" + e.root() + "/eicar-lf.com: VIRUS.DOS/EICAR-TEST-FILE FOUND\n");
}

}  // namespace
