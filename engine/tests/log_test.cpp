#include <gtest/gtest.h>

#include <regex>

#include "engine/engine.h"
#include "engine/tests/support/engine_harness.h"
#include "platform/clock.h"
#include "platform/fs.h"

namespace {

std::string TodayFile(const std::string& folder) {
  platform::LocalTime t = platform::NowLocal();
  char name[32];
  std::snprintf(name, sizeof(name), "/%04d%02d%02d.log", t.year, t.month, t.day);
  return folder + name;
}

TEST(Log, LevelsAndLineFormat) {
  std::string dir = testing_support::MakeTempFolder("log");
  avcore::g.logFolder = dir;
  avcore::g.verbose = false;
  avcore::g.settings.log = 1;
  avcore::Log("quiet\n", 0);
  EXPECT_FALSE(platform::Exists(TodayFile(dir)));

  avcore::g.verbose = true;
  avcore::g.settings.log = 0;
  testing::internal::CaptureStderr();
  avcore::Log("dropped trace\n", 1);
  avcore::Log("record\n", 0);
  avcore::Log("no line end", 0);
  avcore::LogF(0, "[%s] MARTENAV: Clean\n", "/x");
  std::string err = testing::internal::GetCapturedStderr();
  std::string file = testing_support::ReadFile(TodayFile(dir));
  EXPECT_EQ(file, err);
  std::regex line(
      R"(\[\d\d:\d\d:\d\d:\d\d\d\] record\n\[\d\d:\d\d:\d\d:\d\d\d\] no line end\[\d\d:\d\d:\d\d:\d\d\d\] \[/x\] MARTENAV: Clean\n)");
  EXPECT_TRUE(std::regex_match(file, line)) << file;

  avcore::g.verbose = false;
  avcore::g.settings = avcore::Settings();
  testing_support::RemoveTree(dir);
}

}  // namespace
