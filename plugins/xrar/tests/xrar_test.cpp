// UNRAR_Start, loaded from the data folder and called as the engine calls it.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "engine/tests/support/engine_harness.h"
#include "platform/fs.h"
#include "platform/unrar/tests/rar_writer.h"
#include "plugins/common/tests/plugin_call.h"

namespace {

using testing_support::ReadFile;
using testing_support::WriteFile;

const char kEicar[] = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

std::string Report(const std::string& archive, const std::string& flags) {
  return "\nArchive " + archive + "\n" + flags + "\n---------------------------\n";
}
const char kPlainFlags[] =
    "\nVolume:\t\tno\nComment:\tno\nLocked:\t\tno\nSolid:\t\tno\nNew naming:\tno"
    "\nAuthenticity:\tno\nRecovery:\tno\nEncr.headers:\tno\nFirst volume:\tno or older than 3.0";

std::string Extracting(const std::string& name) {
  char buf[300];
  std::snprintf(buf, sizeof(buf), "\nExtracting %-45s", name.c_str());
  return buf;
}

class Xrar : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    dir_ = testing_support::MakeTempFolder("xrar");
    work_ = dir_ + "/work";
    platform::MakeFolder(work_);
    prog_ = plugintest::ProgramName();
  }
  void TearDown() override { testing_support::RemoveTree(dir_); }
  int version() const { return GetParam(); }
  std::string Write(const std::string& name, const std::string& bytes) {
    WriteFile(dir_ + "/" + name, bytes);
    return dir_ + "/" + name;
  }
  plugintest::CallResult Run(const std::string& input) {
    return plugintest::CallPlugin("xrar.dll", "UNRAR_Start", {prog_, input, work_});
  }
  std::string dir_, work_, prog_;
};

INSTANTIATE_TEST_SUITE_P(Formats, Xrar, ::testing::Values(4, 5),
                         [](const auto& info) { return "Rar" + std::to_string(info.param); });

TEST_P(Xrar, AnyCountButThreePrintsTheUsage) {
  std::string rar = Write("u.rar", rartest::MakeRar({{"a", "a"}}, version()));
  auto r = plugintest::CallPlugin("xrar.dll", "UNRAR_Start", {prog_, rar, work_, "extra"});
  ASSERT_TRUE(r.called);
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(r.out,
            "\nUNRDLL.   This is a simple example of UNRAR.DLL usage\n\nSyntax:\n"
            "\nUNRDLL X <Archive>     extract archive contents"
            "\nUNRDLL T <Archive>     test archive contents"
            "\nUNRDLL P <Archive>     print archive contents to stdout"
            "\nUNRDLL L <Archive>     view archive contents\n");
  EXPECT_FALSE(platform::Exists(work_ + "/a"));
}

TEST_P(Xrar, ExtractsAndReports) {
  std::string rar = Write("e.rar", rartest::MakeRar({{"docs", "", true},
                                                     {"docs/eicar.com", kEicar},
                                                     {"readme.txt", "hi\n"}},
                                                    version()));
  auto r = Run(rar);
  EXPECT_EQ(r.result, 0);
  std::string flags = kPlainFlags;
  if (version() == 5) flags.replace(flags.find("New naming:\tno"), 14, "New naming:\tyes");
  EXPECT_EQ(r.out, Report(rar, flags) + Extracting("docs") + " OK" + Extracting("docs/eicar.com") +
                       " OK" + Extracting("readme.txt") + " OK");
  EXPECT_EQ(ReadFile(work_ + "/docs/eicar.com"), kEicar);
  EXPECT_EQ(ReadFile(work_ + "/readme.txt"), "hi\n");
}

TEST_P(Xrar, ArchiveFlagsAndComment) {
  rartest::Options o;
  o.version = version();
  o.flags = rartest::kSolid | rartest::kRecovery;
  o.comment = "greetings";
  std::string rar = Write("c.rar", rartest::MakeRar({{"a", "a"}}, o).front());
  auto r = Run(rar);
  EXPECT_NE(r.out.find("\nComment:\tyes\nLocked:\t\tno\nSolid:\t\tyes"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nRecovery:\tyes"), std::string::npos);
  EXPECT_NE(r.out.find("---------------------------\n\nComment:\ngreetings\n" + Extracting("a") + " OK"),
            std::string::npos)
      << r.out;
}

TEST_P(Xrar, OpenFailures) {
  std::string good = rartest::MakeRar({{"a", "a"}}, version());
  std::string broken = good;
  broken[version() == 5 ? 12 : 10] ^= 1;
  std::string notRar = Write("n.rar", "not an archive");
  std::string bad = Write("b.rar", broken);
  EXPECT_EQ(Run(dir_ + "/none.rar").out, "\nCannot open " + dir_ + "/none.rar");
  EXPECT_EQ(Run(notRar).out, "\n" + notRar + " is not RAR archive");
  EXPECT_EQ(Run(bad).out, "\n" + bad + ": archive header broken");
}

TEST_P(Xrar, EncryptedMemberEndsTheLoopWithItsMessage) {
  std::string rar = Write("s.rar", rartest::MakeRar({{"before", "b"},
                                                     {"secret", "ssss", false, true},
                                                     {"after", "a"}},
                                                    version()));
  auto r = Run(rar);
  std::string tail = Extracting("before") + " OK" + Extracting("secret") + "CRC error";
  EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
  EXPECT_EQ(ReadFile(work_ + "/before"), "b");
  EXPECT_FALSE(platform::Exists(work_ + "/secret"));
  EXPECT_FALSE(platform::Exists(work_ + "/after"));

  // The placeholder is a setting; set empty, the member is refused for want of one.
  std::string data = dir_ + "/data";
  platform::MakeFolder(data);
  WriteFile(data + "/fastscan.ini", "[rarpassword]\n\n");
  prog_ = data + "/avscan.exe";
  r = Run(rar);
  tail = Extracting("secret") + "Password for encrypted file is not specified";
  EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
}

TEST_P(Xrar, DamagedHeaderAndData) {
  std::string good = rartest::MakeRar({{"one", "1"}, {"two", std::string(400, '2')}}, version());
  std::string bad = good;
  bad[good.find("two")] ^= 0x20;
  auto r = Run(Write("h.rar", bad));
  EXPECT_EQ(r.out.substr(r.out.find(Extracting("one"))), Extracting("one") + " OK\nFile header broken");
  r = Run(Write("d.rar", good.substr(0, good.size() - 200)));
  std::string tail = Extracting("two") + "CRC error";
  EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
}

TEST_P(Xrar, NextVolumeIsNeverAskedFor) {
  rartest::Options o;
  o.version = version();
  o.volumeSize = 1000;
  auto vols = rartest::MakeRar({{"a", std::string(1500, 'a')}, {"b", std::string(1500, 'b')}}, o);
  ASSERT_EQ(vols.size(), 3u);
  std::string first = Write("set.part1.rar", vols[0]);
  std::string second = Write("set.part2.rar", vols[1]);
  auto r = Run(first);
  EXPECT_NE(r.out.find("\nVolume:\t\tyes"), std::string::npos);
  EXPECT_NE(r.out.find("\nFirst volume:\tyes"), std::string::npos);
  std::string tail = Extracting("a") + "\n  ... volume " + second + "\n OK" + Extracting("b") +
                     "Volume open error";
  EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail) << r.out;
  EXPECT_EQ(ReadFile(work_ + "/a"), std::string(1500, 'a'));
  EXPECT_EQ(ReadFile(work_ + "/b"), std::string(500, 'b'));
}

}  // namespace
