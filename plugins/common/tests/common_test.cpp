#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "platform/fs.h"
#include "platform/tests/temp_folder.h"
#include "plugins/common/ahead.h"
#include "plugins/common/bitreader.h"
#include "plugins/common/bytes.h"
#include "plugins/common/crc.h"
#include "plugins/common/huffman.h"
#include "plugins/common/output.h"
#include "plugins/common/safepath.h"

namespace {

TEST(Crc, CheckValues) {
  const char* s = "123456789";
  EXPECT_EQ(plugin::Crc32(0, s, 9), 0xCBF43926u);
  EXPECT_EQ(plugin::Crc32(plugin::Crc32(0, s, 4), s + 4, 5), 0xCBF43926u);
  EXPECT_EQ(plugin::Crc16(0, s, 9), 0xBB3Du);
  // Eight bytes at a time and one at a time agree, over varied bytes and odd lengths.
  std::string big;
  for (int i = 0; i < 1003; ++i) big.push_back(char(i * 37 + (i >> 3)));
  uint32_t bytewise = 0;
  uint16_t bytewise16 = 0;
  for (char c : big) {
    bytewise = plugin::Crc32(bytewise, &c, 1);
    bytewise16 = plugin::Crc16(bytewise16, &c, 1);
  }
  EXPECT_EQ(plugin::Crc32(0, big.data(), big.size()), bytewise);
  EXPECT_EQ(plugin::Crc16(0, big.data(), big.size()), bytewise16);
  EXPECT_EQ(plugin::Crc16(plugin::Crc16(0, big.data(), 13), big.data() + 13, big.size() - 13), bytewise16);
  // Long runs are folded 64 and 16 bytes at a time: every length and start around the
  // steps, and a running CRC carried into a long run, agree with one byte at a time.
  for (int i = 0; i < 5000; ++i) big.push_back(char((i * 7919) >> 5 ^ i));
  for (size_t start : {0, 1, 3, 8}) {
    for (size_t size : {255, 256, 257, 271, 272, 319, 320, 321, 335, 1003, 4109}) {
      uint32_t one = 0x12345678u;
      for (size_t i = 0; i < size; ++i) one = plugin::Crc32(one, big.data() + start + i, 1);
      EXPECT_EQ(plugin::Crc32(0x12345678u, big.data() + start, size), one) << start << " " << size;
    }
  }
}

TEST(DecodeAhead, ResultsInTheirTurn) {
  plugin::DecodeAhead ahead;
  EXPECT_EQ(ahead.Take(1), nullptr) << "nothing offered";
  if (!ahead.Room(plugin::DecodeAhead::kLeastEntry)) GTEST_SKIP() << "one core: nothing is decoded ahead";
  EXPECT_FALSE(ahead.Room(plugin::DecodeAhead::kMostEntry + 1));
  EXPECT_FALSE(ahead.Room(plugin::DecodeAhead::kLeastEntry - 1));
  // Every job counts itself when it starts; an entry whose job has not started when its
  // turn comes is decoded in its turn, so the test waits for them all.
  std::atomic<int> started{0};
  auto bytes = [&](uint8_t b, size_t n, int status) {
    return [&started, b, n, status](plugin::DecodeAhead::Output& out) {
      ++started;
      std::vector<uint8_t> v(n, b);
      out.Put(v.data(), v.size());
      return status;
    };
  };
  ahead.Offer(10, 5, bytes('a', 5, 0));
  ahead.Offer(20, 3, bytes('b', 8, 2));  // more than its size: cut to it
  ahead.Offer(30, 4, [&](plugin::ByteSink&) -> int {
    ++started;
    throw std::bad_alloc();
  });
  ahead.Offer(40, 4, [&](plugin::ByteSink&) {
    ++started;
    return plugin::DecodeAhead::kNotDecoded;
  });
  ahead.Offer(50, 2, bytes('e', 2, 1));
  ahead.Offer(55, 2, bytes('g', 2, 1));
  while (started < 6) std::this_thread::yield();
  auto b = ahead.Take(20);  // the entry before it is passed over
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->status, 2);
  EXPECT_EQ(std::string(b->bytes.begin(), b->bytes.end()), "bbb");
  EXPECT_EQ(ahead.Take(10), nullptr) << "forgotten once passed over";
  for (uint64_t key : {30, 40}) {
    auto r = ahead.Take(key);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->status, plugin::DecodeAhead::kNotDecoded) << key;
    EXPECT_TRUE(r->bytes.empty());
  }
  auto e = ahead.Take(50);
  ASSERT_NE(e, nullptr);
  plugin::VectorSink all, one(1);
  EXPECT_TRUE(ahead.HandOn(std::move(e), all));
  EXPECT_EQ(std::string(all.data.begin(), all.data.end()), "ee");
  auto g = ahead.Take(55);
  ASSERT_NE(g, nullptr);
  EXPECT_FALSE(ahead.HandOn(std::move(g), one)) << "a refusal shows";
  ahead.Offer(60, 1, bytes('f', 1, 0));  // left untaken: dropped with the helper
}

