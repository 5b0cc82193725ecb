// The single-file scanner and the white-list check over tables built in memory.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <regex>
#include <random>

#include "engine/database.h"
#include "engine/dispatch.h"
#include "engine/engine.h"
#include "engine/md5.h"
#include "engine/scanner.h"
#include "engine/tests/support/engine_harness.h"
#include "engine/tests/support/scan_fixture.h"
#include "engine/tests/support/test_data.h"

namespace {

using avcore::SigRecord;
using avcore::SlotDatabase;
using testing_support::WriteFile;

std::string Md5Hex(const std::string& s) { return avcore::DigestHex(avcore::Md5Of(s.data(), s.size()).bytes); }

TEST(Md5, KnownAnswersWholeAndInPieces) {
  const std::pair<std::string, const char*> cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
      {"X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*",
       "44d88612fea8a8f36de82e1278abb02f"},
  };
  for (const auto& [text, hex] : cases) {
    EXPECT_EQ(Md5Hex(text), hex) << text;
    avcore::Md5 pieces;  // fed a byte, then 63, then the rest
    size_t a = std::min<size_t>(1, text.size()), b = std::min<size_t>(64, text.size());
    pieces.Update(text.data(), a);
    pieces.Update(text.data() + a, b - a);
    pieces.Update(text.data() + b, text.size() - b);
    EXPECT_EQ(avcore::DigestHex(pieces.Final().bytes), hex) << text;
  }
}

// Slot tables from record lines.
class Tables {
 public:
  void Add(int slot, const std::string& line) { lines_[slot].push_back(line); }
  void Whole(int slot, const std::string& content, const std::string& name, int sections = 0) {
    Add(slot, std::to_string(sections) + "\t0\t" + std::to_string(content.size()) + "\t0\t0\t" +
                  Md5Hex(content) + "\t" + name + "\t");
  }
  SlotDatabase Build() const {
    SlotDatabase db;
    for (const auto& [slot, lines] : lines_) {
      std::vector<SigRecord> records;
      for (const std::string& l : lines) records.push_back(avcore::ParseRecordLine(l.c_str(), avcore::g_names));
      size_t n = records.size();
      db.slots[slot] = std::make_unique<avcore::SigTable>(std::move(records), n, slot < avcore::kCodeGroup);
    }
    return db;
  }

 private:
  std::map<int, std::vector<std::string>> lines_;
};

class ScannerTest : public testing_support::ScanFixture {
 protected:
  ScannerTest() : ScanFixture("scanner", {"", "Win32", "W32", "DOS"}) {}
  std::string Scan(const SlotDatabase& db, const std::string& path, int exe = 0) {
    char verdict[avcore::kVerdictSize];
    std::memset(verdict, 'x', sizeof(verdict));
    avcore::Scanner(db, SlotDatabase(), path, exe, verdict);
    return verdict;
  }
};

// An executable with a PE header at `h` and the given sections (size and fill byte).
std::string Pe(std::vector<std::pair<uint32_t, char>> sections, uint32_t h = 0x80, size_t pad = 0) {
  size_t headerEnd = h + 248 + 40 * sections.size();
  std::string file(headerEnd, '\0');
  file[0] = 'M';
  file[1] = 'Z';
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) file[at + i] = char(v >> (8 * i));
  };
  put32(0x3C, h);
  file.replace(h, 4, std::string("PE\0\0", 4));
  file[h + 6] = char(sections.size());
  file[h + 22] = 0x02;
  uint32_t at = uint32_t(headerEnd);
  for (size_t i = 0; i < sections.size(); ++i) {
    size_t sh = h + 248 + 40 * i;
    file.replace(sh, 5, i == 0 ? ".text" : ".data");
    put32(sh + 16, sections[i].first);
    put32(sh + 20, at);
    put32(sh + 36, i == 0 ? 0x20 : 0x40);
    at += sections[i].first;
  }
  for (const auto& s : sections) file += std::string(s.first, s.second);
  return file + std::string(pad, 'p');
}

