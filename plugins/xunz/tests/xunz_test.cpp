#include <gtest/gtest.h>
#include <zlib.h>

#include <map>

#include "plugins/common/tests/plugin_harness.h"
#include "plugins/xunz/unz.h"

namespace {

using plugin_test::ReadFile;
using plugin_test::Shell;
using plugin_test::TempDir;
using plugin_test::WriteFile;

int32_t Unz(const std::vector<std::string>& args) {
  return plugin_test::CallEntry("xunz.dll", "UNZ_Start", args);
}

struct Decoded {
  std::string data;
  std::string error;  // "" when the input ended cleanly
};

Decoded Decode(const std::string& input) {
  unz::SpanSource source(reinterpret_cast<const uint8_t*>(input.data()), input.size());
  unz::Decoder decoder;
  EXPECT_EQ(decoder.Init(), Z_OK);
  plugin::VectorSink sink;
  const char* err = decoder.Decode(source, sink);
  return {std::string(sink.data.begin(), sink.data.end()), err ? err : ""};
}

// A gzip member built with zlib's raw deflate and the header fields `flags` asks for.
std::string GzipMember(const std::string& data, uint8_t flags = 0) {
  std::string out("\x1f\x8b\x08", 3);
  out += char(flags);
  out += std::string("\x01\x02\x03\x04\x00\x03", 6);
  if (flags & 0x04) out += std::string("\x05\x00" "extra", 7);
  if (flags & 0x08) out += std::string("name.txt\0", 9);
  if (flags & 0x10) out += std::string("a comment\0", 10);
  if (flags & 0x02) out += "\xAB\xCD";
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string deflated(deflateBound(&z, uLong(data.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = uInt(data.size());
  z.next_out = reinterpret_cast<Bytef*>(deflated.data());
  z.avail_out = uInt(deflated.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  deflated.resize(z.total_out);
  deflateEnd(&z);
  out += deflated;
  uint32_t crc = uint32_t(crc32(0, reinterpret_cast<const Bytef*>(data.data()), uInt(data.size())));
  uint32_t size = uint32_t(data.size());
  for (int i = 0; i < 4; ++i) out += char(crc >> (8 * i));
  for (int i = 0; i < 4; ++i) out += char(size >> (8 * i));
  return out;
}

// Test-only compress encoder without clears; non-block streams cannot be made with the
// compress tool, and gzip checks what this writes.
std::string LzwEncode(const std::string& data, unsigned maxBits, bool blockMode) {
  std::string out("\x1f\x9d", 2);
  out += char(maxBits | (blockMode ? 0x80 : 0));
  uint64_t acc = 0;
  unsigned accBits = 0, bits = 9, groupCodes = 0;
  unsigned next = blockMode ? 257 : 256;
  auto put = [&](unsigned code) {
    if (next > (1u << bits) && bits < maxBits) {
      // A wider code starts a new group of eight: pad the current one.
      for (; groupCodes % 8; ++groupCodes) accBits += bits;
      while (accBits >= 8) out += char(acc & 0xFF), acc >>= 8, accBits -= 8;
      ++bits;
      groupCodes = 0;
    }
    acc |= uint64_t(code) << accBits;
    accBits += bits;
    ++groupCodes;
    while (accBits >= 8) out += char(acc & 0xFF), acc >>= 8, accBits -= 8;
  };
  std::map<std::pair<unsigned, uint8_t>, unsigned> table;
  if (data.empty()) return out;
  unsigned ent = uint8_t(data[0]);
  for (size_t i = 1; i < data.size(); ++i) {
    uint8_t c = uint8_t(data[i]);
    auto it = table.find({ent, c});
    if (it != table.end()) {
      ent = it->second;
      continue;
    }
    put(ent);
    if (next < (1u << maxBits)) table[{ent, c}] = next++;
    ent = c;
  }
  put(ent);
  if (accBits) out += char(acc & 0xFF);
  return out;
}

// Text and noise in turns, so that compress's table fills and is cleared.
std::string TextAndNoise(size_t size, uint32_t seed) {
  std::string out;
  uint32_t x = seed | 1;
  for (int turn = 0; out.size() < size; ++turn) {
    if (turn % 3 == 0) {
      for (int i = 0; i < 30000; ++i) x ^= x << 13, x ^= x >> 17, x ^= x << 5, out += char(x);
    } else {
      out += plugin_test::MixedBytes(60000, seed + turn);
    }
  }
  out.resize(size);
  return out;
}

TEST(Unz, GzipMembersFromMemory) {
  std::string a = plugin_test::MixedBytes(100000, 8), b = "second member\n";
  EXPECT_EQ(Decode(GzipMember(a, 0x1E) + GzipMember(b, 0x08)).data, a + b);
  EXPECT_EQ(Decode(GzipMember(a) + "trailing junk").error, "");
  EXPECT_EQ(Decode("").data, "");
  EXPECT_EQ(Decode("").error, "");

  std::string good = GzipMember("payload");
  struct Case { std::string input; const char* error; };
  std::string badMethod = good, badFlags = good, badCrc = good, badLength = good;
  badMethod[2] = 7;
  badFlags[3] = 0x20;
  badCrc[good.size() - 8] ^= 1;
  badLength[good.size() - 1] ^= 1;
  const Case cases[] = {
      {"PK\x03\x04", "incorrect header check"},
      {badMethod, "unknown compression method"},
      {badFlags, "unknown header flags set"},
      {badCrc, "incorrect data check"},
      {badLength, "incorrect length check"},
      {good.substr(0, good.size() - 3), unz::kUnexpectedEnd},
      {good.substr(0, 12), unz::kUnexpectedEnd},
      {good.substr(0, 6), unz::kUnexpectedEnd},
  };
  for (const Case& c : cases) EXPECT_EQ(Decode(c.input).error, c.error) << c.input.size();
  // A damaged member keeps what the member before it gave.
  EXPECT_EQ(Decode(GzipMember("first") + badCrc).data, "firstpayload");
}

TEST(Unz, CompressStreamsFromTheTool) {
  TempDir dir;
  std::string data = TextAndNoise(700000, 9);
  WriteFile(dir / "data", data);
  for (int bits : {10, 12, 16}) {
    std::string name = dir / ("data" + std::to_string(bits) + ".Z");
    ASSERT_TRUE(Shell("compress -b" + std::to_string(bits) + " -c " + dir / "data" + " > " + name));
    Decoded d = Decode(ReadFile(name));
    EXPECT_EQ(d.error, "") << bits;
    EXPECT_TRUE(d.data == data) << bits;
  }
  // A stream that says 9 bits is read as 10 bits wide.
  std::string nine = ReadFile(dir / "data10.Z");
  nine[2] = char((nine[2] & ~0x1F) | 9);
  EXPECT_TRUE(Decode(nine).data == data);
  // Runs of one byte use the code that is being defined.
  std::string zeros(100000, '\0');
  WriteFile(dir / "zeros", zeros);
  ASSERT_TRUE(Shell("compress -c " + dir / "zeros" + " > " + dir / "zeros.Z"));
  EXPECT_TRUE(Decode(ReadFile(dir / "zeros.Z")).data == zeros);
}

TEST(Unz, CompressStreamsWithoutBlockMode) {
  TempDir dir;
  std::string data = plugin_test::MixedBytes(200000, 10);
  for (unsigned bits : {12u, 16u}) {
    std::string z = LzwEncode(data, bits, false);
    // gzip reads the same stream the same way.
    WriteFile(dir / "n.Z", z);
    ASSERT_TRUE(Shell("gzip -dc < " + dir / "n.Z" + " > " + dir / "n.out"));
    ASSERT_TRUE(ReadFile(dir / "n.out") == data);
    Decoded d = Decode(z);
    EXPECT_EQ(d.error, "");
    EXPECT_TRUE(d.data == data) << bits;
  }
  EXPECT_EQ(Decode(LzwEncode("abababababab", 16, true)).data, "abababababab");
}

TEST(Unz, CompressErrors) {
  struct Case { std::string input; const char* error; std::string data; };
  const Case cases[] = {
      {std::string("\x1f\x9d\xb0", 3), "unknown lzw flags set", ""},
      {std::string("\x1f\x9d\x88", 3), "lzw bits out of range", ""},
      {std::string("\x1f\x9d\x91", 3), "lzw bits out of range", ""},
      {std::string("\x1f\x9d\x90", 3), "", ""},
      {std::string("\x1f\x9d\x90\x61", 4), unz::kUnexpectedEnd, ""},
      // First code 0x161 is no literal.
      {std::string("\x1f\x9d\x90\x61\x01", 5), "invalid lzw code", ""},
      // 'a', then 0x1FF: far past the table.
      {std::string("\x1f\x9d\x90\x61\xFE\x07", 6), "invalid lzw code", "a"},
      // 'a', then half a code: the end of input ends the stream.
      {std::string("\x1f\x9d\x90\x61\x00", 5), "", "a"},
  };
  for (const Case& c : cases) {
    Decoded d = Decode(c.input);
    EXPECT_EQ(d.error, c.error) << c.input.size();
    EXPECT_EQ(d.data, c.data) << c.input.size();
  }
}

TEST(Unz, OutputNamesAndFailures) {
  TempDir dir;
  std::string work = dir / "work";
  ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir / "a.b").c_str(), 0755), 0);
  std::string member = GzipMember("hello\n");
  struct Case { std::string input; std::vector<std::string> files; };
  const Case cases[] = {
      {"x.tar.gz", {"x.tar"}},
      {"a.b/file", {"a"}},
      {"noext", {}},
  };
  for (const Case& c : cases) {
    WriteFile(dir / c.input, member);
    EXPECT_EQ(Unz({dir / c.input, work}), 0) << c.input;
    EXPECT_EQ(plugin_test::ListTree(work), c.files) << c.input;
    if (!c.files.empty()) {
      EXPECT_EQ(ReadFile(work + "/" + c.files[0]), "hello\n");
    }
    std::filesystem::remove_all(work);
    mkdir(work.c_str(), 0755);
  }

  testing::internal::CaptureStderr();
  EXPECT_EQ(Unz({dir / "missing.gz", work}), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "gun cannot open " + dir / "missing.gz" + "\n");
  WriteFile(dir / ".gz", member);
  testing::internal::CaptureStderr();
  EXPECT_EQ(Unz({dir / ".gz", work}), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "gun cannot create " + work + "/\n");
  EXPECT_TRUE(plugin_test::ListTree(work).empty());

  // Decoding errors are silent; the output keeps what was decoded.
  std::string badCrc = GzipMember("first\n") + GzipMember("second\n");
  badCrc[badCrc.size() - 8] ^= 1;
  WriteFile(dir / "bad.gz", badCrc + GzipMember("never\n"));
  testing::internal::CaptureStderr();
  EXPECT_EQ(Unz({dir / "bad.gz", work}), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(ReadFile(work + "/bad"), "first\nsecond\n");
  // An empty input gives an empty output.
  WriteFile(dir / "empty.Z", "");
  EXPECT_EQ(Unz({dir / "empty.Z", work}), 0);
  EXPECT_TRUE(plugin_test::Exists(work + "/empty"));
  EXPECT_EQ(ReadFile(work + "/empty"), "");
}

TEST(Unz, ExtractionBudgetCutsBombs) {
  TempDir dir;
  std::string work = dir / "work";
  ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
  ASSERT_TRUE(Shell("head -c 100000000 /dev/zero | compress -c > " + dir / "zero.Z"));
  ASSERT_TRUE(Shell("head -c 100000000 /dev/zero | gzip -1c > " + dir / "zero.gz"));
  plugin_test::ScopedLimit limit(1 << 20);
  for (const char* name : {"zero.Z", "zero.gz"}) {
    EXPECT_EQ(Unz({dir / name, work}), 0);
    EXPECT_EQ(ReadFile(work + "/zero"), std::string(1 << 20, '\0')) << name;
  }
}

}  // namespace