// Entries of many sizes, more than the store holds between them, each checked while the
// next one is already taken: the store is reused in turn and no piece of it is given out
// twice. Half the jobs write their output in place, half through Put.
TEST(DecodeAhead, TheStoreIsReusedInTurn) {
  plugin::DecodeAhead ahead;
  if (!ahead.Room(plugin::DecodeAhead::kLeastEntry)) GTEST_SKIP() << "one core: nothing is decoded ahead";
  const uint64_t sizes[] = {5u << 20, (9u << 20) + 3, plugin::DecodeAhead::kMostEntry, 64u << 10, (3u << 20) + 1, 12u << 20};
  auto byte = [](uint64_t key, size_t i) { return uint8_t(key * 31 + i + (i >> 13)); };
  auto job = [&](uint64_t key) {
    return [key, &byte](plugin::DecodeAhead::Output& out) {
      if (key % 2) {
        uint8_t* p = out.Whole();
        for (size_t i = 0; i < out.size() + plugin::DecodeAhead::Output::kSlack; ++i) p[i] = byte(key, i);
        out.Finish(out.size());
      } else {
        std::vector<uint8_t> piece(100000);
        for (size_t at = 0; at < out.size(); at += piece.size()) {
          for (size_t i = 0; i < piece.size(); ++i) piece[i] = byte(key, at + i);
          out.Put(piece.data(), std::min(piece.size(), out.size() - at));
        }
      }
      return 0;
    };
  };
  auto intact = [&](const plugin::DecodeAhead::Result& r, uint64_t key) {
    if (r.bytes.size != sizes[key % 6]) return false;
    for (size_t i = 0; i < r.bytes.size; ++i)
      if (r.bytes.data[i] != byte(key, i)) return false;
    return true;
  };
  uint64_t offered = 0, taken = 0;
  std::unique_ptr<plugin::DecodeAhead::Result> held;
  uint64_t heldKey = 0;
  while (taken < 40) {
    if (offered < 40 && ahead.Room(sizes[offered % 6])) {
      ahead.Offer(offered, sizes[offered % 6], job(offered));
      ++offered;
      continue;
    }
    if (offered == taken) {
      ASSERT_NE(held, nullptr) << "an empty store has room for any entry";
      held.reset();  // the piece it holds leaves no room for the next entry
      continue;
    }
    auto r = ahead.Take(taken);
    ASSERT_NE(r, nullptr) << taken;
    if (r->status == plugin::DecodeAhead::kNotDecoded) {
      ++taken;
      continue;  // its turn came before its job began
    }
    EXPECT_TRUE(intact(*r, taken)) << taken;
    if (held) {
      EXPECT_TRUE(intact(*held, heldKey)) << heldKey;
    }
    held = std::move(r);
    heldKey = taken++;
  }
}

