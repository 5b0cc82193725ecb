#include <cstdarg>
#include <cstdio>
#include <vector>

#include "engine/engine.h"
#include "platform/clock.h"

namespace avcore {

void Log(const char* message, int level) {
  std::lock_guard<std::mutex> lock(g.logLock);
  // Most trace lines are dropped; they must not cost a time-zone look-up.
  if (!g.verbose || g.settings.log < level) return;
  platform::LocalTime t = platform::NowLocal();
  char name[32];
  std::snprintf(name, sizeof(name), "/%04d%02d%02d.log", t.year, t.month, t.day);
  std::string path = g.logFolder + name;
  char stamp[32];
  std::snprintf(stamp, sizeof(stamp), "[%02d:%02d:%02d:%03d] ", t.hour, t.minute, t.second,
                t.millisecond);
  if (FILE* f = std::fopen(path.c_str(), "a")) {
    std::fputs(stamp, f);
    std::fputs(message, f);
    std::fclose(f);
  }
  std::fputs(stamp, stderr);
  std::fputs(message, stderr);
}

namespace {
std::string Format(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  char small[512];
  int n = std::vsnprintf(small, sizeof(small), format, copy);
  va_end(copy);
  if (n < 0) return {};
  if (size_t(n) < sizeof(small)) return std::string(small, size_t(n));
  std::vector<char> big(size_t(n) + 1);
  std::vsnprintf(big.data(), big.size(), format, args);
  return std::string(big.data(), size_t(n));
}
}  // namespace

void LogF(int level, const char* format, ...) {
  // Cheap exit before formatting: most trace lines are dropped.
  if (!g.verbose || g.settings.log < level) return;
  va_list args;
  va_start(args, format);
  std::string text = Format(format, args);
  va_end(args);
  Log(text.c_str(), level);
}

void VerbosePrint(const char* format, ...) {
  if (!g.verbose) return;
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
}

}  // namespace avcore
