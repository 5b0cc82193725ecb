// The scan of one file: white-list check and container dispatch.
#pragma once

#include <string>

namespace avcore {

// Verdicts are 256-byte texts: empty (clean), a detection name, or "?" and a list path.
inline constexpr size_t kVerdictSize = 256;

// True when the file's size and digest are in the white database.
bool IsWhiteListed(const std::string& path);

// Scans one file (and what it contains); fills verdict; returns the type number.
int GetCommpressType(const std::string& path, int executableFlag, int depth, char* verdict);

// De-duplicates and tidies the result list named by a "?" verdict.
void IgnoreResult(const char* verdict);

}  // namespace avcore