std::string SectionLine(int count, const std::string& data, const std::string& name) {
  return std::to_string(count) + "\t0\t" + std::to_string(data.size()) + "\t0\t0\t" + Md5Hex(data) + "\t" + name + "\t";
}

TEST_F(ScannerTest, TextTrimmingAndTheFinalDot) {
  Tables t;
  t.Whole(240, "abc\r\n", "Virus.Win32.Crlf");
  t.Whole(240, "the end", "Virus.Win32.Dot");
  t.Whole(180, "text db\n", "Virus.Win32.TextDb");
  t.Whole(240, "lf\n\n", "Virus.Win32.Untrimmed");  // digest and size before trimming
  SlotDatabase db = t.Build();
  EXPECT_EQ(Scan(db, File("a.txt", "abc\r\n\r\n")), "Virus.Win32/Crlf");
  EXPECT_EQ(Scan(db, File("b.txt", "abc\r\n")), "Virus.Win32/Crlf");
  EXPECT_EQ(Scan(db, File("c.txt", "the end.")), "Virus.Win32/Dot");
  EXPECT_EQ(Scan(db, File("d.txt", "the end."), 1), "") << "not when scanned as an executable";
  EXPECT_EQ(Scan(db, File("e.txt", "text db\n\n")), "Virus.Win32/TextDb");
  EXPECT_EQ(Scan(db, File("f.txt", "lf\n\n")), "Virus.Win32/Untrimmed");
  EXPECT_EQ(Scan(db, File("g.txt", "abc\r\n\r\n\r\n")), "");
}

TEST_F(ScannerTest, RepeatedScansInOneStepSeeEveryChange) {
  Tables t;
  t.Whole(240, "the end", "Virus.Win32.Dot");
  t.Whole(240, "bad one", "Virus.Win32.Bad");
  SlotDatabase db = t.Build();
  avcore::ScanMemoScope scope;
  std::string path = File("m.txt", "the end.");
  EXPECT_EQ(Scan(db, path), "Virus.Win32/Dot");
  EXPECT_EQ(Scan(db, path, 1), "") << "the digests depend on the executable flag";
  EXPECT_EQ(Scan(db, path), "Virus.Win32/Dot");
  WriteFile(path, "bad one");  // same size, other bytes
  EXPECT_EQ(Scan(db, path), "Virus.Win32/Bad");
  WriteFile(path, "fine 12");
  EXPECT_EQ(Scan(db, path), "");
}

TEST_F(ScannerTest, UntrimmedSizeInTheNextBucketChecksTheNextSlot) {
  std::string text = std::string(0xFE, 'a') + "\n\n";  // 0x100 bytes, 0xFF after trimming
  Tables t;
  t.Whole(241, text, "Virus.Win32.Next");
  EXPECT_EQ(Scan(t.Build(), File("n.txt", text)), "Virus.Win32/Next");
}

TEST_F(ScannerTest, BinaryAndRangeRecords) {
  std::string bin = std::string("\0\1\2head", 7) + std::string(100, 'z');
  Tables t;
  // Range records: the file's size, then the digest of the range.
  t.Add(0, "0\t0\t" + std::to_string(bin.size()) + "\t3\t4\t" + Md5Hex("head") + "\tTrojan.Win32.Range\t");
  t.Add(0, "0\t0\t" + std::to_string(bin.size()) + "\t100\t50\t" + Md5Hex("head") + "\tTrojan.Win32.Past\t");
  t.Whole(0, bin, "Virus.Win32.Whole");
  SlotDatabase db = t.Build();
  EXPECT_EQ(Scan(db, File("r.bin", bin)), "Trojan.Win32/Range") << "the first record in table order";
  EXPECT_EQ(Scan(db, File("s.bin", bin + "x")), "") << "other size";
  Tables past;
  past.Add(0, "0\t0\t" + std::to_string(bin.size()) + "\t100\t50\t" + Md5Hex("head") + "\tTrojan.Win32.Past\t");
  EXPECT_EQ(Scan(past.Build(), File("p.bin", bin)), "") << "a range past the end never matches";
}

