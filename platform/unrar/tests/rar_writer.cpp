#include "platform/unrar/tests/rar_writer.h"

#include <algorithm>

#include "plugins/common/crc.h"

namespace rartest {
namespace {

const char kRar4Marker[] = "Rar!\x1A\x07\x00";
const char kRar5Marker[] = "Rar!\x1A\x07\x01\x00";

void Put8(std::string& s, uint32_t v) { s += char(v & 0xFF); }
void Put16(std::string& s, uint32_t v) {
  Put8(s, v);
  Put8(s, v >> 8);
}
void Put32(std::string& s, uint32_t v) {
  Put16(s, v & 0xFFFF);
  Put16(s, v >> 16);
}
void PutVint(std::string& s, uint64_t v) {
  do {
    uint8_t b = v & 0x7F;
    v >>= 7;
    if (v) b |= 0x80;
    s += char(b);
  } while (v);
}
uint32_t Crc(const std::string& s) { return plugin::Crc32(0, s.data(), s.size()); }

constexpr uint32_t kDosTime = ((2021 - 1980) << 25) | (3 << 21) | (4 << 16) | (5 << 11) | (6 << 5) | 7;

// ---- RAR 4 ----

// A block: HEAD_CRC over everything from HEAD_TYPE on.
std::string Block4(uint8_t type, uint16_t flags, const std::string& body) {
  std::string h;
  Put8(h, type);
  Put16(h, flags);
  Put16(h, uint32_t(7 + body.size()));
  h += body;
  std::string out;
  Put16(out, Crc(h) & 0xFFFF);
  return out + h;
}

std::string MainHeader4(const Options& o, bool volume, bool first) {
  uint16_t flags = uint16_t(o.flags & (kLocked | kSolid | kAuthenticity | kRecovery));
  if (volume) flags |= 0x01 | (o.newNaming ? 0x10 : 0) | (first ? 0x100 : 0);
  if (o.encryptedHeaders) flags |= 0x80;
  std::string body;
  Put16(body, 0);
  Put32(body, 0);
  return Block4(0x73, flags, body);
}

std::string FileHeader4(uint8_t type, const std::string& name, const std::string& part,
                        uint64_t unpSize, uint32_t crc, uint16_t extraFlags, bool folder,
                        bool packed = false) {
  uint16_t flags = uint16_t(0x8000 | extraFlags | (folder ? 0xE0 : 0));
  std::string body;
  Put32(body, uint32_t(part.size()));
  Put32(body, uint32_t(unpSize));
  Put8(body, 2);  // Windows
  Put32(body, crc);
  Put32(body, kDosTime);
  Put8(body, 29);
  Put8(body, packed ? 0x33 : 0x30);
  Put16(body, uint32_t(name.size()));
  Put32(body, folder ? 0x10 : 0x20);
  body += name;
  if (extraFlags & 0x400) body += std::string("saltsalt");
  return Block4(type, flags, body) + part;
}

// ---- RAR 5 ----

std::string Block5(uint64_t type, uint64_t flags, const std::string& fields,
                   const std::string& extra = "", const std::string* data = nullptr) {
  std::string h;
  PutVint(h, type);
  if (!extra.empty()) flags |= 0x0001;
  if (data) flags |= 0x0002;
  PutVint(h, flags);
  if (!extra.empty()) PutVint(h, extra.size());
  if (data) PutVint(h, data->size());
  h += fields;
  h += extra;
  std::string sized;
  PutVint(sized, h.size());
  sized += h;
  std::string out;
  Put32(out, Crc(sized));
  out += sized;
  if (data) out += *data;
  return out;
}

std::string MainHeader5(const Options& o, bool volume, size_t number) {
  uint64_t flags = 0;
  if (volume) flags |= 0x0001;
  if (volume && number > 0) flags |= 0x0002;
  if (o.flags & kSolid) flags |= 0x0004;
  if (o.flags & kRecovery) flags |= 0x0008;
  if (o.flags & kLocked) flags |= 0x0010;
  std::string fields;
  PutVint(fields, flags);
  if (flags & 0x0002) PutVint(fields, number);
  return Block5(1, 0, fields);
}

std::string FileHeader5(uint64_t type, const std::string& name, const std::string& part,
                        uint64_t unpSize, uint32_t crc, uint64_t splitFlags, bool folder,
                        bool encrypted, bool packed = false) {
  std::string fields;
  PutVint(fields, (folder ? 0x0001 : 0) | 0x0002 | (folder ? 0 : 0x0004));
  PutVint(fields, unpSize);
  PutVint(fields, folder ? 0x10 : 0x20);
  Put32(fields, kDosTime);  // any Unix time will do
  if (!folder) Put32(fields, crc);
  PutVint(fields, packed ? 3 << 7 : 0);  // version 0, stored or method 3
  PutVint(fields, 0);  // Windows
  PutVint(fields, name.size());
  fields += name;
  std::string extra;
  if (encrypted) {
    std::string rec;
    PutVint(rec, 0x01);  // file encryption
    PutVint(rec, 0);     // AES-256
    PutVint(rec, 0);     // no password check value
    Put8(rec, 15);
    rec += std::string(16, 's') + std::string(16, 'i');
    PutVint(extra, rec.size());
    extra += rec;
  }
  return Block5(type, splitFlags, fields, extra, &part);
}

}  // namespace

std::vector<std::string> MakeRar(const std::vector<Member>& members, const Options& o) {
  const bool rar5 = o.version == 5;
  const bool volumes = o.volumeSize > 0;
  std::vector<std::string> out;
  size_t budget = 0;

  auto startVolume = [&] {
    size_t n = out.size();
    out.emplace_back(rar5 ? std::string(kRar5Marker, 8) : std::string(kRar4Marker, 7));
    out.back() += rar5 ? MainHeader5(o, volumes, n) : MainHeader4(o, volumes, n == 0);
    budget = o.volumeSize;
  };
  auto endVolume = [&](bool more) {
    if (rar5) {
      std::string fields;
      PutVint(fields, more ? 1 : 0);
      out.back() += Block5(5, 0, fields);
    } else {
      out.back() += Block4(0x7B, uint16_t(more ? 0x0001 : 0), "");
    }
  };

  startVolume();
  if (o.encryptedHeaders) {
    if (rar5) {
      // The archive encryption header comes first; the rest cannot be read without a key.
      std::string head = out.back().substr(0, 8);
      std::string fields;
      PutVint(fields, 0);
      PutVint(fields, 0);
      Put8(fields, 15);
      fields += std::string(16, 's');
      out.back() = head + Block5(4, 0, fields) + std::string(64, '\x5A');
    } else {
      out.back() += std::string(64, '\x5A');
    }
    return out;
  }
  if (!o.comment.empty()) {
    uint32_t crc = Crc(o.comment);
    out.back() += rar5 ? FileHeader5(3, "CMT", o.comment, o.comment.size(), crc, 0, false, false)
                       : FileHeader4(0x7A, "CMT", o.comment, o.comment.size(), crc, 0, false);
  }
  for (size_t m = 0; m < members.size(); ++m) {
    const Member& mem = members[m];
    uint32_t whole = Crc(mem.data) + (o.badFileCrc ? 1 : 0);
    size_t at = 0;
    do {
      if (volumes && budget == 0) {
        endVolume(true);
        startVolume();
      }
      size_t take = volumes ? std::min(budget, mem.data.size() - at) : mem.data.size();
      std::string part = mem.data.substr(at, take);
      bool before = at > 0, after = at + take < mem.data.size();
      // Every part but the last carries the CRC of its own data.
      uint32_t crc = after ? Crc(part) : whole;
      if (rar5) {
        out.back() += FileHeader5(2, mem.name, part, mem.data.size(), crc,
                                  (before ? 0x0008 : 0) | (after ? 0x0010 : 0), mem.folder,
                                  mem.encrypted, mem.packed);
      } else {
        uint16_t flags = uint16_t((before ? 0x01 : 0) | (after ? 0x02 : 0) |
                                  (mem.encrypted ? 0x0404 : 0));
        out.back() += FileHeader4(0x74, mem.name, part, mem.data.size(), crc, flags, mem.folder,
                                  mem.packed);
      }
      at += take;
      if (volumes) budget -= take;
    } while (at < mem.data.size());
  }
  endVolume(false);
  return out;
}

}  // namespace rartest
