/*
 * Builds zip archives in memory, with headers that can be made to disagree with the data. Build
 * takes each member through Compress, appends its local header and data to one buffer and its
 * central header to another, then joins the two and adds the end records. The little-endian
 * writers do no checking, so the order of the calls is the file layout, and each length field must
 * match the bytes appended later.
 */
#include "plugins/xzip/tests/zipbuilder.h"

#include <zlib.h>

namespace testzip {
namespace {

// Bits above the low 16 are dropped without notice, so a longer length would be recorded wrongly.
void U16(Bytes& b, uint32_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}
// Low half first: 0x04034b50 comes out as 50 4B 03 04, the "PK" signature.
void U32(Bytes& b, uint32_t v) {
  U16(b, v & 0xFFFF);
  U16(b, v >> 16);
}
void U64(Bytes& b, uint64_t v) {
  U32(b, uint32_t(v));
  U32(b, uint32_t(v >> 32));
}
void Str(Bytes& b, const std::string& s) { b.insert(b.end(), s.begin(), s.end()); }

}  // namespace

Bytes ZlibDeflate(const Bytes& data, int level) {
  z_stream z = {};
  // Negative window bits give raw deflate without the zlib header and trailer, as zip members
  // need.
  deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  // The bound leaves room for the whole result, so a single deflate call with Z_FINISH completes
  // the stream.
  Bytes out(deflateBound(&z, uLong(data.size())) + 16);
  z.next_in = const_cast<uint8_t*>(data.data());
  z.avail_in = uInt(data.size());
  z.next_out = out.data();
  z.avail_out = uInt(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string TimestampExtra(uint32_t mtime) {
  Bytes b;
  U16(b, 0x5455);
  // Five bytes follow: one flag byte, where bit 0 says a modification time is present, and the
  // four-byte time.
  U16(b, 5);
  b.push_back(1);
  U32(b, mtime);
  return std::string(b.begin(), b.end());
}

Bytes Compress(const Member& m) {
  // Supplied bytes win over the method, which lets a test store damaged data under any method
  // number.
  if (m.usePacked || !m.packed.empty()) return m.packed;
  switch (m.method) {
    case 0: return m.data;
    case 1: return testenc::Shrink(m.data);
    case 6: return testenc::Implode(m.data, m.flags);
    case 8: return ZlibDeflate(m.data);
    case 9: return testenc::Deflate(m.data, testenc::BlockKind::kDynamic, true);
    default: return m.packed;
  }
}

Bytes Build(const std::vector<Member>& members, const Options& opt) {
  Bytes out;
  Bytes central;
  for (const Member& m : members) {
    Bytes packed = Compress(m);
    uint32_t crc = uint32_t(crc32(0, m.data.data(), uInt(m.data.size())) + uint32_t(m.crcDelta));
    // Taken before the local header is written, and relative to `out`, so opt.prefix is not
    // counted.
    uint64_t offset = out.size();
    std::string zextra;
    if (m.zip64) {
      Bytes z;
      U16(z, 0x0001);
      // 24 bytes are three 64-bit values, in the order the format fixes: uncompressed size, packed
      // size, offset.
      U16(z, 24);
      U64(z, m.data.size());
      U64(z, packed.size());
      U64(z, offset);
      zextra.assign(z.begin(), z.end());
    }
    const std::string& lname = m.localName.empty() ? m.name : m.localName;
    U32(out, 0x04034b50);
    U16(out, m.versionNeeded);
    U16(out, m.flags);
    U16(out, m.method);
    U16(out, m.time);
    U16(out, m.date);
    U32(out, crc);
    // All ones tells the reader to take the value from the Zip64 extra field.
    U32(out, m.zip64 ? 0xFFFFFFFF : uint32_t(packed.size()));
    U32(out, m.zip64 ? 0xFFFFFFFF : uint32_t(m.data.size()));
    U16(out, uint32_t(lname.size()));
    U16(out, uint32_t(m.extra.size() + zextra.size()));
    Str(out, lname);
    Str(out, zextra);
    Str(out, m.extra);
    out.insert(out.end(), packed.begin(), packed.end());

    U32(central, 0x02014b50);
    U16(central, m.versionMade);
    U16(central, m.versionNeeded);
    U16(central, m.flags);
    U16(central, m.method);
    U16(central, m.time);
    U16(central, m.date);
    U32(central, crc);
    U32(central, m.zip64 ? 0xFFFFFFFF : uint32_t(packed.size()));
    U32(central, m.zip64 ? 0xFFFFFFFF : uint32_t(m.data.size()));
    U16(central, uint32_t(m.name.size()));
    U16(central, uint32_t(m.extra.size() + zextra.size()));
    U16(central, 0);
    U16(central, 0);
    U16(central, 0);
    U32(central, m.extAttr);
    U32(central, m.zip64 ? 0xFFFFFFFF : uint32_t(offset));
    Str(central, m.name);
    Str(central, zextra);
    Str(central, m.extra);
  }
  uint64_t cdOffset = out.size();
  out.insert(out.end(), central.begin(), central.end());
  uint64_t recorded = uint64_t(int64_t(cdOffset) + opt.cdOffsetDelta);
  if (opt.zip64End) {
    uint64_t recPos = out.size();
    U32(out, 0x06064b50);
    // The record size leaves out the signature and this field itself: 56 - 12 = 44.
    U64(out, 44);
    U16(out, 45);
    U16(out, 45);
    U32(out, 0);
    U32(out, 0);
    U64(out, members.size());
    U64(out, members.size());
    U64(out, central.size());
    U64(out, recorded);
    U32(out, 0x07064b50);
    U32(out, 0);
    U64(out, recPos);
    U32(out, 1);
  }
  U32(out, 0x06054b50);
  U16(out, 0);
  U16(out, 0);
  U16(out, opt.zip64End ? 0xFFFF : uint32_t(members.size()));
  U16(out, opt.zip64End ? 0xFFFF : uint32_t(members.size()));
  U32(out, opt.zip64End ? 0xFFFFFFFF : uint32_t(central.size()));
  U32(out, opt.zip64End ? 0xFFFFFFFF : uint32_t(recorded));
  U16(out, 0);
  Bytes all = opt.prefix;
  all.insert(all.end(), out.begin(), out.end());
  return all;
}

}  // namespace testzip