TEST_F(ScannerTest, FileNameHeuristic) {
  SlotDatabase db;
  const std::pair<const char*, const char*> cases[] = {
      {"x  .exe", "Virus.Win32/Duda-executable"}, {"x  .SCR", "Virus.Win32/Duda-executable"},
      {"x  .bat", "Virus.Bat/Duda-executable"},   {"x  .hta", "Virus.HTML/Duda-executable"},
      {"x  .js", "Virus.JS/Duda-executable"},     {"x  .vbs", "Virus.VBS/Duda-executable"},
      {"x .exe", ""},                             {"x.exe", ""},
  };
  for (const auto& [name, verdict] : cases) EXPECT_EQ(Scan(db, File(name, "hello")), verdict) << name;
  avcore::g.settings.huristiclevel = 0x01;
  EXPECT_EQ(Scan(db, File("y  .exe", "hello")), "");
}

TEST_F(ScannerTest, CamouflageHeuristic) {
  SlotDatabase db;
  std::string exe = std::string("MZ\0\0", 4) + std::string(60, 'q');
  EXPECT_EQ(Scan(db, File("photo.JPG", exe)), "Virus.Win32/Duda-camouflage");
  EXPECT_EQ(Scan(db, File("photo.jpgx", exe)), "");
  EXPECT_EQ(Scan(db, File("text.jpg", "MZ text")), "") << "text files are not executables";
  avcore::g.settings.huristiclevel = 0x40;
  EXPECT_EQ(Scan(db, File("photo2.jpg", exe)), "");
}

TEST_F(ScannerTest, HeaderBelowSixtyFour) {
  std::string exe = Pe({{0x200, 'a'}}, 0x20);
  Tables t;
  EXPECT_EQ(Scan(t.Build(), File("low.bin", exe)), "Virus.Win32/Duda-executable");
  t.Whole(avcore::SizeBucket(int32_t(exe.size())), exe, "Trojan.Win32.Known");
  EXPECT_EQ(Scan(t.Build(), File("low.bin", exe)), "Trojan.Win32/Known") << "a database match comes first";
  avcore::g.settings.huristiclevel = 0x10;
  EXPECT_EQ(Scan(Tables().Build(), File("low.bin", exe)), "");
}

