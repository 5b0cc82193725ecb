#include <gtest/gtest.h>

#include "plugins/common/tests/plugin_harness.h"

namespace {

using plugin_test::ReadFile;
using plugin_test::Shell;
using plugin_test::TempDir;
using plugin_test::WriteFile;

int32_t Bz2(const std::vector<std::string>& args) {
  return plugin_test::CallEntry("xbz2.dll", "BZ2_Start", args);
}

TEST(Bzip2, DecodesOnlyTheFirstStream) {
  TempDir dir;
  std::string first = plugin_test::MixedBytes(250000, 7), second = "second stream\n";
  WriteFile(dir / "first", first);
  WriteFile(dir / "second", second);
  ASSERT_TRUE(Shell("cd " + dir.path() + " && bzip2 -c first > one.bz2 && cp one.bz2 two.bz2 && bzip2 -c second >> two.bz2"));
  EXPECT_EQ(Bz2({"-d", dir / "one.bz2", dir / "out1"}), 0);
  EXPECT_EQ(ReadFile(dir / "out1"), first);
  EXPECT_EQ(Bz2({"-d", dir / "two.bz2", dir / "out2"}), 0);
  EXPECT_EQ(ReadFile(dir / "out2"), first);
}

TEST(Bzip2, FailuresAndOptions) {
  TempDir dir;
  WriteFile(dir / "text", "short text\n");
  ASSERT_TRUE(Shell("bzip2 -c " + dir / "text" + " > " + dir / "text.bz2"));
  std::string bz = ReadFile(dir / "text.bz2");
  WriteFile(dir / "cut.bz2", bz.substr(0, bz.size() - 6));
  WriteFile(dir / "plain.bz2", "not bzip2 at all");

  // Input cannot be opened: the output is there, empty.
  testing::internal::CaptureStdout();
  EXPECT_EQ(Bz2({"-d", dir / "missing.bz2", dir / "out"}), 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "can't bz2openstream\n");
  EXPECT_TRUE(plugin_test::Exists(dir / "out"));
  EXPECT_EQ(ReadFile(dir / "out"), "");

  // Output cannot be created.
  testing::internal::CaptureStdout();
  EXPECT_EQ(Bz2({"-d", dir / "text.bz2", dir / "no/out"}), 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "can't open [" + dir / "no/out" + "]\nreason:No such file or directory\n");

  // Damaged or foreign data ends the copy; the call still succeeds.
  EXPECT_EQ(Bz2({"-d", dir / "cut.bz2", dir / "out"}), 0);
  EXPECT_EQ(Bz2({"-d", dir / "plain.bz2", dir / "out"}), 0);
  EXPECT_EQ(ReadFile(dir / "out"), "");

  // Letters are scanned one by one; an unknown one ends the call.
  EXPECT_EQ(Bz2({"-d9", dir / "text.bz2", dir / "out"}), 0);
  EXPECT_EQ(ReadFile(dir / "out"), "short text\n");
  EXPECT_EQ(Bz2({"-dk", dir / "text.bz2", dir / "other"}), 1);
  EXPECT_FALSE(plugin_test::Exists(dir / "other"));
}

TEST(Bzip2, ExtractionBudgetCutsABomb) {
  TempDir dir;
  // 100 MB of zeros in a few hundred bytes.
  ASSERT_TRUE(Shell("head -c 100000000 /dev/zero | bzip2 -1 > " + dir / "bomb.bz2"));
  plugin_test::ScopedLimit limit(1 << 20);
  EXPECT_EQ(Bz2({"-d", dir / "bomb.bz2", dir / "out"}), 0);
  EXPECT_EQ(ReadFile(dir / "out"), std::string(1 << 20, '\0'));
}

}  // namespace
