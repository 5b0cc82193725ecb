// The scan of one file: white-list check, container recognition and the unpack handlers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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

// ---- Plug-in calls, shared by the unpack handlers ------------------------------------------

// The source argument of a plug-in: a bare name is taken from the data folder.
std::string SourceArgument(const std::string& path);

// The work folder for a plug-in call, in `work`. A plug-in that is not installed could
// extract nothing, so no folder is made for it and `work` stays empty.
bool MakeWorkFolderFor(const char* dll, std::string& work);

// Calls the argument-vector entry of the plug-in in the data folder once with the program
// path and `args` (loading the plug-in, or loading it again when its file was replaced);
// returns the entry's result (0 when the plug-in or entry is missing). What it wrote into
// `workFolder` is charged to the request's extraction budget.
int32_t CallArgvPlugin(const char* dll, const char* entryName, const std::string& workFolder,
                       std::vector<std::string> args);

// Unloads every plug-in the engine holds loaded (at shutdown).
void UnloadPlugins();

// The bytes the unpack steps of this request may still write ("[extractlimit]");
// UINT64_MAX when there is no limit.
uint64_t ExtractBudgetLeft();
// Charges bytes that the engine wrote itself into a work folder.
void ChargeExtractBudget(uint64_t written);

// Scans a copy of a text file without its trailing CR and LF bytes.
void TrimCRLLF(const std::string& path, char* verdict);

}  // namespace avcore
