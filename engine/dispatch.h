// The scan of one file: white-list check, container recognition and the unpack handlers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace avcore {

// Verdicts are 256-byte texts: empty (clean), a detection name, or "?" and a list path.
inline constexpr size_t kVerdictSize = 256;

// The first bytes of a file that the recognition looks at (zero-padded).
inline constexpr size_t kHeaderSize = 4096;

// Containers nested deeper than this are scanned as plain files, not opened: every
// level costs stack, a work folder and a plug-in call, and outside input could
// otherwise nest them without end.
inline constexpr int kMaxNesting = 100;

// Type numbers GetCommpressType returns besides the magic tests' own.
inline constexpr int kTypeFinalScan = 0xFFFF;
inline constexpr int kTypeMail = 0xFFFE;

// True when the file's size and digest are in the white database.
bool IsWhiteListed(const std::string& path);

// Starts the extraction budget of a request ("[extractlimit]") and removes result lists
// that earlier requests left behind long enough ago.
void BeginScanRequest();

// Scans one file (and what it contains); fills verdict; returns the type number.
int GetCommpressType(const std::string& path, int executableFlag, int depth, char* verdict);

// Recognition, from the zero-padded header (kHeaderSize bytes, `size` of them from the
// file). Media kinds (pictures, sound, video, databases, Office documents) are never
// disassembled.
bool HasMediaMark(const uint8_t* header);
// The type number of the first magic test that matches (1 for executables ... 23 for
// anything else); 0 for a file that starts with "post " but is no HTTP request.
int MagicType(const uint8_t* header, bool binary);
// True when the text has a mail header line ("Name: value") in a header part: at its
// start, or after an empty line and a MIME boundary line.
bool IsMailMessage(std::string_view text);

// Scans a copy of a text file without its trailing CR and LF bytes.
void TrimCRLLF(const std::string& path, char* verdict);

}  // namespace avcore
