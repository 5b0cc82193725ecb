#include "plugins/xarj/arj_header.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "plugins/common/bytes.h"
#include "plugins/common/crc.h"

namespace xarj {

using plugin::Load16le;
using plugin::Load32le;

namespace {

// A zero-terminated string at p (at most `room` bytes there), cut to `max` bytes.
std::string TakeString(const uint8_t* p, size_t room, size_t max, bool clearHighBit) {
  size_t n = 0;
  while (n < room && p[n] != 0) ++n;
  if (n > max) n = max;
  std::string s(reinterpret_cast<const char*>(p), n);
  if (clearHighBit)
    for (char& c : s) c = char(c & 0x7F);
  return s;
}

}  // namespace

void ParseBasicHeader(const uint8_t* p, size_t size, Header& h) {
  h = Header();
  uint8_t fixed[30] = {};
  std::memcpy(fixed, p, size < 30 ? size : 30);
  h.firstSize = fixed[0];
  h.version = fixed[1];
  h.minVersion = fixed[2];
  h.hostOs = fixed[3];
  h.flags = fixed[4];
  h.method = fixed[5];
  h.fileType = fixed[6];
  h.time = Load32le(fixed + 8);
  h.compressedSize = Load32le(fixed + 12);
  h.originalSize = Load32le(fixed + 16);
  h.crc = Load32le(fixed + 20);
  h.entryPos = Load16le(fixed + 24);
  h.attributes = Load16le(fixed + 26);
  h.hostData = Load16le(fixed + 28);
  bool clear = h.hostOs != 2;
  size_t at = h.firstSize;
  if (at >= size) return;
  h.name = TakeString(p + at, size - at, 511, clear);
  size_t end = at;
  while (end < size && p[end] != 0) ++end;
  if (end + 1 < size) h.comment = TakeString(p + end + 1, size - end - 1, 2047, clear);
}

size_t FindMainHeader(const uint8_t* data, size_t size, size_t limit) {
  for (size_t i = 0; i < limit && i + 4 <= size; ++i) {
    if (data[i] != 0x60 || data[i + 1] != 0xEA) continue;
    size_t n = Load16le(data + i + 2);
    if (n > kMaxBasicHeader || i + 4 + n + 4 > size) continue;
    if (plugin::Crc32(0, data + i + 4, n) == Load32le(data + i + 4 + n)) return i;
  }
  return kNotFound;
}

std::string ArchiveName(const char* arg) {
  std::string name(arg);
  if (name.size() > 511) name.resize(511);
  if (!name.empty() && name.back() == '.') {
    name.pop_back();
    return name;
  }
  size_t slash = name.rfind('/');
  std::string last = slash == std::string::npos ? name : name.substr(slash + 1);
  if (last.find('.') == std::string::npos) name += ".arj";
  return name;
}

std::string TimeText(uint32_t stamp, uint8_t hostOs) {
  char text[64];
  if (hostOs == 2) {
    time_t t = time_t(stamp);
    struct tm tm;
    if (localtime_r(&t, &tm)) {
      std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900,
                    tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
      return text;
    }
  }
  unsigned date = stamp >> 16, time = stamp & 0xFFFF;
  std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", (date >> 9) + 1980,
                (date >> 5) & 15, date & 31, time >> 11, (time >> 5) & 63, (time & 31) * 2);
  return text;
}

}  // namespace xarj
