#include "platform/cabinet/tests/cab_writer.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace cabtest {
namespace {

void Put16(std::string& s, uint32_t v) {
  s += char(v & 0xFF);
  s += char((v >> 8) & 0xFF);
}
void Put32(std::string& s, uint32_t v) {
  Put16(s, v & 0xFFFF);
  Put16(s, v >> 16);
}
void Set32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = char((v >> (8 * i)) & 0xFF);
}

// MSZIP: "CK" and a complete deflate stream per block, with the previous 32 KiB of the
// folder as its dictionary.
std::string MszipBlock(const std::string& all, size_t start, size_t size) {
  z_stream z;
  std::memset(&z, 0, sizeof(z));
  deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  size_t dictStart = start > 32768 ? start - 32768 : 0;
  if (start > dictStart)
    deflateSetDictionary(&z, reinterpret_cast<const Bytef*>(all.data() + dictStart),
                         uInt(start - dictStart));
  std::string out(deflateBound(&z, uLong(size)) + 2, '\0');
  out[0] = 'C';
  out[1] = 'K';
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(all.data() + start));
  z.avail_in = uInt(size);
  z.next_out = reinterpret_cast<Bytef*>(&out[2]);
  z.avail_out = uInt(out.size() - 2);
  deflate(&z, Z_FINISH);
  out.resize(2 + z.total_out);
  deflateEnd(&z);
  return out;
}

// LZX bit stream: 16-bit little-endian words, filled from the most significant bit.
class LzxBits {
 public:
  void Put(uint32_t value, int bits) {
    for (int i = bits - 1; i >= 0; --i) {
      word_ = uint16_t((word_ << 1) | ((value >> i) & 1));
      if (++used_ == 16) Flush();
    }
  }
  void Align() {
    if (used_ > 0) Put(0, 16 - used_);
  }
  std::string out;

 private:
  void Flush() {
    Put16(out, word_);
    word_ = 0;
    used_ = 0;
  }
  uint16_t word_ = 0;
  int used_ = 0;
};

// One LZX frame as a single uncompressed block.
std::string LzxBlock(const std::string& all, size_t start, size_t size) {
  LzxBits b;
  if (start == 0) b.Put(0, 1);  // no E8 call translation
  b.Put(3, 3);                  // uncompressed block
  b.Put(uint32_t(size), 24);
  b.Align();
  for (int r = 0; r < 3; ++r) Put32(b.out, 1);  // repeated offsets R0..R2
  b.out.append(all, start, size);
  if (size & 1) b.out += '\0';
  return b.out;
}

struct Block {
  std::string data;
  uint32_t uncompressed;
};

}  // namespace

uint32_t CabChecksum(const uint8_t* p, size_t n, uint32_t csum) {
  for (; n >= 4; n -= 4, p += 4) csum ^= uint32_t(p[0]) | uint32_t(p[1]) << 8 |
                                         uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
  uint32_t ul = 0;
  switch (n) {
    case 3: ul |= uint32_t(*p++) << 16; [[fallthrough]];
    case 2: ul |= uint32_t(*p++) << 8; [[fallthrough]];
    case 1: ul |= *p++;
  }
  return csum ^ ul;
}

