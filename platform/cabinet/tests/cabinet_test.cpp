#include "platform/cabinet/cabinet.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/tests/support/engine_harness.h"
#include "platform/cabinet/tests/cab_writer.h"
#include "platform/fs.h"
#include "plugins/common/output.h"

namespace {

using testing_support::MakeTempFolder;
using testing_support::ReadFile;
using testing_support::RemoveTree;
using testing_support::WriteFile;

// Records every notification and answers as told.
struct Recorder {
  std::string out;  // target folder
  std::vector<std::string> events;
  uint32_t fileReply = platform::kCabFileCopy;
  std::string newFolder;  // answer to a request for the next cabinet

  static uint32_t Handle(void* context, platform::CabNotification n, uintptr_t p1, uintptr_t p2) {
    auto* r = static_cast<Recorder*>(context);
    switch (n) {
      case platform::CabNotification::kCabinetInfo: {
        auto* info = reinterpret_cast<const platform::CabinetInfo*>(p1);
        r->events.push_back(std::string("cabinet ") + info->cabinetFile);
        return 0;
      }
      case platform::CabNotification::kFileInCabinet: {
        auto* info = reinterpret_cast<platform::FileInCabinetInfo*>(p1);
        r->events.push_back(std::string("file ") + info->nameInCabinet + " " +
                            std::to_string(info->fileSize));
        std::string name = info->nameInCabinet;
        for (char& c : name)
          if (c == '\\') c = '/';
        std::snprintf(info->fullTargetName, sizeof(info->fullTargetName), "%s/%s",
                      r->out.c_str(), name.c_str());
        return r->fileReply;
      }
      case platform::CabNotification::kFileExtracted: {
        auto* paths = reinterpret_cast<const platform::CabFilePaths*>(p1);
        std::string name = paths->target + r->out.size() + 1;
        r->events.push_back("extracted " + name + (paths->error ? " error" : ""));
        return 0;
      }
      case platform::CabNotification::kNeedNewCabinet: {
        auto* info = reinterpret_cast<const platform::CabinetInfo*>(p1);
        r->events.push_back(std::string("need ") + info->cabinetFile + " " + info->diskName +
                            " " + std::to_string(info->cabinetNumber));
        std::strcpy(reinterpret_cast<char*>(p2), r->newFolder.c_str());
        return 0;
      }
    }
    return 0;
  }
};

class Cabinet : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTempFolder("cabinet");
    rec_.out = dir_ + "/out";
    platform::MakeFolder(rec_.out);
    unsetenv("AVCORE_EXTRACT_LIMIT");
    plugin::BeginCall();
  }
  void TearDown() override {
    unsetenv("AVCORE_EXTRACT_LIMIT");
    RemoveTree(dir_);
  }
  std::string Write(const std::string& name, const std::string& bytes) {
    WriteFile(dir_ + "/" + name, bytes);
    return dir_ + "/" + name;
  }
  bool Iterate(const std::string& path) {
    return platform::IterateCabinet(path.c_str(), &rec_, Recorder::Handle);
  }
  std::string Out(const std::string& name) { return ReadFile(rec_.out + "/" + name); }

  std::string dir_;
  Recorder rec_;
};

std::string Pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char((i * 131 + seed * 7 + (i >> 7)) & 0xFF);
  return s;
}

