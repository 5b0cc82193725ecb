#include "platform/unrar/unrar.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/tests/support/engine_harness.h"
#include "platform/fs.h"
#include "platform/unrar/tests/rar_writer.h"
#include "plugins/common/output.h"

namespace {

using testing_support::ReadFile;
using testing_support::WriteFile;

struct Events {
  std::vector<std::string> log;
  std::string data;     // what kUcmProcessData delivered
  int askReply = -1;
  std::string askName;  // a new name to offer when asked
  std::string password;

  static int Callback(unsigned msg, intptr_t user, intptr_t p1, intptr_t p2) {
    auto* e = reinterpret_cast<Events*>(user);
    if (msg == platform::kUcmChangeVolume) {
      char* name = reinterpret_cast<char*>(p1);
      std::string base = name + std::string(name).rfind('/') + 1;
      e->log.push_back((p2 == platform::kRarVolAsk ? "ask " : "notify ") + base);
      if (p2 == platform::kRarVolAsk) {
        if (!e->askName.empty()) std::strcpy(name, e->askName.c_str());
        return e->askReply;
      }
    } else if (msg == platform::kUcmProcessData) {
      e->data.append(reinterpret_cast<const char*>(p1), size_t(p2));
    } else if (msg == platform::kUcmNeedPassword) {
      e->log.push_back("password");
      std::strcpy(reinterpret_cast<char*>(p1), e->password.c_str());
    }
    return 0;
  }
};

class Unrar : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    dir_ = testing_support::MakeTempFolder("unrar");
    out_ = dir_ + "/out";
    platform::MakeFolder(out_);
    unsetenv("AVCORE_EXTRACT_LIMIT");
    plugin::BeginCall();
  }
  void TearDown() override {
    unsetenv("AVCORE_EXTRACT_LIMIT");
    if (arc_) platform::RARCloseArchive(arc_);
    testing_support::RemoveTree(dir_);
  }
  int version() const { return GetParam(); }
  std::string Write(const std::string& name, const std::string& bytes) {
    WriteFile(dir_ + "/" + name, bytes);
    return dir_ + "/" + name;
  }
  // Writes the volumes as name.partN.rar and returns the first.
  std::string WriteSet(const std::string& stem, const std::vector<std::string>& vols) {
    for (size_t i = 0; i < vols.size(); ++i) Write(stem + ".part" + std::to_string(i + 1) + ".rar", vols[i]);
    return dir_ + "/" + stem + ".part1.rar";
  }
  unsigned Open(const std::string& path) {
    std::memset(&open_, 0, sizeof(open_));
    open_.arcName = path.c_str();
    open_.openMode = platform::kRarOmExtract;
    open_.cmtBuf = comment_;
    open_.cmtBufSize = sizeof(comment_);
    arc_ = platform::RAROpenArchiveEx(&open_);
    if (arc_) platform::RARSetCallback(arc_, Events::Callback, reinterpret_cast<intptr_t>(&ev_));
    return open_.openResult;
  }
  // Reads and extracts every member; "name=result" per member, then the last header result.
  std::string ExtractAll(const std::string& password = "") {
    std::string log;
    platform::RarHeaderData h;
    int r;
    while ((r = platform::RARReadHeader(arc_, &h)) == 0) {
      if (!password.empty()) platform::RARSetPassword(arc_, password.c_str());
      int p = platform::RARProcessFile(arc_, platform::kRarExtract, out_.c_str(), nullptr);
      log += std::string(h.fileName) + "=" + std::to_string(p) + " ";
    }
    return log + "end=" + std::to_string(r);
  }

  std::string dir_, out_;
  platform::RarOpenArchiveDataEx open_{};
  char comment_[64];
  platform::RarArchive* arc_ = nullptr;
  Events ev_;
};

INSTANTIATE_TEST_SUITE_P(Formats, Unrar, ::testing::Values(4, 5),
                         [](const auto& info) { return "Rar" + std::to_string(info.param); });

TEST_P(Unrar, ExtractsMembersAndFolders) {
  std::string path = Write("a.rar", rartest::MakeRar({{"top.txt", "top\n"},
                                                      {"sub", "", true},
                                                      {"sub/inner.bin", std::string(70000, 'i')},
                                                      {"empty", ""}},
                                                     version()));
  ASSERT_EQ(Open(path), 0u);
  EXPECT_EQ(open_.flags, version() == 5 ? unsigned(platform::kRarArcNewNumbering) : 0u);
  EXPECT_EQ(ExtractAll(), "top.txt=0 sub=0 sub/inner.bin=0 empty=0 end=10");
  EXPECT_EQ(ReadFile(out_ + "/top.txt"), "top\n");
  EXPECT_TRUE(ReadFile(out_ + "/sub/inner.bin") == std::string(70000, 'i'));
  EXPECT_TRUE(platform::IsFile(out_ + "/empty"));
}

