// "fastscan.ini": pairs of lines, a section line such as "[size]" and the number after it.
#include <cctype>
#include <cstdio>
#include <cstring>

#include "engine/engine.h"
#include "platform/paths.h"

namespace avcore {
namespace {

enum class Format { kSigned, kUnsigned };

// Reads one number the way the C library's scan functions read "%d" / "%u" into a
// 32-bit value: leading white space (line breaks included) skipped, an optional sign,
// decimal digits. Out-of-range values saturate; a minus sign negates in 32 bits, so
// "-1" read as unsigned is 0xFFFFFFFF. Returns false when no digit follows.
bool ScanNumber(FILE* f, Format format, uint32_t& out) {
  int c;
  do c = fgetc(f); while (c != EOF && isspace(c));
  bool negative = false;
  if (c == '+' || c == '-') {
    negative = c == '-';
    c = fgetc(f);
  }
  if (c == EOF || !isdigit(c)) {
    if (c != EOF) ungetc(c, f);
    return false;
  }
  uint64_t value = 0;
  bool overflow = false;
  while (c != EOF && isdigit(c)) {
    value = value * 10 + uint64_t(c - '0');
    if (value > 0xFFFFFFFFull) overflow = true, value = 0xFFFFFFFFull;
    c = fgetc(f);
  }
  if (c != EOF) ungetc(c, f);
  if (format == Format::kSigned) {
    int64_t v = negative ? -int64_t(value) : int64_t(value);
    if (overflow || v > INT32_MAX) v = negative ? INT32_MIN : INT32_MAX;
    if (v < INT32_MIN) v = INT32_MIN;
    out = uint32_t(int32_t(v));
  } else {
    out = overflow ? 0xFFFFFFFFu : uint32_t(negative ? uint32_t(0) - uint32_t(value) : uint32_t(value));
  }
  return true;
}

bool SameText(const char* a, const char* b) { return strcasecmp(a, b) == 0; }

}  // namespace

void ReadSettingsFile(const std::string& path, Settings& s) {
  uint32_t archivescan = s.archivescan;
  s = Settings();
  s.archivescan = archivescan;
  FILE* f = fopen(path.c_str(), "r");
  if (!f) return;
  char line[128];
  while (fgets(line, sizeof(line), f)) {
    line[strcspn(line, "\r\n")] = '\0';
    struct {
      const char* name;
      Format format;
      uint32_t* target;
    } const table[] = {
        {"[log]", Format::kSigned, reinterpret_cast<uint32_t*>(&s.log)},
        {"[analyze]", Format::kSigned, reinterpret_cast<uint32_t*>(&s.analyze)},
        {"[size]", Format::kUnsigned, &s.size},
        {"[archivescan]", Format::kUnsigned, &s.archivescan},
        {"[huristiclevel]", Format::kSigned, reinterpret_cast<uint32_t*>(&s.huristiclevel)},
        {"[huristicrange1]", Format::kUnsigned, &s.huristicrange1},
        {"[huristicrange2]", Format::kUnsigned, &s.huristicrange2},
        {"[virlongname]", Format::kSigned, reinterpret_cast<uint32_t*>(&s.virlongname)},
        {"[extractlimit]", Format::kUnsigned, &s.extractlimit},
    };
    for (const auto& entry : table) {
      if (SameText(line, entry.name)) {
        uint32_t v;
        if (ScanNumber(f, entry.format, v)) *entry.target = v;
        break;
      }
    }
  }
  fclose(f);
}

void ReadSettings() { ReadSettingsFile(platform::JoinPath(g.dataFolder, "fastscan.ini"), g.settings); }

uint32_t ScanMaxSize() { return g.settings.size > kMaxScanSize ? kMaxScanSize : g.settings.size; }

}  // namespace avcore
