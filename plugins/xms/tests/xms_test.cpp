// XMS_Start, loaded from the data folder and called as the engine calls it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "engine/tests/support/engine_harness.h"
#include "platform/fs.h"
#include "platform/lzexpand.h"
#include "plugins/common/tests/plugin_call.h"

namespace {

using testing_support::ReadFile;
using testing_support::WriteFile;

const char kEicar[] = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

std::string Szdd(const std::string& plain, char missing = 'E') {
  std::vector<uint8_t> c = platform::SzddCompress(reinterpret_cast<const uint8_t*>(plain.data()),
                                                  plain.size(), missing);
  return std::string(c.begin(), c.end());
}

std::string Text(size_t n) {
  std::string s;
  while (s.size() < n) s += "line " + std::to_string(s.size() % 97) + " of a setup file\r\n";
  return s.substr(0, n);
}

class Xms : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing_support::MakeTempFolder("xms");
    work_ = dir_ + "/work";
    platform::MakeFolder(work_);
    unsetenv("AVCORE_EXTRACT_LIMIT");
  }
  void TearDown() override {
    unsetenv("AVCORE_EXTRACT_LIMIT");
    testing_support::RemoveTree(dir_);
  }
  plugintest::CallResult Run(const std::string& input) {
    return plugintest::CallPlugin("xms.dll", "XMS_Start", {plugintest::ProgramName(), input, work_});
  }
  std::string Write(const std::string& name, const std::string& bytes) {
    WriteFile(dir_ + "/" + name, bytes);
    return dir_ + "/" + name;
  }
  std::vector<std::string> WorkFiles() {
    std::vector<platform::FolderEntry> list;
    platform::ListFolder(work_, list);
    std::vector<std::string> names;
    for (const auto& e : list) names.push_back(e.name);
    return names;
  }
  std::string dir_, work_;
};

TEST_F(Xms, ExpandsIntoTheNameWithoutItsLastCharacter) {
  const std::string plain = Text(20000);
  auto r = Run(Write("SETUP.EX_", Szdd(plain)));
  ASSERT_TRUE(r.called);
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(WorkFiles(), std::vector<std::string>{"SETUP.EX"});
  EXPECT_TRUE(ReadFile(work_ + "/SETUP.EX") == plain);
}

TEST_F(Xms, OurCompressorAgreesWithMsexpand) {
  if (!platform::IsFile("/usr/bin/msexpand")) GTEST_SKIP() << "msexpand is not installed";
  const std::string plain = Text(9000) + kEicar;
  std::string input = Write("CHECK.TX_", Szdd(plain, 'T'));
  auto r = testing_support::RunCommand({"/usr/bin/msexpand"}, {}, ReadFile(input));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(r.out == plain);
  Run(input);
  EXPECT_TRUE(ReadFile(work_ + "/CHECK.TX") == plain);
}

TEST_F(Xms, UncompressedInputIsCopied) {
  Run(Write("eicar.co_", kEicar));
  EXPECT_EQ(ReadFile(work_ + "/eicar.co"), kEicar);
}

TEST_F(Xms, NothingIsWrittenWhenInputOrOutputCannotBeOpened) {
  struct Case {
    const char* name;
    std::string input;
    std::string work;
  };
  platform::MakeFolder(dir_ + "/folder.ex_");
  const Case cases[] = {
      {"missing input", dir_ + "/none.ex_", work_},
      {"input is a folder", dir_ + "/folder.ex_", work_},
      // A one-character name leaves an empty name part: the work folder itself.
      {"one-character name", Write("A", Szdd("abc")), work_},
      {"missing work folder", Write("B.EX_", Szdd("abc")), dir_ + "/gone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = plugintest::CallPlugin("xms.dll", "XMS_Start", {plugintest::ProgramName(), c.input, c.work});
    EXPECT_EQ(r.result, 0);
    EXPECT_TRUE(WorkFiles().empty());
    EXPECT_FALSE(platform::Exists(dir_ + "/gone"));
  }
  auto few = plugintest::CallPlugin("xms.dll", "XMS_Start", {plugintest::ProgramName(), "x"});
  EXPECT_EQ(few.result, 0);
}

TEST_F(Xms, DamagedInputGivesWhatCanBeExpanded) {
  const std::string plain = Text(5000);
  std::string packed = Szdd(plain);
  struct Case {
    const char* name;
    std::string bytes;
    size_t least, most;
  };
  std::string unknown = packed;
  unknown[8] = 'Q';
  const Case cases[] = {
      {"cut in the middle", packed.substr(0, packed.size() / 2), 1, plain.size() - 1},
      {"header only", packed.substr(0, 14), 0, 0},
      {"unknown method", unknown, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Run(Write("CUT.TX_", c.bytes));
    std::string got = ReadFile(work_ + "/CUT.TX");
    EXPECT_GE(got.size(), c.least);
    EXPECT_LE(got.size(), c.most);
    EXPECT_EQ(got, plain.substr(0, got.size()));
  }
}

TEST_F(Xms, OutputStopsAtTheExtractionBudget) {
  // A few bytes of input can stand for far more output; the budget cuts it.
  setenv("AVCORE_EXTRACT_LIMIT", "1000", 1);
  Run(Write("BIG.DA_", Szdd(std::string(100000, 'z'))));
  EXPECT_EQ(ReadFile(work_ + "/BIG.DA"), std::string(1000, 'z'));
}

}  // namespace