TEST_P(Unrar, StoredNamesStayBelowTheDestination) {
  std::string path = Write("n.rar", rartest::MakeRar({{"../../up.txt", "u"},
                                                      {"/abs/x.txt", "x"},
                                                      {"C:\\win\\y.txt", "y"}},
                                                     version()));
  ASSERT_EQ(Open(path), 0u);
  EXPECT_EQ(ExtractAll(), "../../up.txt=0 /abs/x.txt=0 C:\\win\\y.txt=0 end=10");
  EXPECT_EQ(ReadFile(out_ + "/up.txt"), "u");
  EXPECT_EQ(ReadFile(out_ + "/abs/x.txt"), "x");
  EXPECT_EQ(ReadFile(out_ + "/win/y.txt"), "y");
  EXPECT_FALSE(platform::Exists(dir_ + "/up.txt"));
}

TEST_P(Unrar, OpenResults) {
  std::string good = rartest::MakeRar({{"a", "a"}}, version());
  std::string badMain = good;
  badMain[version() == 5 ? 12 : 10] ^= 1;
  struct Case {
    const char* name;
    std::string bytes;
    unsigned result;
  };
  const Case cases[] = {
      {"not RAR", "PK\x03\x04 not a rar archive", platform::kRarBadArchive},
      {"empty", "", platform::kRarBadArchive},
      {"marker only", good.substr(0, version() == 5 ? 8 : 7), platform::kRarBadData},
      {"main header damaged", badMain, platform::kRarBadData},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Open(Write("o.rar", c.bytes)), c.result);
    EXPECT_EQ(arc_, nullptr);
  }
  EXPECT_EQ(Open(dir_ + "/missing.rar"), unsigned(platform::kRarEOpen));
}

TEST_P(Unrar, ArchiveFlagsAndComment) {
  rartest::Options o;
  o.version = version();
  o.flags = rartest::kLocked | rartest::kSolid | rartest::kRecovery;
  o.comment = "made for the tests";
  ASSERT_EQ(Open(Write("f.rar", rartest::MakeRar({{"a", "a"}}, o).front())), 0u);
  unsigned want = platform::kRarArcLock | platform::kRarArcSolid | platform::kRarArcRecovery |
                  platform::kRarArcComment;
  if (version() == 5) want |= platform::kRarArcNewNumbering;
  EXPECT_EQ(open_.flags, want);
  EXPECT_EQ(open_.cmtState, 1u);
  EXPECT_STREQ(comment_, "made for the tests");
  EXPECT_EQ(open_.cmtSize, 19u);
  EXPECT_EQ(ExtractAll(), "a=0 end=10") << "the comment is not a member";

  platform::RARCloseArchive(arc_);
  o.comment = std::string(100, 'c');
  ASSERT_EQ(Open(Write("g.rar", rartest::MakeRar({{"a", "a"}}, o).front())), 0u);
  EXPECT_EQ(open_.cmtState, unsigned(platform::kRarSmallBuf));
  EXPECT_EQ(std::string(comment_), std::string(63, 'c'));
}

TEST_P(Unrar, CrcErrorKeepsTheDataAndIsReported) {
  rartest::Options o;
  o.version = version();
  o.badFileCrc = true;
  ASSERT_EQ(Open(Write("c.rar", rartest::MakeRar({{"a", "abc"}}, o).front())), 0u);
  EXPECT_EQ(ExtractAll(), "a=12 end=10");
  EXPECT_EQ(ReadFile(out_ + "/a"), "abc");
}

TEST_P(Unrar, EncryptedMembersAreRefusedWithoutWritingAnything) {
  std::string path = Write("e.rar", rartest::MakeRar({{"plain", "p"},
                                                      {"secret", "ssssss", false, true},
                                                      {"after", "a"}},
                                                     version()));
  ASSERT_EQ(Open(path), 0u);
  EXPECT_EQ(ExtractAll(), "plain=0 secret=22 after=0 end=10");
  EXPECT_EQ(ev_.log, std::vector<std::string>{"password"});
  platform::RARCloseArchive(arc_);
  ASSERT_EQ(Open(path), 0u);
  EXPECT_EQ(ExtractAll("placeholder"), "plain=0 secret=12 after=0 end=10");
  EXPECT_FALSE(platform::Exists(out_ + "/secret"));
}

