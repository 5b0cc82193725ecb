#include "console/store/settings_store.h"

#include <gtest/gtest.h>

#include "console/store/layout.h"
#include "console/store/tests/test_support.h"
#include "platform/fs.h"

namespace {

namespace reg = platform::registry;
using store::testing::ReadAll;
using store::testing::TempFolder;
using store::testing::WriteAll;

class SettingsStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(settings_.Open(tmp_ / "registry.db")) << settings_.LastError(); }
  reg::Value Stored(const std::string& key, const std::string& name) {
    reg::Value v;
    EXPECT_EQ(settings_.hive().GetValue(key, name, v), reg::Status::kOk) << key << " " << name;
    return v;
  }
  TempFolder tmp_;
  store::SettingsStore settings_;
  const std::string receiver_ = store::ServiceKey("KRVARS");
  const std::string delivery_ = store::ServiceKey("KRVADS");
};

TEST_F(SettingsStoreTest, AMissingKeyReadsTheDefaultAndDropsWrites) {
  EXPECT_EQ(store::ReadDwordSetting(settings_, store::ServiceParametersKey("KRVARS"), "PortNo"), 25u);
  EXPECT_EQ(store::ReadStringSetting(settings_, receiver_, "SMTPAUTHMode", 32), "NO");
  EXPECT_FALSE(settings_.WriteDword(receiver_, "AcceptLimit", 5));
  EXPECT_FALSE(settings_.LastError().empty());
  EXPECT_EQ(settings_.hive().KeyExists(receiver_), reg::Status::kNotFound);
  ASSERT_TRUE(settings_.CreateKey(receiver_));
  EXPECT_TRUE(settings_.WriteDword(receiver_, "AcceptLimit", 5));
  EXPECT_TRUE(settings_.LastError().empty());
  EXPECT_EQ(settings_.ReadDword(receiver_, "AcceptLimit", 0), 5u);
}

TEST_F(SettingsStoreTest, ReadsTakeTheRightTypeAndFitTheCapacity) {
  ASSERT_TRUE(settings_.CreateKey(receiver_));
  ASSERT_TRUE(settings_.WriteString(receiver_, "Text", "abcdef"));
  EXPECT_EQ(Stored(receiver_, "Text").data, "abcdef");  // no NUL stored
  ASSERT_TRUE(settings_.WriteDword(receiver_, "Number", 7));
  ASSERT_EQ(settings_.hive().SetValue(receiver_, "Terminated", reg::kRegSz, std::string("ab\0", 3)),
            reg::Status::kOk);
  struct Case {
    const char* name;
    size_t capacity;
    const char* expected;
  };
  const Case strings[] = {{"Text", 7, "abcdef"}, {"Text", 6, "default"}, {"Number", 64, "default"},
                          {"Terminated", 3, "ab"}, {"Missing", 64, "default"}, {"Text", 0, "default"}};
  for (const Case& c : strings)
    EXPECT_EQ(settings_.ReadString(receiver_, c.name, "default", c.capacity), c.expected)
        << c.name << " " << c.capacity;
  EXPECT_EQ(settings_.ReadDword(receiver_, "Text", 3), 3u);
  EXPECT_EQ(settings_.ReadBinary(receiver_, "Text", "d", 6), "abcdef");
  EXPECT_EQ(settings_.ReadBinary(receiver_, "Text", "d", 5), "d");
}

TEST_F(SettingsStoreTest, ListenListsAreStoredWithoutTrailingNul) {
  ASSERT_TRUE(settings_.CreateKey(receiver_));
  ASSERT_TRUE(store::WriteListenList(settings_, receiver_, "ListenIP", {}));
  reg::Value v = Stored(receiver_, "ListenIP");
  EXPECT_EQ(v.type, reg::kRegMultiSz);
  EXPECT_EQ(v.data.size(), 0u);

  ASSERT_TRUE(store::WriteListenList(settings_, receiver_, "ListenIP", {{"10.0.0.1", "25"}}));
  EXPECT_EQ(Stored(receiver_, "ListenIP").data, "10.0.0.1 25");
  ASSERT_EQ(settings_.hive().SetValue(receiver_, "ListenIP", reg::kRegMultiSz,
                                      std::string("10.0.0.1\0::1 2525", 17)),
            reg::Status::kOk);
  EXPECT_EQ(store::ReadListenList(settings_, receiver_, "ListenIP", "25"),
            (std::vector<store::ListenEntry>{{"10.0.0.1", "25"}, {"::1", "2525"}}));
}

TEST_F(SettingsStoreTest, BinaryListsAndPasswords) {
  ASSERT_TRUE(settings_.CreateKey(store::kOrnelRozSecur));
  ASSERT_TRUE(store::WriteBinaryList(settings_, store::kOrnelRoz, "DomainNamesAreLocal",
                                     {"a.example", "b.example"}));
  EXPECT_EQ(Stored(store::kOrnelRoz, "DomainNamesAreLocal").data.size(), 20u);
  EXPECT_EQ(store::ReadBinaryList(settings_, store::kOrnelRoz, "DomainNamesAreLocal", 16384),
            (std::vector<std::string>{"a.example", "b.example"}));
  ASSERT_TRUE(store::WriteBinaryList(settings_, store::kOrnelRoz, "MailInCopy", {}));
  EXPECT_EQ(Stored(store::kOrnelRoz, "MailInCopy").data.size(), 0u);

  ASSERT_TRUE(store::WritePassword(settings_, store::kOrnelRozSecur, "SysPassword", "s3cret"));
  reg::Value v = Stored(store::kOrnelRozSecur, "SysPassword");
  EXPECT_EQ(v.type, reg::kRegBinary);
  ASSERT_EQ(v.data.size(), 14u);
  EXPECT_EQ(uint8_t(v.data[0]), 0xFF);
  EXPECT_EQ(store::ReadPassword(settings_, store::kOrnelRozSecur, "SysPassword"), "s3cret");
  ASSERT_TRUE(store::WritePassword(settings_, store::kOrnelRozSecur, "SysPassword", ""));
  EXPECT_EQ(Stored(store::kOrnelRozSecur, "SysPassword").data.size(), 0u);
}

