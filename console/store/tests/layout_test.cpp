#include "console/store/layout.h"

#include <gtest/gtest.h>

#include <set>

#include "platform/registry/registry.h"

namespace {

namespace reg = platform::registry;

TEST(Layout, ServicesAreNumberedByTheirIndex) {
  for (int i = 0; i < 5; ++i) EXPECT_EQ(store::kMailServices[i].index, i);
  EXPECT_STREQ(store::kMailServices[store::kReceiver].keyName, "KRVARS");
  EXPECT_STREQ(store::kMailServices[store::kDeliveryAgent].displayName, "KORVA SMTP Delivry Agent");
  EXPECT_STREQ(store::kMailServices[store::kImap4Server].listenPort, "143");
  EXPECT_STREQ(store::kMailServices[store::kSigupdClient].executable, "sigfetch");
  EXPECT_EQ(store::ServiceParametersKey("KRVAPOP3S"),
            "SYSTEM\\CurrentControlSet\\Services\\KRVAPOP3S\\Parameters");
}

TEST(Layout, EveryRowIsWellFormedAndUnique) {
  std::set<std::string> seen;
  for (const store::Setting& s : store::kLayout) {
    std::string normal;
    EXPECT_TRUE(reg::NormalizeKeyPath(s.key, normal)) << s.key;
    EXPECT_EQ(normal, s.key);
    EXPECT_TRUE(seen.insert(reg::FoldName(std::string(s.key) + "|" + s.name)).second)
        << s.key << " " << s.name;
    if (s.kind == store::ValueKind::kDword) {
      EXPECT_EQ(s.text, nullptr) << s.name;
    }
    if (s.kind == store::ValueKind::kString && s.hasDefault) {
      EXPECT_NE(s.text, nullptr) << s.name;
    }
  }
  for (const char* key : store::kKeysCreatedAtStart) {
    std::string normal;
    EXPECT_TRUE(reg::NormalizeKeyPath(key, normal)) << key;
  }
}

TEST(Layout, LookupIgnoresCaseAndTakesAnyDomain) {
  const store::Setting* s = store::FindSetting("software\\korva\\roz\\domain\\acountnumber", "x.example");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->kind, store::ValueKind::kDword);
  s = store::FindSetting(store::ServiceKey("KRVADS"), "mxcashlivetime");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->dword, 864000u);
  EXPECT_EQ(store::FindSetting(store::kOrnelRoz, "UserManager")->dword, 0xFFFFFFFFu);
  EXPECT_EQ(store::FindSetting(store::kOrnelRoz, "DomainNamesAreLocal")->capacity, 16384u);
  EXPECT_EQ(store::FindSetting(store::kOrnelRoz, "NoSuchValue"), nullptr);
}

}  // namespace
