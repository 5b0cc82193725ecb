// Process-wide state of the scan engine and the operations every part of it shares.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace avcore {

inline constexpr const char* kShortName = "daviduv";
inline constexpr const char* kTitle = "VELDA Virus Scanner Engine Service";
inline constexpr const char* kVersion = "0.519";
inline constexpr const char* kBannerLine2 = "MD5 signature scanner with recursive unpacking, for mail servers";
inline constexpr const char* kPipeName = "daviduv";
inline constexpr const char* kMutexName = "daviduv";

inline constexpr uint32_t kMaxScanSize = 0x40000000;

// Values of "fastscan.ini" (every one a 32-bit integer, as the file's readers produce).
struct Settings {
  int32_t log = 0;
  int32_t analyze = 5;
  uint32_t size = 0x300000;  // ScanMaxSize
  uint32_t archivescan = 0;  // kept across reads when the section is missing
  int32_t huristiclevel = 0;
  uint32_t huristicrange1 = 512;
  uint32_t huristicrange2 = 512;
  int32_t virlongname = 1;
  // Bytes that plug-ins may write into the work folders of one request, in MiB
  // ("[extractlimit]"; 0: no limit).
  uint32_t extractlimit = 1024;
};

struct EngineState {
  std::string dataFolder;
  std::string logFolder;
  std::string workRoot;       // <ALLUSERSPROFILE>/wct
  std::string profileFolder;  // ALLUSERSPROFILE or its stand-in
  bool verbose = false;
  bool singleResult = true;
  uint16_t workCounter = 0;
  Settings settings;
  std::mutex logLock;
  std::mutex workLock;
};

extern EngineState g;

// Start-up and settings.
int EngineMain(int argc, char** argv);
// Resets the defaults and reads "<data folder>/fastscan.ini".
void ReadSettings();
// Reads settings from the given file into `s` (defaults first; archivescan kept).
void ReadSettingsFile(const std::string& path, Settings& s);
// ScanMaxSize as the scanner applies it (capped at 0x40000000).
uint32_t ScanMaxSize();

// The engine log: level 0 (record) or 1 (trace); nothing outside verbose mode.
void Log(const char* message, int level);
void LogF(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Writes to standard output only in verbose mode.
void VerbosePrint(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The request loop; returns only when the socket cannot be served.
void RunPipeServer();

}  // namespace avcore