TEST_F(Cabinet, ExtractsEveryMethodWeCanWrite) {
  const std::vector<cabtest::Member> members = {
      {"a.txt", "hello, cabinet\n"}, {"big.bin", Pattern(70000, 1)}, {"empty", ""}};
  for (cabtest::Method m : {cabtest::kStored, cabtest::kMszip, cabtest::kLzx}) {
    SCOPED_TRACE(m);
    rec_.events.clear();
    ASSERT_TRUE(Iterate(Write("m.cab", cabtest::MakeCabinet(members, m))))
        << platform::CabinetErrorText(platform::CabinetLastError());
    EXPECT_EQ(rec_.events, (std::vector<std::string>{
                               "cabinet m.cab", "file a.txt 15", "extracted a.txt",
                               "file big.bin 70000", "extracted big.bin", "file empty 0",
                               "extracted empty"}));
    EXPECT_EQ(Out("a.txt"), members[0].data);
    EXPECT_EQ(Out("big.bin"), members[1].data);
    EXPECT_TRUE(platform::IsFile(rec_.out + "/empty"));
  }
  // The stored date and time become the file's modification time.
  struct stat st;
  ASSERT_EQ(stat((rec_.out + "/a.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, platform::DosDateTimeToUnix(((2020 - 1980) << 9) | (1 << 5) | 2,
                                                     (3 << 11) | (4 << 5) | 3));
}

TEST_F(Cabinet, ReadsWhatGcabWrites) {
  if (!platform::IsFile("/usr/bin/gcab")) GTEST_SKIP() << "gcab is not installed";
  std::string src = dir_ + "/src";
  platform::MakeFolder(src);
  WriteFile(src + "/one.txt", "first member\n");
  WriteFile(src + "/two.bin", Pattern(100000, 2));
  auto r = testing_support::RunCommand(
      {"/usr/bin/gcab", "-c", "-z", "-n", dir_ + "/g.cab", src + "/one.txt", src + "/two.bin"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  ASSERT_TRUE(Iterate(dir_ + "/g.cab"));
  EXPECT_EQ(Out("one.txt"), "first member\n");
  EXPECT_EQ(Out("two.bin"), Pattern(100000, 2));
}

TEST_F(Cabinet, HandlerRepliesSkipAndAbort) {
  std::string cab = Write("s.cab", cabtest::MakeCabinet({{"x", "1"}, {"y", "2"}}));
  rec_.fileReply = platform::kCabFileSkip;
  EXPECT_TRUE(Iterate(cab));
  EXPECT_FALSE(platform::Exists(rec_.out + "/x"));
  EXPECT_EQ(rec_.events.size(), 3u);

  rec_.events.clear();
  rec_.fileReply = platform::kCabFileAbort;
  EXPECT_FALSE(Iterate(cab));
  EXPECT_EQ(platform::CabinetLastError(), ECANCELED);
  EXPECT_EQ(rec_.events, (std::vector<std::string>{"cabinet s.cab", "file x 1"}));
}

TEST_F(Cabinet, TargetThatCannotBeCreatedIsReportedAndTheWalkGoesOn) {
  std::string cab = Write("c.cab", cabtest::MakeCabinet({{"sub\\x", "1"}, {"y", "2"}}));
  ASSERT_TRUE(Iterate(cab));
  EXPECT_EQ(rec_.events[2], "extracted sub/x error");
  EXPECT_EQ(Out("y"), "2");
}

TEST_F(Cabinet, DamagedCabinetsFailWithTheirError) {
  const std::string good = cabtest::MakeCabinet({{"a", Pattern(5000, 3)}}, cabtest::kMszip);
  std::string badSum = good;
  badSum[badSum.size() - 100] ^= 0x55;
  std::string quantum = cabtest::MakeCabinet({{"q", Pattern(5000, 4)}}, cabtest::kQuantum);
  struct Case {
    const char* name;
    std::string bytes;
    int error;
  };
  const Case cases[] = {
      {"not a cabinet", "MZ this is not a cabinet at all", EBADMSG},
      {"header cut", good.substr(0, 20), EBADMSG},
      {"data cut", good.substr(0, good.size() - 200), EBADMSG},
      {"checksum", badSum, EBADMSG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(Iterate(Write("bad.cab", c.bytes)));
    EXPECT_EQ(platform::CabinetLastError(), c.error);
  }
  // A Quantum folder of plain bytes decodes to garbage or fails; either way the walk
  // ends without writing more than the file's stated size.
  Iterate(Write("q.cab", quantum));
  EXPECT_LE(Out("q").size(), 5000u);
  EXPECT_FALSE(Iterate(dir_ + "/missing.cab"));
  EXPECT_EQ(platform::CabinetLastError(), ENOENT);
  EXPECT_EQ(platform::CabinetErrorText(ENOENT), "No such file or directory");
}

TEST_F(Cabinet, ExtractionBudgetEndsTheWalk) {
  std::string cab = Write("b.cab", cabtest::MakeCabinet({{"a", Pattern(50000, 5)}, {"b", "x"}},
                                                        cabtest::kMszip));
  setenv("AVCORE_EXTRACT_LIMIT", "1000", 1);
  plugin::BeginCall();
  EXPECT_FALSE(Iterate(cab));
  EXPECT_EQ(platform::CabinetLastError(), EFBIG);
  EXPECT_TRUE(Out("a") == Pattern(1000, 5));
  EXPECT_FALSE(platform::Exists(rec_.out + "/b"));
}

class CabinetSet : public Cabinet {
 protected:
  // Three cabinets of 3000-byte blocks, two blocks each; "mid" crosses all of them.
  void MakeSet(const std::vector<std::string>& names) {
    cabtest::Options o;
    o.blockSize = 3000;
    o.blocksPerCabinet = 2;
    o.names = names;
    members_ = {{"head", Pattern(1000, 6)}, {"mid", Pattern(12000, 7)}, {"tail", Pattern(4000, 8)}};
    cabs_ = cabtest::MakeCabinets(members_, o);
    ASSERT_EQ(cabs_.size(), 3u);
  }
  std::vector<cabtest::Member> members_;
  std::vector<std::string> cabs_;
};

TEST_F(CabinetSet, FollowsTheFolderIntoTheNextCabinets) {
  MakeSet({"one.cab", "TWO.CAB", "three.cab"});
  std::string first = Write("one.cab", cabs_[0]);
  Write("two.cab", cabs_[1]);  // named in upper case in the header
  Write("three.cab", cabs_[2]);
  ASSERT_TRUE(Iterate(first)) << platform::CabinetErrorText(platform::CabinetLastError());
  EXPECT_EQ(rec_.events, (std::vector<std::string>{"cabinet one.cab", "file head 1000",
                                                   "extracted head", "file mid 12000",
                                                   "need TWO.CAB DISK2 1", "need three.cab DISK3 2",
                                                   "extracted mid"}));
  EXPECT_EQ(Out("head"), members_[0].data);
  EXPECT_EQ(Out("mid"), members_[1].data);
  // "tail" is listed in the last cabinet only, so it is not part of this walk.
  EXPECT_FALSE(platform::Exists(rec_.out + "/tail"));
}

TEST_F(CabinetSet, HandlerMayNameAnotherFolder) {
  MakeSet({"one.cab", "two.cab", "three.cab"});
  std::string first = Write("one.cab", cabs_[0]);
  platform::MakeFolder(dir_ + "/disk2");
  WriteFile(dir_ + "/disk2/two.cab", cabs_[1]);
  WriteFile(dir_ + "/disk2/three.cab", cabs_[2]);
  rec_.newFolder = dir_ + "/disk2";
  ASSERT_TRUE(Iterate(first));
  EXPECT_EQ(Out("mid"), members_[1].data);
}

TEST_F(CabinetSet, MissingNextCabinetEndsTheWalk) {
  MakeSet({"one.cab", "two.cab", "three.cab"});
  std::string first = Write("one.cab", cabs_[0]);
  Write("two.cab", cabs_[1]);
  EXPECT_FALSE(Iterate(first));
  EXPECT_EQ(platform::CabinetLastError(), ENOENT);
  EXPECT_EQ(Out("head"), members_[0].data);
  EXPECT_FALSE(platform::Exists(rec_.out + "/mid"));
}

TEST_F(CabinetSet, LaterCabinetLeavesOutFilesStartedEarlier) {
  MakeSet({"one.cab", "two.cab", "three.cab"});
  std::string last = Write("three.cab", cabs_[2]);
  // The folder's start is in the first cabinet, so its remaining file cannot be
  // decoded from here; the walk names it and then fails.
  EXPECT_FALSE(Iterate(last));
  EXPECT_EQ(rec_.events[0], "cabinet three.cab");
  for (const std::string& e : rec_.events) EXPECT_EQ(e.find("mid"), std::string::npos) << e;
}

}  // namespace
