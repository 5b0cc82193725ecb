/*
 * Makes the test archives available to the tests: a global GoogleTest environment runs
 * make_fixtures.py into a new temporary folder before the first test and removes that folder after
 * the last.
 */
#include "plugins/x7z/tests/fixtures.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "engine/tests/support/engine_harness.h"

#ifndef PYTHON3
#define PYTHON3 "/usr/bin/python3"
#endif

namespace x7z_test {
namespace {

class FixtureEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    dir = testing_support::MakeTempFolder("x7z-fixtures");
    std::string script = std::string(AVCORE_SOURCE_DIR) + "/plugins/x7z/tests/make_fixtures.py";
    std::string python = PYTHON3[0] ? PYTHON3 : "/usr/bin/python3";
    auto r = testing_support::RunCommand({python, script, dir});
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }
  void TearDown() override { testing_support::RemoveTree(dir); }
  std::string dir;
};

// Registered during static initialisation; GoogleTest owns the object, so nothing here deletes it.
FixtureEnvironment* g_env =
    static_cast<FixtureEnvironment*>(::testing::AddGlobalTestEnvironment(new FixtureEnvironment));

}  // namespace

// Empty until SetUp has run, so call it from test bodies, not from static initialisers.
const std::string& FixtureDir() { return g_env->dir; }

std::vector<uint8_t> ReadBytes(const std::string& path) {
  // A file that cannot be opened gives an empty vector, not an error.
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

}  // namespace x7z_test
