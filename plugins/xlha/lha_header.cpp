#include "plugins/xlha/lha_header.h"

#include <vector>

#include "platform/fs.h"
#include "plugins/common/bytes.h"

namespace xlha {

using plugin::Load16le;
using plugin::Load32le;

namespace {

// Level 1: base and extended headers of one member share one buffer of this size.
constexpr size_t kLevel1Limit = 5 * 1024;

bool IsLead(uint8_t c) { return (c >= 0x80 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC); }
bool IsTrail(uint8_t c) { return c >= 0x40 && c <= 0xFC && c != 0x7F; }
// Length of the character at s[i]: 2 for a Shift-JIS double-byte character.
size_t CharLength(std::string_view s, size_t i) {
  return i + 1 < s.size() && IsLead(uint8_t(s[i])) && IsTrail(uint8_t(s[i + 1])) ? 2 : 1;
}

bool ReadAll(plugin::ByteSource& in, uint8_t* p, size_t n) { return in.Read(p, n) == n; }

// Folder names separate their parts with "/", "\\" or 0xFF.
std::string FolderName(std::string_view raw) {
  std::string out;
  for (size_t i = 0; i < raw.size();) {
    size_t n = CharLength(raw, i);
    uint8_t c = uint8_t(raw[i]);
    if (n == 1 && (c == 0xFF || c == '\\')) {
      out += '/';
    } else {
      out.append(raw.substr(i, n));
    }
    i += n;
  }
  return out;
}

struct Extended {
  std::string name, folder;
  bool hasName = false;
};

// One extended header (type byte and data, without its size field).
void TakeExtended(const uint8_t* p, size_t size, Header& h, Extended& ext) {
  if (size == 0) return;
  const uint8_t* d = p + 1;
  size_t n = size - 1;
  bool unix = h.os == 'U';
  switch (p[0]) {
    case 0x01:
      ext.name.assign(reinterpret_cast<const char*>(d), n);
      ext.hasName = true;
      break;
    case 0x02:
      ext.folder.assign(reinterpret_cast<const char*>(d), n);
      break;
    case 0x40:
      if ((h.os == 0 || h.os == 'M' || h.os == 'H') && n >= 1) h.attribute = d[0];
      break;
    case 0x50:
      if (unix && n >= 2) {
        h.unixMode = Load16le(d);
        h.hasUnixMode = true;
      }
      break;
    case 0x51:
      if (unix && n >= 4) {
        h.gid = Load16le(d);
        h.uid = Load16le(d + 2);
      }
      break;
    case 0x54:
      if (unix && n >= 4) {
        h.unixTime = Load32le(d);
        h.hasUnixTime = true;
      }
      break;
    default:
      break;  // header CRC and everything else: not needed for extraction
  }
}

// Extended headers held in memory (level 2): each is its size field's value long,
// including the next size field at its end.
bool WalkExtended(const uint8_t* p, size_t size, size_t next, Header& h, Extended& ext) {
  size_t at = 0;
  while (next != 0) {
    if (next < 3 || next > size - at) return false;
    TakeExtended(p + at, next - 2, h, ext);
    at += next;
    next = Load16le(p + at - 2);
  }
  return true;
}

void FinishNames(Header& h, const std::string& baseName, Extended& ext, bool keepCase) {
  std::string name = ext.hasName ? ext.name : baseName;
  // A name cannot hold a NUL byte; one ends it.
  size_t nul = name.find('\0');
  if (nul != std::string::npos) name.resize(nul);
  std::string folder = ext.folder;
  nul = folder.find('\0');
  if (nul != std::string::npos) folder.resize(nul);
  name = ConvertName(name, h.os, keepCase);
  // Converted before its separators are read, so that a Mac OS name keeps them.
  folder = FolderName(ConvertName(folder, h.os, keepCase));
  if (!folder.empty() && folder.back() != '/') folder += '/';
  h.name = folder + name;
}

}  // namespace

int64_t Header::Time() const {
  if (hasUnixTime) return int64_t(unixTime);
  if (level == 2) return int64_t(stamp);
  if (stamp == 0) return 0;
  int64_t t = platform::DosDateTimeToUnix(uint16_t(stamp >> 16), uint16_t(stamp & 0xFFFF));
  return t < 0 ? 0 : t;
}

std::string ConvertName(std::string_view name, uint8_t os, bool keepCase) {
  std::string out;
  out.reserve(name.size());
  if (os == 'U' || os == 'H') return std::string(name);
  if (os == 'm') {
    for (size_t i = 0; i < name.size();) {
      size_t n = CharLength(name, i);
      char c = name[i];
      if (n == 1 && c == ':') c = '/';
      else if (n == 1 && c == '/') c = ':';
      if (n == 1) out += c;
      else out.append(name.substr(i, n));
      i += n;
    }
    return out;
  }
  bool lower = !keepCase;
  if (os != 'M' && lower) {
    // Generic archives keep names that already mix cases.
    for (size_t i = 0; i < name.size();) {
      size_t n = CharLength(name, i);
      if (n == 1 && name[i] >= 'a' && name[i] <= 'z') lower = false;
      i += n;
    }
  }
  for (size_t i = 0; i < name.size();) {
    size_t n = CharLength(name, i);
    if (n == 2) {
      out.append(name.substr(i, 2));
    } else {
      char c = name[i];
      if (c == '\\') c = '/';
      else if (lower && c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
      out += c;
    }
    i += n;
  }
  return out;
}

std::string OutputName(std::string_view stored, uint8_t os, bool ignoreFolders) {
  std::string_view name = stored;
  if (ignoreFolders) {
    size_t slash = name.rfind('/');
    if (slash != std::string_view::npos) name = name.substr(slash + 1);
  } else if (!name.empty() && name[0] == '/') {
    name.remove_prefix(1);
    if (os == 'K' || os == 'X') {
      // OS-9: the first part of an absolute name is the device.
      size_t slash = name.find('/');
      name = slash == std::string_view::npos ? std::string_view(".") : name.substr(slash + 1);
    }
  }
  std::string out;
  bool first = true;
  for (size_t i = 0; i <= name.size();) {
    size_t j = name.find('/', i);
    if (j == std::string_view::npos) j = name.size();
    std::string_view part = name.substr(i, j - i);
    if (first && part.size() >= 2 && part[1] == ':' &&
        ((part[0] >= 'A' && part[0] <= 'Z') || (part[0] >= 'a' && part[0] <= 'z')))
      part.remove_prefix(2);
    first = false;
    if (!part.empty() && part != "." && part != "..") {
      if (!out.empty()) out += '/';
      out.append(part);
    }
    i = j + 1;
  }
  return out;
}

size_t FindSelfExtractingHeader(const uint8_t* data, size_t size) {
  for (size_t p = 2; p + 19 <= size; ++p) {
    if (data[p] != '-' || data[p + 1] != 'l' || data[p + 4] != '-') continue;
    uint8_t headerSize = data[p - 2];
    uint8_t level = data[p + 18];
    if (level == 0 && headerSize > 20 && p + headerSize <= size) {
      uint8_t sum = 0;
      for (size_t k = 0; k < headerSize; ++k) sum = uint8_t(sum + data[p + k]);
      if (sum == data[p - 1]) return p - 2;
    }
    if (level == 2 && headerSize >= 24 && data[p + 17] == 0x20) return p - 2;
  }
  return kNotFound;
}

HeaderResult ReadHeader(plugin::ByteSource& in, bool keepCase, Header& h) {
  h = Header();
  // The part every level shares: up to and including the level byte.
  uint8_t first[21];
  if (in.Read(first, 1) != 1 || first[0] == 0) return HeaderResult::kEnd;
  if (!ReadAll(in, first + 1, 20)) return HeaderResult::kShortBase;
  h.level = first[20];
  h.method.assign(reinterpret_cast<const char*>(first + 2), 5);
  h.packedSize = Load32le(first + 7);
  h.originalSize = Load32le(first + 11);
  h.stamp = Load32le(first + 15);
  h.attribute = first[19];

  if (h.level >= 3) return HeaderResult::kUnknownLevel;

  Extended ext;
  if (h.level == 2) {
    size_t total = Load16le(first);
    if (total < 26) return HeaderResult::kShortBase;
    std::vector<uint8_t> buf(total);
    std::copy(first, first + 21, buf.begin());
    if (!ReadAll(in, buf.data() + 21, total - 21)) return HeaderResult::kShortBase;
    h.headerBytes = total;
    h.crc = Load16le(&buf[21]);
    h.hasCrc = true;
    h.os = buf[23];
    if (!WalkExtended(buf.data() + 26, total - 26, Load16le(&buf[24]), h, ext))
      return HeaderResult::kBadExtended;
    FinishNames(h, std::string(), ext, keepCase);
    return HeaderResult::kOk;
  }

  size_t total = size_t(first[0]) + 2;
  if (total < 22) return HeaderResult::kShortBase;
  std::vector<uint8_t> buf(total);
  std::copy(first, first + 21, buf.begin());
  if (!ReadAll(in, buf.data() + 21, total - 21)) return HeaderResult::kShortBase;
  uint8_t sum = 0;
  for (size_t i = 2; i < total; ++i) sum = uint8_t(sum + buf[i]);
  h.checksumMismatch = sum != buf[1];
  size_t nameLength = buf[21];
  h.headerBytes = total;

  if (h.level == 0) {
    // What follows the name: CRC, then optionally the OS and a UNIX extension.
    long extra = long(total) - 24 - long(nameLength);
    if (extra < 0 && extra != -2) return HeaderResult::kBadLevel0;
    std::string name(reinterpret_cast<const char*>(&buf[22]), nameLength);
    if (extra >= 0) {
      const uint8_t* p = &buf[22 + nameLength];
      h.crc = Load16le(p);
      h.hasCrc = true;
      if (extra > 0) {
        h.os = p[2];
        if (h.os == 'U' && extra - 1 >= 11) {
          h.unixTime = Load32le(p + 4);
          h.hasUnixTime = true;
          h.unixMode = Load16le(p + 8);
          h.hasUnixMode = true;
          h.uid = Load16le(p + 10);
          h.gid = Load16le(p + 12);
        } else if (h.os == 'U') {
          h.os = 0;
        }
      }
    }
    FinishNames(h, name, ext, keepCase);
    return HeaderResult::kOk;
  }

  // Level 1: CRC, OS and the first extended size end the base header; the extended
  // headers follow it in the file and count in the packed size.
  if (22 + nameLength + 5 > total) return HeaderResult::kShortBase;
  std::string name(reinterpret_cast<const char*>(&buf[22]), nameLength);
  const uint8_t* p = &buf[22 + nameLength];
  h.crc = Load16le(p);
  h.hasCrc = true;
  h.os = p[2];
  size_t next = Load16le(&buf[total - 2]);
  size_t used = total;
  uint64_t extendedBytes = 0;
  std::vector<uint8_t> one;
  while (next != 0) {
    if (next < 3 || used + next > kLevel1Limit) return HeaderResult::kBadExtended;
    one.resize(next);
    if (!ReadAll(in, one.data(), next)) return HeaderResult::kBadExtended;
    TakeExtended(one.data(), next - 2, h, ext);
    used += next;
    extendedBytes += next;
    next = Load16le(&one[next - 2]);
  }
  h.headerBytes = used;
  h.packedSize = h.packedSize >= extendedBytes ? h.packedSize - extendedBytes : 0;
  FinishNames(h, name, ext, keepCase);
  return HeaderResult::kOk;
}

}  // namespace xlha
