/*
 * Drives the UNTAR_Start entry of xtar.dll with whole command lines and compares its return code,
 * its report and the files it leaves with what is expected. The fixture loads the library and
 * looks up the symbol before each test; archives come from a Python script or are built by the
 * tests themselves. Extraction goes into work_, a folder under root_, so files that land beside it
 * can be seen too. The later suites need no library entry: they call the arcx splitter, parser,
 * pattern matcher and octal reader directly.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>

#include "platform/dynlib.h"
#include "platform/fs.h"
#include "plugins/common/plugin.h"
#include "plugins/common/tests/plugin_harness.h"
#include "plugins/xtar/arcx.h"

namespace {

using plugin_test::MarkedTree;
using plugin_test::ReadFile;
using plugin_test::WriteFile;

class XtarTest : public plugin_test::FixtureTest {
 protected:
  static void SetUpTestSuite() { MakeFixtures("plugins/xtar/tests/make_fixtures.py"); }

  void SetUp() override {
    FixtureTest::SetUp();
    ASSERT_TRUE(lib_.Load(AVCORE_BIN_DIR, "xtar.dll")) << lib_.error();
    entry_ = reinterpret_cast<PluginCommandLineEntry>(lib_.Symbol("UNTAR_Start"));
    ASSERT_NE(entry_, nullptr);
  }

  // Calls the entry as a host would and returns its code. A size of 0 passes a null buffer, so
  // only the code comes back. The default of 1000 shows up in error reports as 3E8, its hex form.
  int32_t Run(const std::string& line, std::string* report = nullptr, uint32_t size = 1000) {
    // The non-zero fill means the string read back ends where the entry put its terminator, not at
    // a zero that was there before.
    std::vector<char> out(size + 1, 'X');
    int32_t r = entry_(line.c_str(), size ? out.data() : nullptr, size, &reserved_);
    if (report) *report = size ? std::string(out.data()) : std::string();
    return r;
  }
  // The command line exactly as the engine builds it.
  int32_t Extract(const std::string& archive, std::string* report = nullptr) {
    // The target ends in a backslash right before the closing quote. That backslash marks the
    // argument as a folder, so the splitter must take it literally and not as an escape for the
    // quote.
    return Run("-x \"" + archive + "\" \"" + work_ + "\\\"", report);
  }

  // entry_ points into this library, so lib_ has to stay loaded for as long as entry_ is called.
  platform::Library lib_;
  PluginCommandLineEntry entry_ = nullptr;
  uint32_t reserved_ = 0;
};

TEST_F(XtarTest, ExtractsEveryMemberAsAFile) {
  std::string report = "unchanged";
  ASSERT_EQ(Extract(Fx("basic.tar"), &report), 0);
  EXPECT_EQ(report, "");
  std::set<std::string> want = {"a.txt", "dir/", "dir/a.txt", "link", "ro.txt",
                                std::string(100, 'n')};
  // Folders carry a trailing slash in the tree, which tells "dir/" from a file named "dir". The
  // 100-character name fills the tar name field completely, leaving no room for a terminator.
  EXPECT_EQ(MarkedTree(work_), want);
  EXPECT_EQ(ReadFile(work_ + "/dir/a.txt"), "inside\n");
  EXPECT_EQ(ReadFile(work_ + "/" + std::string(100, 'n')), "long name\n");
  EXPECT_EQ(ReadFile(work_ + "/link"), "");  // link entries become empty files

  struct stat st;
  ASSERT_EQ(stat((work_ + "/a.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1000000000);
  EXPECT_FALSE(platform::IsReadOnly(work_ + "/a.txt"));
  EXPECT_TRUE(platform::IsReadOnly(work_ + "/ro.txt"));
}

TEST_F(XtarTest, ErrorsStopWhereTheyHappen) {
  struct Case {
    const char* archive;
    int32_t code;
    const char* message;
    // Files expected to remain after the failure: members written before the bad header are kept.
    std::set<std::string> files;
  };
  const Case cases[] = {
      {"badsum.tar", 0x8016, "tar header checksum error.", {"first.txt"}},
      {"truncated.tar", 0x8017, "can't read tar header", {"first.txt"}},
      {"basic.tar.gz", 0x8018, "can't open archive file", {}},
      {"fake.bz2", 0x8018, "can't open archive file", {}},
      {"missing.tar", 0x8018, "can't open archive file", {}},
  };
  for (const Case& c : cases) {
    // Each case needs an empty folder; otherwise first.txt from the tar cases would still be there
    // when the later ones expect nothing.
    platform::DeleteTreeRetry(work_, 3, 10);
    platform::MakeFolder(work_);
    std::string report;
    std::string line = "-x \"" + Fx(c.archive) + "\" \"" + work_ + "\\\"";
    EXPECT_EQ(Run(line, &report), c.code) << c.archive;
    EXPECT_EQ(MarkedTree(work_), c.files) << c.archive;
    char head[64];
    std::snprintf(head, sizeof head, "ARCX Error(0x%X): ", unsigned(c.code));
    // The report is the error line, an echo of the call, then the usage text. Of the 1000 bytes
    // offered, 999 can hold text and the last is the terminator.
    std::string want = std::string(head) + c.message + "\nTar((HWND)0,(LPCSTR)" + line +
                       ",,(DWORD)3E8)\n" + arcx::UsageText();
    EXPECT_EQ(report, want.substr(0, 999)) << c.archive;
  }
}

TEST_F(XtarTest, ReportIsCutToTheBuffer) {
  std::string report;
  // Twelve bytes hold eleven characters plus the terminator, and "ARCX Error(" is exactly eleven
  // long.
  EXPECT_EQ(Run("-q", &report, 12), 0x801C);
  EXPECT_EQ(report, "ARCX Error(");
  EXPECT_EQ(Run("-q", nullptr, 0), 0x801C);
}

// Input without a single tar member still counts as success: the result is 0 and one empty file is
// left, named after the archive with "_extracted" added.
TEST_F(XtarTest, NonTarInputGivesOneEmptyPlaceholder) {
  for (const char* name : {"text.txt", "empty.tar", "zeroblock.tar"}) {
    platform::DeleteTreeRetry(work_, 3, 10);
    platform::MakeFolder(work_);
    EXPECT_EQ(Extract(Fx(name)), 0) << name;
    std::set<std::string> want = {std::string(name) + "_extracted"};
    EXPECT_EQ(MarkedTree(work_), want);
    EXPECT_EQ(ReadFile(work_ + "/" + name + "_extracted"), "");
  }
}

TEST_F(XtarTest, NamesStayInsideTheWorkFolder) {
  ASSERT_EQ(Extract(Fx("evil.tar")), 0);
  std::set<std::string> want = {"a/", "a/z", "etc/", "etc/x", "x", "y"};
  EXPECT_EQ(MarkedTree(work_), want);
  // Lists the whole root, not just work_, so a member that climbed out of the target would appear
  // here without the "work/" prefix.
  std::set<std::string> all = MarkedTree(root_);
  for (const auto& p : all) EXPECT_EQ(p.rfind("work/", 0), 0u) << p;
}

TEST_F(XtarTest, OddHeadersAreReadAsThePlainFieldsSay) {
  // A GNU long-name record becomes a file of its own; the member keeps its 100 bytes.
  ASSERT_EQ(Extract(Fx("gnulong.tar")), 0);
  std::set<std::string> tree = MarkedTree(work_);
  ASSERT_EQ(tree.size(), 2u);
  EXPECT_TRUE(tree.count("@LongLink"));
  // 150 letters and ".txt" make 154 bytes; whatever the record holds after the name is not
  // compared.
  EXPECT_EQ(ReadFile(work_ + "/@LongLink").substr(0, 154), std::string(150, 'L') + ".txt");
  for (const auto& f : tree) {
    if (f != "@LongLink") {
      EXPECT_EQ(f.size(), 100u);
    }
  }

  // Garbage in the size field reads as 0; the next member is found.
  platform::DeleteTreeRetry(work_, 3, 10);
  platform::MakeFolder(work_);
  ASSERT_EQ(Extract(Fx("garbage.tar")), 0);
  EXPECT_EQ(ReadFile(work_ + "/g.txt"), "");
  EXPECT_EQ(ReadFile(work_ + "/first.txt"), "first");

  // Data cut short keeps what there is.
  platform::DeleteTreeRetry(work_, 3, 10);
  platform::MakeFolder(work_);
  ASSERT_EQ(Extract(Fx("shortdata.tar")), 0);
  EXPECT_EQ(ReadFile(work_ + "/cut.txt"), std::string(1000, 'x'));

  // The older GNU access time.
  platform::DeleteTreeRetry(work_, 3, 10);
  platform::MakeFolder(work_);
  ASSERT_EQ(Extract(Fx("atime.tar")), 0);
  struct stat st;
  // The times are taken before anything opens the file, because reading it could move the access
  // time.
  ASSERT_EQ(stat((work_ + "/t.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1000000000);
  EXPECT_EQ(st.st_atime, 1000000000 + 3600);
}

TEST_F(XtarTest, DoubleByteNamesKeepTheirTrailBytes) {
  ASSERT_EQ(Extract(Fx("names.tar")), 0);
  // In the first name the byte 0x5C belongs to a two-byte character. Taken as a backslash, it
  // would split the name into a folder and a file called ".txt".
  std::set<std::string> want = {"\x95\x5c.txt", "\xe6\x97\xa5\xe6\x9c\xac/",
                                "\xe6\x97\xa5\xe6\x9c\xac/\xe8\xaa\x9e.txt"};
  EXPECT_EQ(MarkedTree(work_), want);
}

TEST_F(XtarTest, OptionsPatternsListAndPrint) {
  // With directories off, dir/a.txt lands as a.txt. The content "inside" proves it is that member
  // and not the top-level a.txt, which holds "hello". The pattern's backslash matches the slash
  // stored in the archive.
  std::string line = "-x --use-directory=0 \"" + Fx("basic.tar") + "\" \"" + work_ + "\\\" dir\\*";
  ASSERT_EQ(Run(line), 0);
  std::set<std::string> flat = {"a.txt"};
  EXPECT_EQ(MarkedTree(work_), flat);
  EXPECT_EQ(ReadFile(work_ + "/a.txt"), "inside\n");

  std::string report;
  // The star also crosses folder separators, so dir/a.txt is listed; below, the question mark
  // stands for one character and leaves only a.txt.
  ASSERT_EQ(Run("-l \"" + Fx("basic.tar") + "\" *.txt", &report), 0);
  EXPECT_EQ(report, "filename\tfilesize\na.txt\t6\ndir/a.txt\t7\nro.txt\t10\n");
  ASSERT_EQ(Run("-p " + Fx("basic.tar") + " ?.txt", &report), 0);
  EXPECT_EQ(report, "hello\n");

  // A response file supplies the rest of the line.
  WriteFile(root_ + "/args", "\"" + Fx("basic.tar") + "\"\n  ro.txt\n");
  ASSERT_EQ(Run("-p @" + root_ + "/args", &report), 0);
  EXPECT_EQ(report, "read only\n");
  EXPECT_EQ(Run("-p @" + root_ + "/none", &report), 0x801C);
  EXPECT_EQ(report.substr(0, 43), "ARCX Error(0x801C): commandline split error");
}

TEST_F(XtarTest, CreatesArchivesOthersRead) {
  platform::MakeFolder(root_ + "/src");
  platform::MakeFolder(root_ + "/src/sub");
  WriteFile(root_ + "/src/one.txt", "one");
  // 70000 is no multiple of the 512-byte tar block: the last block holds 368 data bytes and needs
  // 144 of padding before the next header can be found.
  WriteFile(root_ + "/src/sub/two.bin", std::string(70000, 'z'));
  std::string tar = root_ + "/made.tar";
  // The argument ending in a slash is the base folder. Stored names are relative to it, so the
  // archive holds sub/two.bin and not the full path.
  ASSERT_EQ(Run("-c " + tar + " " + root_ + "/src/ *"), 0);
  ASSERT_EQ(Extract(tar), 0);
  std::set<std::string> want = {"one.txt", "sub/", "sub/two.bin"};
  EXPECT_EQ(MarkedTree(work_), want);
  EXPECT_EQ(ReadFile(work_ + "/sub/two.bin"), std::string(70000, 'z'));

  if (access("/usr/bin/bsdtar", X_OK) == 0) {
    std::string out = root_ + "/bsd";
    platform::MakeFolder(out);
    ASSERT_EQ(std::system(("/usr/bin/bsdtar -xf " + tar + " -C " + out).c_str()), 0);
    EXPECT_EQ(ReadFile(out + "/one.txt"), "one");
    EXPECT_EQ(ReadFile(out + "/sub/two.bin"), std::string(70000, 'z'));
  }
  // Only plain archives can be opened.
  EXPECT_EQ(Run("-cz " + root_ + "/made.tgz " + root_ + "/src/ *"), 0x8018);
  EXPECT_EQ(Run("-c " + root_ + "/made.tar"), 0x8019);
}

TEST_F(XtarTest, ReadsWhatBsdtarWrites) {
  if (access("/usr/bin/bsdtar", X_OK) != 0) GTEST_SKIP() << "bsdtar missing";
  platform::MakeFolder(root_ + "/src");
  platform::MakeFolder(root_ + "/src/d");
  WriteFile(root_ + "/src/d/big.bin", std::string(200000, 'b'));
  WriteFile(root_ + "/src/small", "s");
  std::string tar = root_ + "/bsd.tar";
  // Changing into src first keeps the stored names relative, and ustar keeps the headers to the
  // plain format.
  ASSERT_EQ(std::system(("cd " + root_ + "/src && /usr/bin/bsdtar --format ustar -cf " + tar +
                         " d small").c_str()), 0);
  ASSERT_EQ(Extract(tar), 0);
  std::set<std::string> want = {"d/", "d/big.bin", "small"};
  EXPECT_EQ(MarkedTree(work_), want);
  EXPECT_EQ(ReadFile(work_ + "/d/big.bin"), std::string(200000, 'b'));
}

TEST_F(XtarTest, ExtractionStopsAtTheBudget) {
  setenv("AVCORE_EXTRACT_LIMIT", "4", 1);
  ASSERT_EQ(Extract(Fx("basic.tar")), 0);
  EXPECT_EQ(MarkedTree(work_), std::set<std::string>{"a.txt"});
  // The budget counts bytes: 4 of the 6 in "hello\n" are written, no later member is created, and
  // the call still returns 0.
  EXPECT_EQ(ReadFile(work_ + "/a.txt"), "hell");
}

// Large members are copied from the archive by the kernel; they stop where the budget or
// the archive ends, as small ones do.
TEST_F(XtarTest, LargeMembersStopAtTheBudgetAndAtTheArchiveEnd) {
  platform::MakeFolder(root_ + "/src");
  std::string big(200000, 0);
  // The multiple of 7 repeats every 256 bytes; the second term adds one per 2048, so the data does
  // not repeat within the file and a copy from a wrong offset is noticed.
  for (size_t i = 0; i < big.size(); ++i) big[i] = char(i * 7 + (i >> 11));
  WriteFile(root_ + "/src/big", big);
  WriteFile(root_ + "/src/next", "after");
  std::string tar = root_ + "/big.tar";
  ASSERT_EQ(Run("-c " + tar + " " + root_ + "/src/ big next"), 0);
  std::string whole = ReadFile(tar);
  // One 512-byte header plus 150000 bytes of data: the cut falls inside big, the first member, and
  // next is lost entirely.
  WriteFile(root_ + "/cut.tar", whole.substr(0, 512 + 150000));
  struct Case {
    std::string archive;
    const char* limit;
    std::set<std::string> files;
    size_t bigSize;
  };
  const Case cases[] = {
      {tar, nullptr, {"big", "next"}, big.size()},
      {tar, "123457", {"big"}, 123457},
      {root_ + "/cut.tar", nullptr, {"big"}, 150000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.archive + " " + (c.limit ? c.limit : "-"));
    platform::DeleteTreeRetry(work_, 3, 10);
    platform::MakeFolder(work_);
    if (c.limit) {
      setenv("AVCORE_EXTRACT_LIMIT", c.limit, 1);
    } else {
      // The third case must not inherit the limit set by the second.
      unsetenv("AVCORE_EXTRACT_LIMIT");
    }
    EXPECT_EQ(Extract(c.archive), 0);
    EXPECT_EQ(MarkedTree(work_), c.files);
    EXPECT_EQ(ReadFile(work_ + "/big"), big.substr(0, c.bigSize));
    if (c.files.count("next")) {
      EXPECT_EQ(ReadFile(work_ + "/next"), "after");
    }
  }
  unsetenv("AVCORE_EXTRACT_LIMIT");
}

// ---- the command language on its own ------------------------------------------------

TEST(ArcxCommandLine, SplitsQuotesAndDoubleByteCharacters) {
  using V = std::vector<std::string>;
  // Quotes may open in the middle of an argument: c"d e"f joins into "cd ef".
  EXPECT_EQ(arcx::SplitCommandLine(" -x\t\"a b\"  c\"d e\"f \r\n\v\f"), (V{"-x", "a b", "cd ef"}));
  EXPECT_EQ(arcx::SplitCommandLine(""), V{});
  // 0x95 0x5C is one character: its trail byte is no folder separator.
  EXPECT_FALSE(arcx::EndsWithSeparator("dir\x95\x5c"));
  EXPECT_TRUE(arcx::EndsWithSeparator("dir\x95\x5c\\"));
  EXPECT_TRUE(arcx::EndsWithSeparator("out/"));
}

TEST(ArcxCommandLine, ParsesCommandsAndRefusesBadOnes) {
  auto parse = [](const char* line) { return arcx::ParseCommand(arcx::SplitCommandLine(line)); };
  arcx::Command c = parse("-xvz9 --use-directory=0 arc.tar out\\ *.txt base/ b?");
  EXPECT_EQ(c.command, 'x');
  EXPECT_EQ(c.level, 9);
  EXPECT_FALSE(c.useDirectory);
  EXPECT_EQ(c.archive, "arc.tar");
  ASSERT_EQ(c.patterns.size(), 2u);
  EXPECT_EQ(c.patterns[0].folder, "out\\");
  EXPECT_EQ(c.patterns[0].pattern, "*.txt");
  EXPECT_EQ(c.patterns[1].folder, "base/");
  // A folder with no pattern after it selects everything, hence "*".
  c = parse("-x arc.tar -o dest");
  ASSERT_EQ(c.patterns.size(), 1u);
  EXPECT_EQ(c.patterns[0].folder, "dest");
  EXPECT_EQ(c.patterns[0].pattern, "*");
  // N takes the next argument as its value; if it did not, "name" would be read as the archive.
  c = parse("-lN name -A! arc.tar");
  EXPECT_EQ(c.command, 'l');
  EXPECT_EQ(c.archive, "arc.tar");

  struct Bad {
    const char* line;
    const char* message;
    uint16_t code;
  };
  const Bad bad[] = {
      {"", "Command not specified.", 0x801C},
      {"-v arc.tar", "Command not specified.", 0x801C},
      {"-xq arc.tar", "Invalid Arguments", 0x801C},
      {"-x arc.tar -o", "'o' follow no directory name", 0x801C},
      {"-x", "Archive File is not specified.", 0x8019},
      {"-c arc.tar out\\", "no file to archive is specified.", 0x8019},
  };
  for (const Bad& b : bad) {
    try {
      parse(b.line);
      // Reached only when the parser accepted the line without throwing.
      ADD_FAILURE() << b.line;
    } catch (const arcx::CArcxException& e) {
      EXPECT_EQ(e.message(), b.message) << b.line;
      EXPECT_EQ(e.code(), b.code) << b.line;
    }
  }
}

TEST(ArcxCommandLine, PatternsMatchAsTheLanguageSays) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  };
  // Both slashes are equal, letter case counts, and the whole name must match. A two-byte
  // character is consumed by a single question mark, so its trail byte is not left over for a
  // backslash in the pattern.
  const Case cases[] = {
      {"*", "a/b/c", true},          {"*.txt", "dir/a.txt", true},
      {"a?c", "abc", true},          {"a?c", "ac", false},
      {"dir\\*", "dir/x", true},     {"dir/x", "dir\\x", true},
      {"A.txt", "a.txt", false},     {"*b*", "aaa", false},
      {"?", "\x95\x5c", true},       {"?\\", "\x95\x5c", false},
      {"*.tar", "x.tar.gz", false},  {"**a", "bba", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(arcx::MatchPattern(c.pattern, c.name), c.match) << c.pattern << " " << c.name;
}

TEST(ArcxTar, OctalFieldsReadLikeTheCLibrary) {
  auto oct = [](const char* s) {
    return arcx::ParseOctal(reinterpret_cast<const uint8_t*>(s), std::strlen(s));
  };
  EXPECT_EQ(oct("0000644 "), 0644);
  EXPECT_EQ(oct("  17"), 017);
  EXPECT_EQ(oct("-1"), -1);
  EXPECT_EQ(oct("zz12"), 0);
  // Reading stops at the first character that is no octal digit: "128" gives octal 12, which is
  // 10.
  EXPECT_EQ(oct("128"), 012);
  EXPECT_EQ(oct("77777777777"), 077777777777);  // sizes above 2 GiB stay whole
  // 25 octal digits need 75 bits, so the value is clamped to the largest 64-bit number instead of
  // wrapping.
  EXPECT_EQ(oct("7777777777777777777777777"), INT64_MAX);
}

}  // namespace
