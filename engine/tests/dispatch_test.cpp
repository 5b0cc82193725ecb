// Container recognition, the mail-message test, work folders and result lists.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <regex>

#include "engine/dispatch.h"
#include "engine/engine.h"
#include "engine/folderscan.h"
#include "engine/heldfile.h"
#include "engine/tests/support/engine_harness.h"
#include "engine/workfolder.h"
#include "platform/fs.h"

namespace {

using testing_support::ReadFile;
using testing_support::WriteFile;

// A zero-padded header as the dispatch reads it.
std::vector<uint8_t> Header(const std::string& bytes, size_t offset = 0) {
  std::vector<uint8_t> h(avcore::kHeaderSize, 0);
  std::memcpy(h.data() + offset, bytes.data(), bytes.size());
  return h;
}

std::vector<uint8_t> Concat(std::vector<uint8_t> h, const std::string& bytes, size_t offset) {
  std::memcpy(h.data() + offset, bytes.data(), bytes.size());
  return h;
}

TEST(Recognition, MagicTestsInTheirOrder) {
  using B = std::string;
  struct Case {
    const char* what;
    std::vector<uint8_t> header;
    bool binary;
    int type;
  } cases[] = {
      {"executable", Header("MZ\x90"), true, 1},
      {"executable that is also a tar", Concat(Header("MZ"), "ustar", 257), true, 1},
      {"MZ text goes on", Header("MZ hello"), false, 23},
      {"cabinet", Header(B("MSCF\0\0\0\0", 8)), true, 7},
      {"MSCF with a nonzero reserve", Header("MSCF\x01"), true, 23},
      {"installer", Header(B("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1\0", 9)), true, 6},
      {"compound file, byte 8 set", Header("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1\x01"), true, 23},
      {"LHA", Header("\x20\x33-lh5-"), true, 8},
      {"LHA before gzip", Header("\x1F\x8B-lh5-"), true, 8},
      {"zip", Header("PK\x03\x04"), true, 9},
      {"spanned zip", Header("PK00PK\x03\x04"), true, 9},
      {"7z", Header("7z\xBC\xAF\x27\x1C"), true, 10},
      {"gzip", Header("\x1F\x8B\x08"), true, 11},
      {"bzip2 before tar", Concat(Header("BZh9"), "ustar", 257), true, 12},
      {"tar", Concat(Header("a.txt"), "ustar", 257), true, 13},
      {"RAR", Header("Rar!\x1A\x07"), true, 14},
      {"ARJ", Header("\x60\xEA"), true, 15},
      {"GCA", Header("GCAX"), true, 16},
      {"plain GCA", Header("GCA0"), true, 16},
      {"plain solid GCA", Header("GCA1"), true, 16},
      {"GCA3 is only read wrapped", Header("GCA3"), true, 23},
      {"SZDD", Header("SZDD\x88\xF0\x27\x33"), true, 17},
      {"compress", Header("\x1F\x9D\x90"), true, 18},
      {"compress without NUL", Header("\x1F\x9D\x90"), false, 18},
      {"PDF", Header("%PDF-1.4"), true, 19},
      {"help file", Header("ITFS"), true, 20},
      {"HTTP capture", Header("POST /upload HTTP/1.1\r\nHost: x\r\n"), true, 22},
      {"HTTP capture, LF only", Header("post /upload http/1.0\n"), true, 22},
      {"post without a request line", Header("post /upload\r\n"), true, 0},
      {"post, no line end", Header("POST / HTTP/1.1"), true, 0},
      {"anything else", Header("\x7F" "ELF"), true, 23},
  };
  for (const Case& c : cases) EXPECT_EQ(avcore::MagicType(c.header.data(), c.binary), c.type) << c.what;
}

TEST(Recognition, MediaMarks) {
  using B = std::string;
  const std::vector<uint8_t> marked[] = {
      Header("BM"),
      Header("GIF87a"),
      Header("GIF89a"),
      Header("\xFF\xD8\xFF"),
      Header("\x89PNG"),
      Header(B("MM\0*", 4)),
      Header(B("II*\0", 4)),
      Concat(Header("RIFF"), "WAVE", 8),
      Header(".snd"),
      Header(".ra\xFD"),
      Concat(Header("RIFF"), "AVI ", 8),
      Header("\x30\x26\xB2\x75"),
      Header("FLV"),
      Header("\x8AMNG"),
      Header(B("\0\x01\0\0Standard Jet DB\0", 20)),
      Header("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"),
      Header(B("PK\x03\x04\x14\0\x06\0", 8)),
  };
  for (const auto& h : marked) EXPECT_TRUE(avcore::HasMediaMark(h.data())) << h.data();
  const std::vector<uint8_t> unmarked[] = {
      Header("MZ"),
      Header(B("PK\x03\x04\x14\0\x00\0", 8)),
      Header(B("\x01\x01\0\0Standard Jet DB\0", 20)),
      Header(".ra\xFE"),
      Header("\x89PNX"),
  };
  for (const auto& h : unmarked) EXPECT_FALSE(avcore::HasMediaMark(h.data())) << h.data();
  // An Office 2007 document is both: unpacked as a zip, never disassembled.
  EXPECT_EQ(avcore::MagicType(marked[16].data(), true), 9);
}

TEST(Recognition, MailMessageTest) {
  struct Case {
    const char* what;
    std::string text;
    bool mail;
  } cases[] = {
      {"header line", "From: a@example.com\r\nSubject: x\r\n\r\nbody\r\n", true},
      {"TAB after the colon", "X-Mailer:\tfoo\n", true},
      {"digits and dashes in the name", "X-Spam-Score2: 1\n", true},
      {"lines before the header are passed over", "1 line\n\tfolded\nno colon\nTo:x\nTo: y\n", true},
      {"no space after the colon", "Subject:x\n", false},
      {"another character ends the part", "Bad_Name: x\nSubject: y\n", false},
      {"body lines are not headers", "hello\n\nSubject: y\n", false},
      {"a MIME boundary opens a new part", "hello\n\n--b1\nContent-Type: text/plain\n", true},
      {"only a boundary reopens a part", "hello\n\n-b1\nContent-Type: text/plain\n", false},
      {"a part ended by a bad line stays closed", "Bad.Name: x\nTo: y\n", false},
      {"a boundary reopens it", "Bad.Name: x\n--b\nTo: y\n", true},
      {"not a letter first", "-From: x\n", false},
      {"uuencoded text", "begin 644 eicar.com\nM6#5/(5`E0$%06S1<4%I8-30H4%XI-T-#*3=])$5)0T%2+5-404Y$05)$+4%.\n`\nend\n", false},
      {"empty", "", false},
      // The rest of a line longer than the line buffer reads as a line of its own.
      {"a line split by the line buffer", std::string(2046, 'a') + "Subject: x\n", true},
      {"a long line before the header", std::string(2045, 'a') + "\nSubject: x\n", true},
  };
  for (const Case& c : cases) EXPECT_EQ(avcore::IsMailMessage(c.text), c.mail) << c.what;
}

TEST(ResultLists, TidyLines) {
  std::vector<std::string> in = {
      "VIRUS.A/X\tunkown\n",         // an "unkown" line is kept only in first place
      "VIRUS.A/X\tone.com\n",
      "VIRUS.A/X\tone.com\n",        // the same line twice: once
      "VIRUS.A/X\tdocs/un_script1\n", // script objects: one line, "object"
      "VIRUS.B/Y\tun_html2\n",
      "VIRUS.C/Z\tbody.1\n",
      "VIRUS.D/W\tsub\\body.txt\n",
      "VIRUS.A/X\tlater\tunkown\n",
      "no tab here\n",
      "no tab here\n",
      "VIRUS.E/V\ttwo.com\n",
  };
  std::vector<std::string> want = {
      "VIRUS.A/X\tunkown\n", "VIRUS.A/X\tone.com\n", "VIRUS.A/X\tobject\n",
      "no tab here\n",       "VIRUS.E/V\ttwo.com\n",
  };
  EXPECT_EQ(avcore::TidyResultLines(in), want);
  EXPECT_EQ(avcore::TidyResultLines({"VIRUS.A/X\tx\n", "VIRUS.A/X\tunkown\n"}),
            (std::vector<std::string>{"VIRUS.A/X\tx\n"}));
}

class WorkRoot : public testing::Test {
 protected:
  void SetUp() override {
    root_ = testing_support::MakeTempFolder("workroot");
    avcore::g.settings = avcore::Settings();
    avcore::g.workRoot = root_ + "/wct";
    avcore::g.workCounter = 0;
    avcore::g.singleResult = false;
  }
  void TearDown() override {
    avcore::g.singleResult = true;
    testing_support::RemoveTree(root_);
  }
  std::string root_;
};

TEST_F(WorkRoot, WorkFolderNames) {
  std::string a, b;
  ASSERT_TRUE(avcore::CreateWorkFolder(a));
  ASSERT_TRUE(avcore::CreateWorkFolder(b));
  const std::string root = avcore::g.workRoot + "/";
  for (const std::string& f : {a, b}) {
    ASSERT_EQ(f.size(), avcore::TopLevelLength()) << f;
    // Year, month, day, hour, minute, second, millisecond, counter.
    EXPECT_TRUE(std::regex_match(f.substr(root.size()), std::regex(R"(20\d\d00\d\d00\d\d\d{6}0\d{3}\d{5})"))) << f;
    EXPECT_TRUE(platform::IsFolder(f));
  }
  EXPECT_EQ(a.substr(a.size() - 5), "00001");
  EXPECT_EQ(b.substr(b.size() - 5), "00002");
  // A new folder is known to be empty once; a removed one is not known at all.
  EXPECT_TRUE(avcore::TakeFreshWorkFolder(b));
  EXPECT_FALSE(avcore::TakeFreshWorkFolder(b));
  avcore::RemoveWorkFolder(a);
  EXPECT_FALSE(avcore::TakeFreshWorkFolder(a));
  EXPECT_FALSE(avcore::TakeFreshWorkFolder(root_));
  EXPECT_FALSE(platform::Exists(a));
}

TEST_F(WorkRoot, RemovedFoldersComeBackEmptyUntilTheSparesGo) {
  std::string a, b, c;
  ASSERT_TRUE(avcore::CreateWorkFolder(a));
  ASSERT_TRUE(avcore::CreateWorkFolder(b));
  platform::MakeFolderTree(a + "/sub");
  WriteFile(a + "/sub/x.txt", "x");
  WriteFile(a + "/y.txt", "y");
  avcore::RemoveWorkFolder(a);
  avcore::RemoveWorkFolder(b);
  EXPECT_FALSE(platform::Exists(a));
  EXPECT_FALSE(platform::Exists(b));
  EXPECT_TRUE(avcore::HaveSpareFolders());

  ASSERT_TRUE(avcore::CreateWorkFolder(c));
  EXPECT_EQ(c.substr(c.size() - 5), "00003");
  std::vector<platform::FolderEntry> inside;
  ASSERT_TRUE(platform::ListFolder(c, inside));
  EXPECT_TRUE(inside.empty());
  EXPECT_TRUE(avcore::TakeFreshWorkFolder(c));

  avcore::RemoveSpareFolders();
  EXPECT_FALSE(avcore::HaveSpareFolders());
  std::vector<platform::FolderEntry> left;
  ASSERT_TRUE(platform::ListFolder(avcore::g.workRoot, left));
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(avcore::g.workRoot + "/" + left[0].name, c);

  // A folder its owner may not write into is removed, never kept.
  chmod(c.c_str(), 0500);
  avcore::RemoveWorkFolder(c);
  EXPECT_FALSE(avcore::HaveSpareFolders());
  ASSERT_TRUE(platform::ListFolder(avcore::g.workRoot, left));
  EXPECT_TRUE(left.empty());
}

TEST_F(WorkRoot, MargeResultAppendsANestedListToItsTopLevelList) {
  std::string top, nested;
  ASSERT_TRUE(avcore::CreateWorkFolder(top));
  ASSERT_TRUE(avcore::CreateWorkFolder(nested));
  WriteFile(top + ".log", "VIRUS.A/X\tfirst.com\n");
  WriteFile(nested + ".log", "VIRUS.B/Y\tinner.com\n");

  // The requested file itself, and paths that only look as if they were in a work
  // folder, have no list to merge into.
  for (const std::string& source :
       {root_ + "/request.gz", avcore::g.workRoot + "/../x/" + std::string(24, '1') + "/a.gz",
        avcore::g.workRoot + "/short/a.gz"}) {
    avcore::MargeResult(source, nested, "");
    EXPECT_EQ(ReadFile(nested + ".log"), "VIRUS.B/Y\tinner.com\n") << source;
  }

  avcore::MargeResult(top + "/docs/member.gz", nested, "?x");
  EXPECT_EQ(ReadFile(top + ".log"), "VIRUS.A/X\tfirst.com\nVIRUS.B/Y\tinner.com\n");
  EXPECT_FALSE(platform::Exists(nested + ".log"));

  // Single-result mode keeps no lists.
  avcore::g.singleResult = true;
  WriteFile(nested + ".log", "VIRUS.C/Z\tz\n");
  avcore::MargeResult(top + "/member.gz", nested, "");
  EXPECT_TRUE(platform::Exists(nested + ".log"));
}

TEST_F(WorkRoot, ResultListLineNames) {
  avcore::g.settings.virlongname = 1;
  EXPECT_EQ(avcore::ResultListLine("Virus.DOS/Eicar", "docs/a.com"), "VIRUS.DOS/EICAR\tdocs/a.com\n");
  avcore::g.settings.virlongname = 0;
  EXPECT_EQ(avcore::ResultListLine("Virus.DOS/Eicar", "a"), "DOS/EICAR\ta\n");
  EXPECT_EQ(avcore::ResultListLine("NoDot", "a"), "NODOT\ta\n");
}

TEST_F(WorkRoot, ScanFolderEmptiesTheTreeAndRenamesNamesWithoutACodePageForm) {
  std::string work;
  ASSERT_TRUE(avcore::CreateWorkFolder(work));
  platform::MakeFolderTree(work + "/sub/deeper");
  WriteFile(work + "/a.txt", "a");
  WriteFile(work + "/sub/deeper/b.txt", "b");
  WriteFile(work + "/bad\xff.txt", "c");
  avcore::g.singleResult = true;
  char verdict[avcore::kVerdictSize] = {};
  EXPECT_EQ(avcore::ScanFolder(work, 0, 0, verdict), 1);
  EXPECT_EQ(verdict[0], '\0');
  std::vector<platform::FolderEntry> left;
  ASSERT_TRUE(platform::ListFolder(work, left));
  EXPECT_TRUE(left.empty());

  // A tree of empty folders holds no file.
  platform::MakeFolderTree(work + "/empty/folders");
  EXPECT_EQ(avcore::ScanFolder(work, 0, 0, verdict), 0);
  ASSERT_TRUE(platform::ListFolder(work, left));
  EXPECT_TRUE(left.empty());
  avcore::RemoveWorkFolder(work);
}

TEST_F(WorkRoot, OldResultListsAreRemoved) {
  platform::MakeFolderTree(avcore::g.workRoot);
  std::string old = avcore::g.workRoot + "/202401020304050607000800001.log";
  std::string fresh = avcore::g.workRoot + "/202401020304050607000800002.log";
  std::string other = avcore::g.workRoot + "/notes.log";
  for (const std::string& f : {old, fresh, other}) WriteFile(f, "x\n");
  ASSERT_TRUE(platform::SetFileTimes(old, (int64_t(time(nullptr)) - 3600) * 1000000000LL));
  ASSERT_TRUE(platform::SetFileTimes(other, (int64_t(time(nullptr)) - 3600) * 1000000000LL));
  avcore::RemoveOldResultLists(600);
  EXPECT_FALSE(platform::Exists(old));
  EXPECT_TRUE(platform::Exists(fresh));
  EXPECT_TRUE(platform::Exists(other));
}

}  // namespace

