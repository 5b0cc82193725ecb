// Local time with milliseconds, as the engine stamps log lines and work folders.
#pragma once

namespace platform {

struct LocalTime {
  int year, month, day, hour, minute, second, millisecond;
};

// Refreshes the time-zone information from the environment first (TZ may change).
LocalTime NowLocal();

}  // namespace platform
