#include <gtest/gtest.h>

#include <cstring>

#include "plugins/common/tests/plugin_harness.h"
#include "plugins/xuue/tests/text_encoder.h"
#include "plugins/xuue/textblocks.h"

namespace {

using plugin_test::CallEntry;
using plugin_test::ReadFile;
using plugin_test::TempDir;
using plugin_test::WriteFile;
using textblocks::Encoding;
using textblocks_test::Block;
using textblocks_test::kUuAlphabet;

int32_t Xuue(const std::string& input, const std::string& folder) {
  return CallEntry("xuue.dll", "XUUE_Start", {input, folder});
}

// Decodes one block of text from memory.
std::string DecodeText(Encoding enc, const std::string& text, bool* complete = nullptr) {
  textblocks::TextLines lines(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  plugin::VectorSink sink;
  bool done = textblocks::DecodeBlock(enc, lines, sink);
  if (complete) *complete = done;
  return std::string(sink.data.begin(), sink.data.end());
}

TEST(Uudecode, HeaderNames) {
  struct Case { const char* line; const char* name; };
  const Case cases[] = {
      {"begin 644 a.bin", "a.bin"},
      {"BEGIN 644 A.BIN", "A.BIN"},
      {"BeGiN 644 my file.txt", "file.txt"},
      {"begin 644 ..\\..\\x.exe", "x.exe"},
      {"begin 644 ../../etc/passwd", "passwd"},
      {"begin 644 C:evil.exe", "evil.exe"},
      {"begin 644 ", ""},
      {"begin 644 ..", ""},
      {"begin 644 sub/.", ""},
      {"begin644 a", ""},
      {" begin 644 a", ""},
      {"begun 644 a", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(textblocks::HeaderName(c.line), c.name) << c.line;
}

TEST(Uudecode, LinesFromMemory) {
  std::string data = plugin_test::MixedBytes(1000, 1);
  bool complete = false;
  EXPECT_EQ(DecodeText(Encoding::kUu, textblocks_test::EncodeLines(data, kUuAlphabet), &complete), data);
  EXPECT_TRUE(complete);
  // CR LF line ends read as line feeds.
  EXPECT_EQ(DecodeText(Encoding::kUu, textblocks_test::EncodeLines(data, kUuAlphabet, "\r\n")), data);

  // Traditional encoders write a space for 0, and mail programs strip trailing spaces;
  // the stripped line decodes as before, and the emptied end line still ends the block.
  std::string spaceAlphabet = kUuAlphabet;
  spaceAlphabet[0] = ' ';
  std::string zeros("AB\0\0\0\0\0\0", 8);
  std::string text = textblocks_test::EncodeLines(zeros, spaceAlphabet.c_str());
  std::string stripped;
  for (size_t pos = 0; pos < text.size();) {
    size_t end = text.find('\n', pos);
    std::string line = text.substr(pos, end - pos);
    while (!line.empty() && line.back() == ' ') line.pop_back();
    stripped += line + "\n";
    pos = end + 1;
  }
  ASSERT_NE(stripped, text);
  EXPECT_EQ(DecodeText(Encoding::kUu, stripped + "trailing text\n", &complete), zeros);
  EXPECT_TRUE(complete);

  // A line longer than a data read is split; its rest counts as the next line.
  std::string longLine = std::string("#") + "86)C" + std::string(80, 'x') + "\n`\n";
  EXPECT_EQ(DecodeText(Encoding::kUu, longLine).substr(0, 3), "abc");

  // The text ends inside the block.
  EXPECT_EQ(DecodeText(Encoding::kUu, "#86)C\n", &complete), "abc");
  EXPECT_FALSE(complete);
}

TEST(Uudecode, FileFromTheUuencodeTool) {
  TempDir dir;
  std::string data = plugin_test::MixedBytes(20000, 2);
  WriteFile(dir / "payload", data);
  ASSERT_TRUE(plugin_test::Shell("cd " + dir.path() + " && uuencode payload 'member name.exe' > mail.txt"));
  std::string mail = "From: a@example.com\nSubject: x\n\n" + ReadFile(dir / "mail.txt") + "-- \nsig\n";
  WriteFile(dir / "mail.txt", mail);
  std::string work = dir / "work";
  ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
  EXPECT_EQ(Xuue(dir / "mail.txt", work), 1);
  EXPECT_EQ(plugin_test::ListTree(work), std::vector<std::string>{"name.exe"});
  EXPECT_EQ(ReadFile(work + "/name.exe"), data);
}

TEST(Uudecode, NamesStayInTheWorkFolder) {
  TempDir dir;
  std::string work = dir / "work";
  ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
  std::string text = Block("begin 644 ../../x.exe", "one", kUuAlphabet) +
                     Block("begin 644 ..\\..\\y.exe", "two", kUuAlphabet) +
                     Block("begin 755 /tmp/z.exe", "three", kUuAlphabet) +
                     Block("begin 644 \xff\xfe.bin", "four", kUuAlphabet) +
                     Block("begin 644 ", "skipped", kUuAlphabet);
  WriteFile(dir / "in.txt", text);
  EXPECT_EQ(Xuue(dir / "in.txt", work), 1);
  EXPECT_EQ(plugin_test::ListTree(dir.path()),
            (std::vector<std::string>{"in.txt", "work", "work/x.exe", "work/y.exe", "work/z.exe",
                                      "work/\xff\xfe.bin"}));
  EXPECT_EQ(ReadFile(work + "/z.exe"), "three");
}

TEST(Uudecode, ResultFollowsTheLastBlock) {
  TempDir dir;
  std::string work = dir / "work";
  ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
  struct Case { std::string text; int32_t result; std::vector<std::string> files; };
  const Case cases[] = {
      {Block("begin 644 a", "first", kUuAlphabet) + Block("BEGIN 644 b", "", kUuAlphabet), 0, {"a", "b"}},
      {Block("begin 644 a", "", kUuAlphabet) + Block("begin 644 b", "second", kUuAlphabet), 1, {"a", "b"}},
      // A later block of the same name replaces the earlier file.
      {Block("begin 644 a", "first", kUuAlphabet) + Block("begin 644 a", "", kUuAlphabet), 0, {"a"}},
      {"no blocks here\nbegin\n", 0, {}},
  };
  for (const Case& c : cases) {
    WriteFile(dir / "in.txt", c.text);
    EXPECT_EQ(Xuue(dir / "in.txt", work), c.result) << c.text;
    EXPECT_EQ(plugin_test::ListTree(work), c.files) << c.text;
    std::filesystem::remove_all(work);
    mkdir(work.c_str(), 0755);
  }
}

TEST(Uudecode, ShortFileKeepsWhatWasDecoded) {
  TempDir dir;
  std::string work = dir / "work";
  ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
  WriteFile(dir / "in.txt", "begin 644 part.bin\r\n#86)C\r\n#86)C\r\n");
  testing::internal::CaptureStdout();
  int32_t result = Xuue(dir / "in.txt", work);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Short file\n");
  EXPECT_EQ(result, 1);
  EXPECT_EQ(ReadFile(work + "/part.bin"), "abcabc");
}

TEST(Uudecode, ArgumentsAndUnreadableInput) {
  TempDir dir;
  std::string work = dir / "work";
  ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
  WriteFile(dir / "in.txt", Block("begin 644 a", "data", kUuAlphabet));
  WriteFile(dir / "empty.txt", "");
  EXPECT_EQ(CallEntry("xuue.dll", "XUUE_Start", {dir / "in.txt"}), 0);
  EXPECT_EQ(Xuue(dir / "missing.txt", work), 0);
  EXPECT_EQ(Xuue(dir / "empty.txt", work), 0);
  EXPECT_TRUE(plugin_test::ListTree(work).empty());
  // A folder that cannot be written: the block is skipped.
  EXPECT_EQ(Xuue(dir / "in.txt", dir / "nowhere"), 0);
}

TEST(Uudecode, ExtractionBudgetCutsTheFile) {
  TempDir dir;
  std::string work = dir / "work";
  ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
  std::string data = plugin_test::MixedBytes(5000, 3);
  WriteFile(dir / "in.txt", Block("begin 644 big", data, kUuAlphabet) + Block("begin 644 next", "more", kUuAlphabet));
  plugin_test::ScopedLimit limit(1000);
  EXPECT_EQ(Xuue(dir / "in.txt", work), 0);
  EXPECT_EQ(ReadFile(work + "/big"), data.substr(0, 1000));
  EXPECT_EQ(ReadFile(work + "/next"), "");
}

}  // namespace
