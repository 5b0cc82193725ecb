// Local time with milliseconds, as the engine stamps log lines and work folders.
#pragma once

namespace platform {

struct LocalTime {
  int year, month, day, hour, minute, second, millisecond;
};

// Follows changes of TZ at once, and of the system zone within a minute.
LocalTime NowLocal();

}  // namespace platform
