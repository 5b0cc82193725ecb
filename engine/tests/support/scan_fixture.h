// A fixture for tests that call the scanner in this process: a fresh temporary folder,
// default settings, the given name tables, and no progress lines.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "engine/engine.h"
#include "engine/scanner.h"
#include "engine/tests/support/engine_harness.h"
#include "engine/tests/support/test_data.h"

namespace testing_support {

class ScanFixture : public testing::Test {
 protected:
  // `tag` names the temporary folder; `platforms` is the second name table.
  ScanFixture(std::string tag, std::vector<const char*> platforms)
      : tag_(std::move(tag)), platforms_(std::move(platforms)) {}

  void SetUp() override {
    dir_ = MakeTempFolder(tag_);
    ASSERT_FALSE(dir_.empty());
    avcore::g.settings = avcore::Settings();
    avcore::g.verbose = false;
    avcore::g_names.SetTable(0, NameTable({"", "Virus", "Trojan"}));
    avcore::g_names.SetTable(1, NameTable(platforms_));
    avcore::SetScanOutput(nullptr);
  }
  void TearDown() override {
    avcore::SetScanOutput(stdout);
    avcore::g_names.Release();
    avcore::g.settings = avcore::Settings();
    RemoveTree(dir_);
  }

  // Writes `content` to `name` in the folder; its path.
  std::string File(const std::string& name, const std::string& content) {
    std::string path = dir_ + "/" + name;
    WriteFile(path, content);
    return path;
  }

  std::string dir_;

 private:
  std::string tag_;
  std::vector<const char*> platforms_;
};

}  // namespace testing_support
