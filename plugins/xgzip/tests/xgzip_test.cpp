#include <gtest/gtest.h>

#include "plugins/common/tests/plugin_harness.h"

namespace {

using plugin_test::ReadFile;
using plugin_test::Shell;
using plugin_test::TempDir;
using plugin_test::WriteFile;

int32_t Gzip(const std::vector<std::string>& args) {
  return plugin_test::CallEntry("xgzip.dll", "GZIP_Start", args);
}

std::string Prog() { return plugin_test::BinDir() + "/avscan.exe"; }

TEST(Gzip, DecodesIntoTheGivenFile) {
  TempDir dir;
  std::string data = plugin_test::MixedBytes(300000, 5);
  WriteFile(dir / "mail.txt", data);
  // Two members: the reader appends the second to the first.
  ASSERT_TRUE(Shell("cd " + dir.path() + " && gzip -c mail.txt > mail.txt.gz && gzip -1c mail.txt >> mail.txt.gz"));
  EXPECT_EQ(Gzip({"-d", dir / "mail.txt.gz", dir / "out"}), 0);
  EXPECT_EQ(ReadFile(dir / "out"), data + data);
}

TEST(Gzip, ArgumentPairs) {
  TempDir dir;
  WriteFile(dir / "a", "plain text is copied as it is\n");
  ASSERT_TRUE(Shell("gzip -c " + dir / "a" + " > " + dir / "a.gz"));
  // One file argument: no output, nothing written.
  EXPECT_EQ(Gzip({"-d", dir / "a.gz"}), 0);
  EXPECT_EQ(plugin_test::ListTree(dir.path()), (std::vector<std::string>{"a", "a.gz"}));
  // Overlapping pairs: a.gz into b, then b (now plain text) into c.
  EXPECT_EQ(Gzip({"-f", "-9", "-d", dir / "a.gz", dir / "b", dir / "c"}), 0);
  EXPECT_EQ(ReadFile(dir / "b"), "plain text is copied as it is\n");
  EXPECT_EQ(ReadFile(dir / "c"), "plain text is copied as it is\n");
  // Compression is not built in: nothing is written, the input stays.
  EXPECT_EQ(Gzip({dir / "a"}), 0);
  EXPECT_EQ(plugin_test::ListTree(dir.path()), (std::vector<std::string>{"a", "a.gz", "b", "c"}));
}

TEST(Gzip, ReportsAndKeepsWhatWasDecoded) {
  TempDir dir;
  std::string data = plugin_test::MixedBytes(200000, 6);
  WriteFile(dir / "data", data);
  ASSERT_TRUE(Shell("gzip -c " + dir / "data" + " > " + dir / "good.gz"));
  std::string gz = ReadFile(dir / "good.gz");
  WriteFile(dir / "cut.gz", gz.substr(0, gz.size() / 2));
  std::string bad = gz;
  for (size_t i = gz.size() / 2; i < gz.size() / 2 + 64; ++i) bad[i] = char(bad[i] ^ 0x5A);
  WriteFile(dir / "bad.gz", bad);
  std::string badCrc = gz;
  badCrc[gz.size() - 8] = char(badCrc[gz.size() - 8] ^ 1);
  WriteFile(dir / "badcrc.gz", badCrc);

  struct Case { const char* input; std::vector<std::string> stderrHasOneOf; };
  const Case cases[] = {
      {"missing.gz", {"can't gzopen "}},
      // A stream cut short reads as far as it goes; the reader says so when closed.
      {"cut.gz", {"failed gzclose"}},
      {"badcrc.gz", {"incorrect data check"}},
      {"bad.gz", {": invalid ", "incorrect ", "failed gzclose"}},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(Gzip({"-d", dir / c.input, dir / "out"}), 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind(Prog() + ": ", 0), 0u) << err;
    bool found = false;
    for (const std::string& text : c.stderrHasOneOf) found = found || err.find(text) != std::string::npos;
    EXPECT_TRUE(found) << err;
  }
  testing::internal::CaptureStderr();
  Gzip({"-d", dir / "missing.gz", dir / "none"});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), Prog() + ": can't gzopen " + dir / "missing.gz" + "\n");
  EXPECT_FALSE(plugin_test::Exists(dir / "none"));
  // An output that cannot be created: the system's text for the input.
  testing::internal::CaptureStderr();
  Gzip({"-d", dir / "good.gz", dir / "no/out"});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), dir / "good.gz" + ": No such file or directory\n");

  // What came before the damage stays in the output.
  std::string out = ReadFile(dir / "out");
  ASSERT_GT(out.size(), 10000u);
  EXPECT_EQ(out.substr(0, 10000), data.substr(0, 10000));
}

TEST(Gzip, ExtractionBudgetCutsABomb) {
  TempDir dir;
  // 200 MB of zeros in a few hundred kilobytes.
  ASSERT_TRUE(Shell("head -c 200000000 /dev/zero | gzip -1 > " + dir / "bomb.gz"));
  plugin_test::ScopedLimit limit(3 << 20);
  EXPECT_EQ(Gzip({"-d", dir / "bomb.gz", dir / "out"}), 0);
  EXPECT_EQ(ReadFile(dir / "out"), std::string(3 << 20, '\0'));
}

}  // namespace
