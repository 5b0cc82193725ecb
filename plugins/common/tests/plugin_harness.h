// Test support for plug-in tests: loads a plug-in from the data folder, calls its entry
// with an argument vector built as the engine builds it, and keeps scratch folders.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/dynlib.h"
#include "platform/fs.h"
#include "platform/tests/temp_folder.h"
#include "plugins/common/plugin.h"

namespace plugin_test {

inline std::string BinDir() { return AVCORE_BIN_DIR; }

// A fresh folder below $TMPDIR (or /tmp), removed with everything in it when the test ends.
using TempDir = scratch::TempFolder;

// Calls `entry` of plug-in `dll` with exactly `argv` (argv[0] included) and the
// terminating null entry. False, with the reason in `error`, when the library or the
// entry cannot be found.
inline bool CallArgv(const char* dll, const char* entry, std::vector<std::string> argv,
                     int32_t& result, std::string& error) {
  platform::Library lib;
  if (!lib.Load(BinDir(), dll)) {
    error = std::string("cannot load ") + dll + ": " + lib.error();
    return false;
  }
  auto fn = reinterpret_cast<PluginArgvEntry>(lib.Symbol(entry));
  if (!fn) {
    error = std::string(dll) + " has no entry " + entry;
    return false;
  }
  std::vector<char*> pointers;
  for (std::string& s : argv) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  result = fn(int32_t(argv.size()), pointers.data());
  return true;
}

// The program name the engine passes as argv[0].
inline std::string ProgramName() { return BinDir() + "/avscan.exe"; }

// Calls `entry` of plug-in `dll` with argv[0] = "<data folder>/avscan.exe", then `args`.
inline int32_t CallEntry(const char* dll, const char* entry, const std::vector<std::string>& args) {
  std::vector<std::string> argv{ProgramName()};
  argv.insert(argv.end(), args.begin(), args.end());
  int32_t result = 0;
  std::string error;
  if (!CallArgv(dll, entry, std::move(argv), result, error)) {
    ADD_FAILURE() << error;
    return INT32_MIN;
  }
  return result;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), std::streamsize(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

inline bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Calls `visit(relative path, is a folder)` for every entry below `folder`; a link is
// never a folder here.
template <typename Visit>
void WalkTree(const std::string& folder, Visit visit) {
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    visit(std::filesystem::relative(it->path(), folder).string(),
          std::filesystem::is_directory(it->symlink_status()));
}

// Every file and folder below `folder`, as sorted relative paths.
inline std::vector<std::string> ListTree(const std::string& folder) {
  std::vector<std::string> out;
  WalkTree(folder, [&](const std::string& rel, bool) { out.push_back(rel); });
  std::sort(out.begin(), out.end());
  return out;
}

// The same, folders marked with a trailing "/".
inline std::set<std::string> MarkedTree(const std::string& folder) {
  std::set<std::string> out;
  WalkTree(folder, [&](const std::string& rel, bool is_folder) { out.insert(is_folder ? rel + "/" : rel); });
  return out;
}

// Runs a shell command (fixture tools); true when it exited with status 0.
inline bool Shell(const std::string& command) { return std::system(command.c_str()) == 0; }

// Bytes that look like a mix of text and binary, the same for the same seed.
inline std::string MixedBytes(size_t size, uint32_t seed) {
  static const char* const kWords[] = {"mail ", "server ", "virus ", "scan ", "engine ",
                                       "Received: ", "from ", "the ", "\r\n", "0123 "};
  std::string out;
  out.reserve(size);
  uint32_t x = seed * 2654435761u + 1;
  while (out.size() < size) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    if (x % 4 == 0) {
      for (int i = 0; i < 16 && out.size() < size; ++i) out += char((x >> (i % 24)) * 7 + i);
    } else {
      out += kWords[(x >> 8) % 10];
    }
  }
  out.resize(size);
  return out;
}

// Sets the extraction budget for the calls made while it lives.
class ScopedLimit {
 public:
  explicit ScopedLimit(uint64_t bytes) { setenv("AVCORE_EXTRACT_LIMIT", std::to_string(bytes).c_str(), 1); }
  ~ScopedLimit() { unsetenv("AVCORE_EXTRACT_LIMIT"); }
};

// Tests on one archive format: sample archives made once for the suite by a script in the
// source tree, and a fresh folder for each test (`root_`) holding an empty `work_` folder.
// A suite calls MakeFixtures from its own SetUpTestSuite.
class FixtureTest : public ::testing::Test {
 protected:
  static void MakeFixtures(const std::string& script) {
    fixtures_folder_.emplace("avtest-fixtures-");
    fixtures_ = fixtures_folder_->path();
    ASSERT_TRUE(Shell("python3 " + std::string(AVCORE_SOURCE_DIR) + "/" + script + " " + fixtures_));
  }
  static void TearDownTestSuite() { fixtures_folder_.reset(); }

  void SetUp() override { ASSERT_TRUE(platform::MakeFolder(work_)); }
  void TearDown() override { unsetenv("AVCORE_EXTRACT_LIMIT"); }

  // A sample archive by its name.
  static std::string Fx(const char* name) { return fixtures_ + "/" + name; }

  static inline std::optional<TempDir> fixtures_folder_;
  static inline std::string fixtures_;
  TempDir folder_{"avtest-"};
  const std::string root_ = folder_.path();
  std::string work_ = root_ + "/work";
};

}  // namespace plugin_test
