#include <gtest/gtest.h>

#include "plugins/common/tests/plugin_harness.h"
#include "plugins/xuue/tests/text_encoder.h"
#include "plugins/xuue/textblocks.h"

namespace {

using plugin_test::ReadFile;
using plugin_test::TempDir;
using plugin_test::WriteFile;
using textblocks_test::Block;
using textblocks_test::kXxAlphabet;

int32_t Xxxe(const std::string& input, const std::string& folder) {
  return plugin_test::CallEntry("xxxe.dll", "XXXE_Start", {input, folder});
}

TEST(Xxdecode, LineValues) {
  uint8_t out[64];
  // "+" counts 0 and ends the block; "h" counts 3.
  char end[textblocks::kDataBuffer] = "+\n";
  EXPECT_EQ(textblocks::DecodeLine(textblocks::Encoding::kXx, end, out), -1);
  char abc[textblocks::kDataBuffer] = "1MK7X\n";  // count 3, then "abc"
  ASSERT_EQ(textblocks::DecodeLine(textblocks::Encoding::kXx, abc, out), 3);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 3), "abc");
  // Characters outside the alphabet and missing characters count 0, with no padding.
  char odd[textblocks::kDataBuffer] = "1N~";
  ASSERT_EQ(textblocks::DecodeLine(textblocks::Encoding::kXx, odd, out), 3);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 3), std::string("\x64\0\0", 3));
  // High bytes are looked up by their low seven bits ('M' | 0x80 reads as 'M').
  char high[textblocks::kDataBuffer] = "1\xCDK7X";
  ASSERT_EQ(textblocks::DecodeLine(textblocks::Encoding::kXx, high, out), 3);
  EXPECT_EQ(out[0], 'a');
}

TEST(Xxdecode, BlocksInText) {
  TempDir dir;
  std::string work = dir / "work";
  ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
  std::string data = plugin_test::MixedBytes(3000, 4);
  std::string text = "Some mail text\r\n" + Block("begin 644 ../one.bin", data, kXxAlphabet, "\r\n") +
                     "between\n" + Block("Begin 600 two.bin", "tail", kXxAlphabet);
  WriteFile(dir / "in.txt", text);
  EXPECT_EQ(Xxxe(dir / "in.txt", work), 1);
  EXPECT_EQ(plugin_test::ListTree(work), (std::vector<std::string>{"one.bin", "two.bin"}));
  EXPECT_EQ(ReadFile(work + "/one.bin"), data);
  EXPECT_EQ(ReadFile(work + "/two.bin"), "tail");

  // Ends inside a block: what was decoded stays and counts.
  std::string cut = Block("begin 644 cut.bin", data, kXxAlphabet);
  WriteFile(dir / "cut.txt", cut.substr(0, cut.find('\n', 200) + 1));
  testing::internal::CaptureStdout();
  EXPECT_EQ(Xxxe(dir / "cut.txt", work), 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Short file\n");
  EXPECT_EQ(ReadFile(work + "/cut.bin"), data.substr(0, 135));
  EXPECT_EQ(plugin_test::CallEntry("xxxe.dll", "XXXE_Start", {dir / "in.txt"}), 0);
}

}  // namespace