TEST_F(SettingsStoreTest, SendOtherTimeFollowsSendMaxRetryTime) {
  EXPECT_EQ(store::ReadSendOtherTime(settings_), 24u);
  ASSERT_TRUE(settings_.CreateKey(delivery_));
  ASSERT_TRUE(settings_.WriteDword(delivery_, "SendMaxRetryTime", 5));
  EXPECT_EQ(store::ReadSendOtherTime(settings_), 15u);
  ASSERT_TRUE(settings_.WriteDword(delivery_, "SendOtherTime", 4));
  EXPECT_EQ(store::ReadSendOtherTime(settings_), 4u);
}

TEST_F(SettingsStoreTest, WithoutClusteringEverythingIsInTheRegistry) {
  store::StoreStartup start = store::StartStore(settings_);
  EXPECT_EQ(start.clustering, 0u);
  EXPECT_EQ(start.spoolFolder, store::kDefaultSpoolFolder);
  EXPECT_EQ(start.reservedPrefix, "@");
  EXPECT_FALSE(settings_.Clustering());
  EXPECT_EQ(settings_.hive().KeyExists(store::kOrnelRoz), reg::Status::kOk);
  EXPECT_EQ(settings_.FileTreeFolder(store::kOrnelRoz), "");
}

TEST_F(SettingsStoreTest, ClusteringMovesTheSharedKeysToTheSpoolFolder) {
  std::string spool = tmp_ / "spool";
  ASSERT_TRUE(platform::MakeFolder(spool));
  reg::Hive& hive = settings_.hive();
  ASSERT_EQ(hive.CreateKey(store::kOrnelRoz), reg::Status::kOk);
  ASSERT_EQ(hive.SetValue(store::kOrnelRoz, "Clustering", reg::kRegDword, reg::DwordBytes(1)), reg::Status::kOk);
  ASSERT_EQ(hive.SetValue(store::kOrnelRoz, "MailSpoolDir", reg::kRegSz, spool), reg::Status::kOk);
  ASSERT_TRUE(platform::MakeFolderTree(spool + "/reg/SOFTWARE/ORNEL/ROZ"));
  WriteAll(spool + "/reg/SOFTWARE/ORNEL/ROZ/ReservedWords.2", "#");

  store::StoreStartup start = store::StartStore(settings_);
  EXPECT_EQ(start.clustering, 1u);
  EXPECT_EQ(start.spoolFolder, spool);
  EXPECT_EQ(start.reservedPrefix, "#");
  ASSERT_TRUE(settings_.Clustering());

  // The 14-character prefix decides, letter case ignored.
  EXPECT_TRUE(settings_.InFileTree("software\\ornel\\ROZ"));
  EXPECT_FALSE(settings_.InFileTree("SOFTWARE\\KORVA\\ROZ"));
  ASSERT_TRUE(settings_.CreateKey("Software\\Ornel\\ROZ\\Lists\\con.example"));
  EXPECT_TRUE(platform::IsFolder(spool + "/reg/SOFTWARE/ORNEL/ROZ/Lists/#con.example"));
  EXPECT_EQ(settings_.FileTreeFolder("SOFTWARE\\ORNEL\\ROZ\\Lists\\con.example"),
            spool + "/reg/SOFTWARE/ORNEL/ROZ/Lists/#con.example");
  EXPECT_TRUE(settings_.WriteDword(store::kOrnelRoz, "Vrfy", 0));
  EXPECT_EQ(ReadAll(spool + "/reg/SOFTWARE/ORNEL/ROZ/Vrfy.1"), "0");
  reg::Value v;
  EXPECT_EQ(hive.GetValue(store::kOrnelRoz, "Vrfy", v), reg::Status::kNotFound);
  // MailSpoolDir is written to the registry through Registry().
  EXPECT_TRUE(settings_.Registry().WriteString(store::kOrnelRoz, "MailSpoolDir", spool));

  ASSERT_TRUE(settings_.CreateKey(store::kKorvaRozSecur));
  EXPECT_TRUE(settings_.WriteDword(store::kKorvaRozSecur, "OpPassword", 1));
  EXPECT_EQ(hive.GetValue(store::kKorvaRozSecur, "OpPassword", v), reg::Status::kOk);
}

TEST(SettingsStoreHive, AnUnusableHiveGivesDefaultsAndDropsWrites) {
  TempFolder tmp;
  WriteAll(tmp / "registry.db", std::string(4096, 'z'));
  store::SettingsStore settings;
  EXPECT_FALSE(settings.Open(tmp / "registry.db"));
  EXPECT_NE(settings.LastError().find("damaged or not a database"), std::string::npos);
  EXPECT_EQ(store::ReadDwordSetting(settings, store::ServiceParametersKey("KRVARS"), "PortNo"), 25u);
  EXPECT_FALSE(settings.CreateKey(store::kOrnelRoz));
  EXPECT_FALSE(settings.WriteDword(store::kOrnelRoz, "Vrfy", 0));
  EXPECT_TRUE(settings.EnumSubkeys("SOFTWARE").empty());
  store::StoreStartup start = store::StartStore(settings);
  EXPECT_EQ(start.clustering, 0u);
  EXPECT_EQ(ReadAll(tmp / "registry.db"), std::string(4096, 'z'));
}

}  // namespace