std::vector<std::string> MakeCabinets(const std::vector<Member>& members, const Options& o) {
  std::string all;
  std::vector<uint32_t> offsets;
  for (const Member& m : members) {
    offsets.push_back(uint32_t(all.size()));
    all += m.data;
  }
  std::vector<Block> blocks;
  for (size_t at = 0; at < all.size() || (at == 0 && blocks.empty()); at += o.blockSize) {
    size_t n = std::min<size_t>(o.blockSize, all.size() - at);
    Block b;
    b.uncompressed = uint32_t(n);
    if (o.method == kMszip)
      b.data = MszipBlock(all, at, n);
    else if (o.method == kLzx)
      b.data = LzxBlock(all, at, n);
    else
      b.data = all.substr(at, n);
    blocks.push_back(std::move(b));
    if (all.empty()) break;
  }

  // Cabinet k holds the blocks that start in it; at each boundary the last of them is
  // cut in two, its second part opening the next cabinet (as cabinet writers do).
  size_t perCab = o.blocksPerCabinet ? o.blocksPerCabinet : blocks.size();
  size_t cabs = (blocks.size() + perCab - 1) / perCab;
  auto firstCab = [&](size_t block) { return block / perCab; };
  auto lastCab = [&](size_t block) {
    size_t k = block / perCab;
    return (block + 1) % perCab == 0 && k + 1 < cabs ? k + 1 : k;
  };
  std::vector<uint32_t> blockStart;
  for (size_t b = 0, at = 0; b < blocks.size(); at += blocks[b].uncompressed, ++b)
    blockStart.push_back(uint32_t(at));
  auto blockOf = [&](uint32_t offset) {
    size_t b = 0;
    while (b + 1 < blocks.size() && blockStart[b + 1] <= offset) ++b;
    return b;
  };
  uint16_t type = o.method == kLzx ? uint16_t(0x0F00 | kLzx)
                  : o.method == kQuantum ? uint16_t(0x1500 | 0x40 | kQuantum)
                                         : uint16_t(o.method);
  auto name = [&](size_t i) {
    return i < o.names.size() ? o.names[i] : "part" + std::to_string(i + 1) + ".cab";
  };
  std::vector<std::string> out;
  for (size_t k = 0; k < cabs; ++k) {
    bool last = k + 1 == cabs;
    // The data records of this cabinet: (block, part) with part 0 whole, 1 first half,
    // 2 second half.
    std::vector<std::pair<size_t, int>> records;
    if (k > 0) records.push_back({k * perCab - 1, 2});
    for (size_t b = k * perCab; b < std::min(blocks.size(), (k + 1) * perCab); ++b)
      records.push_back({b, !last && b + 1 == (k + 1) * perCab ? 1 : 0});

    std::string h = "MSCF";
    Put32(h, 0);
    size_t sizeAt = h.size();
    Put32(h, 0);
    Put32(h, 0);
    size_t filesAt = h.size();
    Put32(h, 0);
    Put32(h, 0);
    h += char(3);
    h += char(1);
    Put16(h, 1);  // one folder
    size_t countAt = h.size();
    Put16(h, 0);
    Put16(h, (k > 0 ? 1 : 0) | (!last ? 2 : 0));
    Put16(h, o.setId);
    Put16(h, uint32_t(k));
    if (k > 0) {
      h += name(k - 1) + '\0';
      h += "DISK" + std::to_string(k) + '\0';
    }
    if (!last) {
      h += name(k + 1) + '\0';
      h += "DISK" + std::to_string(k + 2) + '\0';
    }
    size_t folderAt = h.size();
    Put32(h, 0);
    Put16(h, uint32_t(records.size()));
    Put16(h, type);
    Set32(h, filesAt, uint32_t(h.size()));

    uint16_t count = 0;
    for (size_t i = 0; i < members.size(); ++i) {
      uint32_t fs = offsets[i], fe = fs + uint32_t(members[i].data.size());
      size_t from = firstCab(blockOf(fs));
      size_t to = lastCab(blockOf(fe > fs ? fe - 1 : fs));
      if (k < from || k > to) continue;
      bool before = from < k, after = to > k;
      uint16_t folder = before && after ? 0xFFFF : before ? 0xFFFD : after ? 0xFFFE : 0;
      Put32(h, uint32_t(members[i].data.size()));
      Put32(h, fs);
      Put16(h, folder);
      Put16(h, ((2020 - 1980) << 9) | (1 << 5) | 2);  // 2020-01-02
      Put16(h, (3 << 11) | (4 << 5) | 3);             // 03:04:06
      Put16(h, 0x20);
      h += members[i].name + '\0';
      ++count;
    }
    h[countAt] = char(count & 0xFF);
    h[countAt + 1] = char(count >> 8);
    Set32(h, folderAt, uint32_t(h.size()));
    for (auto [b, part] : records) {
      const std::string& all = blocks[b].data;
      size_t half = (all.size() + 1) / 2;
      std::string bytes = part == 0 ? all : part == 1 ? all.substr(0, half) : all.substr(half);
      std::string d;
      Put16(d, uint32_t(bytes.size()));
      Put16(d, part == 1 ? 0 : blocks[b].uncompressed);
      uint32_t sum =
          CabChecksum(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), 0);
      sum = CabChecksum(reinterpret_cast<const uint8_t*>(d.data()), 4, sum);
      Put32(h, sum);
      h += d;
      h += bytes;
    }
    Set32(h, sizeAt, uint32_t(h.size()));
    out.push_back(std::move(h));
  }
  return out;
}

}  // namespace cabtest
