#include "console/store/encodings.h"

#include <gtest/gtest.h>

namespace {

using store::ListenEntry;

TEST(BinaryList, EachEntryEndsWithOneNulAndNothingMore) {
  EXPECT_EQ(store::EncodeBinaryList({}), "");
  EXPECT_EQ(store::EncodeBinaryList({"a.example", "b.example"}),
            std::string("a.example\0b.example\0", 20));
  // A zero-filled buffer: the reader stops at the first empty entry.
  EXPECT_EQ(store::DecodeBinaryList(std::string("a\0b\0\0\0\0", 7)),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(store::DecodeBinaryList(std::string("a\0\0b\0", 5)), std::vector<std::string>{"a"});
  EXPECT_TRUE(store::DecodeBinaryList("").empty());
  EXPECT_EQ(store::DecodeBinaryList("cut"), std::vector<std::string>{"cut"});
}

TEST(ListenList, NoNulAfterTheLastEntry) {
  EXPECT_EQ(store::EncodeListenList({}), "");
  // One entry is stored as exactly its characters.
  EXPECT_EQ(store::EncodeListenList({{"10.0.0.1", "25"}}), "10.0.0.1 25");
  EXPECT_EQ(store::EncodeListenList({{"10.0.0.1", "25"}, {"::1", "2525"}}),
            std::string("10.0.0.1 25\0::1 2525", 20));
  EXPECT_EQ(store::DecodeListenList(std::string("10.0.0.1 25\0::1\0a b c", 21), "110"),
            (std::vector<ListenEntry>{{"10.0.0.1", "25"}, {"::1", "110"}, {"a", "b c"}}));
  EXPECT_TRUE(store::DecodeListenList("", "25").empty());
}

TEST(PasswordScramble, StoredForm) {
  EXPECT_EQ(store::ScramblePassword("abc", 0x20), "\xFF\x20" "414243");
  EXPECT_EQ(store::ScramblePassword("", 0x20), "");
  EXPECT_EQ(store::ScramblePassword("\xFFkept", 0x20), "\xFFkept");
  EXPECT_EQ(store::ScramblePassword("\x8f", 0x0f), "\xFF\x0f" "80");
}

TEST(PasswordScramble, KeyByteIsNeverZeroOrFF) {
  for (int ms = 0; ms < 1000; ++ms) {
    uint8_t k = store::ScrambleKeyFromMilliseconds(ms);
    EXPECT_NE(k, 0);
    EXPECT_NE(k, 0xFF);
  }
  std::string stored = store::ScramblePassword("secret");
  ASSERT_EQ(stored.size(), 2u + 12u);
  EXPECT_EQ(uint8_t(stored[0]), 0xFF);
}

TEST(PasswordScramble, DecodingTakesEveryKeyAndForm) {
  std::string all;
  for (int b = 1; b < 256; ++b) all += char(b);
  for (int k = 1; k < 255; ++k) EXPECT_EQ(store::UnscramblePassword(store::ScramblePassword(all, uint8_t(k))), all) << k;
  EXPECT_EQ(store::UnscramblePassword("plain"), "plain");
  EXPECT_EQ(store::UnscramblePassword(""), "");
  EXPECT_EQ(store::UnscramblePassword("\xFF"), "");
  EXPECT_EQ(store::UnscramblePassword("\xFF\x20" "4A4b"), "jk");    // either case
  EXPECT_EQ(store::UnscramblePassword("\xFF\x01" "zz41"), "\x01" "@");  // non-hex counts as 0
  EXPECT_EQ(store::UnscramblePassword("\xFF\x20" "414"), "a");       // odd digit left over
  EXPECT_EQ(store::UnscramblePassword(std::string("\xFF\x20" "41\0" "42", 7)), "a");
}

TEST(ReservedNames, DeviceNamesAndTheirForms) {
  struct Case {
    const char* name;
    bool reserved;
  };
  const Case cases[] = {
      {"con", true},          {"CON", true},          {"con.example", true},
      {"conference", false},  {"con ", true},         {"con  ", false},
      {"com1", true},         {"com10", false},       {"LPT9.txt", true},
      {"clock$", true},       {"Clock$.x", true},     {"aux@x.example", true},
      {"nul.x@y", true},      {"@con", false},        {"x@con", false},
      {"prn.example.com", true}, {"console", false},  {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(store::IsReservedName(c.name), c.reserved) << c.name;
  EXPECT_EQ(store::MapReservedName("con.example", "@"), "@con.example");
  EXPECT_EQ(store::MapReservedName("conference", "@"), "conference");
  EXPECT_EQ(store::MapReservedName("aux", "_r_"), "_r_aux");
}

}  // namespace