TEST_P(Unrar, EncryptedHeaders) {
  rartest::Options o;
  o.version = version();
  o.encryptedHeaders = true;
  std::string path = Write("h.rar", rartest::MakeRar({{"a", "a"}}, o).front());
  if (version() == 5) {
    EXPECT_EQ(Open(path), unsigned(platform::kRarMissingPassword));
    return;
  }
  ASSERT_EQ(Open(path), 0u);
  EXPECT_EQ(open_.flags, unsigned(platform::kRarArcEncryptedHeaders));
  platform::RarHeaderData h;
  EXPECT_EQ(platform::RARReadHeader(arc_, &h), platform::kRarMissingPassword);
  platform::RARSetPassword(arc_, "x");
  EXPECT_EQ(platform::RARReadHeader(arc_, &h), platform::kRarBadPassword);
}

TEST_P(Unrar, DamagedArchives) {
  std::string good = rartest::MakeRar({{"first", "1111"}, {"second", std::string(500, '2')}}, version());
  size_t second = good.find("second");
  // Data cut: the member is written as far as it goes and reported.
  ASSERT_EQ(Open(Write("d.rar", good.substr(0, good.size() - 300))), 0u);
  EXPECT_EQ(ExtractAll(), "first=0 second=12 end=10");
  EXPECT_EQ(ReadFile(out_ + "/second").size(), 0u);
  platform::RARCloseArchive(arc_);
  // A damaged header ends the walk with 12.
  std::string bad = good;
  bad[second] ^= 0x20;
  ASSERT_EQ(Open(Write("h.rar", bad)), 0u);
  EXPECT_EQ(ExtractAll(), "first=0 end=12");
  platform::RARCloseArchive(arc_);
  // A header cut short likewise.
  ASSERT_EQ(Open(Write("t.rar", good.substr(0, second - 3))), 0u);
  EXPECT_EQ(ExtractAll(), "first=0 end=12");
}

TEST_P(Unrar, PackedMembersGoToTheUnpacker) {
  // Garbage for packed data: the unpacker must fail cleanly, and the stored member after
  // it is still read by our own walk.
  std::string noise;
  for (int i = 0; i < 3000; ++i) noise += char((i * 2654435761u) >> 13);
  rartest::Member packed{"packed", noise};
  packed.packed = true;
  ASSERT_EQ(Open(Write("p.rar", rartest::MakeRar({{"first", "1"}, packed, {"last", "L"}},
                                                   version()))),
            0u);
  platform::RarHeaderData h;
  ASSERT_EQ(platform::RARReadHeader(arc_, &h), 0);
  EXPECT_EQ(platform::RARProcessFile(arc_, platform::kRarExtract, out_.c_str(), nullptr), 0);
  ASSERT_EQ(platform::RARReadHeader(arc_, &h), 0);
  EXPECT_EQ(h.method, 0x33u);
  int r = platform::RARProcessFile(arc_, platform::kRarExtract, out_.c_str(), nullptr);
  EXPECT_TRUE(r == platform::kRarBadData || r == platform::kRarUnknownFormat ||
              r == platform::kRarUnknown)
      << r;
  ASSERT_EQ(platform::RARReadHeader(arc_, &h), 0);
  EXPECT_EQ(platform::RARProcessFile(arc_, platform::kRarExtract, out_.c_str(), nullptr), 0);
  EXPECT_EQ(ReadFile(out_ + "/last"), "L");
}

TEST_P(Unrar, TestAndSkipWriteNothing) {
  ASSERT_EQ(Open(Write("t.rar", rartest::MakeRar({{"a", "alpha"}, {"b", "beta"}}, version()))), 0u);
  platform::RarHeaderData h;
  ASSERT_EQ(platform::RARReadHeader(arc_, &h), 0);
  EXPECT_EQ(platform::RARProcessFile(arc_, platform::kRarTest, out_.c_str(), nullptr), 0);
  ASSERT_EQ(platform::RARReadHeader(arc_, &h), 0);
  EXPECT_EQ(platform::RARProcessFile(arc_, platform::kRarSkip, out_.c_str(), nullptr), 0);
  EXPECT_EQ(platform::RARReadHeader(arc_, &h), platform::kRarEndArchive);
  EXPECT_EQ(ev_.data, "alpha");
  std::vector<platform::FolderEntry> list;
  platform::ListFolder(out_, list);
  EXPECT_TRUE(list.empty());
}

