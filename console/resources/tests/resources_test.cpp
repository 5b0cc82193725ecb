#include "console/resources/resources.h"

#include <gtest/gtest.h>

#include <set>

#include "platform/codepage.h"

namespace {

TEST(Resources, EveryMessageAndTextExistsInBothLanguages) {
  size_t count = 0;
  const res::MessageEntry* messages = res::Messages(count);
  std::set<int> seen;
  for (size_t i = 0; i < count; ++i) {
    EXPECT_TRUE(seen.insert(messages[i].id).second) << messages[i].id;
    EXPECT_NE(*messages[i].english, 0) << messages[i].id;
    EXPECT_NE(*messages[i].japanese, 0) << messages[i].id;
    EXPECT_TRUE(platform::IsValidUtf8(messages[i].japanese)) << messages[i].id;
    // A format in one language is a format in the other.
    EXPECT_EQ(std::string(messages[i].english).find("%s") == std::string::npos,
              std::string(messages[i].japanese).find("%s") == std::string::npos)
        << messages[i].id;
  }
  // The numbers the console's start-up, service control and pages show.
  for (int id : {1, 2, 3, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30,
                 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47, 48, 49, 50,
                 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 63, 68, 78, 80, 81, 82, 83, 84})
    EXPECT_TRUE(res::HasMessage(id)) << id;
  const res::Entry* texts = res::Texts(count);
  std::set<std::string> keys;
  for (size_t i = 0; i < count; ++i) {
    EXPECT_TRUE(keys.insert(texts[i].key).second) << texts[i].key;
    EXPECT_NE(*texts[i].english, 0) << texts[i].key;
    EXPECT_NE(*texts[i].japanese, 0) << texts[i].key;
  }
}

TEST(Resources, TextsFollowTheLanguage) {
  EXPECT_STREQ(res::Message(46, res::kEnglish),
               "SMTP Receiver isn't registered on the service.\nRegister for the service?");
  EXPECT_STREQ(res::Message(27, res::kJapanese), "登録");
  EXPECT_EQ(res::FormatMessage(39, "/opt/krva/krvars", res::kJapanese),
            "サービスが組込まれました。(/opt/krva/krvars) ");
  // The argument is text, not a format.
  EXPECT_EQ(res::FormatMessage(41, "%s%n", res::kEnglish), "Service is already inserted.(%s%n)");
  EXPECT_STREQ(res::Message(999, res::kEnglish), "");
  EXPECT_STREQ(res::Text("142.1008", res::kEnglish), "Soft account");
  EXPECT_STREQ(res::Text("no.such.key", res::kEnglish), "no.such.key");
}

}  // namespace