TEST(SafePath, NamesStayInsideTheFolder) {
  struct Case { const char* stored; const char* want; };
  const Case cases[] = {
      {"a/b.txt", "/out/a/b.txt"},
      {"a\\b.txt", "/out/a/b.txt"},
      {"../../etc/passwd", "/out/etc/passwd"},
      {"/etc/passwd", "/out/etc/passwd"},
      {"C:\\Windows\\x.exe", "/out/Windows/x.exe"},
      {"c:x", "/out/x"},
      {"a/./../b", "/out/a/b"},
      {"..", ""},
      {"", ""},
      {"//", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(plugin::SafeMemberPath("/out", c.stored), c.want) << c.stored;
  EXPECT_EQ(plugin::SafeMemberPath("/out/", "x/y/z", false), "/out/z");
  EXPECT_EQ(plugin::SafeMemberPath("/out", std::string(300, 'n')).size(), 5u + 255u);
}

TEST(SafePath, FoldersAreCreatedButNeverThroughLinks) {
  scratch::TempFolder tmp("safepath-");
  const std::string& dir = tmp.path();
  EXPECT_TRUE(plugin::MakeParentFolders(dir, dir + "/a/b/c.txt"));
  EXPECT_TRUE(platform::IsFolder(dir + "/a/b"));
  ASSERT_EQ(symlink("/tmp", (dir + "/link").c_str()), 0);
  EXPECT_FALSE(plugin::MakeParentFolders(dir, dir + "/link/x/y.txt"));
  EXPECT_FALSE(plugin::MakeParentFolders(dir, "/elsewhere/y.txt"));
}

TEST(BitReader, BothOrdersAndOverrun) {
  const uint8_t data[] = {0xB4, 0x5A, 0xFF, 0x01, 0x80, 0x00, 0x11, 0x22, 0x33, 0x44};
  plugin::BitReaderLSB lsb(data, sizeof(data));
  EXPECT_EQ(lsb.bits(3), 0x4u);   // 0xB4 = 1011 0100
  EXPECT_EQ(lsb.bits(5), 0x16u);
  EXPECT_EQ(lsb.bits(16), 0xFF5Au);
  lsb.consume(1);
  lsb.alignToByte();
  EXPECT_EQ(lsb.bytePos(), 4u);
  EXPECT_EQ(lsb.bits(32), 0x22110080u);
  EXPECT_FALSE(lsb.overrun());
  EXPECT_EQ(lsb.bits(16), 0x4433u);
  EXPECT_FALSE(lsb.overrun());
  EXPECT_EQ(lsb.bits(1), 0u);
  EXPECT_TRUE(lsb.overrun());

  plugin::BitReaderMSB msb(data, sizeof(data));
  EXPECT_EQ(msb.bits(3), 0x5u);
  EXPECT_EQ(msb.bits(5), 0x14u);
  EXPECT_EQ(msb.bits(12), 0x5AFu);
  EXPECT_EQ(msb.bits(4), 0xFu);
  EXPECT_EQ(msb.bits(32), 0x01800011u);
  EXPECT_EQ(msb.bits(24), 0x223344u);
  EXPECT_FALSE(msb.overrun());
  msb.consume(1);
  EXPECT_TRUE(msb.overrun());
}

TEST(Huffman, CanonicalCodesInBothOrders) {
  // Lengths A=2 B=1 C=3 D=3 give codes B=0, A=10, C=110, D=111.
  const uint8_t lengths[] = {2, 1, 3, 3};
  // Sequence A B C D B as MSB-first bits: 10 0 110 111 0 -> 1001 1011 10xx xxxx
  const uint8_t msbData[] = {0x9B, 0x80};
  plugin::Huffman h;
  ASSERT_EQ(h.build(lengths, 4, false, 2), plugin::Huffman::Build::kOk);
  plugin::BitReaderMSB m(msbData, 2);
  for (int want : {0, 1, 2, 3, 1}) EXPECT_EQ(h.decode(m), want);
  // The same codes read LSB-first, each code's first bit in the lowest free bit.
  // bits in order: 1,0 | 0 | 1,1,0 | 1,1,1 | 0 -> byte0 = b7..b0 = 1 1 0 1 1 0 0 1 -> 0xD9? (LSB first)
  uint8_t lsbData[2] = {0, 0};
  const int seq[] = {1, 0, 0, 1, 1, 0, 1, 1, 1, 0};
  for (int i = 0; i < 10; ++i) lsbData[i / 8] |= uint8_t(seq[i] << (i % 8));
  ASSERT_EQ(h.build(lengths, 4, true, 2), plugin::Huffman::Build::kOk);
  plugin::BitReaderLSB l(lsbData, 2);
  for (int want : {0, 1, 2, 3, 1}) EXPECT_EQ(h.decode(l), want);

  const uint8_t over[] = {1, 1, 1};
  EXPECT_EQ(h.build(over, 3, false), plugin::Huffman::Build::kOversubscribed);
  const uint8_t incomplete[] = {2, 2, 0};
  EXPECT_EQ(h.build(incomplete, 3, false), plugin::Huffman::Build::kIncomplete);
  const uint8_t ones[] = {0xC0};  // code 11 is not in the set
  plugin::BitReaderMSB bad(ones, 1);
  EXPECT_EQ(h.decode(bad), -1);
}

TEST(Output, BudgetCutsFilesAndSaysSo) {
  scratch::TempFolder tmp("output-");
  const std::string& dir = tmp.path();
  setenv(plugin::kExtractLimitVariable, "10", 1);
  plugin::BeginCall();
  plugin::OutFile a, b;
  ASSERT_TRUE(a.Create(dir + "/a"));
  EXPECT_TRUE(a.Write("123456", 6));
  ASSERT_TRUE(b.Create(dir + "/b"));
  EXPECT_FALSE(b.Write("abcdefgh", 8));
  EXPECT_TRUE(b.limited());
  EXPECT_TRUE(a.Close());
  EXPECT_TRUE(b.Close());
  uint64_t sa = 0, sb = 0;
  platform::FileSize(dir + "/a", sa);
  platform::FileSize(dir + "/b", sb);
  EXPECT_EQ(sa, 6u);
  EXPECT_EQ(sb, 4u);
  EXPECT_TRUE(plugin::OutputLimitReached());
  unsetenv(plugin::kExtractLimitVariable);
  plugin::BeginCall();
  EXPECT_EQ(plugin::OutputRemaining(), UINT64_MAX);
  // Never through a link at the last component.
  ASSERT_EQ(symlink("/tmp/should-not-exist", (dir + "/l").c_str()), 0);
  plugin::OutFile c;
  EXPECT_FALSE(c.Create(dir + "/l"));
}

// Copies from a regular file (spliced in the kernel) and from a pipe (through a buffer):
// the bytes, the input position after them, the end of the input and the budget.
TEST(Output, CopyFromTakesTheBytesAndTheBudget) {
  scratch::TempFolder tmp("copyfrom-");
  const std::string& dir = tmp.path();
  std::string data(300000, 0);
  for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 131 + (i >> 9));
  {
    std::ofstream f(dir + "/in", std::ios::binary);
    f << data;
  }
  auto contents = [&](const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  };
  struct Case {
    bool pipe;
    const char* limit;  // nullptr: no budget
    uint64_t skip, size;
    uint64_t copied;
    bool limited;
  };
  const Case cases[] = {
      {false, nullptr, 1000, 200000, 200000, false},
      {false, nullptr, 250000, 200000, 50000, false},  // the input ends first
      {false, "70001", 0, 200000, 70000, true},  // one byte of the budget went to "<"
      {false, "50001", 250000, 200000, 50000, false},  // budget and input end together
      {true, nullptr, 0, 200000, 200000, false},
      {true, nullptr, 0, 400000, 300000, false},
      {true, "70001", 0, 200000, 70000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.pipe << " " << (c.limit ? c.limit : "-") << " " << c.skip);
    if (c.limit) {
      setenv(plugin::kExtractLimitVariable, c.limit, 1);
    } else {
      unsetenv(plugin::kExtractLimitVariable);
    }
    plugin::BeginCall();
    int fd = -1;
    std::thread feeder;
    if (c.pipe) {
      int p[2];
      ASSERT_EQ(pipe(p), 0);
      fd = p[0];
      feeder = std::thread([&, w = p[1]] {
        size_t at = 0;
        while (at < data.size()) {
          ssize_t n = write(w, data.data() + at, data.size() - at);
          if (n <= 0) break;
          at += size_t(n);
        }
        close(w);
      });
    } else {
      fd = open((dir + "/in").c_str(), O_RDONLY);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(lseek(fd, off_t(c.skip), SEEK_SET), off_t(c.skip));
    }
    plugin::OutFile out;
    ASSERT_TRUE(out.Create(dir + "/out"));
    EXPECT_TRUE(out.Write("<", 1));
    uint64_t copied = out.CopyFrom(fd, c.size);
    EXPECT_EQ(copied, c.copied);
    EXPECT_EQ(out.limited(), c.limited);
    EXPECT_FALSE(out.failed());
    EXPECT_TRUE(out.Close());
    if (!c.pipe) {
      EXPECT_EQ(lseek(fd, 0, SEEK_CUR), off_t(c.skip + copied));
    }
    if (feeder.joinable()) {
      char sink[65536];
      while (read(fd, sink, sizeof sink) > 0) {
      }
      feeder.join();
    }
    close(fd);
    EXPECT_EQ(contents(dir + "/out"), "<" + data.substr(size_t(c.skip), size_t(copied)));
  }
  unsetenv(plugin::kExtractLimitVariable);
  plugin::BeginCall();
}

TEST(Bytes, ReaderStopsAtTheEnd) {
  const uint8_t d[] = {1, 2, 3, 4, 5};
  plugin::ByteReader r(d, 5);
  EXPECT_EQ(r.u16le(), 0x0201);
  EXPECT_EQ(r.u16be(), 0x0304);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.u32le(), 0u);
  EXPECT_FALSE(r.ok());
}

}  // namespace

#include "plugins/common/settings.h"

namespace {

TEST(Settings, TextValuesFromTheEngineSettingsFile) {
  scratch::TempFolder tmp("psettings-");
  const std::string& dir = tmp.path();
  EXPECT_EQ(plugin::DataFolderFromProgram((dir + "/avscan.exe").c_str()), dir);
  EXPECT_EQ(plugin::ReadTextSetting(dir, "[rarpassword]", "dflt"), "dflt");
  std::ofstream(dir + "/fastscan.ini") << "[size]\r\n100\r\n[RarPassword]\r\nfirst\r\n[rarpassword]\r\nse cret\r\n";
  EXPECT_EQ(plugin::ReadTextSetting(dir, "[rarpassword]", "dflt"), "se cret");
  EXPECT_EQ(plugin::ReadTextSetting(dir, "[gcapassword]", "dflt"), "dflt");
}

}  // namespace
