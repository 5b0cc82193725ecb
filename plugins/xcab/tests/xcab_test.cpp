// CAB_Start, loaded from the data folder and called as the engine calls it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/tests/support/engine_harness.h"
#include "platform/cabinet/tests/cab_writer.h"
#include "platform/fs.h"
#include "plugins/common/tests/plugin_call.h"

namespace {

using testing_support::ReadFile;
using testing_support::WriteFile;

const char kEicar[] = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

class Xcab : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing_support::MakeTempFolder("xcab");
    work_ = dir_ + "/work";
  }
  void TearDown() override { testing_support::RemoveTree(dir_); }

  plugintest::CallResult Run(const std::string& input) {
    return plugintest::CallPlugin("xcab.dll", "CAB_Start",
                                  {plugintest::ProgramName(), input, work_});
  }
  std::string Write(const std::string& name, const std::string& bytes) {
    WriteFile(dir_ + "/" + name, bytes);
    return dir_ + "/" + name;
  }
  // Every file below `folder`, as paths relative to it.
  static std::vector<std::string> Files(const std::string& folder, const std::string& prefix = "") {
    std::vector<std::string> out;
    std::vector<platform::FolderEntry> list;
    platform::ListFolder(folder, list);
    for (const auto& e : list) {
      if (e.isFolder) {
        for (const std::string& f : Files(folder + "/" + e.name, prefix + e.name + "/"))
          out.push_back(f);
      } else {
        out.push_back(prefix + e.name);
      }
    }
    return out;
  }

  std::string dir_, work_;
};

TEST_F(Xcab, FewerThanThreeArgumentsReturnMinusOne) {
  auto r = plugintest::CallPlugin("xcab.dll", "CAB_Start", {plugintest::ProgramName(), "x.cab"});
  ASSERT_TRUE(r.called);
  EXPECT_EQ(r.result, -1);
  EXPECT_EQ(r.out, "");
}

TEST_F(Xcab, ExtractsAGcabCabinetIntoANewWorkFolder) {
  if (!platform::IsFile("/usr/bin/gcab")) GTEST_SKIP() << "gcab is not installed";
  std::string src = dir_ + "/src";
  platform::MakeFolder(src);
  WriteFile(src + "/eicar.com", kEicar);
  WriteFile(src + "/readme.txt", "nothing to see\n");
  auto made = testing_support::RunCommand({"/usr/bin/gcab", "-c", "-z", "-n", dir_ + "/e.cab",
                                           src + "/eicar.com", src + "/readme.txt"});
  ASSERT_EQ(made.exitCode, 0) << made.err;

  auto r = Run(dir_ + "/e.cab");
  ASSERT_TRUE(r.called);
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(r.out, "Extracted " + work_ + "/eicar.com\nExtracted " + work_ + "/readme.txt\n");
  EXPECT_EQ(ReadFile(work_ + "/eicar.com"), kEicar);
  EXPECT_EQ(ReadFile(work_ + "/readme.txt"), "nothing to see\n");
}

TEST_F(Xcab, StoredNamesStayInsideTheWorkFolder) {
  std::string cab = Write("n.cab", cabtest::MakeCabinet({{"..\\x.dll", "x"},
                                                         {"C:\\dir\\y.txt", "y"},
                                                         {"\\\\lead\\..\\..\\z", "z"},
                                                         {"sub\\deeper\\w", "w"}},
                                                        cabtest::kLzx));
  auto r = Run(cab);
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(Files(work_),
            (std::vector<std::string>{"dir/y.txt", "lead/z", "sub/deeper/w", "x.dll"}));
  EXPECT_EQ(ReadFile(work_ + "/x.dll"), "x");
  EXPECT_EQ(r.out.find("SetupIterateCabinet"), std::string::npos) << r.out;
  // Nothing beside the work folder was touched.
  EXPECT_EQ(Files(dir_), (std::vector<std::string>{"n.cab", "work/dir/y.txt", "work/lead/z",
                                                   "work/sub/deeper/w", "work/x.dll"}));
}

TEST_F(Xcab, OverlongTargetsKeepTheirLastNameCutToFit) {
  work_ = dir_ + "/" + std::string(150, 'w');
  std::string longDir(130, 'd'), longName(120, 'n');
  std::string cab = Write("l.cab", cabtest::MakeCabinet({{longDir + "\\" + longName, "data"}}));
  auto r = Run(cab);
  std::vector<std::string> files = Files(work_);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ((work_ + "/" + files[0]).size(), 259u);
  EXPECT_EQ(files[0], longName.substr(0, files[0].size()));
  EXPECT_EQ(ReadFile(work_ + "/" + files[0]), "data");
}

TEST_F(Xcab, FailuresPrintTheSystemText) {
  struct Case {
    const char* name;
    std::string input;
    std::string text;
  };
  std::string noise;
  for (int i = 0; i < 5000; ++i) noise += char((i * 7919) >> 3);
  std::string damaged = cabtest::MakeCabinet({{"a", noise}}, cabtest::kMszip);
  damaged.resize(damaged.size() - 40);
  const Case cases[] = {
      {"missing", dir_ + "/none.cab", "No such file or directory"},
      {"not a cabinet", Write("t.cab", std::string("MSCF\0\0\0\0 truncated", 18)), "Bad message"},
      {"truncated data", Write("d.cab", damaged), "Bad message"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Run(c.input);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.out, "SetupIterateCabinet() Error : " + c.text + "\n");
  }
}

TEST_F(Xcab, SetWithAMissingNextCabinetKeepsWhatCameBefore) {
  cabtest::Options o;
  o.blockSize = 1000;
  o.blocksPerCabinet = 2;
  o.names = {"d1.cab", "d2.cab"};
  auto cabs = cabtest::MakeCabinets({{"first", std::string(500, '1')}, {"second", std::string(2000, '2')}}, o);
  ASSERT_EQ(cabs.size(), 2u);
  auto r = Run(Write("d1.cab", cabs[0]));
  EXPECT_EQ(r.out, "Extracted " + work_ + "/first\nSetupIterateCabinet() Error : No such file or directory\n");
  EXPECT_EQ(Files(work_), (std::vector<std::string>{"first"}));

  testing_support::RemoveTree(work_);
  Write("d2.cab", cabs[1]);
  r = Run(dir_ + "/d1.cab");
  EXPECT_EQ(r.out, "Extracted " + work_ + "/first\nExtracted " + work_ + "/second\n");
  EXPECT_EQ(ReadFile(work_ + "/second"), std::string(2000, '2'));
}

}  // namespace