namespace held_file {

std::string Held(const std::string& path) {
  avcore::HeldBytes h;
  if (!avcore::HeldFile(path, h)) return "<not held>";
  EXPECT_EQ(h.data[h.size], 0) << "a NUL follows the bytes";
  return std::string(reinterpret_cast<const char*>(h.data), h.size);
}

TEST_F(WorkRoot, HeldFileFollowsTheFileOnDiskAndOnlyTheInnermostScope) {
  const std::string a = root_ + "/a.txt", b = root_ + "/b.txt";
  WriteFile(a, "first");
  WriteFile(b, "other");
  EXPECT_EQ(Held(a), "<not held>") << "no scope open";
  {
    avcore::HeldFileScope scope(a);
    EXPECT_EQ(Held(a), "first");
    EXPECT_EQ(Held(b), "<not held>");
    // Rewritten, renamed over, removed: each later look sees the file as it is now.
    WriteFile(a, "second, longer");
    EXPECT_EQ(Held(a), "second, longer");
    ASSERT_TRUE(platform::ReplaceFile(root_ + "/c.txt", "third, longer"));
    ASSERT_EQ(std::rename((root_ + "/c.txt").c_str(), a.c_str()), 0);
    EXPECT_EQ(Held(a), "third, longer");
    {
      avcore::HeldFileScope same(a);  // shares the outer read
      EXPECT_EQ(Held(a), "third, longer");
      avcore::HeldFileScope inner(b);
      EXPECT_EQ(Held(b), "other");
      EXPECT_EQ(Held(a), "<not held>") << "only the innermost scope's file";
    }
    EXPECT_EQ(Held(a), "third, longer");
    platform::DeleteFileOnce(a);
    EXPECT_EQ(Held(a), "<not held>");
    platform::MakeFolder(a);
    EXPECT_EQ(Held(a), "<not held>") << "a folder is never held";
  }
  // Over the scanner's size limit the steps read the file themselves.
  avcore::g.settings.size = 4;
  avcore::HeldFileScope scope(b);
  EXPECT_EQ(Held(b), "<not held>");
  avcore::g.settings.size = 5;
  EXPECT_EQ(Held(b), "other");
}

}  // namespace held_file
