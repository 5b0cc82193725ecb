// Signature, name and white databases (loaded at start, reloaded when a stamp changes).
#pragma once

#include <cstdint>
#include <string>

namespace avcore {

// Contents of a stamp file (".html"); only the date-time takes part in decisions.
struct StampRecord {
  std::string name;
  int32_t size = 0;
  std::string md5;
  uint16_t year = 0, month = 0, dayOfWeek = 0, day = 0, hour = 0, minute = 0, second = 0,
           milliseconds = 0;
};

// The four stamp records the server compares against, in the order they are checked:
// nam.html, wte.html, index.html, diff.html.
enum StampIndex { kStampNames = 0, kStampWhite = 1, kStampSignatures = 2, kStampDiff = 3 };
extern StampRecord g_stamps[4];
// Path of each stamp file under the data folder, by StampIndex.
std::string StampPath(int index);

void LoadNameDatabase();
void ReleaseNameDatabase();
void LoadSignatureDatabase();
void ReleaseSignatureDatabase();
void LoadWhiteDatabase();
void ReleaseWhiteDatabase();

// True when the stamp file is newer than `stored` (which is then updated).
bool StampCheck(const std::string& path, StampRecord& stored);

// Adds a folder to the folder white list under ALLUSERSPROFILE and prints it.
void RegisterFolderWhite(const std::string& folder);

}  // namespace avcore
