#include "platform/registry/registry.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/tests/temp_folder.h"

namespace reg = platform::registry;
using reg::Status;

namespace {

class HiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_ + "/state/mailconsole/registry.db";
    ASSERT_EQ(hive_.Open(path_), Status::kOk) << hive_.LastError();
  }
  void TearDown() override { hive_.Close(); }
  scratch::TempFolder tmp_{"registry-test-"};
  const std::string dir_ = tmp_.path();
  std::string path_;
  reg::Hive hive_;
};

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST_F(HiveTest, FileAndFolderAreTheOwnersOnly) {
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((dir_ + "/state/mailconsole").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(HiveTest, KeysIgnoreLetterCaseAndKeepTheirSpelling) {
  ASSERT_EQ(hive_.CreateKey("SOFTWARE\\ORNEL\\ROZ"), Status::kOk);
  ASSERT_EQ(hive_.CreateKey("software\\ornel\\roz\\Lists\\"), Status::kOk);
  std::string stored;
  ASSERT_EQ(hive_.KeyPath("Software\\Ornel\\Roz\\LISTS", stored), Status::kOk);
  EXPECT_EQ(stored, "SOFTWARE\\ORNEL\\ROZ\\Lists");
  EXPECT_EQ(hive_.KeyExists("\\software\\ORNEL"), Status::kOk);
  EXPECT_EQ(hive_.KeyExists("software\\ornel\\other"), Status::kNotFound);
}

TEST_F(HiveTest, SubkeysEnumerateInNameOrderIgnoringCase) {
  for (const char* name : {"b", "_x", "Z", "A", "c"})
    ASSERT_EQ(hive_.CreateKey(std::string("K\\") + name), Status::kOk);
  ASSERT_EQ(hive_.CreateKey("K\\b\\deeper"), Status::kOk);
  std::vector<std::string> names;
  ASSERT_EQ(hive_.EnumSubkeys("k", names), Status::kOk);
  // Upper-cased order, as the registry sorts: '_' comes after the letters.
  EXPECT_EQ(names, (std::vector<std::string>{"A", "b", "c", "Z", "_x"}));
  ASSERT_EQ(hive_.EnumSubkeys("", names), Status::kOk);
  EXPECT_EQ(names, std::vector<std::string>{"K"});
  EXPECT_EQ(hive_.EnumSubkeys("missing", names), Status::kNotFound);
}

TEST_F(HiveTest, ValuesKeepTypeAndExactBytes) {
  ASSERT_EQ(hive_.CreateKey("K"), Status::kOk);
  const std::vector<reg::Value> cases = {
      {"Text", reg::kRegSz, "abc"},
      {"Trailing", reg::kRegSz, std::string("abc\0", 4)},
      {"Blob", reg::kRegBinary, std::string("\0\xff\0", 3)},
      {"Empty", reg::kRegBinary, ""},
      {"Multi", reg::kRegMultiSz, std::string("a\0b", 3)},
      {"Port", reg::kRegDword, reg::DwordBytes(25)},
      {"", reg::kRegSz, "default"},
  };
  for (const reg::Value& v : cases) ASSERT_EQ(hive_.SetValue("K", v.name, v.type, v.data), Status::kOk);
  for (const reg::Value& v : cases) {
    reg::Value got;
    ASSERT_EQ(hive_.GetValue("k", v.name, got), Status::kOk) << v.name;
    EXPECT_EQ(got.type, v.type) << v.name;
    EXPECT_EQ(got.data, v.data) << v.name;
  }
  std::vector<reg::Value> all;
  ASSERT_EQ(hive_.EnumValues("K", all), Status::kOk);
  ASSERT_EQ(all.size(), cases.size());
  EXPECT_EQ(all.front().name, "");
  EXPECT_EQ(all.back().name, "Trailing");
}

TEST_F(HiveTest, ValueNamesIgnoreCaseAndKeepFirstSpelling) {
  ASSERT_EQ(hive_.CreateKey("K"), Status::kOk);
  ASSERT_EQ(hive_.SetValue("K", "PortNo", reg::kRegDword, reg::DwordBytes(25)), Status::kOk);
  ASSERT_EQ(hive_.SetValue("K", "PORTNO", reg::kRegSz, "x"), Status::kOk);
  std::vector<reg::Value> all;
  ASSERT_EQ(hive_.EnumValues("K", all), Status::kOk);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].name, "PortNo");
  EXPECT_EQ(all[0].type, reg::kRegSz);
  EXPECT_EQ(hive_.DeleteValue("K", "portno"), Status::kOk);
  EXPECT_EQ(hive_.DeleteValue("K", "portno"), Status::kNotFound);
}

