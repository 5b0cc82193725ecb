#include "platform/registry/regfile.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/fs.h"
#include "platform/tests/temp_folder.h"

namespace reg = platform::registry;
using reg::Status;

namespace {

class RegFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(a_.Open(dir_ + "/a.db"), Status::kOk);
    ASSERT_EQ(b_.Open(dir_ + "/b.db"), Status::kOk);
  }
  void TearDown() override {
    a_.Close();
    b_.Close();
  }
  void Import(reg::Hive& hive, const std::string& text) {
    std::vector<reg::RegFileEntry> entries;
    std::string error;
    ASSERT_TRUE(reg::ParseRegFile(text, entries, error)) << error;
    ASSERT_EQ(reg::ApplyRegFile(hive, entries, error), Status::kOk) << error;
  }
  scratch::TempFolder tmp_{"regfile-test-"};
  const std::string dir_ = tmp_.path();
  reg::Hive a_, b_;
};

// Every key below `key` with its values, as one comparable text.
std::string Dump(reg::Hive& hive, const std::string& key) {
  std::string out = key + "\n";
  std::vector<reg::Value> values;
  EXPECT_EQ(hive.EnumValues(key, values), Status::kOk);
  for (const reg::Value& v : values)
    out += "  [" + v.name + "] " + std::to_string(v.type) + " " + std::to_string(v.data.size()) +
           ":" + v.data + "\n";
  std::vector<std::string> subs;
  EXPECT_EQ(hive.EnumSubkeys(key, subs), Status::kOk);
  for (const std::string& s : subs) out += Dump(hive, key + "\\" + s);
  return out;
}

TEST_F(RegFileTest, ExportAndImportKeepEveryTypeExactly) {
  ASSERT_EQ(a_.CreateKey("SOFTWARE\\ORNEL\\ROZ\\Lists\\a]b"), Status::kOk);
  ASSERT_EQ(a_.CreateKey("SOFTWARE\\ORNEL\\ROZ\\Aliases"), Status::kOk);
  std::string big(300, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = char(i);
  const std::vector<reg::Value> values = {
      {"Host", reg::kRegSz, "mail.example"},
      {"Quote \"and\" \\slash", reg::kRegSz, "C:\\KORVA \"x\""},
      {"WithNul", reg::kRegSz, std::string("ab\0", 3)},
      {"Lines", reg::kRegSz, "a\r\nb"},
      {"Latin1", reg::kRegSz, "caf\xe9"},
      {"Empty", reg::kRegSz, ""},
      {"Expand", reg::kRegExpandSz, "%HOME%/x"},
      {"PortNo", reg::kRegDword, reg::DwordBytes(25)},
      {"Max", reg::kRegDword, reg::DwordBytes(0xFFFFFFFF)},
      {"ShortDword", reg::kRegDword, "\x01\x02\x03"},
      {"Blob", reg::kRegBinary, big},
      {"NoBytes", reg::kRegBinary, ""},
      {"ListenIP", reg::kRegMultiSz, std::string("10.0.0.1 25\0::1 25", 18)},
      {"None", reg::kRegNone, "\x01"},
      {"Qword", 11, std::string("\x01\0\0\0\0\0\0\0", 8)},
      {"", reg::kRegSz, "default"},
  };
  for (const reg::Value& v : values)
    ASSERT_EQ(a_.SetValue("SOFTWARE\\ORNEL\\ROZ", v.name, v.type, v.data), Status::kOk);
  ASSERT_EQ(a_.SetValue("SOFTWARE\\ORNEL\\ROZ\\Lists\\a]b", "NoFrom", reg::kRegDword, reg::DwordBytes(1)),
            Status::kOk);

  std::string text, error;
  ASSERT_EQ(reg::ExportKey(a_, "software\\ornel", text, error), Status::kOk) << error;
  // Readable where the type allows it.
  EXPECT_EQ(text.substr(0, 9), "REGEDIT4\n");
  for (const char* line : {"[HKEY_LOCAL_MACHINE\\SOFTWARE\\ORNEL\\ROZ]\n", "\"Host\"=\"mail.example\"\n",
                           "\"PortNo\"=dword:00000019\n", "@=\"default\"\n",
                           "\"Quote \\\"and\\\" \\\\slash\"=\"C:\\\\KORVA \\\"x\\\"\"\n",
                           "\"WithNul\"=hex(1):61,62,00\n", "\"NoBytes\"=hex:\n",
                           "[HKEY_LOCAL_MACHINE\\SOFTWARE\\ORNEL\\ROZ\\Lists\\a]b]\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line;
  for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    EXPECT_LE(end - start, 80u);

  Import(b_, text);
  EXPECT_EQ(Dump(b_, "SOFTWARE\\ORNEL"), Dump(a_, "SOFTWARE\\ORNEL"));
  // Importing the same text again changes nothing.
  Import(b_, text);
  EXPECT_EQ(Dump(b_, "SOFTWARE\\ORNEL"), Dump(a_, "SOFTWARE\\ORNEL"));
}

TEST_F(RegFileTest, ImportDeletesAndTakesRoots) {
  Import(a_,
         "REGEDIT4\r\n\r\n; comment\r\n[HKLM\\K\\Old]\r\n\"gone\"=\"1\"\r\n\"kept\"=\"2\"\r\n"
         "[HKEY_CLASSES_ROOT\\htmlfile]\r\n@=\"x\"\r\n"
         "[K\\Old]\r\n\"gone\"=-\r\n[-HKEY_LOCAL_MACHINE\\K\\Never]\r\n");
  reg::Value v;
  EXPECT_EQ(a_.GetValue("K\\Old", "gone", v), Status::kNotFound);
  EXPECT_EQ(a_.GetValue("K\\Old", "kept", v), Status::kOk);
  EXPECT_EQ(a_.GetValue("SOFTWARE\\Classes\\htmlfile", "", v), Status::kOk);
  Import(a_, "REGEDIT4\n[-HKLM\\K]\n");
  EXPECT_EQ(a_.KeyExists("K"), Status::kNotFound);
}

TEST_F(RegFileTest, RegeditUnicodeFilesBecomeUtf8) {
  std::string utf8 =
      "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\K]\r\n"
      "\"Host\"=\"caf\xc3\xa9\"\r\n\"List\"=hex(7):61,00,00,00,62,00,00,00,00,00\r\n"
      "\"Port\"=dword:0000006e\r\n";
  // UTF-16LE with a byte-order mark, as regedit writes it (the text is Latin-1 here).
  std::string wide = "\xFF\xFE";
  for (size_t i = 0; i < utf8.size(); ++i) {
    unsigned char c = utf8[i];
    if (c == 0xC3) {
      wide += char(0xC0 | (utf8[++i] & 0x3F));
      wide += '\0';
    } else {
      wide += char(c);
      wide += '\0';
    }
  }
  Import(a_, wide);
  reg::Value v;
  ASSERT_EQ(a_.GetValue("K", "Host", v), Status::kOk);
  EXPECT_EQ(v.data, "caf\xc3\xa9");
  ASSERT_EQ(a_.GetValue("K", "List", v), Status::kOk);
  EXPECT_EQ(v.data, std::string("a\0b\0\0", 5));
}

TEST(RegFileParse, MalformedFilesSayWhereAndWhat) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"[HKLM\\K]\n", "line 1: not a registry file"},
      {"REGEDIT4\n\"a\"=\"b\"\n", "line 2: a value comes before its [key]"},
      {"REGEDIT4\n[HKLM\\K\n", "line 2: a key line must end"},
      {"REGEDIT4\n[HKCU\\K]\n", "line 2: only HKLM and HKCR"},
      {"REGEDIT4\n[HKLM\\a\\..\\b]\n", "line 2: the key path has a \".\" or \"..\""},
      {"REGEDIT4\n[K]\n\"a\"=dword:123456789\n", "line 3: bad value data"},
      {"REGEDIT4\n[K]\n\"a\"=dword:xyz\n", "line 3: bad value data"},
      {"REGEDIT4\n[K]\n\"a\"=hex:0g\n", "line 3: bad value data"},
      {"REGEDIT4\n[K]\n\"a\"=hex:01,\\", "line 3: the hex data end with a backslash"},
      {"REGEDIT4\n[K]\n\"a\"=\"open\n", "line 3: bad value data"},
      {"REGEDIT4\n[K]\n\"a=1\n", "line 3: the value name has no closing quote"},
      {"REGEDIT4\n[K]\nstray\n", "line 3: expected a [key] or a value line"},
  };
  for (const Case& c : cases) {
    std::vector<reg::RegFileEntry> entries;
    std::string error;
    EXPECT_FALSE(reg::ParseRegFile(c.text, entries, error)) << c.text;
    EXPECT_EQ(error.substr(0, strlen(c.error)), c.error) << c.text << " -> " << error;
    EXPECT_TRUE(entries.empty());
  }
}