TEST_F(ScannerTest, SectionVote) {
  std::string code(0x400, 'c'), data(0x300, 'd');
  std::string exe = Pe({{0x400, 'c'}, {0x300, 'd'}});
  int whole = avcore::SizeBucket(int32_t(exe.size()));
  int codeSlot = 60 + avcore::SizeBucket(0x400), dataSlot = 120 + avcore::SizeBucket(0x300);
  // The confirmation record carries the whole detection name in its family field; this
  // one is for a variant one byte longer, so only the section vote can name the file.
  std::string variant = exe + "v";
  auto confirm = [&](Tables& t, const std::string& content) { t.Whole(whole, content, "..Virus.W32/Foo"); };

  Tables both;
  both.Add(codeSlot, SectionLine(2, code, "Virus.W32.Foo"));
  both.Add(dataSlot, SectionLine(2, data, "Virus.W32.Foo"));
  confirm(both, variant);
  avcore::ScanMatch m;
  char verdict[256];
  avcore::Scanner(both.Build(), SlotDatabase(), File("v.exe", exe), 0, verdict, &m);
  EXPECT_STREQ(verdict, "Virus.W32/Foo");
  EXPECT_EQ(m.kind, avcore::ScanMatch::kSection);

  // Sizes within 1/600 of the recorded one are confirmed; beyond that they are not.
  size_t slack = variant.size() / 600;
  std::string bigger = Pe({{0x400, 'c'}, {0x300, 'd'}}, 0x80, 1 + slack);
  EXPECT_EQ(Scan(both.Build(), File("v2.exe", bigger)), "Virus.W32/Foo");
  std::string tooBig = Pe({{0x400, 'c'}, {0x300, 'd'}}, 0x80, 2 + slack);
  EXPECT_EQ(Scan(both.Build(), File("v3.exe", tooBig)), "");
  Tables backdoor;
  backdoor.Add(codeSlot, SectionLine(2, code, "..Bkd.W32.VB.24"));
  backdoor.Add(dataSlot, SectionLine(2, data, "..Bkd.W32.VB.24"));
  backdoor.Whole(whole, variant, "..Bkd.W32.VB.24");
  EXPECT_EQ(Scan(backdoor.Build(), File("b.exe", exe)), "") << "no size tolerance for BKD.W32.VB.";
  backdoor.Whole(whole, exe, "..Bkd.W32.VB.24");
  avcore::Scanner(backdoor.Build(), SlotDatabase(), File("b.exe", exe), 0, verdict, &m);
  EXPECT_STREQ(verdict, "Bkd.W32.VB.24");
  EXPECT_EQ(m.kind, avcore::ScanMatch::kSection);

  Tables one;  // only one section known: no agreement
  one.Add(codeSlot, SectionLine(2, code, "Virus.W32.Foo"));
  confirm(one, variant);
  EXPECT_EQ(Scan(one.Build(), File("v.exe", exe)), "");

  Tables unconfirmed;
  unconfirmed.Add(codeSlot, SectionLine(2, code, "Virus.W32.Foo"));
  unconfirmed.Add(dataSlot, SectionLine(2, data, "Virus.W32.Foo"));
  EXPECT_EQ(Scan(unconfirmed.Build(), File("v.exe", exe)), "");

  Tables wrongCount;
  wrongCount.Add(codeSlot, SectionLine(3, code, "Virus.W32.Foo"));
  wrongCount.Add(dataSlot, SectionLine(3, data, "Virus.W32.Foo"));
  confirm(wrongCount, variant);
  EXPECT_EQ(Scan(wrongCount.Build(), File("v.exe", exe)), "");

  Tables noW32;
  noW32.Add(codeSlot, SectionLine(2, code, "Virus.Win32.Foo"));
  noW32.Add(dataSlot, SectionLine(2, data, "Virus.Win32.Foo"));
  noW32.Whole(whole, exe, "..Virus.Win32/Foo");
  EXPECT_EQ(Scan(noW32.Build(), File("v.exe", exe)), "Virus.Win32/Foo") << "the whole-file record still matches";
  std::string other = Pe({{0x400, 'c'}, {0x300, 'd'}}, 0x80, 1);
  EXPECT_EQ(Scan(noW32.Build(), File("w.exe", other)), "") << "section hits without W32 count for nothing";
}

TEST_F(ScannerTest, ZeroSectionsNeverHit) {
  std::string zeros(512, '\0');
  std::string exe = Pe({{512, '\0'}, {512, '\0'}});
  int whole = avcore::SizeBucket(int32_t(exe.size()));
  Tables t;
  t.Add(60 + avcore::SizeBucket(512), SectionLine(2, zeros, "Virus.W32.Zero"));
  t.Add(120 + avcore::SizeBucket(512), SectionLine(2, zeros, "Virus.W32.Zero"));
  t.Whole(whole, exe + "x", "..Virus.W32/Zero");  // confirms by size only
  EXPECT_EQ(Scan(t.Build(), File("z.exe", exe)), "");
}

