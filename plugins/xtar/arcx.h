// The tar library behind xtar ("ARCX" in its messages): a small command language over an
// archive stream, and the tar reader and writer it drives.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace plugin {
class OutFile;
}

namespace arcx {

// Errors of the library: a message and a code in the 0x8000 range.
class CArcxException {
 public:
  CArcxException(std::string message, uint16_t code) : message_(std::move(message)), code_(code) {}
  const std::string& message() const { return message_; }
  uint16_t code() const { return code_; }

 private:
  std::string message_;
  uint16_t code_;
};

inline constexpr uint16_t kErrHeaderWrite = 0x8013;
inline constexpr uint16_t kErrChecksum = 0x8016;
inline constexpr uint16_t kErrReadHeader = 0x8017;
inline constexpr uint16_t kErrOpenArchive = 0x8018;
inline constexpr uint16_t kErrNoFile = 0x8019;
inline constexpr uint16_t kErrArguments = 0x801C;
inline constexpr uint16_t kErrCancel = 0x8020;

// ---- text of the system code page -------------------------------------------------

// Length in bytes of the character at p (at most `left`): a valid UTF-8 sequence, a
// double-byte character of code page 932, or one byte. Names may come in either form;
// a trail byte such as 0x5C must never be taken for a backslash.
size_t CharLength(const char* p, size_t left);
// True when the last character of `text` is "/" or "\\".
bool EndsWithSeparator(std::string_view text);

// ---- command line -----------------------------------------------------------------

// Splits a command line at white space; double quotes group and are removed; "@file"
// tokens are replaced by the tokens of that file. Throws "commandline split error".
std::vector<std::string> SplitCommandLine(std::string_view line);

enum class Compression { kNone, kGzip, kCompress, kBzip2 };

struct Pattern {
  std::string folder;   // base folder ("" for the current directory)
  std::string pattern;  // wildcard over member names
};

struct Command {
  char command = 0;  // 'x', 'p', 'l' or 'c'
  std::string archive;
  std::vector<Pattern> patterns;
  Compression compression = Compression::kNone;
  int level = 0;
  bool bareCompressed = false;  // 'G'
  bool useDirectory = true;
  bool displayDialog = true;
  bool messageLoop = true;
};

// Parses the tokens of a command line; throws on every error the language defines.
Command ParseCommand(const std::vector<std::string>& tokens);

// "*" any run (separators included), "?" one character, "/" and "\\" alike, the rest
// compared byte for byte; double-byte characters count as one.
bool MatchPattern(std::string_view pattern, std::string_view name);

// ---- archive stream ---------------------------------------------------------------

// Archive types and their report codes.
enum ArchiveType : int {
  kTypeDetect = -1,
  kTypePlain = 0,
  kTypeTar = 1,
  kTypeTarGzip = 2,
  kTypeTarCompress = 3,
  kTypeGzip = 4,
  kTypeCompress = 5,
  kTypeTarBzip2 = 6,
  kTypeBzip2 = 7,
};
const char* ArchiveTypeCode(int type);

// Magic-byte classification of the first bytes of a file (gzip, compress, bzip2, or
// plain: 0); the tar checksum test comes on top of it at open time.
int DetectCompression(const uint8_t* data, size_t size);
// The header checksum rule: unsigned byte sum with the chksum field counted as spaces.
bool TarChecksumOk(const uint8_t* block);
// Octal text as the C library reads it in base 8: leading blanks, an optional sign,
// then octal digits up to the first other character (saturating).
int64_t ParseOctal(const uint8_t* field, size_t width);

class ArchiveStream {
 public:
  virtual ~ArchiveStream() = default;
  // mode "r" or "w".
  virtual bool Open(const std::string& path, const char* mode) = 0;
  // Bytes read (fewer only at the end or on an error).
  virtual size_t Read(void* data, size_t size) = 0;
  virtual bool Write(const void* data, size_t size) = 0;
  // Moves forward by `distance` bytes; -1 when the stream ends first. The default reads
  // and discards in pieces of at most 1,000 bytes.
  virtual int64_t Seek(int64_t distance);
  // Writes up to `size` bytes of the stream to `out`; returns the bytes taken from the
  // stream (fewer at its end, or when `out` stopped taking them). The default reads
  // through Read in pieces.
  virtual int64_t CopyTo(plugin::OutFile& out, int64_t size);
  virtual void Close() = 0;
  virtual int type() const = 0;
  virtual std::string innerFileName() const = 0;
  virtual int64_t innerSize() const = 0;
};

// Picks the stream for an archive type; only detect (-1), plain (0) and tar (1) are
// possible, anything else gives nullptr.
std::unique_ptr<ArchiveStream> CreateArchiveStream(int type);

// ---- tar members ------------------------------------------------------------------

struct TarHeader {
  std::string name;
  std::string linkName;
  int64_t mode = 0;
  int64_t uid = 0;
  int64_t gid = 0;
  int64_t size = 0;
  int64_t mtime = 0;
  int64_t atime = 0;  // older GNU layout; 0 in ustar archives
  int64_t ctime = 0;
  int64_t offset = 0;
  char typeflag = 0;
};

// Reads an archive member by member. Open classifies the file (and refuses compressed
// ones); Next returns false at the end of the archive and throws on a broken header.
class TarReader {
 public:
  void Open(const std::string& path);
  bool Next(TarHeader& header);
  // Reads member data (at most what is left of the current member).
  size_t ReadData(void* data, size_t size);
  // Writes what is left of the current member to `out`.
  void CopyData(plugin::OutFile& out);
  // Skips to the start of the next header, whether or not the data was read.
  void CloseMember();
  int type() const { return type_; }

 private:
  std::unique_ptr<ArchiveStream> stream_;
  int type_ = kTypeDetect;
  bool singleDone_ = false;
  bool memberOpen_ = false;
  int64_t left_ = 0;     // data bytes of the member not read yet
  int64_t padding_ = 0;  // bytes after the data up to the next header
};

// Runs one command. `report` receives the list or print output; text beyond
// `reportLimit` bytes would be dropped anyway, so the command stops collecting there.
void RunCommand(const Command& command, std::string& report, size_t reportLimit);

// The usage text that ends every error report.
const char* UsageText();

}  // namespace arcx
