#include <gtest/gtest.h>

#include "engine/engine.h"
#include "engine/tests/support/engine_harness.h"

namespace {

using testing_support::WriteFile;

avcore::Settings Read(const std::string& text, avcore::Settings start = {}) {
  std::string dir = testing_support::MakeTempFolder("settings");
  WriteFile(dir + "/fastscan.ini", text);
  avcore::ReadSettingsFile(dir + "/fastscan.ini", start);
  testing_support::RemoveTree(dir);
  return start;
}

TEST(Settings, DefaultsWhenMissing) {
  avcore::Settings s;
  s.archivescan = 7;
  avcore::ReadSettingsFile("/nonexistent/fastscan.ini", s);
  EXPECT_EQ(s.log, 0);
  EXPECT_EQ(s.analyze, 5);
  EXPECT_EQ(s.size, 0x300000u);
  EXPECT_EQ(s.huristicrange1, 512u);
  EXPECT_EQ(s.huristicrange2, 512u);
  EXPECT_EQ(s.virlongname, 1);
  EXPECT_EQ(s.archivescan, 7u);  // not reset by a read
}

TEST(Settings, FileSyntax) {
  // CR LF line ends, any letter case, the value on the next line, repeated sections.
  avcore::Settings s = Read(
      "[LOG]\r\n1\r\n[Size]\r\n1000\r\n[size]\r\n2000\r\nnoise\r\n[virlongname]\r\n0\r\n"
      "[huristicrange1]\r\n-1\r\n[huristiclevel]\r\n  144\r\n[archivescan]\r\n3\r\n");
  EXPECT_EQ(s.log, 1);
  EXPECT_EQ(s.size, 2000u);
  EXPECT_EQ(s.virlongname, 0);
  EXPECT_EQ(s.huristicrange1, 0xFFFFFFFFu);  // reads as negative: size check off
  EXPECT_EQ(s.huristiclevel, 144);
  EXPECT_EQ(s.archivescan, 3u);
}

TEST(Settings, UnparsableValuesKeepTheEarlierValue) {
  avcore::Settings s = Read("[analyze]\n9\n[analyze]\nnine\n[size]\n\n\nabc\n[log]\n");
  EXPECT_EQ(s.analyze, 9);
  EXPECT_EQ(s.size, 0x300000u);
  EXPECT_EQ(s.log, 0);
  const char kGarbage[] = "\x01\xff[[[\n\0\0\n[size\n12\n";
  avcore::Settings garbage = Read(std::string(kGarbage, sizeof(kGarbage) - 1));
  EXPECT_EQ(garbage.size, 0x300000u);
}

TEST(Settings, ScanMaxSizeIsCapped) {
  avcore::g.settings = Read("[size]\n1342177280\n");  // 0x50000000
  EXPECT_EQ(avcore::g.settings.size, 0x50000000u);
  EXPECT_EQ(avcore::ScanMaxSize(), 0x40000000u);
  avcore::g.settings = avcore::Settings();
}

}  // namespace