TEST_F(ScannerTest, SectionsOutsideTheFileAreIgnored) {
  std::string exe = Pe({{0x400, 'c'}, {0x300, 'd'}});
  exe[0x80 + 6] = char(0xFF);  // 255 sections claimed: 10 are read, most past the end
  exe[0x80 + 7] = char(0xFF);
  std::string tail = exe.substr(0, exe.size() - 0x100);  // the last section cut short
  testing::internal::CaptureStdout();
  avcore::SetScanOutput(stdout);
  EXPECT_EQ(Scan(Tables().Build(), File("cut.exe", tail)), "");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("GetExecSecsion()\nIMAGE_FILE_EXECUTABLE_IMAGEi=0, pSec = "), std::string::npos);
  EXPECT_EQ(out.find("GetExecSecsion()\nGetExecSecsion()"), std::string::npos) << "read once when above ten";
  EXPECT_NE(out.find("i=9, pSec = "), std::string::npos);
}

TEST_F(ScannerTest, FileHeadScansAsAFileOfThoseBytes) {
  Tables t;
  t.Whole(240, "eicar-like", "Virus.DOS.Test");
  const SlotDatabase db = t.Build();
  const std::string exe = Pe({{0x400, 'c'}, {0x300, 'd'}});
  struct Case {
    const char* name;
    std::string content;
  } cases[] = {{"p.txt", "eicar-like"}, {"clean.txt", "nothing here"}, {"empty.txt", ""},
               {"a.exe", exe}, {"mail.txt.exe", exe}, {"x.bin", std::string("MZ\0\0", 4)}};
  avcore::SetScanOutput(stdout);
  for (const Case& c : cases) {
    const std::string path = File(c.name, c.content);
    testing::internal::CaptureStdout();
    const std::string fromFile = Scan(db, path);
    const std::string fileLines = testing::internal::GetCapturedStdout();
    // The same bytes at the head of a longer file, scanned under the first file's name.
    const int fd = open(File(std::string("long-") + c.name, c.content + "\r\n\r\ntail").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    char verdict[avcore::kVerdictSize];
    std::memset(verdict, 'x', sizeof(verdict));
    testing::internal::CaptureStdout();
    avcore::ScanFileHead(db, SlotDatabase(), path, fd, c.content.size(), 0, verdict);
    close(fd);
    // The section lines print where the content lies in memory.
    const std::regex address("(pSec = |pDos=|pEnd=|PointerToRawData=)[0-9a-f]+");
    EXPECT_EQ(std::regex_replace(testing::internal::GetCapturedStdout(), address, "$1#"),
              std::regex_replace(fileLines, address, "$1#"))
        << c.name;
    EXPECT_EQ(std::string(verdict), fromFile) << c.name;
  }
}

TEST_F(ScannerTest, ProgressLines) {
  Tables t;
  t.Whole(240, "eicar-like", "Virus.DOS.Test");
  std::string path = File("p.txt", "eicar-like");
  testing::internal::CaptureStdout();
  avcore::SetScanOutput(stdout);
  EXPECT_EQ(Scan(t.Build(), path), "Virus.DOS/Test");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Scanning... " + path + "\nScan file readmemory. ok.\nCheck PLAIN_DB\nhit " + path +
                " -> Virus.DOS/Test\nScanner() end.\n");

  testing::internal::CaptureStdout();
  EXPECT_EQ(Scan(t.Build(), dir_ + "/missing"), "");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Scanning... " + dir_ + "/missing\nScanner() end.\n");

  avcore::g.settings.size = 4;
  testing::internal::CaptureStdout();
  EXPECT_EQ(Scan(t.Build(), path), "") << "over [size]";
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Scanning... " + path + "\n");
}

