#include "platform/clock.h"

#include <sys/time.h>

#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

namespace platform {

namespace {

// Re-reads the zone information when TZ changed, and otherwise at most once a minute:
// tzset looks at the zone file every time, which cost a system call for each work folder.
void RefreshTimeZone(time_t now) {
  static std::mutex lock;
  static std::string lastTz;
  static bool lastSet = false;
  static time_t lastRefresh = 0;
  static bool refreshed = false;
  std::lock_guard<std::mutex> hold(lock);
  const char* tz = std::getenv("TZ");
  bool sameTz = (tz != nullptr) == lastSet && (!tz || lastTz == tz);
  if (refreshed && sameTz && now - lastRefresh < 60 && now >= lastRefresh) return;
  tzset();
  lastSet = tz != nullptr;
  lastTz = tz ? tz : "";
  lastRefresh = now;
  refreshed = true;
}

}  // namespace

LocalTime NowLocal() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  RefreshTimeZone(ts.tv_sec);
  struct tm tm;
  localtime_r(&ts.tv_sec, &tm);
  return LocalTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                   tm.tm_min,         tm.tm_sec,     int(ts.tv_nsec / 1000000)};
}

}  // namespace platform
