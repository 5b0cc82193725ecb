#include "console/store/file_tree_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "console/store/tests/test_support.h"
#include "platform/fs.h"

namespace {

using store::testing::ReadAll;
using store::testing::TempFolder;
using store::testing::WriteAll;

constexpr char kRoz[] = "SOFTWARE\\ORNEL\\ROZ";

class FileTreeTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(tree_.CreateKey(kRoz)) << tree_.LastError(); }
  std::string Folder(const std::string& rel = "") const {
    return tmp_ / ("reg/SOFTWARE/ORNEL/ROZ" + (rel.empty() ? "" : "/" + rel));
  }
  TempFolder tmp_;
  store::FileTreeStore tree_{tmp_.path()};
};

TEST_F(FileTreeTest, ValuesAreOneFileEach) {
  ASSERT_TRUE(tree_.WriteDword(kRoz, "Vrfy", 4294967295u));
  ASSERT_TRUE(tree_.WriteString(kRoz, "HostName", "mail.example"));
  ASSERT_TRUE(tree_.WriteBinary(kRoz, "DomainNamesAreLocal", std::string("a\0b\0", 4)));
  ASSERT_TRUE(tree_.WriteMulti(kRoz, "Listen", std::string("x 1\0y 2", 7)));
  EXPECT_EQ(ReadAll(Folder("Vrfy.1")), "4294967295");
  EXPECT_EQ(ReadAll(Folder("HostName.2")), "mail.example");
  EXPECT_EQ(ReadAll(Folder("DomainNamesAreLocal.0")), std::string("a\0b\0", 4));
  EXPECT_EQ(ReadAll(Folder("Listen.0")), std::string("x 1\0y 2", 7));
  // The lock files stay; no temporary file is left behind.
  EXPECT_TRUE(platform::IsFile(Folder("Vrfy.lck")));
  EXPECT_FALSE(platform::Exists(Folder("Vrfy.1.tmp")));
  struct stat st;
  ASSERT_EQ(stat(Folder("HostName.2").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_EQ(tree_.ReadDword(kRoz, "Vrfy", 1), 4294967295u);
  EXPECT_EQ(tree_.ReadString(kRoz, "HostName", "", 256), "mail.example");
  EXPECT_EQ(tree_.ReadBinary(kRoz, "DomainNamesAreLocal", "", 16384), std::string("a\0b\0", 4));
}

TEST_F(FileTreeTest, MissingFilesAndKeysYieldTheDefault) {
  EXPECT_EQ(tree_.ReadDword(kRoz, "Vrfy", 1), 1u);
  EXPECT_EQ(tree_.ReadDword("SOFTWARE\\ORNEL\\Nothing", "PortNo", 25), 25u);
  EXPECT_EQ(tree_.ReadString(kRoz, "PostMaster", "administrator", 256), "administrator");
  EXPECT_EQ(tree_.ReadBinary(kRoz, "MailInCopy", "d", 4096), "d");
  EXPECT_FALSE(tree_.LastError().empty());
}

TEST_F(FileTreeTest, ReadsFollowTheFileFormats) {
  struct Case {
    const char* file;
    const char* content;
    uint32_t dword;
  };
  const Case dwords[] = {{"a.1", " 42\n", 42}, {"b.1", "12x", 7}, {"c.1", "", 7},
                         {"d.1", "4294967296", 7}, {"e.1", "-1", 7}};
  for (const Case& c : dwords) {
    WriteAll(Folder(c.file), c.content);
    EXPECT_EQ(tree_.ReadDword(kRoz, std::string(c.file, 1), 7), c.dword) << c.content;
  }
  // One line, at most capacity - 1 characters.
  WriteAll(Folder("s.2"), "abcdef\r\nsecond");
  EXPECT_EQ(tree_.ReadString(kRoz, "s", "", 100), "abcdef");
  EXPECT_EQ(tree_.ReadString(kRoz, "s", "", 4), "abc");
  // A folder is no value.
  ASSERT_TRUE(platform::MakeFolder(Folder("dir.2")));
  EXPECT_EQ(tree_.ReadString(kRoz, "dir", "default", 100), "default");
  // Binary: up to the capacity.
  WriteAll(Folder("b.0"), "0123456789");
  EXPECT_EQ(tree_.ReadBinary(kRoz, "b", "", 4), "0123");
}

TEST_F(FileTreeTest, WritesToAMissingKeyAreDropped) {
  EXPECT_FALSE(tree_.WriteDword("SOFTWARE\\ORNEL\\ROZ\\Lists\\none", "NoFrom", 1));
  EXPECT_FALSE(platform::Exists(Folder("Lists")));
  EXPECT_NE(tree_.LastError().find("no key"), std::string::npos);
}

TEST_F(FileTreeTest, ReservedComponentsCarryThePrefix) {
  ASSERT_TRUE(tree_.CreateKey("SOFTWARE\\ORNEL\\ROZ\\Lists\\con.example\\Members\\aux@x.example"));
  ASSERT_TRUE(tree_.CreateKey("SOFTWARE\\ORNEL\\ROZ\\Lists\\conference"));
  EXPECT_TRUE(platform::IsFolder(Folder("Lists/@con.example/Members/@aux@x.example")));
  EXPECT_TRUE(platform::IsFolder(Folder("Lists/conference")));
  EXPECT_EQ(tree_.EnumSubkeys("SOFTWARE\\ORNEL\\ROZ\\Lists"),
            (std::vector<std::string>{"@con.example", "conference"}));
  // The stored name maps to itself, so enumerated names can be used as keys again.
  EXPECT_TRUE(tree_.WriteDword("SOFTWARE\\ORNEL\\ROZ\\Lists\\@con.example", "NoFrom", 1));
  EXPECT_EQ(tree_.ReadDword("SOFTWARE\\ORNEL\\ROZ\\Lists\\con.example", "NoFrom", 0), 1u);

  tree_.SetReservedPrefix("_");
  ASSERT_TRUE(tree_.CreateKey("SOFTWARE\\ORNEL\\ROZ\\Lists\\nul"));
  EXPECT_TRUE(platform::IsFolder(Folder("Lists/_nul")));
}

TEST_F(FileTreeTest, LetterCaseOfExistingFoldersAndFilesIsIgnored) {
  ASSERT_TRUE(tree_.CreateKey("software\\ornel\\roz\\aliases"));
  EXPECT_TRUE(platform::IsFolder(Folder("aliases")));
  EXPECT_FALSE(platform::Exists(tmp_ / "reg/software"));
  ASSERT_TRUE(tree_.WriteString("Software\\Ornel\\Roz\\ALIASES", "Alias", "a@x"));
  ASSERT_TRUE(tree_.WriteString(kRoz + std::string("\\Aliases"), "ALIAS", "b@x"));
  EXPECT_EQ(ReadAll(Folder("aliases/Alias.2")), "b@x");
  EXPECT_FALSE(platform::Exists(Folder("aliases/ALIAS.2")));
}

TEST_F(FileTreeTest, SubkeysAreFoldersInNameOrder) {
  for (const char* k : {"b", "A", "_z", "C"}) ASSERT_TRUE(tree_.CreateKey(std::string(kRoz) + "\\Aliases\\" + k));
  ASSERT_TRUE(tree_.WriteDword(std::string(kRoz) + "\\Aliases", "file", 1));
  EXPECT_EQ(tree_.EnumSubkeys(std::string(kRoz) + "\\Aliases"),
            (std::vector<std::string>{"A", "b", "C", "_z"}));
  EXPECT_TRUE(tree_.EnumSubkeys("SOFTWARE\\ORNEL\\None").empty());
}

TEST_F(FileTreeTest, DeleteValueAndDeleteKey) {
  for (char s : {'0', '1', '2'}) WriteAll(Folder(std::string("v.") + s), "1");
  EXPECT_TRUE(tree_.DeleteValue(kRoz, "v"));
  for (char s : {'0', '1', '2'}) EXPECT_FALSE(platform::Exists(Folder(std::string("v.") + s)));
  EXPECT_FALSE(tree_.DeleteValue(kRoz, "v"));

  std::string list = std::string(kRoz) + "\\Lists\\l@x";
  ASSERT_TRUE(tree_.CreateKey(list + "\\Members\\m@x\\deeper"));
  ASSERT_TRUE(tree_.WriteDword(list, "NoFrom", 1));
  WriteAll(Folder("Lists/l@x/Members/ext.dat"), "a@x\n");
  EXPECT_TRUE(tree_.DeleteKey(list));
  EXPECT_FALSE(platform::Exists(Folder("Lists/l@x")));
  EXPECT_TRUE(platform::IsFolder(Folder("Lists")));
  EXPECT_FALSE(tree_.DeleteKey(list));
}

TEST_F(FileTreeTest, PathsTheTreeCannotHoldFailClearly) {
  std::string deep = kRoz;
  for (int i = 0; i < 300; ++i) deep += "\\" + std::string(40, 'k');
  const char* bad[] = {"SOFTWARE\\ORNEL\\..\\..\\..\\etc", "SOFTWARE\\ORNEL\\a/b", "SOFTWARE\\ORNEL\\\\x"};
  for (const char* key : bad) {
    EXPECT_FALSE(tree_.CreateKey(key)) << key;
    EXPECT_FALSE(tree_.LastError().empty());
    EXPECT_EQ(tree_.ReadDword(key, "v", 9), 9u);
  }
  EXPECT_FALSE(tree_.CreateKey(deep));
  EXPECT_NE(tree_.LastError().find("too long"), std::string::npos);
  EXPECT_FALSE(platform::Exists(Folder(std::string(40, 'k'))));
  EXPECT_FALSE(tree_.WriteDword(kRoz, "a/b", 1));
  EXPECT_FALSE(platform::Exists(tmp_ / "etc"));
}

TEST(FileTreeSpool, AMissingSpoolFolderIsNotCreated) {
  TempFolder tmp;
  store::FileTreeStore tree(tmp / "unmounted");
  EXPECT_FALSE(tree.CreateKey(kRoz));
  EXPECT_NE(tree.LastError().find("spool folder"), std::string::npos);
  EXPECT_FALSE(platform::Exists(tmp / "unmounted"));
  EXPECT_EQ(tree.ReadDword(kRoz, "Vrfy", 1), 1u);
  EXPECT_FALSE(tree.WriteDword(kRoz, "Vrfy", 0));
}

TEST_F(FileTreeTest, AWriterWaitsWhileAnotherHoldsTheLock) {
  // A lock file left behind by a writer that is gone does not hold anybody up.
  WriteAll(Folder("Vrfy.lck"), "");
  ASSERT_TRUE(tree_.WriteDword(kRoz, "Vrfy", 1));

  int fd = open(Folder("Vrfy.lck").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  struct flock fl = {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  ASSERT_EQ(fcntl(fd, F_OFD_SETLK, &fl), 0);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    store::FileTreeStore other(tmp_.path());
    EXPECT_TRUE(other.WriteDword(kRoz, "Vrfy", 2));
    done = true;
  });
  usleep(50000);
  EXPECT_FALSE(done);
  EXPECT_EQ(ReadAll(Folder("Vrfy.1")), "1");
  close(fd);  // releases the lock
  writer.join();
  EXPECT_EQ(ReadAll(Folder("Vrfy.1")), "2");
}

TEST_F(FileTreeTest, TwoProcessesWritingTheSameKeyLoseNothing) {
  constexpr int kWrites = 150;
  const size_t kSize = 4096;
  auto spawn = [&](char id) {
    pid_t pid = fork();
    if (pid == 0) {
      store::FileTreeStore tree(tmp_.path());
      bool ok = true;
      for (int i = 0; i < kWrites && ok; ++i) {
        ok = tree.WriteDword(kRoz, std::string(1, id) + std::to_string(i), uint32_t(i)) &&
             tree.WriteBinary(kRoz, "shared", std::string(kSize, id));
      }
      _exit(ok ? 0 : 1);
    }
    return pid;
  };
  pid_t a = spawn('a'), b = spawn('b');
  // Readers take no lock, yet always see one whole value.
  for (int i = 0; i < 200; ++i) {
    std::string v = tree_.ReadBinary(kRoz, "shared", "", kSize * 2);
    if (v.empty()) continue;
    ASSERT_TRUE(v == std::string(kSize, 'a') || v == std::string(kSize, 'b')) << v.size();
  }
  int sa, sb;
  waitpid(a, &sa, 0);
  waitpid(b, &sb, 0);
  EXPECT_TRUE(WIFEXITED(sa) && WEXITSTATUS(sa) == 0);
  EXPECT_TRUE(WIFEXITED(sb) && WEXITSTATUS(sb) == 0);
  for (char id : {'a', 'b'})
    for (int i = 0; i < kWrites; ++i)
      EXPECT_EQ(tree_.ReadDword(kRoz, std::string(1, id) + std::to_string(i), 99999), uint32_t(i));
}

}  // namespace
