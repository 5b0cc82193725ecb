#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "plugins/common/bytes.h"
#include "plugins/xgca/gca_block.h"
#include "plugins/xgca/tests/gca_encoder.h"

namespace {

using Bytes = std::vector<uint8_t>;
using gcatest::BlockKind;
using gcatest::BlockOptions;
using gcatest::ModelWord;

Bytes FromString(const std::string& s) { return Bytes(s.begin(), s.end()); }

// ---- Hand-checked vectors: each worked out from the decoding rules alone. ----

TEST(GcaRangeDecoder, HandWorkedDecisions) {
  // Bytes 00 80: the 00 is discarded; start low = 0x80 >> 1 = 0x40, range = 128. The
  // first decision normalises three times with zero bytes past the end: low = 0x40000000,
  // range = 0x80000000. bound = (0x80000000 >> 12) * 2048 = 0x40000000; low is not below
  // it: bit 1, low = 0, range = 0x40000000, p = 2048 - (2048 >> 5) = 1984.
  // Second decision: bound = 0x40000 * 1984 = 0x1F000000 > low: bit 0, range = 0x1F000000,
  // p = 1984 + ((4096 - 1984) >> 5) = 2050. Direct bit: half = 0x0F800000 > 0: bit 0.
  {
    const uint8_t in[] = {0x00, 0x80};
    gca::GcaRangeDecoder rc;
    rc.Start(in, sizeof in);
    uint32_t p = 2048;
    EXPECT_EQ(rc.Decide(p, 5), 1u);
    EXPECT_EQ(p, 1984u);
    EXPECT_EQ(rc.Decide(p, 5), 0u);
    EXPECT_EQ(p, 2050u);
    EXPECT_EQ(rc.DirectBit(), 0u);
  }
  // Bytes 00 55 55 55 55: low = 0x55555555 >> 1 = 0x2AAAAAAA < 0x40000000: bit 0,
  // range = 0x40000000, p = 2112. Direct bit: half = 0x20000000 <= low: bit 1,
  // low = 0x0AAAAAAA, range = 0x20000000. Decision: bound = 0x20000 * 2112 = 0x10800000
  // > low: bit 0, p = 2112 + (1984 >> 5) = 2174.
  {
    const uint8_t in[] = {0x00, 0x55, 0x55, 0x55, 0x55};
    gca::GcaRangeDecoder rc;
    rc.Start(in, sizeof in);
    uint32_t p = 2048;
    EXPECT_EQ(rc.Decide(p, 5), 0u);
    EXPECT_EQ(rc.DirectBit(), 1u);
    EXPECT_EQ(rc.Decide(p, 5), 0u);
    EXPECT_EQ(p, 2174u);
  }
  // Mixed decision, p = 1024 (weight 4 - 1), q = 3072 (weight 1): (1024*3 + 3072) >> 2 =
  // 1536; bound = 0x80000 * 1536 = 0x30000000. low 0x2AAAAAAA is below: bit 0; both adapt
  // towards 0: p = 1024 + (3072 >> 4) = 1216, q = 3072 + (1024 >> 2) = 3328.
  {
    const uint8_t in[] = {0x00, 0x55, 0x55, 0x55, 0x55};
    gca::GcaRangeDecoder rc;
    rc.Start(in, sizeof in);
    uint32_t p = 1024, q = 3072;
    EXPECT_EQ(rc.DecideMixed(p, 4, q, 2, 1), 0u);
    EXPECT_EQ(p, 1216u);
    EXPECT_EQ(q, 3328u);
  }
}

TEST(GcaRangeEncoder, ReproducesTheHandWorkedDecisions) {
  gcatest::RangeEncoder enc;
  uint32_t p = 2048;
  enc.Encode(p, 5, 0);
  enc.EncodeDirect(1);
  enc.Encode(p, 5, 0);
  Bytes bytes = enc.Finish();
  gca::GcaRangeDecoder rc;
  rc.Start(bytes.data(), bytes.size());
  uint32_t q = 2048;
  EXPECT_EQ(rc.Decide(q, 5), 0u);
  EXPECT_EQ(rc.DirectBit(), 1u);
  EXPECT_EQ(rc.Decide(q, 5), 0u);
  EXPECT_EQ(q, 2174u);
}

// The number code, read through the LZP stage's literal count: a block of m bytes
// decodes only when the first number is m (fewer literals would need a match, which
// cannot fit in so short a block; more would overrun it).
uint32_t DecodeFirstNumber(const Bytes& stream) {
  for (uint32_t m = 0; m < 8; ++m) {
    Bytes text(8, 'x'), out(8);
    std::vector<uint32_t> table(gca::kLzpTableSize, 0);
    try {
      gca::GcaDecodeLzp(stream.data(), stream.size(), text.data(), 8, out.data(), m, table.data());
      return m;
    } catch (const gca::GflException&) {
    }
  }
  return 99;
}

TEST(GcaNumberCode, HandWorkedStreams) {
  // 00 FF FF FF FF: low = 0x7FFFFFFF >= bound 0x40000000: the first step is 1: number 0.
  EXPECT_EQ(DecodeFirstNumber({0x00, 0xFF, 0xFF, 0xFF, 0xFF}), 0u);
  // 00 60: low = 0x30000000. Step 0: bound 0x40000000, bit 0, range 0x40000000. Step 1
  // (its own probability 2048): bound 0x20000000 <= low: bit 1. k = 1: number 1.
  EXPECT_EQ(DecodeFirstNumber({0x00, 0x60}), 1u);
  // 00 38: low = 0x1C000000. Steps 0 and 1 give 0 (bounds 0x40000000, 0x20000000), step 2
  // (bound 0x10000000) gives 1: low = 0x0C000000, range = 0x10000000. k = 2, one direct
  // bit: half = 0x08000000 <= low: 1. Number 2 + 1 = 3.
  EXPECT_EQ(DecodeFirstNumber({0x00, 0x38}), 3u);
}

// Scripts decisions through the encoder at the level of the decoding rules: which table
// slot, which bit.
struct Script {
  gcatest::RangeEncoder rc;
  uint32_t sym[256], run[32];
  Script() {
    for (uint32_t& p : sym) p = 2048;
    for (uint32_t& p : run) p = 2048;
  }
  void Symbol(uint32_t v, unsigned shift) {
    uint32_t node = 1;
    for (int b = 7; b >= 0; --b) {
      int bit = (v >> b) & 1;
      rc.Encode(sym[node], shift, bit);
      node = 2 * node + bit;
    }
  }
  void Number(uint32_t* table, unsigned shift, uint32_t v) { rc.EncodeNumber(table, shift, v); }
};

TEST(GcaSymbolStage, MoveToFrontWithRunsHandWorked) {
  // Model 0x11005600: move-to-front and run lengths, order-0 only, shifts 5 and 6.
  // Tree value 255 becomes (255 + 1) mod 256 = 0: list entry 0 is byte 00; run number 0
  // writes it once. The list is unchanged (00 moves to the front it already holds).
  // Tree value 0x40 becomes 0x41: byte 0x41 'A'; run number 1 writes it twice.
  // Tree value 0: index 1, which now holds 00 ('A' moved to the front): 00, run 0.
  Script s;
  s.Symbol(255, 5);
  s.Number(s.run, 6, 0);
  s.Symbol(0x40, 5);
  s.Number(s.run, 6, 1);
  s.Symbol(0, 5);
  s.Number(s.run, 6, 0);
  Bytes stream = s.rc.Finish();
  auto tables = std::make_unique<gca::GcaModelTables>();
  Bytes out(4);
  gca::GcaDecodeSymbols(stream.data(), stream.size(), gca::kGcf1Model, out.data(), 4, *tables);
  EXPECT_EQ(out, (Bytes{0x00, 'A', 'A', 0x00}));
}

TEST(GcaSymbolStage, NegativeRunWritesNothing) {
  // A run number of 2^31 reads as negative: the symbol is consumed but nothing written.
  // Plain byte values (no move-to-front): 'x' with run 2^31, then 'y' with run 0.
  Script s;
  s.Symbol('x', 5);
  s.Number(s.run, 6, 0x80000000u);
  s.Symbol('y', 5);
  s.Number(s.run, 6, 0);
  Bytes stream = s.rc.Finish();
  auto tables = std::make_unique<gca::GcaModelTables>();
  Bytes out(1);
  uint32_t model = ModelWord(false, false, true, 0, 0, 5, 6, 0, 0);
  gca::GcaDecodeSymbols(stream.data(), stream.size(), model, out.data(), 1, *tables);
  EXPECT_EQ(out, Bytes{'y'});
}

TEST(GcaSymbolStage, EndlessNegativeRunsAreCorrupt) {
  // An empty stream decodes as all-zero decisions: every run takes all 32 steps and is
  // negative, so nothing is ever written.
  auto tables = std::make_unique<gca::GcaModelTables>();
  Bytes out(4);
  EXPECT_THROW(gca::GcaDecodeSymbols(nullptr, 0, gca::kGcf1Model, out.data(), 4, *tables),
               gca::GflException);
}

TEST(GcaInverseBwt, HandWorked) {
  // "cab", primary 0: counts a, b, c = 1 each, C = {a:0, b:1, c:2}. T[2] = 0 (c),
  // T[0] = 1 (a), T[1] = 2 (b). p = 0 -> T[0] = 1: 'a'; T[1] = 2: 'b'; T[2] = 0: 'c'.
  // Rotations of "banana" sorted: abanan anaban ananab banana nabana nanaba; last column
  // "nnbaaa", the text is row 3.
  struct Case { const char* last; uint32_t primary; const char* text; };
  const Case cases[] = {{"cab", 0, "abc"}, {"nnbaaa", 3, "banana"}, {"z", 0, "z"}};
  for (const Case& c : cases) {
    uint32_t n = uint32_t(std::strlen(c.last));
    std::vector<uint32_t> steps(2 * n);
    Bytes out(n);
    gca::GcaInverseBwt(reinterpret_cast<const uint8_t*>(c.last), n, c.primary, steps.data(), out.data());
    EXPECT_EQ(std::string(out.begin(), out.end()), c.text);
    uint32_t primary = 99;
    Bytes last = gcatest::ForwardBwt(reinterpret_cast<const uint8_t*>(c.text), n, primary);
    EXPECT_EQ(std::string(last.begin(), last.end()), c.last);
    EXPECT_EQ(primary, c.primary);
  }
}

TEST(GcaStrideStep, TouchesEvery1023rdByte) {
  // n = 2047: positions 0, 1023 and 2046, XORed with 0x00, 0xFF and 0xFE.
  Bytes text(2047, 0);
  gca::GcaStrideStep(text.data(), 2047);
  for (size_t i = 0; i < text.size(); ++i) {
    uint8_t want = i == 1023 ? 0xFF : i == 2046 ? 0xFE : 0;
    ASSERT_EQ(text[i], want) << i;
  }
}

TEST(GcaLzpStage, MatchFromOneBackRepeatsTheByte) {
  // Text "aaa": after k = 0 table[0000] = 0, k = 1 table[0061] = 1, k = 2 table[6161] = 2,
  // ctx = 6161. The match (number 0: 64 bytes) finds q = 2 = k - 1 and copies 'a' 64
  // times; a literal count of 0 ends the 67-byte block.
  gcatest::RangeEncoder rc;
  uint32_t lit[32], len[32];
  std::fill(lit, lit + 32, 2048u);
  std::fill(len, len + 32, 2048u);
  rc.EncodeNumber(lit, 6, 3);
  rc.EncodeNumber(len, 6, 0);
  rc.EncodeNumber(lit, 6, 0);
  Bytes stream = rc.Finish();
  std::vector<uint32_t> table(gca::kLzpTableSize, 0);
  Bytes text = FromString("aaa"), out(67);
  gca::GcaDecodeLzp(stream.data(), stream.size(), text.data(), 3, out.data(), 67, table.data());
  EXPECT_EQ(out, Bytes(67, 'a'));
  EXPECT_EQ(table[0x6161], 66u + 1);  // held as position + 1
}

TEST(GcaLzpStage, MatchInAnUnseenContextIsCorrupt) {
  // Text "ab" then a match: table[6162] was never written.
  gcatest::RangeEncoder rc;
  uint32_t lit[32], len[32];
  std::fill(lit, lit + 32, 2048u);
  std::fill(len, len + 32, 2048u);
  rc.EncodeNumber(lit, 6, 2);
  rc.EncodeNumber(len, 6, 0);
  Bytes stream = rc.Finish();
  std::vector<uint32_t> table(gca::kLzpTableSize, 0);
  Bytes text = FromString("ab"), out(66);
  try {
    gca::GcaDecodeLzp(stream.data(), stream.size(), text.data(), 2, out.data(), 66, table.data());
    FAIL() << "no exception";
  } catch (const gca::GflException& e) {
    EXPECT_EQ(e.code(), 5);
  }
}

// ---- Blocks ----

struct Decoded {
  Bytes data;
  int error = 0;
};

// Decodes block after block until the input is used up.
Decoded DecodeStream(gca::GcaBlockDecoder& d, const Bytes& blocks) {
  Decoded r;
  gca::GcaMemoryStream in(blocks.data(), blocks.size());
  try {
    while (in.Position() < blocks.size()) {
      uint32_t m = d.DecodeBlock(in);
      r.data.insert(r.data.end(), d.output(), d.output() + m);
    }
  } catch (const gca::GflException& e) {
    r.error = e.code();
  }
  return r;
}

Bytes Sample(const std::string& kind, size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out(size);
  if (kind == "random") {
    for (uint8_t& b : out) b = uint8_t(rng());
  } else if (kind == "zeros") {
    std::fill(out.begin(), out.end(), 0);
  } else if (kind == "text") {
    static const char* words[] = {"the ", "scanner ", "reads ", "every ", "archive ", "member ",
                                  "and ", "GCA ", "block ", "\r\n", "data, ", "quickly. "};
    size_t i = 0;
    while (i < size) {
      const char* w = words[rng() % 12];
      for (const char* c = w; *c && i < size; ++c) out[i++] = uint8_t(*c);
    }
  } else if (kind == "runs") {
    for (size_t i = 0; i < size;) {
      uint8_t b = uint8_t(rng() % 4);
      size_t n = 1 + rng() % 300;
      for (size_t j = 0; j < n && i < size; ++j) out[i++] = b;
    }
  } else if (kind == "records") {
    // Structured binary: fixed-size records with a counter, long repeats for LZP.
    for (size_t i = 0; i < size; ++i) out[i] = uint8_t((i % 97 == 0) ? (i / 97) : (i % 7) * 13);
  }
  return out;
}

TEST(GcaBlockDecoder, StoredBlockOfFiveBytes) {
  gca::GcaBlockDecoder d;
  ASSERT_TRUE(d.Allocate());
  Bytes block = {'G', 'C', 'F', '0', 5, 0, 0, 0, 'h', 'e', 'l', 'l', 'o'};
  Decoded r = DecodeStream(d, block);
  EXPECT_EQ(r.error, 0);
  EXPECT_EQ(r.data, FromString("hello"));
}

TEST(GcaBlockDecoder, Gcf1EqualsGcf2WithItsModelWord) {
  Bytes data = Sample("text", 5000, 1);
  gcatest::LzpEncoder lzp;
  Bytes gcf1 = gcatest::EncodeBlock(data.data(), uint32_t(data.size()), {BlockKind::kGcf1}, lzp);
  ASSERT_EQ(std::string(gcf1.begin(), gcf1.begin() + 4), "GCF1");
  // Same payload framed as GCF2: the model word goes in at offset 24.
  Bytes gcf2(gcf1.begin(), gcf1.begin() + 24);
  gcf2[3] = '2';
  uint8_t word[4];
  plugin::Store32le(word, 0x11005600);
  gcf2.insert(gcf2.end(), word, word + 4);
  gcf2.insert(gcf2.end(), gcf1.begin() + 24, gcf1.end());
  gca::GcaBlockDecoder d;
  ASSERT_TRUE(d.Allocate());
  EXPECT_EQ(DecodeStream(d, gcf1).data, data);
  d.ResetLzpTable();
  EXPECT_EQ(DecodeStream(d, gcf2).data, data);
}

TEST(GcaBlockDecoder, RoundTripsEveryStageCombination) {
  struct Model { const char* what; BlockKind kind; uint32_t model; };
  const Model models[] = {
      {"gcf1", BlockKind::kGcf1, 0},
      {"mtf+runs order0", BlockKind::kGcf2, ModelWord(false, true, true, 0, 0, 4, 5, 0, 0)},
      {"mixed symbols+runs", BlockKind::kGcf2, ModelWord(false, true, true, 2, 3, 5, 6, 4, 5)},
      {"full order1", BlockKind::kGcf2, ModelWord(false, true, true, 4, 4, 7, 7, 3, 3)},
      {"stride", BlockKind::kGcf2, ModelWord(true, true, true, 1, 0, 5, 6, 5, 0)},
      {"no mtf", BlockKind::kGcf2, ModelWord(false, false, true, 2, 2, 5, 6, 5, 6)},
      {"no runs", BlockKind::kGcf2, ModelWord(false, true, false, 3, 0, 3, 1, 6, 1)},
      {"plain bytes", BlockKind::kGcf2, ModelWord(true, false, false, 0, 0, 1, 1, 1, 1)},
      {"slow shifts", BlockKind::kGcf2, ModelWord(false, true, true, 1, 1, 15, 15, 15, 15)},
  };
  const char* kinds[] = {"text", "random", "zeros", "runs", "records"};
  const size_t sizes[] = {0, 1, 2, 700, 70000};
  gca::GcaBlockDecoder d;
  ASSERT_TRUE(d.Allocate());
  for (const Model& model : models) {
    for (const char* kind : kinds) {
      for (size_t size : sizes) {
        Bytes data = Sample(kind, size, uint32_t(size));
        BlockOptions o{model.kind, model.model, false};  // compressed even when larger
        gcatest::LzpEncoder lzp;
        Bytes block = gcatest::EncodeBlock(data.data(), uint32_t(size), o, lzp);
        d.ResetLzpTable();
        Decoded r = DecodeStream(d, block);
        ASSERT_EQ(r.error, 0) << model.what << " " << kind << " " << size;
        ASSERT_EQ(r.data, data) << model.what << " " << kind << " " << size;
      }
    }
  }
}

TEST(GcaBlockDecoder, FullSizeBlocks) {
  Bytes data = Sample("text", 0x280000, 7);
  gcatest::LzpEncoder lzp(true);
  Bytes blocks = gcatest::EncodeBlocks(data.data(), data.size(), {BlockKind::kGcf1}, lzp);
  EXPECT_LT(blocks.size(), data.size() / 2);
  gca::GcaBlockDecoder d;
  ASSERT_TRUE(d.Allocate());
  Decoded r = DecodeStream(d, blocks);
  EXPECT_EQ(r.error, 0);
  EXPECT_EQ(r.data, data);
}

TEST(GcaBlockDecoder, BlocksReadAheadGiveTheSameBytesAndTheirFaultsInTurn) {
  // Seven blocks of 96 KiB (text, with matches across blocks), decoded with every depth
  // of read-ahead; then cut inside the fifth block, which fails when it is taken.
  Bytes data = Sample("text", 7 * 96 * 1024, 3);
  gcatest::LzpEncoder lzp(true);
  Bytes blocks = gcatest::EncodeBlocks(data.data(), data.size(), {BlockKind::kGcf1}, lzp, 96 * 1024);
  Bytes cut = blocks;
  size_t pos = 0;
  for (int i = 0; i < 4; ++i) pos += 24 + plugin::Load32le(&cut[pos + 16]) + plugin::Load32le(&cut[pos + 20]);
  cut.resize(pos + 100);
  gca::GcaBlockDecoder d;
  ASSERT_TRUE(d.Allocate());
  // Read-ahead consumes the input early, so the caller counts the bytes it still wants.
  auto decode = [&](const Bytes& stream) {
    Decoded r;
    gca::GcaMemoryStream in(stream.data(), stream.size());
    d.ResetLzpTable();
    try {
      while (r.data.size() < data.size()) {
        uint32_t m = d.DecodeBlock(in, data.size() - r.data.size());
        r.data.insert(r.data.end(), d.output(), d.output() + m);
      }
    } catch (const gca::GflException& e) {
      r.error = e.code();
    }
    return r;
  };
  for (unsigned depth = 1; depth <= gca::GcaBlockDecoder::kMaxReadAhead; ++depth) {
    d.SetReadAhead(depth);
    EXPECT_EQ(d.readAhead(), depth);
    Decoded r = decode(blocks);
    EXPECT_EQ(r.error, 0) << depth;
    EXPECT_EQ(r.data, data) << depth;
    r = decode(cut);
    EXPECT_EQ(r.error, 5) << depth;
    EXPECT_EQ(r.data, Bytes(data.begin(), data.begin() + 4 * 96 * 1024)) << depth;
  }
}

TEST(GcaBlockDecoder, PositionTableCarriesOverFromBlockToBlock) {
  // Two 1024-byte blocks. Block 1 records context "QZ" at position 12, followed by P.
  // Block 2 holds P at 12 too (behind "xy"), and "QZ" P at 600: the context was never
  // seen in block 2, so the match there copies from position 12 by block 1's record.
  std::string p;
  for (int i = 0; i < 200; ++i) p += char('a' + (i * 7) % 26);
  std::string b1 = "0123456789QZ" + p, b2 = "0123456789xy" + p;
  b1.resize(1024, '.');
  b2.resize(600, '-');
  b2 += "QZ" + p;
  b2.resize(1024, '-');
  Bytes data = FromString(b1 + b2);
  gcatest::LzpEncoder lzp(true);
  Bytes blocks = gcatest::EncodeBlocks(data.data(), data.size(), {BlockKind::kGcf1, 0, false}, lzp, 1024);
  EXPECT_EQ(lzp.crossBlockMatches, 1u);
  gca::GcaBlockDecoder d;
  ASSERT_TRUE(d.Allocate());
  Decoded r = DecodeStream(d, blocks);
  EXPECT_EQ(r.error, 0);
  EXPECT_EQ(r.data, data);
  // Alone, block 2 refers to a context no block has seen: code 5.
  gcatest::LzpEncoder first(true);
  size_t firstSize = gcatest::EncodeBlock(data.data(), 1024, {BlockKind::kGcf1, 0, false}, first).size();
  d.ResetLzpTable();
  EXPECT_EQ(DecodeStream(d, Bytes(blocks.begin() + firstSize, blocks.end())).error, 5);
}

TEST(GcaBlockDecoder, UnknownKindIsSkippedHeaderOnly) {
  Bytes blocks = {'G', 'C', 'F', '9', 0xFF, 0xFF, 0xFF, 0xFF};
  Bytes stored = {'G', 'C', 'F', '0', 2, 0, 0, 0, 'o', 'k'};
  blocks.insert(blocks.end(), stored.begin(), stored.end());
  gca::GcaBlockDecoder d;
  ASSERT_TRUE(d.Allocate());
  gca::GcaMemoryStream in(blocks.data(), blocks.size());
  EXPECT_EQ(d.DecodeBlock(in), 0u);
  EXPECT_EQ(d.DecodeBlock(in), 2u);
  EXPECT_EQ(std::string(d.output(), d.output() + 2), "ok");
}

Bytes Header(const char* kind, uint32_t m, uint32_t n, uint32_t primary, uint32_t a, uint32_t b) {
  Bytes h(kind, kind + 4);
  for (uint32_t v : {m, n, primary, a, b}) {
    uint8_t w[4];
    plugin::Store32le(w, v);
    h.insert(h.end(), w, w + 4);
  }
  return h;
}

TEST(GcaBlockDecoder, CorruptHeadersAndShortBlocksFailWithCode5) {
  Bytes data = Sample("text", 3000, 3);
  gcatest::LzpEncoder lzp;
  Bytes good = gcatest::EncodeBlock(data.data(), 3000, {BlockKind::kGcf1}, lzp);
  const uint32_t n = plugin::Load32le(good.data() + 8);
  const uint32_t a = plugin::Load32le(good.data() + 16);
  const uint32_t b = plugin::Load32le(good.data() + 20);
  Bytes payload(good.begin() + 24, good.end());
  auto with = [&](Bytes header) {
    header.insert(header.end(), payload.begin(), payload.end());
    return header;
  };
  struct Case { const char* what; Bytes block; };
  const Case cases[] = {
      {"short header", Bytes(good.begin(), good.begin() + 6)},
      {"short compressed header", Bytes(good.begin(), good.begin() + 20)},
      {"short payload", Bytes(good.begin(), good.end() - 1)},
      {"stored block too long", {'G', 'C', 'F', '0', 0x21, 0x00, 0x10, 0x00}},
      {"stored block short", {'G', 'C', 'F', '0', 9, 0, 0, 0, 'a'}},
      {"output too long", with(Header("GCF1", 0x100021, n, 0, a, b))},
      {"text too long", with(Header("GCF1", 3000, 0x100001, 0, a, b))},
      {"streams too long", with(Header("GCF1", 3000, n, 0, 0x100020 - 24 - b + 1, b))},
      {"streams overflow", with(Header("GCF1", 3000, n, 0, 0xFFFFFFFF, 2))},
      {"primary index past the text", with(Header("GCF1", 3000, n, n, a, b))},
      {"output shorter than the literals", with(Header("GCF1", 10, n, 0, a, b))},
      {"text shorter than the literals", with(Header("GCF1", 3000, n / 2, 0, a, b))},
  };
  gca::GcaBlockDecoder d;
  ASSERT_TRUE(d.Allocate());
  for (const Case& c : cases) {
    Decoded r = DecodeStream(d, c.block);
    EXPECT_EQ(r.error, 5) << c.what;
  }
}

TEST(GcaBlockDecoder, DamagedBlocksNeverEscapeTheirBuffers) {
  // Random damage to valid blocks: each decode either succeeds or fails with code 5
  // (AddressSanitizer builds check the memory side).
  Bytes data = Sample("text", 20000, 5);
  std::vector<Bytes> blocks;
  for (uint32_t model : {ModelWord(true, true, true, 2, 2, 5, 6, 4, 4),
                         ModelWord(false, false, false, 0, 0, 4, 4, 0, 0)}) {
    gcatest::LzpEncoder lzp;
    blocks.push_back(gcatest::EncodeBlock(data.data(), 20000, {BlockKind::kGcf2, model, false}, lzp));
  }
  std::mt19937 rng(11);
  gca::GcaBlockDecoder d;
  ASSERT_TRUE(d.Allocate());
  for (int i = 0; i < 400; ++i) {
    Bytes b = blocks[i % blocks.size()];
    for (int k = 0; k < 1 + i % 4; ++k) b[rng() % b.size()] ^= uint8_t(1 + rng() % 255);
    Decoded r = DecodeStream(d, b);
    EXPECT_TRUE(r.error == 0 || r.error == 5);
  }
}

}  // namespace
