#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "platform/fs.h"
#include "platform/registry/registry.h"
#include "platform/tests/temp_folder.h"

namespace {

namespace reg = platform::registry;

struct Result {
  int code = -1;
  std::string out, err;
};

std::string Slurp(int fd) {
  std::string s;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) s.append(buf, size_t(n));
  close(fd);
  return s;
}

// Runs mcreg on the given hive, feeding `input` to its standard input.
Result Mcreg(const std::string& hive, std::vector<std::string> args, const std::string& input = "") {
  int in[2], out[2], err[2];
  if (pipe(in) || pipe(out) || pipe(err)) return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
    setenv("MAILCONSOLE_REGISTRY", hive.c_str(), 1);
    std::string program = std::string(AVCORE_BIN_DIR) + "/mcreg";
    std::vector<char*> argv{program.data()};
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (!input.empty() && write(in[1], input.data(), input.size()) < 0) {}
  close(in[1]);
  Result r;
  r.out = Slurp(out[0]);
  r.err = Slurp(err[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

class McregTest : public ::testing::Test {
 protected:
  reg::Value Stored(const std::string& hivePath, const std::string& key, const std::string& name) {
    reg::Hive h;
    reg::Value v;
    EXPECT_EQ(h.Open(hivePath), reg::Status::kOk);
    EXPECT_EQ(h.GetValue(key, name, v), reg::Status::kOk) << key << " " << name;
    return v;
  }
  Result Ok(std::vector<std::string> args, const std::string& input = "") {
    Result r = Mcreg(hive_, std::move(args), input);
    EXPECT_EQ(r.code, 0) << r.err;
    return r;
  }
  scratch::TempFolder tmp_{"mcreg-test-"};
  const std::string dir_ = tmp_.path();
  const std::string hive_ = dir_ + "/registry.db";
};

TEST_F(McregTest, AddStoresEveryTypeAsTheConsoleDoes) {
  const std::string key = "HKLM\\SOFTWARE\\ORNEL\\ROZ";
  Result r = Ok({"add", key, "/v", "Vrfy", "/t", "REG_DWORD", "/d", "0x1a"});
  EXPECT_EQ(r.out, "The operation completed successfully.\n");
  Ok({"add", "SOFTWARE\\ORNEL\\ROZ", "/v", "HostName", "/d", "mail.example"});
  Ok({"add", key, "/v", "Blob", "/t", "reg_binary", "/d", "00ff10"});
  Ok({"add", "hkey_local_machine\\system\\x", "/v", "ListenIP", "/t", "REG_MULTI_SZ", "/d",
      "10.0.0.1 25\\0::1 110"});
  Ok({"add", key, "/ve", "/d", "default"});
  Ok({"add", key, "/v", "Max", "/t", "REG_DWORD", "/d", "4294967295"});
  Ok({"add", key, "/v", "Sep", "/t", "REG_MULTI_SZ", "/s", ",", "/d", "a,b"});

  struct Case {
    const char* key;
    const char* name;
    uint32_t type;
    std::string data;
  };
  const Case cases[] = {
      {"SOFTWARE\\ORNEL\\ROZ", "Vrfy", reg::kRegDword, reg::DwordBytes(26)},
      {"SOFTWARE\\ORNEL\\ROZ", "HostName", reg::kRegSz, "mail.example"},
      {"SOFTWARE\\ORNEL\\ROZ", "Blob", reg::kRegBinary, std::string("\0\xff\x10", 3)},
      {"SYSTEM\\x", "ListenIP", reg::kRegMultiSz, std::string("10.0.0.1 25\0::1 110", 19)},
      {"SOFTWARE\\ORNEL\\ROZ", "", reg::kRegSz, "default"},
      {"SOFTWARE\\ORNEL\\ROZ", "Max", reg::kRegDword, reg::DwordBytes(0xFFFFFFFF)},
      {"SOFTWARE\\ORNEL\\ROZ", "Sep", reg::kRegMultiSz, std::string("a\0b", 3)},
  };
  for (const Case& c : cases) {
    reg::Value v = Stored(hive_, c.key, c.name);
    EXPECT_EQ(v.type, c.type) << c.name;
    EXPECT_EQ(v.data, c.data) << c.name;
  }
}

TEST_F(McregTest, QueryPrintsAsRegExeDoes) {
  Ok({"add", "HKLM\\SOFTWARE\\ORNEL\\ROZ", "/v", "Vrfy", "/t", "REG_DWORD", "/d", "26"});
  Ok({"add", "HKLM\\SOFTWARE\\ORNEL\\ROZ", "/v", "Blob", "/t", "REG_BINARY", "/d", "0aff"});
  Ok({"add", "HKLM\\SOFTWARE\\ORNEL\\ROZ\\Secur", "/v", "SysPassword", "/t", "REG_BINARY", "/d", ""});
  Ok({"add", "HKLM\\SOFTWARE\\ORNEL\\ROZ\\Lists", "/v", "L", "/t", "REG_MULTI_SZ", "/d", "a\\0b"});

  EXPECT_EQ(Ok({"query", "hklm\\software\\ornel\\roz", "/v", "VRFY"}).out,
            "\nHKEY_LOCAL_MACHINE\\SOFTWARE\\ORNEL\\ROZ\n    Vrfy    REG_DWORD    0x1a\n\n");
  EXPECT_EQ(Ok({"query", "SOFTWARE\\ORNEL\\ROZ"}).out,
            "\nHKEY_LOCAL_MACHINE\\SOFTWARE\\ORNEL\\ROZ\n"
            "    Blob    REG_BINARY    0AFF\n"
            "    Vrfy    REG_DWORD    0x1a\n"
            "\n"
            "HKEY_LOCAL_MACHINE\\SOFTWARE\\ORNEL\\ROZ\\Lists\n"
            "HKEY_LOCAL_MACHINE\\SOFTWARE\\ORNEL\\ROZ\\Secur\n\n");
  EXPECT_EQ(Ok({"query", "HKLM\\SOFTWARE\\ORNEL", "/s"}).out,
            "\nHKEY_LOCAL_MACHINE\\SOFTWARE\\ORNEL\n"
            "\nHKEY_LOCAL_MACHINE\\SOFTWARE\\ORNEL\\ROZ\n"
            "    Blob    REG_BINARY    0AFF\n"
            "    Vrfy    REG_DWORD    0x1a\n"
            "\nHKEY_LOCAL_MACHINE\\SOFTWARE\\ORNEL\\ROZ\\Lists\n"
            "    L    REG_MULTI_SZ    a\\0b\n"
            "\nHKEY_LOCAL_MACHINE\\SOFTWARE\\ORNEL\\ROZ\\Secur\n"
            "    SysPassword    REG_BINARY    \n\n");
  EXPECT_EQ(Ok({"query", "HKLM\\SOFTWARE", "/v", "L", "/s"}).out,
            "\nHKEY_LOCAL_MACHINE\\SOFTWARE\\ORNEL\\ROZ\\Lists\n"
            "    L    REG_MULTI_SZ    a\\0b\n"
            "End of search: 1 match(es) found.\n");
}

TEST_F(McregTest, BadInputFailsClearlyAndChangesNothing) {
  Ok({"add", "HKLM\\K", "/v", "v", "/t", "REG_DWORD", "/d", "1"});
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  const Case cases[] = {
      {{"query", "HKLM\\Missing"}, "unable to find the specified registry key"},
      {{"query", "HKLM\\K", "/v", "none"}, "unable to find the specified registry key"},
      {{"add", "HKLM\\K", "/v", "v", "/t", "REG_QWORD", "/d", "1"}, "Invalid type REG_QWORD"},
      {{"add", "HKLM\\K", "/v", "v", "/t", "REG_DWORD", "/d", "12x", "/f"}, "Invalid data \"12x\" for REG_DWORD"},
      {{"add", "HKLM\\K", "/v", "v", "/t", "REG_DWORD", "/d", "4294967296", "/f"}, "larger than 0xffffffff"},
      {{"add", "HKLM\\K", "/v", "v", "/t", "REG_DWORD", "/f"}, "Invalid data \"\" for REG_DWORD"},
      {{"add", "HKLM\\K", "/v", "b", "/t", "REG_BINARY", "/d", "abc"}, "even number of hex digits"},
      {{"add", "HKCU\\K", "/v", "v", "/d", "x"}, "only HKLM and HKCR"},
      {{"add", "HKLM\\K\\..\\L", "/v", "v", "/d", "x"}, "\"..\""},
      {{"add", "HKLM\\K", "/v"}, "/v needs a value"},
      {{"add", "HKLM\\K", "/x"}, "unknown option /x"},
      {{"delete", "HKLM\\Missing", "/f"}, "unable to find"},
      {{"export", "HKLM\\Missing", "-"}, "unable to find"},
      {{"import", "/nonexistent/file.reg"}, "cannot read /nonexistent/file.reg"},
      {{"frobnicate"}, "Invalid operation"},
  };
  for (const Case& c : cases) {
    Result r = Mcreg(hive_, c.args);
    EXPECT_EQ(r.code, 1) << c.args[0] << " " << c.args[1];
    EXPECT_EQ(r.err.substr(0, 7), "ERROR: ") << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  reg::Value v = Stored(hive_, "K", "v");
  EXPECT_EQ(v.data, reg::DwordBytes(1));
  reg::Hive h;
  ASSERT_EQ(h.Open(hive_), reg::Status::kOk);
  EXPECT_EQ(h.KeyExists("L"), reg::Status::kNotFound);
}

TEST_F(McregTest, OverwritingAndDeletingAskFirst) {
  Ok({"add", "HKLM\\K\\Sub", "/v", "v", "/d", "old"});
  Result r = Mcreg(hive_, {"add", "HKLM\\K\\Sub", "/v", "v", "/d", "new"}, "n\n");
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("Value v exists, overwrite (Yes/No)?"), std::string::npos);
  EXPECT_EQ(Stored(hive_, "K\\Sub", "v").data, "old");
  Ok({"add", "HKLM\\K\\Sub", "/v", "v", "/d", "new"}, "yes\n");
  EXPECT_EQ(Stored(hive_, "K\\Sub", "v").data, "new");

  EXPECT_EQ(Mcreg(hive_, {"delete", "HKLM\\K"}, "").code, 1);  // no answer is no
  Ok({"delete", "HKLM\\K\\Sub", "/v", "v", "/f"});
  Ok({"add", "HKLM\\K\\Sub", "/v", "w", "/d", "1"});
  Ok({"delete", "HKLM\\K", "/f"});
  reg::Hive h;
  ASSERT_EQ(h.Open(hive_), reg::Status::kOk);
  EXPECT_EQ(h.KeyExists("K"), reg::Status::kNotFound);
}

TEST_F(McregTest, ExportThenImportRoundTripsEveryType) {
  {
    reg::Hive h;
    ASSERT_EQ(h.Open(hive_), reg::Status::kOk);
    ASSERT_EQ(h.CreateKey("SOFTWARE\\ORNEL\\ROZ\\Secur"), reg::Status::kOk);
    ASSERT_EQ(h.SetValue("SOFTWARE\\ORNEL\\ROZ", "Expand", reg::kRegExpandSz, "%HOME%/x"), reg::Status::kOk);
    ASSERT_EQ(h.SetValue("SOFTWARE\\ORNEL\\ROZ", "Nul", reg::kRegSz, std::string("a\0", 2)), reg::Status::kOk);
    ASSERT_EQ(h.SetValue("SOFTWARE\\ORNEL\\ROZ\\Secur", "SysPassword", reg::kRegBinary, "\xFF\x10" "7162"),
              reg::Status::kOk);
  }
  Ok({"add", "HKLM\\SOFTWARE\\ORNEL\\ROZ", "/v", "Vrfy", "/t", "REG_DWORD", "/d", "1"});
  Ok({"add", "HKLM\\SOFTWARE\\ORNEL\\ROZ", "/v", "HostName", "/t", "REG_SZ", "/d", "mail \"x\" \\y"});
  Ok({"add", "HKLM\\SOFTWARE\\ORNEL\\ROZ", "/v", "Blob", "/t", "REG_BINARY", "/d", std::string(400, 'a')});
  Ok({"add", "HKLM\\SOFTWARE\\ORNEL\\ROZ", "/v", "ListenIP", "/t", "REG_MULTI_SZ", "/d", "1.2.3.4 25\\0::1"});
  Ok({"add", "HKLM\\SOFTWARE\\ORNEL\\ROZ", "/v", "Empty", "/t", "REG_MULTI_SZ", "/d", ""});

  std::string file = dir_ + "/roz.reg";
  Ok({"export", "HKLM\\SOFTWARE\\ORNEL", file});
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(Ok({"export", "HKLM\\SOFTWARE\\ORNEL", "-"}).out, text.str());
  // An existing file is kept unless the user agrees.
  EXPECT_EQ(Mcreg(hive_, {"export", "HKLM\\SOFTWARE\\ORNEL", file}, "no\n").code, 1);

  std::string second = dir_ + "/second.db";
  Result r = Mcreg(second, {"import", file});
  ASSERT_EQ(r.code, 0) << r.err;
  reg::Hive a, b;
  ASSERT_EQ(a.Open(hive_), reg::Status::kOk);
  ASSERT_EQ(b.Open(second), reg::Status::kOk);
  for (const char* key : {"SOFTWARE\\ORNEL\\ROZ", "SOFTWARE\\ORNEL\\ROZ\\Secur"}) {
    std::vector<reg::Value> va, vb;
    ASSERT_EQ(a.EnumValues(key, va), reg::Status::kOk);
    ASSERT_EQ(b.EnumValues(key, vb), reg::Status::kOk);
    ASSERT_EQ(va.size(), vb.size()) << key;
    for (size_t i = 0; i < va.size(); ++i) {
      EXPECT_EQ(va[i].name, vb[i].name);
      EXPECT_EQ(va[i].type, vb[i].type) << va[i].name;
      EXPECT_EQ(va[i].data, vb[i].data) << va[i].name;
    }
  }
  // A broken file imports nothing and names the line.
  std::ofstream(dir_ + "/bad.reg") << "REGEDIT4\n[HKLM\\New]\n\"a\"=dword:zz\n";
  r = Mcreg(second, {"import", dir_ + "/bad.reg"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("line 3: bad value data"), std::string::npos) << r.err;
  EXPECT_EQ(b.KeyExists("New"), reg::Status::kNotFound);
}

}  // namespace