TEST_F(ScannerTest, WhiteList) {
  std::string bin = std::string("\0white", 6);
  Tables t;
  t.Whole(0, bin, "white");
  t.Whole(240, "white text\r\n\r\n", "white");  // digested as it is, untrimmed
  t.Add(0, "0\t0\t6\t1\t5\t" + Md5Hex("white") + "\tw\t");
  SlotDatabase white = t.Build();
  EXPECT_TRUE(avcore::WhiteListCheck(white, File("w.bin", bin)));
  EXPECT_TRUE(avcore::WhiteListCheck(white, File("w.txt", "white text\r\n\r\n")));
  EXPECT_FALSE(avcore::WhiteListCheck(white, File("w2.bin", bin + "x"))) << "one byte more";
  EXPECT_FALSE(avcore::WhiteListCheck(white, File("w3.bin", std::string("\0whitf", 6))));
  EXPECT_FALSE(avcore::WhiteListCheck(white, File("empty", "")));
  EXPECT_FALSE(avcore::WhiteListCheck(white, dir_));
}

// The indexed lookups against a walk over each table, on tables full of near misses.
TEST_F(ScannerTest, SameVerdictsAsALinearWalk) {
  std::mt19937 random(11);
  const std::string pool[] = {"alpha", "alpha.", "alpha\n\n", "beta\r\n\r\n", "beta\r\n", std::string("bin\0a", 5)};
  for (int round = 0; round < 30; ++round) {
    Tables t;
    std::vector<std::tuple<int, std::string>> lines;
    for (int i = 0; i < 40; ++i) {
      const std::string& c = pool[random() % 6];
      int32_t size = int32_t(c.size()) + int(random() % 3) - 1;
      int slot = (random() % 2 ? 240 : 180) * int(random() % 2) + int(random() % 2);
      std::string digestOf = random() % 3 ? c : c.substr(0, c.size() - 1);
      std::string line = "0\t0\t" + std::to_string(size) + "\t0\t" + std::to_string(random() % 4 == 0 ? size : 0) +
                         "\t" + Md5Hex(digestOf) + "\tVirus.Win32.N" + std::to_string(i) + "\t";
      t.Add(slot, line);
      lines.emplace_back(slot, line);
    }
    SlotDatabase db = t.Build();
    for (const std::string& c : pool) {
      // The reference: each rule walked over the table as written.
      std::string expected;
      bool text = c.find('\0') == std::string::npos;
      std::string trimmed = c;
      if (text) {
        if (trimmed.size() > 4 && trimmed.compare(trimmed.size() - 4, 4, "\r\n\r\n") == 0) trimmed.resize(trimmed.size() - 2);
        size_t s = trimmed.size();
        if (s > 2 && ((trimmed[s - 2] == '\r' && trimmed[s - 1] == '\r') || (trimmed[s - 2] == '\n' && trimmed[s - 1] == '\n')))
          trimmed.resize(s - 1);
      }
      bool dot = !trimmed.empty() && trimmed.back() == '.';
      auto walk = [&](int slot, bool textDb) {
        for (const auto& [s, line] : lines) {
          if (s != slot) continue;
          SigRecord r = avcore::ParseRecordLine(line.c_str(), avcore::g_names);
          std::string d = avcore::DigestHex(r.digest);
          bool whole = r.offset == 0 && r.length == 0;
          bool hit = (d == Md5Hex(trimmed) && r.size == int32_t(trimmed.size())) ||
                     (dot && d == Md5Hex(trimmed.substr(0, trimmed.size() - 1)) && r.size == int32_t(trimmed.size()) - 1);
          if (!textDb) {
            hit = hit || (text && d == Md5Hex(c) && r.size == int32_t(c.size()));
            if (whole) {
            } else {
              hit = r.size == int32_t(trimmed.size()) && r.offset >= 0 && r.length >= 0 &&
                    r.offset + r.length <= int32_t(trimmed.size()) && d == Md5Hex(trimmed.substr(size_t(r.offset), size_t(r.length)));
            }
          }
          if (hit) return avcore::DetectionName(r, avcore::g_names);
        }
        return std::string();
      };
      if (text) {
        expected = walk(240, false);
        if (expected.empty()) expected = walk(180, true);
      } else {
        expected = walk(0, false);
      }
      EXPECT_EQ(Scan(db, File("c" + std::to_string(round), c)), expected) << round;
    }
  }
}

}  // namespace
