#include "plugins/xarj/tests/arj_writer.h"

#include "plugins/common/crc.h"
#include "plugins/xlha/tests/lzh_writer.h"

namespace arjtest {

namespace {

class BitWriter {
 public:
  void Put(unsigned n, uint32_t v) {
    for (unsigned i = n; i-- > 0;) {
      cur_ = uint8_t((cur_ << 1) | ((v >> i) & 1));
      if (++cnt_ == 8) {
        out.push_back(cur_);
        cur_ = 0;
        cnt_ = 0;
      }
    }
  }
  Bytes Finish() {
    if (cnt_) Put(8 - cnt_, 0);
    return out;
  }
  Bytes out;

 private:
  uint8_t cur_ = 0;
  unsigned cnt_ = 0;
};

// A run of `ones` 1 bits (ended by a 0 below `max`), then `width` value bits.
void PutRun(BitWriter& w, unsigned ones, unsigned max) {
  for (unsigned i = 0; i < ones; ++i) w.Put(1, 1);
  if (ones < max) w.Put(1, 0);
}

Bytes CompressFast(const Bytes& data) {
  BitWriter w;
  for (const auto& t : lzhtest::LzTokens(data, 15872, 3, 256)) {
    if (t.length == 0) {
      PutRun(w, 0, 7);
      w.Put(8, t.literal);
      continue;
    }
    unsigned c = t.length - 2u;  // 1 to 254
    unsigned ones = 0;
    while (ones < 7 && c >= (2u << ones) - 1) ++ones;
    PutRun(w, ones, 7);
    w.Put(ones, c - ((1u << ones) - 1));
    uint32_t d = t.distance - 1;
    unsigned more = 0;
    while (more < 4 && d >= ((2u << more) - 1) * 512) ++more;
    PutRun(w, more, 4);
    w.Put(9 + more, d - ((1u << more) - 1) * 512);
  }
  return w.Finish();
}

void Put16(Bytes& b, uint32_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}
void Put32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

Bytes Header(uint8_t version, uint8_t minVersion, uint8_t hostOs, uint8_t flags, uint8_t method,
             uint8_t type, uint32_t time, uint32_t packed, uint32_t original, uint32_t crc,
             const std::string& name) {
  Bytes basic{30, version, minVersion, hostOs, flags, method, type, 0};
  Put32(basic, time);
  Put32(basic, packed);
  Put32(basic, original);
  Put32(basic, crc);
  size_t slash = name.rfind('/');
  Put16(basic, slash == std::string::npos ? 0 : uint32_t(slash + 1));
  Put16(basic, 0x20);
  Put16(basic, 0);
  basic.insert(basic.end(), name.begin(), name.end());
  basic.push_back(0);
  basic.push_back(0);  // no comment
  Bytes h{0x60, 0xEA};
  Put16(h, uint32_t(basic.size()));
  h.insert(h.end(), basic.begin(), basic.end());
  Put32(h, plugin::Crc32(0, basic.data(), basic.size()));
  Put16(h, 0);  // no extended headers
  return h;
}

}  // namespace

Bytes Compress(int method, const Bytes& data) {
  if (method == 0) return data;
  if (method == 4) return CompressFast(data);
  return lzhtest::CompressLzHuf(data, 26624, 17, 5);
}

Bytes Archive(const std::vector<Entry>& entries, const std::string& archiveName) {
  const uint32_t kTime = 0x5A2C6B20;  // 2025-01-12 13:25:00 as an MS-DOS stamp
  Bytes out = Header(11, 1, 2, 0, 0, 2, kTime, kTime, 0, 0, archiveName);
  for (const Entry& e : entries) {
    Bytes packed = e.packed ? *e.packed : Compress(e.method, e.data);
    uint32_t crc = e.crc ? *e.crc : plugin::Crc32(0, e.data.data(), e.data.size());
    uint32_t original = e.originalSize ? *e.originalSize : uint32_t(e.data.size());
    Bytes h = Header(e.version, e.minVersion, e.hostOs, e.flags, uint8_t(e.method), e.fileType,
                     kTime, uint32_t(packed.size()), original, crc, e.name);
    out.insert(out.end(), h.begin(), h.end());
    out.insert(out.end(), packed.begin(), packed.end());
  }
  out.insert(out.end(), {0x60, 0xEA, 0, 0});
  return out;
}

}  // namespace arjtest
