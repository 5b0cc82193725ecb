#include <gtest/gtest.h>
#include <zlib.h>

#include "plugins/xzip/decoders.h"
#include "plugins/xzip/tests/encoders.h"

namespace {

using testenc::Bytes;
using xzip::DecodeStatus;

Bytes RawDeflate(const Bytes& data, int level, int strategy) {
  z_stream z = {};
  deflateInit2(&z, level, Z_DEFLATED, -15, 8, strategy);
  Bytes out(deflateBound(&z, uLong(data.size())) + 16);
  z.next_in = const_cast<uint8_t*>(data.data());
  z.avail_in = uInt(data.size());
  z.next_out = out.data();
  z.avail_out = uInt(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

struct Decoded {
  xzip::DecodeResult r;
  Bytes out;
};

Decoded RunInflate(const Bytes& in, bool d64, size_t limit = SIZE_MAX) {
  plugin::VectorSink sink(limit);
  Decoded d;
  d.r = xzip::Inflate(in.data(), in.size(), sink, d64);
  d.out = std::move(sink.data);
  return d;
}

// Decoding in place into exactly the room the output needs gives what decoding to a sink
// gives; one byte less room stops the decoder.
void ExpectSameInPlace(const Bytes& in, bool d64) {
  Decoded d = RunInflate(in, d64);
  for (size_t room : {d.out.size(), d.out.size() - 1}) {
    if (room > d.out.size()) continue;
    Bytes place(room + xzip::kInflateSlack, 0xEE);
    xzip::SpanSource src(in.data(), in.size());
    xzip::DecodeResult r = xzip::InflateInPlace(src, place.data(), room, d64);
    if (room == d.out.size()) {
      // A broken stream may claim more than the room before it breaks: then it stops.
      if (d.r.status == DecodeStatus::kOk || r.status != DecodeStatus::kStopped) {
        EXPECT_EQ(r.status, d.r.status) << in.size();
        EXPECT_EQ(r.produced, d.r.produced);
      }
      EXPECT_TRUE(std::equal(place.begin(), place.begin() + long(r.produced), d.out.begin())) << in.size();
    } else if (d.r.status == DecodeStatus::kOk) {
      EXPECT_EQ(r.status, DecodeStatus::kStopped) << in.size();
      EXPECT_LE(r.produced, room);
    }
  }
}

TEST(Inflate, DecodesWhatZlibWrites) {
  const Bytes inputs[] = {{}, Bytes{'a'}, testenc::SampleData(300000, 1), Bytes(100000, 7)};
  struct Mode {
    int level, strategy;
  };
  const Mode modes[] = {{0, Z_DEFAULT_STRATEGY}, {1, Z_DEFAULT_STRATEGY}, {6, Z_DEFAULT_STRATEGY},
                        {9, Z_FIXED},           {9, Z_HUFFMAN_ONLY},    {9, Z_RLE}};
  for (const Bytes& data : inputs) {
    for (const Mode& m : modes) {
      Bytes z = RawDeflate(data, m.level, m.strategy);
      Decoded d = RunInflate(z, false);
      EXPECT_EQ(d.r.status, DecodeStatus::kOk) << data.size() << " " << m.level;
      EXPECT_EQ(d.r.consumed, z.size());
      EXPECT_EQ(d.r.produced, data.size());
      EXPECT_TRUE(d.out == data) << data.size() << " " << m.level << " " << m.strategy;
      ExpectSameInPlace(z, false);

      xzip::SpanSource src(z.data(), z.size());
      plugin::VectorSink sink;
      xzip::DecodeResult zr = xzip::InflateZlib(src, sink);
      EXPECT_EQ(zr.status, DecodeStatus::kOk);
      EXPECT_TRUE(sink.data == data);
    }
  }
}

TEST(Inflate, Deflate64ReachesFurtherAndLonger) {
  // Repeats 40 KiB back and runs far longer than 258 bytes need the wider codes.
  Bytes data = testenc::SampleData(50000, 2);
  Bytes copy(data.begin(), data.begin() + 45000);
  data.insert(data.end(), copy.begin(), copy.end());
  data.insert(data.end(), 70000, 'r');
  for (auto kind : {testenc::BlockKind::kStored, testenc::BlockKind::kFixed,
                    testenc::BlockKind::kDynamic}) {
    Bytes z = testenc::Deflate(data, kind, true, 60000);
    Decoded d = RunInflate(z, true);
    EXPECT_EQ(d.r.status, DecodeStatus::kOk) << int(kind);
    EXPECT_EQ(d.r.consumed, z.size());
    EXPECT_TRUE(d.out == data) << int(kind);
    ExpectSameInPlace(z, true);
    if (kind != testenc::BlockKind::kStored) {
      // As plain deflate the same stream is wrong: 285 means 258, codes 30/31 do not exist.
      Decoded plain = RunInflate(z, false);
      EXPECT_FALSE(plain.r.status == DecodeStatus::kOk && plain.out == data);
    }
  }
  // Our encoder's plain deflate is read by zlib, so the two agree on the format.
  Bytes z = testenc::Deflate(data, testenc::BlockKind::kDynamic, false, 60000);
  Bytes back(data.size());
  z_stream s = {};
  inflateInit2(&s, -15);
  s.next_in = z.data();
  s.avail_in = uInt(z.size());
  s.next_out = back.data();
  s.avail_out = uInt(back.size());
  EXPECT_EQ(inflate(&s, Z_FINISH), Z_STREAM_END);
  inflateEnd(&s);
  EXPECT_TRUE(back == data);
  EXPECT_TRUE(RunInflate(z, false).out == data);
}

TEST(Inflate, BrokenStreamsEndCleanly) {
  Bytes data = testenc::SampleData(200000, 3);
  Bytes z = RawDeflate(data, 6, Z_DEFAULT_STRATEGY);
  // Cut anywhere: truncated or invalid, never more output than the data holds.
  for (size_t cut : {size_t(0), size_t(1), size_t(2), size_t(10), z.size() / 3, z.size() - 1}) {
    Bytes part(z.begin(), z.begin() + long(cut));
    Decoded d = RunInflate(part, false);
    EXPECT_NE(d.r.status, DecodeStatus::kOk) << cut;
    ExpectSameInPlace(part, false);
    EXPECT_LE(d.out.size(), data.size());
    EXPECT_TRUE(std::equal(d.out.begin(), d.out.begin() + long(std::min(d.out.size(), data.size())),
                           data.begin()));
  }
  struct Case {
    Bytes in;
    DecodeStatus want;
  };
  const Case cases[] = {
      {{0x07}, DecodeStatus::kInvalid},                          // block type 3
      {{0x01, 0x05, 0x00, 0xFB, 0xFF}, DecodeStatus::kInvalid},  // stored length check fails
      {{0x01, 0x05, 0x00, 0xFA, 0xFF, 'a'}, DecodeStatus::kTruncated},
      // Fixed block: a match at distance 1 before any output.
      {{0x03, 0x02, 0x00}, DecodeStatus::kInvalid},
      // Dynamic block with more distance codes than deflate has.
      {{0x05, 0xFF, 0xFF, 0xFF, 0xFF}, DecodeStatus::kInvalid},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RunInflate(c.in, false).r.status, c.want);
    ExpectSameInPlace(c.in, false);
  }

  // A sink that refuses stops the decoder at once.
  Decoded d = RunInflate(z, false, 1000);
  EXPECT_EQ(d.r.status, DecodeStatus::kStopped);
  EXPECT_EQ(d.out.size(), 1000u);
}

TEST(Unshrink, RoundTripsWithPartialClears) {
  struct Case {
    Bytes data;
    unsigned clearEvery;
  };
  const Case cases[] = {
      {Bytes{'x'}, 0},
      {Bytes(5000, 'a'), 0},  // the code-not-yet-defined case, over and over
      {testenc::SampleData(20000, 4), 0},
      {testenc::SampleData(400000, 5), 0},  // fills the table: clears when full
      {testenc::SampleData(100000, 6), 300},
  };
  for (const Case& c : cases) {
    Bytes z = testenc::Shrink(c.data, c.clearEvery);
    plugin::VectorSink sink;
    xzip::DecodeResult r = xzip::Unshrink(z.data(), z.size(), sink, c.data.size());
    EXPECT_EQ(r.status, DecodeStatus::kOk) << c.data.size();
    EXPECT_EQ(r.consumed, z.size());
    EXPECT_TRUE(sink.data == c.data) << c.data.size() << " " << c.clearEvery;
  }
  Bytes data = testenc::SampleData(20000, 7);
  Bytes z = testenc::Shrink(data);
  plugin::VectorSink sink;
  EXPECT_EQ(xzip::Unshrink(z.data(), z.size() / 2, sink, data.size()).status, DecodeStatus::kTruncated);
  // Code 300 before any string was defined.
  const uint8_t bad[] = {0x2C, 0x01, 0x00};
  EXPECT_EQ(xzip::Unshrink(bad, sizeof bad, sink, 10).status, DecodeStatus::kInvalid);
}

TEST(Explode, ShannonFanoCodesFollowTheWorkedExample) {
  const uint8_t lengths[8] = {3, 3, 3, 3, 3, 2, 4, 4};
  uint16_t codes[8];
  ASSERT_TRUE(xzip::ShannonFanoCodes(lengths, 8, codes));
  const uint16_t want[8] = {0b101, 0b100, 0b011, 0b010, 0b001, 0b11, 0b0001, 0b0000};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(codes[i], want[i]) << i;
  const uint8_t over[3] = {1, 1, 1};
  EXPECT_FALSE(xzip::ShannonFanoCodes(over, 3, codes));
}

TEST(Explode, RoundTripsEveryDictionaryAndTreeCount) {
  Bytes data = testenc::SampleData(120000, 8);
  data.insert(data.end(), 1000, 'q');  // matches longer than 63 + minimum
  for (uint16_t flags : {0, 2, 4, 6}) {
    Bytes z = testenc::Implode(data, flags);
    plugin::VectorSink sink;
    xzip::DecodeResult r = xzip::Explode(z.data(), z.size(), sink, data.size(), flags);
    EXPECT_EQ(r.status, DecodeStatus::kOk) << flags;
    EXPECT_EQ(r.consumed, z.size());
    EXPECT_TRUE(sink.data == data) << flags;

    plugin::VectorSink cut;
    EXPECT_EQ(xzip::Explode(z.data(), z.size() - 100, cut, data.size(), flags).status,
              DecodeStatus::kTruncated);
  }
  // Matches reaching before the start read zeros: trees of all-6-bit codes, then
  // "match, distance 5, length 2" and nothing else.
  Bytes z = {0x03, 0xF5, 0xF5, 0xF5, 0xF5, 0x03, 0xF5, 0xF5, 0xF5, 0xF5};
  // Bit 0 (a match), 6 low distance bits = 4, then symbol 0 of the distance and length
  // trees, whose code is 111111 (equal lengths: the last symbol gets all zeros).
  z.insert(z.end(), {0x88, 0xFF, 0x07});
  plugin::VectorSink sink;
  EXPECT_EQ(xzip::Explode(z.data(), z.size(), sink, 2, 0).status, DecodeStatus::kOk);
  EXPECT_EQ(sink.data, Bytes(2, 0));
  // A tree whose runs do not add up to its size.
  const uint8_t bad[] = {0x00, 0x0F};
  EXPECT_EQ(xzip::Explode(bad, sizeof bad, sink, 10, 0).status, DecodeStatus::kInvalid);
}

}  // namespace
