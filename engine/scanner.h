// The scan of one file against the databases (no unpacking), and the white-list check.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "engine/database.h"
#include "engine/md5.h"

namespace avcore {

// What produced a verdict; filled on request (avdb check, tests).
struct ScanMatch {
  enum Kind { kNone, kSection, kWholeFile, kRange, kText, kHeuristic, kWhite };
  Kind kind = kNone;
  int slot = -1;
  int record = -1;  // index in the slot's table
};

// Scans the file at `path`; leaves a detection name in `verdict` (256 bytes) or empties
// it. The executable flag is 1 when the dispatch scans a file again as an executable.
// The white database is not consulted here.
void Scanner(const SlotDatabase& signatures, const SlotDatabase& white, const std::string& path,
             int executableFlag, char* verdict, ScanMatch* match = nullptr);

// Scans the first `size` bytes of the open file `fd` exactly as Scanner scans a file
// `name` that holds just those bytes.
void ScanFileHead(const SlotDatabase& signatures, const SlotDatabase& white, const std::string& name, int fd,
                  uint64_t size, int executableFlag, char* verdict, ScanMatch* match = nullptr);
// Scans the `size` bytes at `data` exactly as Scanner scans a file `name` that holds them.
void ScanBytes(const SlotDatabase& signatures, const SlotDatabase& white, const std::string& name,
               const uint8_t* data, uint32_t size, int executableFlag, char* verdict,
               ScanMatch* match = nullptr);
// One dispatch step scans the same content several times (before and after unpacking, as
// an executable, as a trimmed copy); while a scope is open, the scanner keeps the digests
// of the content it last read and reuses them when the very same bytes come back. Scopes
// nest with the dispatch steps; the scanner uses the innermost one.
class ScanMemoScope {
 public:
  ScanMemoScope();
  ~ScanMemoScope();
  ScanMemoScope(const ScanMemoScope&) = delete;
  ScanMemoScope& operator=(const ScanMemoScope&) = delete;
};

// True when the file's size and digest are in the white database.
bool WhiteListCheck(const SlotDatabase& white, const std::string& path, ScanMatch* match = nullptr);

// Where the scanner's progress lines go (standard output; null: nowhere).
void SetScanOutput(FILE* out);
FILE* ScanOutput();

// The size as the 32-bit scanner sees it; false when it cannot be taken (2 GiB or more).
bool ScanSize(int fd, uint32_t& size);

inline constexpr int kMaxSections = 10;

struct SectionEntry {
  bool code = false;
  int32_t size = 0;  // 0: no data recorded
  Digest digest;
  char name[9] = {};
};

// What the section heuristic reads from an "MZ" file larger than 248 bytes.
struct ExecSections {
  Digest whole;            // W, the digest of the whole file
  bool badHeader = false;  // "PE", "LE" or "NE" header below offset 64
  int count = 0;           // section count (at most 10), or 0 when not read
  bool portable = false;   // a "PE\0\0" header: the entries were built
  SectionEntry entries[kMaxSections];
};

// Reads the header and section table of `data` (any bytes; nothing outside is read).
// Prints the progress lines of the section heuristic.
// With `known` (read earlier from the same bytes) the digests are taken from it.
void ReadExecSections(const uint8_t* data, uint32_t size, ExecSections& out,
                      const ExecSections* known = nullptr);

// The digests of the whole-file and text matches.
struct FileDigests {
  bool text = false;        // no NUL byte in the content
  uint32_t size = 0;        // size after trimming (text), else the file size
  uint32_t untrimmed = 0;   // file size
  Digest trimmed;           // T (W for binary files)
  Digest untrimmedDigest;   // U (text files)
  bool dotDropped = false;  // D was computed over the content without its final "."
  Digest withoutDot;        // D
  bool hashed = false;      // T, U and D are computed
};

// Trims text and computes T, U and D as the scanner does. `whole` is W when the section
// heuristic computed it (it then stands for T).
void PrepareDigests(const uint8_t* data, uint32_t size, const Digest* whole, int executableFlag,
                    FileDigests& out);
// The same in two steps: the sizes and flags, then the digests.
void PrepareDigestSizes(const uint8_t* data, uint32_t size, int executableFlag, FileDigests& out);
void HashDigests(const uint8_t* data, const Digest* whole, FileDigests& out);

// The MD5 of 512 zero bytes: a section record with this digest never hits.
extern const Digest kZeroSectionDigest;

}  // namespace avcore
