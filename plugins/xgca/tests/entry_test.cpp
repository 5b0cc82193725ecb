// The plug-in as the engine calls it: loaded from the data folder, entry bound by name,
// called with the engine's argument vector.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/dynlib.h"
#include "plugins/common/plugin.h"
#include "plugins/xgca/tests/gca_writer.h"
#include "plugins/xgca/tests/test_files.h"

namespace {

using gcatest::TempFolder;
using gcatest::Version;
using gcatest::WriterEntry;
using gcatest::WriterOptions;
using Lines = std::vector<std::string>;

const char kEicar[] = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

class GcaEntry : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(library_.Load(AVCORE_BIN_DIR, "xgca.dll")) << library_.error();
    entry_ = reinterpret_cast<PluginArgvEntry>(library_.Symbol("UNGCA_Start"));
    ASSERT_NE(entry_, nullptr);
  }

  // Calls the entry the way the engine does: prog, "e", archive, folder, null.
  int32_t Run(const std::vector<uint8_t>& archive, const std::string& dataFolder,
              std::string* stdoutText = nullptr, std::string* stderrText = nullptr) {
    std::string file = tmp_ / "in.gca";
    gcatest::WriteBytes(file, archive);
    platform::MakeFolder(tmp_ / "work");
    std::string prog = dataFolder + "/avscan.exe", e = "e", folder = tmp_ / "work";
    std::vector<char*> argv = {prog.data(), e.data(), file.data(), folder.data(), nullptr};
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    int32_t r = entry_(4, argv.data());
    std::string out = ::testing::internal::GetCapturedStdout();
    std::string err = ::testing::internal::GetCapturedStderr();
    if (stdoutText) *stdoutText = out;
    if (stderrText) *stderrText = err;
    return r;
  }
  Lines Work() { return gcatest::Tree(tmp_ / "work"); }

  platform::Library library_;
  PluginArgvEntry entry_ = nullptr;
  TempFolder tmp_;
};

TEST_F(GcaEntry, ExtractsPlainWrappedSolidAndEncryptedArchives) {
  std::vector<WriterEntry> entries = {{"docs", "", 0x10}, {"docs\\eicar.com", kEicar}};
  const Lines want = {"docs/", std::string("docs/eicar.com=") + kEicar};
  struct Case { const char* what; WriterOptions o; };
  std::vector<Case> cases(5);
  cases[0].what = "plain";
  cases[1].what = "wrapped GCA3";
  cases[1].o.version = Version::k3;
  cases[1].o.tableCompressed = true;
  cases[2].what = "solid";
  cases[2].o.version = Version::k1;
  cases[2].o.blockCoded = cases[2].o.tableCompressed = cases[2].o.tableCrc = true;
  cases[3].what = "encrypted";
  cases[3].o.wrapped = true;
  cases[3].o.blockCoded = cases[3].o.dataEncrypted = cases[3].o.dataCrc = true;
  cases[4].what = "encrypted solid GCA3";
  cases[4].o.version = Version::k3;
  cases[4].o.solid = cases[4].o.blockCoded = cases[4].o.dataEncrypted = true;
  for (const Case& c : cases) {
    TempFolder data;
    std::string out, err;
    platform::DeleteTreeRetry(tmp_ / "work", 1, 0);
    EXPECT_EQ(Run(gcatest::WriteGca(entries, c.o), data.path(), &out, &err), 0) << c.what;
    EXPECT_EQ(Work(), want) << c.what;
    EXPECT_EQ(out + err, "") << c.what;
  }
}

TEST_F(GcaEntry, DefaultPasswordComesFromTheSettings) {
  std::vector<WriterEntry> entries = {{"f.txt", "secret text"}};
  WriterOptions o;
  o.dataEncrypted = o.dataCrc = true;
  o.password = "site password";
  TempFolder data;
  // Without the setting the built-in password does not fit: the CRC fails, the bytes differ.
  EXPECT_EQ(Run(gcatest::WriteGca(entries, o), data.path()), 0);
  EXPECT_NE(Work(), Lines{"f.txt=secret text"});
  std::string ini = "[analyze]\n2\n[gcapassword]\nsite password\n";
  gcatest::WriteBytes(data / "fastscan.ini", std::vector<uint8_t>(ini.begin(), ini.end()));
  EXPECT_EQ(Run(gcatest::WriteGca(entries, o), data.path()), 0);
  EXPECT_EQ(Work(), Lines{"f.txt=secret text"});
}

TEST_F(GcaEntry, EncryptedDirectoryIsNotOpened) {
  std::vector<WriterEntry> entries = {{"f.txt", "x"}};
  WriterOptions o;
  o.tableEncrypted = true;
  TempFolder data;
  std::string out, err;
  EXPECT_EQ(Run(gcatest::WriteGca(entries, o), data.path(), &out, &err), 1);
  EXPECT_TRUE(Work().empty());
  EXPECT_EQ(out + err, "");
}

TEST_F(GcaEntry, TooFewArgumentsAndUnreadableInput) {
  std::string prog = "/nowhere/avscan.exe", e = "e", input = tmp_ / "missing.gca";
  std::vector<char*> three = {prog.data(), e.data(), input.data(), nullptr};
  EXPECT_EQ(entry_(3, three.data()), 1);
  std::string folder = tmp_.path();
  std::vector<char*> four = {prog.data(), e.data(), input.data(), folder.data(), nullptr};
  EXPECT_EQ(entry_(4, four.data()), 1);
  EXPECT_EQ(gcatest::Tree(tmp_.path()), Lines{});
  // A FIFO is not an archive, and opening it must not wait for a writer.
  std::string fifo = tmp_ / "fifo.gca";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::vector<char*> pipe = {prog.data(), e.data(), fifo.data(), folder.data(), nullptr};
  EXPECT_EQ(entry_(4, pipe.data()), 1);
  platform::DeleteFileOnce(fifo);
  // An empty folder argument is refused rather than taken as the file-system root.
  std::string probe = "xgca-probe-" + std::to_string(getpid());
  gcatest::WriteBytes(input, gcatest::WriteGca({{probe, "x"}}, {}));
  std::string empty;
  std::vector<char*> noFolder = {prog.data(), e.data(), input.data(), empty.data(), nullptr};
  EXPECT_EQ(entry_(4, noFolder.data()), 1);
  EXPECT_FALSE(platform::Exists("/" + probe));
}

}  // namespace
