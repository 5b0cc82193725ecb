// The LZMA decoder, the x86 filters and the name conversion, from memory.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugins/common/output.h"
#include "plugins/x7z/archive.h"
#include "plugins/x7z/bcj.h"
#include "plugins/x7z/lzma.h"
#include "plugins/x7z/tests/fixtures.h"

namespace {

using x7z::Buffer;
using x7z::LzmaProps;
using x7z::LzmaStatus;
using x7z_test::FixtureDir;
using x7z_test::ReadBytes;

struct RawCase {
  std::vector<uint8_t> packed, props, plain;
};

RawCase LoadCase(int i) {
  std::string stem = FixtureDir() + "/raw/case" + std::to_string(i);
  return {ReadBytes(stem + ".lzma"), ReadBytes(stem + ".props"), ReadBytes(stem + ".bin")};
}
constexpr int kRawCases = 7;

std::vector<uint8_t> ToVector(const Buffer& b) { return std::vector<uint8_t>(b.data(), b.data() + b.size()); }

TEST(Lzma, DecodesStreamsOfEverySettingIntoBufferAndSink) {
  for (int i = 0; i < kRawCases; ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    RawCase c = LoadCase(i);
    ASSERT_FALSE(c.plain.empty());
    LzmaProps props;
    ASSERT_TRUE(x7z::ParseLzmaProps(c.props.data(), c.props.size(), props));

    Buffer out;
    ASSERT_EQ(x7z::LzmaDecodeToBuffer(props, c.packed.data(), c.packed.size(), c.plain.size(), out),
              LzmaStatus::kOk);
    EXPECT_EQ(ToVector(out), c.plain);

    // Through a sink the window is the dictionary size, so it wraps many times here.
    plugin::VectorSink sink;
    ASSERT_EQ(x7z::LzmaDecode(props, c.packed.data(), c.packed.size(), c.plain.size(), sink),
              LzmaStatus::kOk);
    EXPECT_EQ(sink.data, c.plain);
  }
}

TEST(Lzma, DecodesAPrefixWhenAskedForFewerBytes) {
  RawCase c = LoadCase(0);
  LzmaProps props;
  ASSERT_TRUE(x7z::ParseLzmaProps(c.props.data(), c.props.size(), props));
  Buffer out;
  for (size_t n : {size_t(1), size_t(12345), size_t(99999)}) {
    ASSERT_EQ(x7z::LzmaDecodeToBuffer(props, c.packed.data(), c.packed.size(), n, out, true), LzmaStatus::kOk);
    EXPECT_EQ(ToVector(out), std::vector<uint8_t>(c.plain.begin(), c.plain.begin() + n));
  }
}

TEST(Lzma, ReportsCorruptAndShortStreams) {
  RawCase c = LoadCase(0);
  LzmaProps props;
  ASSERT_TRUE(x7z::ParseLzmaProps(c.props.data(), c.props.size(), props));
  Buffer out;
  // More bytes than the stream holds: its end marker comes too early.
  EXPECT_EQ(x7z::LzmaDecodeToBuffer(props, c.packed.data(), c.packed.size(), c.plain.size() + 1, out),
            LzmaStatus::kDataError);
  EXPECT_EQ(out.size(), c.plain.size());
  // Cut streams never read past their end.
  for (size_t cut : {size_t(0), size_t(3), size_t(70), c.packed.size() / 2, c.packed.size() - 8}) {
    std::vector<uint8_t> part(c.packed.begin(), c.packed.begin() + cut);
    LzmaStatus s = x7z::LzmaDecodeToBuffer(props, part.data(), part.size(), c.plain.size(), out);
    EXPECT_TRUE(s == LzmaStatus::kTruncated || s == LzmaStatus::kDataError) << cut;
  }
  std::vector<uint8_t> bad = c.packed;
  bad[0] = 1;  // the range coder's first byte is always 0
  EXPECT_EQ(x7z::LzmaDecodeToBuffer(props, bad.data(), bad.size(), c.plain.size(), out), LzmaStatus::kDataError);
}

TEST(Lzma, StopsWhenTheSinkRefuses) {
  RawCase c = LoadCase(0);
  LzmaProps props;
  ASSERT_TRUE(x7z::ParseLzmaProps(c.props.data(), c.props.size(), props));
  plugin::VectorSink sink(1000);
  EXPECT_EQ(x7z::LzmaDecode(props, c.packed.data(), c.packed.size(), c.plain.size(), sink), LzmaStatus::kStopped);
  EXPECT_EQ(sink.data, std::vector<uint8_t>(c.plain.begin(), c.plain.begin() + 1000));
}

TEST(Lzma, ParsesPropertyBytes) {
  const uint8_t usual[5] = {0x5D, 0x00, 0x00, 0x10, 0x00};
  LzmaProps p;
  ASSERT_TRUE(x7z::ParseLzmaProps(usual, 5, p));
  EXPECT_EQ(p.lc, 3u);
  EXPECT_EQ(p.lp, 0u);
  EXPECT_EQ(p.pb, 2u);
  EXPECT_EQ(p.dictSize, 1u << 20);
  const uint8_t top[5] = {224, 0xFF, 0xFF, 0xFF, 0xFF};
  ASSERT_TRUE(x7z::ParseLzmaProps(top, 5, p));
  EXPECT_EQ(p.lc, 8u);
  EXPECT_EQ(p.lp, 4u);
  EXPECT_EQ(p.pb, 4u);
  const uint8_t over[5] = {225, 0, 0, 1, 0};
  EXPECT_FALSE(x7z::ParseLzmaProps(over, 5, p));
  EXPECT_FALSE(x7z::ParseLzmaProps(usual, 4, p));
}

TEST(Bcj, UndoesTheX86Filter) {
  std::vector<uint8_t> plain = ReadBytes(FixtureDir() + "/raw/x86.bin");
  std::vector<uint8_t> filtered = ReadBytes(FixtureDir() + "/raw/x86.bcj");
  ASSERT_EQ(plain.size(), filtered.size());
  ASSERT_NE(plain, filtered);
  x7z::X86Decode(filtered.data(), filtered.size());
  EXPECT_EQ(filtered, plain);
}

TEST(Bcj2, RebuildsCodeFromItsFourStreams) {
  std::string stem = FixtureDir() + "/raw/bcj2.";
  std::vector<uint8_t> plain = ReadBytes(stem + "bin"), main = ReadBytes(stem + "main"),
                       call = ReadBytes(stem + "call"), jump = ReadBytes(stem + "jump"), rc = ReadBytes(stem + "rc");
  ASSERT_FALSE(call.empty());
  ASSERT_FALSE(jump.empty());
  Buffer out;
  ASSERT_TRUE(x7z::Bcj2Decode({main.data(), main.size()}, {call.data(), call.size()}, {jump.data(), jump.size()},
                              {rc.data(), rc.size()}, plain.size(), out));
  EXPECT_EQ(ToVector(out), plain);

  // Any stream cut short is an error, never a read past its end.
  EXPECT_FALSE(x7z::Bcj2Decode({main.data(), main.size()}, {call.data(), call.size() - 4},
                               {jump.data(), jump.size()}, {rc.data(), rc.size()}, plain.size(), out));
  EXPECT_FALSE(x7z::Bcj2Decode({main.data(), main.size() / 2}, {call.data(), call.size()},
                               {jump.data(), jump.size()}, {rc.data(), rc.size()}, plain.size(), out));
  EXPECT_FALSE(x7z::Bcj2Decode({main.data(), main.size()}, {call.data(), call.size()}, {jump.data(), jump.size()},
                               {rc.data(), 4}, plain.size(), out));
  // A declared size beyond what the streams hold allocates only what they can give.
  EXPECT_FALSE(x7z::Bcj2Decode({main.data(), main.size()}, {call.data(), call.size()}, {jump.data(), jump.size()},
                               {rc.data(), rc.size()}, 0xFFFFFFF0u, out));
  EXPECT_LE(out.capacity(), main.size() + call.size() + jump.size());
}

TEST(Names, ConvertUtf16WithSurrogatePairs) {
  struct Case {
    std::vector<uint16_t> units;
    bool ok;
    std::string utf8;
  } cases[] = {
      {{'a', '/', 'b'}, true, "a/b"},
      {{0x65E5, 0x00E9}, true, "\xE6\x97\xA5\xC3\xA9"},
      {{0xD83D, 0xDE00}, true, "\xF0\x9F\x98\x80"},
      {{0xD83D}, false, ""},
      {{0xDE00, 0xD83D}, false, ""},
      {{0xD83D, 'x'}, false, ""},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes;
    for (uint16_t u : c.units) {
      bytes.push_back(uint8_t(u));
      bytes.push_back(uint8_t(u >> 8));
    }
    std::string out;
    EXPECT_EQ(x7z::Utf16ToUtf8(bytes.data(), c.units.size(), out), c.ok);
    if (c.ok) {
      EXPECT_EQ(out, c.utf8);
    }
  }
}

}  // namespace