TEST_F(HiveTest, WritingToAMissingKeyCreatesNothing) {
  EXPECT_EQ(hive_.SetValue("SOFTWARE\\Missing", "A", reg::kRegDword, reg::DwordBytes(1)),
            Status::kNotFound);
  EXPECT_EQ(hive_.KeyExists("SOFTWARE"), Status::kNotFound);
  EXPECT_EQ(hive_.SetValue("", "A", reg::kRegDword, reg::DwordBytes(1)), Status::kInvalidPath);
}

TEST_F(HiveTest, DeleteKeyTakesTheSubtreeAndNothingBeside) {
  for (const char* k : {"R\\ROZ\\Lists\\a", "R\\ROZ2", "R\\ROZ]"}) ASSERT_EQ(hive_.CreateKey(k), Status::kOk);
  ASSERT_EQ(hive_.SetValue("R\\ROZ\\Lists\\a", "v", reg::kRegSz, "1"), Status::kOk);
  ASSERT_EQ(hive_.SetValue("R\\ROZ2", "v", reg::kRegSz, "2"), Status::kOk);
  ASSERT_EQ(hive_.DeleteKey("r\\roz"), Status::kOk);
  std::vector<std::string> names;
  ASSERT_EQ(hive_.EnumSubkeys("R", names), Status::kOk);
  EXPECT_EQ(names, (std::vector<std::string>{"ROZ2", "ROZ]"}));
  reg::Value v;
  EXPECT_EQ(hive_.GetValue("R\\ROZ\\Lists\\a", "v", v), Status::kNotFound);
  EXPECT_EQ(hive_.GetValue("R\\ROZ2", "v", v), Status::kOk);
  // A key made again after deletion starts empty.
  ASSERT_EQ(hive_.CreateKey("R\\ROZ\\Lists\\a"), Status::kOk);
  EXPECT_EQ(hive_.GetValue("R\\ROZ\\Lists\\a", "v", v), Status::kNotFound);
  EXPECT_EQ(hive_.DeleteKey("R\\nothing"), Status::kNotFound);
  EXPECT_EQ(hive_.DeleteKey(""), Status::kInvalidPath);
}

TEST_F(HiveTest, KeyPathsAreCheckedBeforeUse) {
  std::string deep300, deep513;
  for (int i = 0; i < 300; ++i) deep300 += (i ? "\\k" : "k");
  for (int i = 0; i < 513; ++i) deep513 += (i ? "\\k" : "k");
  struct Case {
    std::string path;
    Status expected;
  };
  const Case cases[] = {
      {"a\\..\\b", Status::kInvalidPath},
      {"a\\.", Status::kInvalidPath},
      {"a\\\\b", Status::kInvalidPath},
      {std::string("a\0b", 3), Status::kInvalidPath},
      {"a\\" + std::string(256, 'n'), Status::kInvalidPath},
      {"a\\" + std::string(255, 'n'), Status::kOk},
      {deep513, Status::kInvalidPath},
      {deep300, Status::kOk},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hive_.CreateKey(c.path), c.expected) << c.path.substr(0, 40);
    if (c.expected != Status::kOk) {
      EXPECT_FALSE(hive_.LastError().empty());
    }
  }
  ASSERT_EQ(hive_.SetValue(deep300, "v", reg::kRegSz, "deep"), Status::kOk);
  reg::Value v;
  ASSERT_EQ(hive_.GetValue(deep300, "v", v), Status::kOk);
  EXPECT_EQ(v.data, "deep");
  EXPECT_EQ(hive_.DeleteKey("k"), Status::kOk);
}

TEST_F(HiveTest, ClassesRootLivesUnderSoftwareClasses) {
  ASSERT_EQ(hive_.CreateKey("HKEY_CLASSES_ROOT\\htmlfile\\shell\\open\\command"), Status::kOk);
  ASSERT_EQ(hive_.SetValue("HKEY_CLASSES_ROOT\\htmlfile\\shell\\open\\command", "", reg::kRegSz,
                           "xdg-open"),
            Status::kOk);
  reg::Value v;
  ASSERT_EQ(hive_.GetValue("SOFTWARE\\Classes\\htmlfile\\shell\\open\\command", "", v), Status::kOk);
  EXPECT_EQ(v.data, "xdg-open");
}

