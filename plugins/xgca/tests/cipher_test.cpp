#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugins/xgca/gca_cipher.h"

namespace {

// Expected values come from an independent computation: the key schedule written out in
// Python, the resulting 624 words loaded into Python's own MT19937 with
// random.setstate((3, tuple(words) + (624,), None)) (position 624: the next output
// twists first), outputs read with getrandbits(32) and folded eight at a time into the
// keystream word.
struct Vector {
  std::string key;
  uint32_t first, second;  // generator outputs after the key is set
  const char* keystream;   // first 16 keystream bytes, hex
};

std::string SpreadKey() {
  std::string key;
  for (int i = 0; i < 700; ++i) key += char((i * 7 + 1) & 0xFF);
  return key;
}

std::string Hex(const std::vector<uint8_t>& v) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (uint8_t b : v) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

TEST(GcaCipher, KeyScheduleAndKeystreamMatchIndependentComputation) {
  const Vector vectors[] = {
      // Empty key: K is all zero and L = 1, so this is the plain seeding of the seed.
      {"", 0xaae64ac3, 0x5e7c47da, "4cf71af93e30a501f10cfc0d10190575"},
      {"PwmHdqFarnelQuist", 0x697b1fd3, 0x47c4c328, "a015c15d3d58b99e633144c78706b4b3"},
      // 0xE9 is sign-extended to 0xFFFFFFE9; taken as 0xE9E9E9E9 the keystream would
      // start a945194f.
      {"A\xe9", 0x6c363563, 0x6fb5987c, "bd03cdf5e06acff22ef9b6544f52cc8c"},
      // 700 bytes: bytes from position 623 on wrap into K[0], K[1], ...; L is 624.
      {SpreadKey(), 0xbb5c8247, 0xb21763ee, "2b7bd647c8033c78d7d6b4c8ab9d80ff"},
  };
  for (const Vector& v : vectors) {
    gca::GcaCipher generator;
    generator.SetKey(v.key);
    EXPECT_EQ(generator.NextOutput(), v.first) << v.key.size();
    EXPECT_EQ(generator.NextOutput(), v.second) << v.key.size();
    gca::GcaCipher cipher;
    cipher.SetKey(v.key);
    std::vector<uint8_t> zeros(16, 0);
    cipher.Apply(zeros.data(), zeros.size());
    EXPECT_EQ(Hex(zeros), v.keystream) << v.key.size();
  }
}

TEST(GcaCipher, PlainSeedingIsTheEmptyKeyWithoutMixing) {
  gca::GcaCipher cipher;  // seeded with the built-in seed on creation
  EXPECT_EQ(cipher.NextOutput(), 0xaae64ac3u);
  cipher.Seed(1);
  gca::GcaCipher other;
  other.Seed(1);
  EXPECT_EQ(cipher.NextOutput(), other.NextOutput());
}

TEST(GcaCipher, ApplyingTwiceRestoresAndPiecesEqualWhole) {
  std::vector<uint8_t> text(1000);
  for (size_t i = 0; i < text.size(); ++i) text[i] = uint8_t(i * 31);
  gca::GcaCipher a;
  a.SetKey("key");
  std::vector<uint8_t> once = text;
  a.Apply(once.data(), once.size());
  EXPECT_NE(once, text);
  a.SetKey("key");
  std::vector<uint8_t> twice = once;
  a.Decrypt(twice.data(), twice.size());
  EXPECT_EQ(twice, text);

  // 10 bytes and then 6 equal 16 at once; so do pieces across a twist (312 bytes).
  for (size_t split : {size_t(10), size_t(311), size_t(313)}) {
    gca::GcaCipher pieces;
    pieces.SetKey("key");
    std::vector<uint8_t> b = text;
    pieces.Apply(b.data(), split);
    pieces.Apply(b.data() + split, b.size() - split);
    EXPECT_EQ(b, once) << split;
  }
}

}  // namespace
