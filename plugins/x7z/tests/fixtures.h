// Test archives, made once per test program by make_fixtures.py in a temporary folder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace x7z_test {

// The folder holding NAME.7z, NAME.expect/ and raw/.
const std::string& FixtureDir();
std::vector<uint8_t> ReadBytes(const std::string& path);

}  // namespace x7z_test
