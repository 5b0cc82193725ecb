// Runs the real avcore in a temporary folder of its own and talks to it over its socket.
//
// The data folder is a fresh temporary folder holding links to the built engine and
// plug-ins (so the test owns fastscan.ini, the database tree and the log folder);
// ALLUSERSPROFILE and AVCORE_PIPE_DIR point into the same temporary folder.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace testing_support {

// The built data folder (build/bin) and the source tree.
std::string BinDir();
std::string SourceDir();
// A new empty temporary folder; removed by RemoveTree.
std::string MakeTempFolder(const std::string& tag);
void RemoveTree(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);
std::string ReadFile(const std::string& path);

struct CommandResult {
  int exitCode = -1;
  std::string out;
  std::string err;
};
// Runs a program (no shell) with extra environment entries, collecting its output.
CommandResult RunCommand(const std::vector<std::string>& argv,
                         const std::vector<std::string>& env = {}, const std::string& input = "");

class EngineHarness {
 public:
  EngineHarness();
  ~EngineHarness();

  // Folders of this engine.
  const std::string& root() const { return root_; }
  const std::string& dataFolder() const { return data_; }
  const std::string& profile() const { return profile_; }  // ALLUSERSPROFILE
  const std::string& pipeDir() const { return pipeDir_; }
  std::string workRoot() const { return profile_ + "/wct"; }
  // Waits (up to two seconds) until the engine, idle after a request, has removed the
  // spare work folders it kept for the next one.
  void SettleWorkRoot() const;

  // Writes fastscan.ini in the data folder.
  void SetSettings(const std::string& ini);
  // Copies the database tree built with the engine (build/bin/database) into the data folder.
  void UseSampleDatabase();
  // Environment entries ("NAME=value") of this engine, for clients such as avscan.
  std::vector<std::string> Environment() const;

  // Starts avcore with the given options and waits until its socket answers.
  bool Start(const std::vector<std::string>& options = {});
  // Sends a termination signal and waits; returns the exit code.
  int Stop(int signal = 15);
  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // One raw request: the exact bytes given, then the reply (empty on failure; *ok tells).
  std::string Request(const std::string& message, bool* ok = nullptr);
  // Runs the avscan client against this engine.
  CommandResult Avscan(const std::vector<std::string>& args);

  // Everything the engine wrote so far.
  std::string Stdout() const;
  std::string Stderr() const;

 private:
  std::string root_, data_, profile_, pipeDir_;
  pid_t pid_ = -1;
};

}  // namespace testing_support