TEST(HivePath, NormalizingANormalPathChangesNothing) {
  const char* inputs[] = {"HKEY_CLASSES_ROOT", "\\HKEY_CLASSES_ROOT\\x", "\\\\hkey_classes_root",
                          "SOFTWARE\\Classes", "a\\HKEY_CLASSES_ROOT", "\\a\\b\\"};
  for (const char* in : inputs) {
    std::string once, twice;
    ASSERT_TRUE(reg::NormalizeKeyPath(in, once)) << in;
    ASSERT_TRUE(reg::NormalizeKeyPath(once, twice)) << in;
    EXPECT_EQ(once, twice) << in;
  }
  std::string out;
  ASSERT_TRUE(reg::NormalizeKeyPath("\\HKEY_CLASSES_ROOT\\x", out));
  EXPECT_EQ(out, "SOFTWARE\\Classes\\x");
}

TEST_F(HiveTest, AMegabyteValueRoundTrips) {
  ASSERT_EQ(hive_.CreateKey("K"), Status::kOk);
  std::string big(1 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = char(i * 7 + (i >> 11));
  ASSERT_EQ(hive_.SetValue("K", "Big", reg::kRegBinary, big), Status::kOk);
  reg::Hive other;
  ASSERT_EQ(other.Open(path_), Status::kOk);
  reg::Value v;
  ASSERT_EQ(other.GetValue("K", "Big", v), Status::kOk);
  EXPECT_TRUE(v.data == big);
}

TEST_F(HiveTest, TransactionIsAllOrNothing) {
  ASSERT_EQ(hive_.CreateKey("K"), Status::kOk);
  {
    reg::Hive::Transaction change(hive_);
    ASSERT_EQ(change.status(), Status::kOk);
    ASSERT_EQ(hive_.SetValue("K", "a", reg::kRegSz, "1"), Status::kOk);
    ASSERT_EQ(hive_.CreateKey("K\\sub"), Status::kOk);
  }  // not committed
  reg::Value v;
  EXPECT_EQ(hive_.GetValue("K", "a", v), Status::kNotFound);
  EXPECT_EQ(hive_.KeyExists("K\\sub"), Status::kNotFound);
  {
    reg::Hive::Transaction change(hive_);
    ASSERT_EQ(hive_.SetValue("K", "a", reg::kRegSz, "1"), Status::kOk);
    ASSERT_EQ(change.Commit(), Status::kOk);
  }
  EXPECT_EQ(hive_.GetValue("K", "a", v), Status::kOk);
}

TEST_F(HiveTest, ALockedHiveStillReadsAndRefusesWritesClearly) {
  ASSERT_EQ(hive_.CreateKey("K"), Status::kOk);
  ASSERT_EQ(hive_.SetValue("K", "a", reg::kRegSz, "old"), Status::kOk);
  reg::Hive holder;
  ASSERT_EQ(holder.Open(path_), Status::kOk);
  reg::Hive::Transaction held(holder);
  ASSERT_EQ(held.status(), Status::kOk);
  ASSERT_EQ(holder.SetValue("K", "a", reg::kRegSz, "pending"), Status::kOk);

  hive_.SetBusyTimeoutMs(50);
  EXPECT_EQ(hive_.SetValue("K", "a", reg::kRegSz, "new"), Status::kBusy);
  EXPECT_NE(hive_.LastError().find("locked by another process"), std::string::npos);
  reg::Value v;
  ASSERT_EQ(hive_.GetValue("K", "a", v), Status::kOk);
  EXPECT_EQ(v.data, "old");
  ASSERT_EQ(held.Commit(), Status::kOk);
  EXPECT_EQ(hive_.SetValue("K", "a", reg::kRegSz, "new"), Status::kOk);
}

TEST(HiveOpen, DamagedOrForeignFilesAreRefusedAndKept) {
  scratch::TempFolder tmp("registry-test-");
  const std::string& dir = tmp.path();
  std::string garbage = dir + "/garbage.db";
  std::string content(8192, 'x');
  std::ofstream(garbage, std::ios::binary) << content;

  std::string foreign = dir + "/foreign.db";
  sqlite3* db;
  ASSERT_EQ(sqlite3_open(foreign.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t(x); INSERT INTO t VALUES(1);", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  std::string foreignBytes = ReadAll(foreign);

  reg::Hive hive;
  EXPECT_EQ(hive.Open(garbage), Status::kCorrupt);
  EXPECT_NE(hive.LastError().find(garbage), std::string::npos);
  EXPECT_FALSE(hive.IsOpen());
  EXPECT_EQ(ReadAll(garbage), content);
  reg::Value v;
  EXPECT_EQ(hive.GetValue("K", "a", v), Status::kError);

  EXPECT_EQ(hive.Open(foreign), Status::kCorrupt);
  EXPECT_EQ(ReadAll(foreign), foreignBytes);
}

// Runs `body` in a child process; the child's exit status is 0 when body returns true.
// The parent must hold no open hive across the fork.
pid_t Spawn(const std::function<bool()>& body) {
  pid_t pid = fork();
  if (pid == 0) _exit(body() ? 0 : 1);
  return pid;
}

TEST_F(HiveTest, TwoProcessesWritingTheSameKeysLoseNothing) {
  ASSERT_EQ(hive_.CreateKey("Shared"), Status::kOk);
  hive_.Close();
  constexpr int kWrites = 200;
  auto writer = [&](int id) {
    return [&, id] {
      reg::Hive h;
      if (h.Open(path_) != Status::kOk) return false;
      for (int i = 0; i < kWrites; ++i) {
        std::string sub = "Shared\\k" + std::to_string(i % 10);
        if (h.CreateKey(sub) != Status::kOk) return false;
        std::string name = "p" + std::to_string(id) + "_" + std::to_string(i);
        if (h.SetValue(sub, name, reg::kRegDword, reg::DwordBytes(uint32_t(i))) != Status::kOk) return false;
        if (h.SetValue("Shared", "last", reg::kRegSz, name) != Status::kOk) return false;
      }
      return true;
    };
  };
  pid_t a = Spawn(writer(1)), b = Spawn(writer(2));
  int sa = -1, sb = -1;
  waitpid(a, &sa, 0);
  waitpid(b, &sb, 0);
  EXPECT_TRUE(WIFEXITED(sa) && WEXITSTATUS(sa) == 0);
  EXPECT_TRUE(WIFEXITED(sb) && WEXITSTATUS(sb) == 0);

  ASSERT_EQ(hive_.Open(path_), Status::kOk);
  std::vector<std::string> subs;
  ASSERT_EQ(hive_.EnumSubkeys("Shared", subs), Status::kOk);
  EXPECT_EQ(subs.size(), 10u);
  size_t total = 0;
  for (const std::string& s : subs) {
    std::vector<reg::Value> values;
    ASSERT_EQ(hive_.EnumValues("Shared\\" + s, values), Status::kOk);
    total += values.size();
  }
  EXPECT_EQ(total, size_t(2 * kWrites));
  reg::Value last;
  ASSERT_EQ(hive_.GetValue("Shared", "last", last), Status::kOk);
  EXPECT_TRUE(last.data == "p1_199" || last.data == "p2_199") << last.data;
}

TEST_F(HiveTest, AProcessKilledWhileWritingLeavesAWholeValue) {
  ASSERT_EQ(hive_.CreateKey("K"), Status::kOk);
  const size_t kSize = 256 * 1024;
  ASSERT_EQ(hive_.SetValue("K", "v", reg::kRegBinary, std::string(kSize, 'a')), Status::kOk);
  hive_.Close();  // no connection may cross a fork
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t pid = Spawn([&] {
    reg::Hive h;
    if (h.Open(path_) != Status::kOk) return false;
    for (int i = 0;; ++i) {
      if (h.SetValue("K", "v", reg::kRegBinary, std::string(kSize, i % 2 ? 'a' : 'b')) != Status::kOk)
        return false;
      if (i == 3 && write(ready[1], "x", 1) != 1) return false;
    }
  });
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  usleep(20000);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  close(ready[0]);
  close(ready[1]);

  ASSERT_EQ(hive_.Open(path_), Status::kOk);
  reg::Value v;
  ASSERT_EQ(hive_.GetValue("K", "v", v), Status::kOk);
  ASSERT_EQ(v.data.size(), kSize);
  EXPECT_TRUE(v.data == std::string(kSize, 'a') || v.data == std::string(kSize, 'b'));
  sqlite3* db;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* stmt;
  ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &stmt, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)), "ok");
  sqlite3_finalize(stmt);
  sqlite3_close(db);
}

TEST(HivePath, DefaultFollowsTheEnvironment) {
  std::string saved = platform::GetEnv("MAILCONSOLE_REGISTRY");
  setenv("MAILCONSOLE_REGISTRY", "/srv/hive.db", 1);
  EXPECT_EQ(reg::DefaultHivePath(), "/srv/hive.db");
  unsetenv("MAILCONSOLE_REGISTRY");
  if (geteuid() != 0) {
    std::string savedState = platform::GetEnv("XDG_STATE_HOME");
    setenv("XDG_STATE_HOME", "/x/state", 1);
    EXPECT_EQ(reg::DefaultHivePath(), "/x/state/mailconsole/registry.db");
    if (savedState.empty()) {
      unsetenv("XDG_STATE_HOME");
    } else {
      setenv("XDG_STATE_HOME", savedState.c_str(), 1);
    }
  }
  if (!saved.empty()) setenv("MAILCONSOLE_REGISTRY", saved.c_str(), 1);
}

}  // namespace
