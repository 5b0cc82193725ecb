#include <gtest/gtest.h>

#include "plugins/common/tests/plugin_harness.h"
#include "plugins/xmz/carve.h"

namespace {

using plugin_test::ReadFile;
using plugin_test::TempDir;
using plugin_test::WriteFile;

std::vector<size_t> Starts(const std::string& s) {
  return xmz::PieceStarts(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

TEST(Carver, PieceStarts) {
  std::string hundred(100, 'x');
  hundred.replace(40, 2, "MZ");
  struct Case { std::string image; std::vector<size_t> starts; };
  const Case cases[] = {
      {"", {}},
      {"MZ only at the start", {}},
      {hundred, {0, 40}},
      {"MZ" + std::string(48, 'a') + "MZtail", {0, 50}},
      {"abMZMZcd", {0, 2, 4}},
      {"abMMZ", {0, 3}},
      {"abcdM", {}},
      {"abcMz", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(Starts(c.image), c.starts) << c.image;
}

TEST(Carver, PieceFiles) {
  TempDir dir;
  std::string work = dir / "work";
  ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
  std::string image = "MZ" + std::string(48, '\0') + "MZMZ" + "rest";
  WriteFile(dir / "in.bin", image);
  EXPECT_EQ(plugin_test::CallEntry("xmz.dll", "XMZ_Start", {dir / "in.bin", work}), 0);
  EXPECT_EQ(plugin_test::ListTree(work), (std::vector<std::string>{"mz000.bin", "mz001.bin", "mz002.bin"}));
  EXPECT_EQ(ReadFile(work + "/mz000.bin"), image.substr(0, 50));
  EXPECT_EQ(ReadFile(work + "/mz001.bin"), "MZ");
  EXPECT_EQ(ReadFile(work + "/mz002.bin"), "MZrest");

  // No "MZ" past the start, or no input: nothing is written.
  std::filesystem::remove_all(work);
  mkdir(work.c_str(), 0755);
  WriteFile(dir / "exe.bin", "MZ\x90\0\x03 an ordinary executable M");
  EXPECT_EQ(plugin_test::CallEntry("xmz.dll", "XMZ_Start", {dir / "exe.bin", work}), 0);
  EXPECT_EQ(plugin_test::CallEntry("xmz.dll", "XMZ_Start", {dir / "missing.bin", work}), 0);
  EXPECT_TRUE(plugin_test::ListTree(work).empty());
}

TEST(Carver, ThousandsOfPiecesAndTheBudget) {
  TempDir dir;
  std::string work = dir / "work";
  ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
  std::string image;
  for (int i = 0; i < 1200; ++i) image += "MZ" + std::string(98, char(i));
  WriteFile(dir / "in.bin", image);
  EXPECT_EQ(plugin_test::CallEntry("xmz.dll", "XMZ_Start", {dir / "in.bin", work}), 0);
  EXPECT_EQ(plugin_test::ListTree(work).size(), 1200u);
  EXPECT_EQ(ReadFile(work + "/mz1199.bin"), image.substr(119900));

  // The budget cuts the piece it runs out in, and no files follow.
  std::filesystem::remove_all(work);
  mkdir(work.c_str(), 0755);
  plugin_test::ScopedLimit limit(250);
  EXPECT_EQ(plugin_test::CallEntry("xmz.dll", "XMZ_Start", {dir / "in.bin", work}), 0);
  EXPECT_EQ(plugin_test::ListTree(work), (std::vector<std::string>{"mz000.bin", "mz001.bin", "mz002.bin"}));
  EXPECT_EQ(ReadFile(work + "/mz002.bin"), image.substr(200, 50));
}

}  // namespace