TEST_P(Unrar, ExtractionBudgetIsAWriteError) {
  setenv("AVCORE_EXTRACT_LIMIT", "100", 1);
  plugin::BeginCall();
  ASSERT_EQ(Open(Write("b.rar", rartest::MakeRar({{"big", std::string(5000, 'b')}}, version()))), 0u);
  EXPECT_EQ(ExtractAll(), "big=19 end=10");
  EXPECT_EQ(ReadFile(out_ + "/big"), std::string(100, 'b'));
}

class UnrarVolumes : public Unrar {
 protected:
  // Three members over four volumes of 1000 data bytes: "a" crosses the first boundary,
  // "b" the second and third.
  std::vector<std::string> Set(bool newNaming = true) {
    rartest::Options o;
    o.version = version();
    o.volumeSize = 1000;
    o.newNaming = newNaming;
    members_ = {{"a", std::string(1500, 'a')}, {"b", std::string(2000, 'b')}, {"c", "cc"}};
    return rartest::MakeRar(members_, o);
  }
  std::vector<rartest::Member> members_;
};

INSTANTIATE_TEST_SUITE_P(Formats, UnrarVolumes, ::testing::Values(4, 5),
                         [](const auto& info) { return "Rar" + std::to_string(info.param); });

TEST_P(UnrarVolumes, FollowsTheSetAndTellsEachVolume) {
  std::vector<std::string> vols = Set();
  ASSERT_EQ(vols.size(), 4u);
  ASSERT_EQ(Open(WriteSet("v", vols)), 0u);
  EXPECT_EQ(open_.flags & (platform::kRarArcVolume | platform::kRarArcFirstVolume |
                           platform::kRarArcNewNumbering),
            unsigned(platform::kRarArcVolume | platform::kRarArcFirstVolume |
                     platform::kRarArcNewNumbering));
  EXPECT_EQ(ExtractAll(), "a=0 b=0 c=0 end=10");
  EXPECT_EQ(ev_.log, (std::vector<std::string>{"notify v.part2.rar", "notify v.part3.rar",
                                               "notify v.part4.rar"}));
  for (const auto& m : members_) EXPECT_TRUE(ReadFile(out_ + "/" + m.name) == m.data) << m.name;
}

TEST_P(UnrarVolumes, OldNamingCountsR00Upwards) {
  std::vector<std::string> vols = Set(false);
  if (version() == 5) GTEST_SKIP() << "RAR 5 always names volumes by number";
  Write("old.rar", vols[0]);
  Write("old.r00", vols[1]);
  Write("old.r01", vols[2]);
  Write("old.r02", vols[3]);
  ASSERT_EQ(Open(dir_ + "/old.rar"), 0u);
  EXPECT_EQ(open_.flags & platform::kRarArcNewNumbering, 0u);
  EXPECT_EQ(ExtractAll(), "a=0 b=0 c=0 end=10");
  EXPECT_EQ(ev_.log, (std::vector<std::string>{"notify old.r00", "notify old.r01", "notify old.r02"}));
}

TEST_P(UnrarVolumes, RefusedVolumeEndsTheMember) {
  std::vector<std::string> vols = Set();
  vols.resize(2);  // the third volume is missing
  ASSERT_EQ(Open(WriteSet("m", vols)), 0u);
  // The walk cannot go past the missing volume either; it asks again.
  EXPECT_EQ(ExtractAll(), "a=0 b=15 end=15");
  EXPECT_EQ(ev_.log, (std::vector<std::string>{"notify m.part2.rar", "ask m.part3.rar",
                                               "ask m.part3.rar"}));
  EXPECT_TRUE(ReadFile(out_ + "/a") == members_[0].data);
  EXPECT_EQ(ReadFile(out_ + "/b"), std::string(500, 'b'));  // the part that was there
}

TEST_P(UnrarVolumes, AnsweredRequestOpensTheNamedVolume) {
  std::vector<std::string> vols = Set();
  std::string first = WriteSet("w", {vols[0], vols[1]});
  platform::MakeFolder(dir_ + "/disk2");
  Write("disk2/w.part3.rar", vols[2]);
  Write("disk2/w.part4.rar", vols[3]);
  ev_.askReply = 0;
  ev_.askName = dir_ + "/disk2/w.part3.rar";
  ASSERT_EQ(Open(first), 0u);
  EXPECT_EQ(ExtractAll(), "a=0 b=0 c=0 end=10");
  EXPECT_EQ(ev_.log, (std::vector<std::string>{"notify w.part2.rar", "ask w.part3.rar",
                                               "notify w.part3.rar", "notify w.part4.rar"}));
  EXPECT_TRUE(ReadFile(out_ + "/b") == members_[1].data);
}

}  // namespace