TEST_F(RegFileTest, AFailingImportChangesNothing) {
  std::string text = "REGEDIT4\n[K]\n\"a\"=\"1\"\n\"" + std::string(20000, 'n') + "\"=\"2\"\n";
  std::vector<reg::RegFileEntry> entries;
  std::string error;
  ASSERT_TRUE(reg::ParseRegFile(text, entries, error)) << error;
  EXPECT_EQ(reg::ApplyRegFile(a_, entries, error), Status::kInvalidPath);
  EXPECT_EQ(error.substr(0, 7), "line 4:");
  EXPECT_EQ(a_.KeyExists("K"), Status::kNotFound);
}

TEST(RootedKey, RootsAreOptionalAndOnlyTheMachinesExist) {
  struct Case {
    const char* text;
    bool ok;
    const char* key;
  };
  const Case cases[] = {
      {"HKLM\\SOFTWARE\\ORNEL", true, "SOFTWARE\\ORNEL"},
      {"hkey_local_machine\\SOFTWARE", true, "SOFTWARE"},
      {"SOFTWARE\\ORNEL\\", true, "SOFTWARE\\ORNEL"},
      {"HKLM", true, ""},
      {"HKCR\\htmlfile", true, "SOFTWARE\\Classes\\htmlfile"},
      {"HKCU\\Software", false, ""},
      {"\\\\host\\HKLM\\SOFTWARE", false, ""},
  };
  for (const Case& c : cases) {
    std::string key, why;
    EXPECT_EQ(reg::ParseRootedKey(c.text, key, why), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(key, c.key) << c.text;
    } else {
      EXPECT_FALSE(why.empty());
    }
  }
}

}  // namespace
