// 7z archive headers: the signature header, plain and encoded headers, pack info,
// folders, sub-streams and files info, read into plain tables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "plugins/x7z/buffer.h"

namespace x7z {

// Result codes, as the plug-in prints them.
enum Result : int {
  kOk = 0,
  kDataError = 1,
  kNoMemory = 2,
  kCrcError = 3,
  kUnsupported = 4,
  kBadParam = 5,
  kInputEof = 6,
  kReadError = 8,
  kFailure = 11,
  kArchiveError = 16,
  kNotArchive = 17,
};

// Random access to the archive bytes.
class Source {
 public:
  virtual ~Source() = default;
  virtual uint64_t size() const = 0;
  // Reads exactly n bytes at offset; false on a short read or an I/O error.
  virtual bool Read(uint64_t offset, uint8_t* dst, size_t n) const = 0;
};

class MemorySource : public Source {
 public:
  MemorySource(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint64_t size() const override { return size_; }
  bool Read(uint64_t offset, uint8_t* dst, size_t n) const override;

 private:
  const uint8_t* data_;
  size_t size_;
};

struct Coder {
  std::vector<uint8_t> method;
  uint32_t numIn = 1;
  uint32_t numOut = 1;
  std::vector<uint8_t> props;
};

struct BindPair {
  uint32_t in = 0;   // input stream index within the folder
  uint32_t out = 0;  // output stream index within the folder
};

struct Folder {
  std::vector<Coder> coders;
  std::vector<BindPair> bindPairs;
  std::vector<uint32_t> packed;       // input stream index of each of its packed streams
  std::vector<uint64_t> unpackSizes;  // one per output stream
  bool crcDefined = false;
  uint32_t crc = 0;
  size_t firstPackStream = 0;
  uint64_t numSubStreams = 1;

  uint32_t numInTotal() const;
  uint32_t numOutTotal() const { return uint32_t(unpackSizes.size()); }
  // The output stream bound to nothing: the folder's result.
  int finalOut() const;
  uint64_t unpackSize() const;
};

struct StreamsInfo {
  uint64_t packPos = 0;
  std::vector<uint64_t> packSizes;
  std::vector<uint64_t> packOffsets;  // absolute file offsets of the packed streams
  std::vector<Folder> folders;
  // Sub-streams of all folders in order.
  std::vector<uint64_t> subSizes;
  std::vector<uint8_t> subCrcDefined;
  std::vector<uint32_t> subCrcs;
};

struct Entry {
  std::string name;  // UTF-8
  bool hasStream = false;
  bool isDir = false;
  bool mtimeDefined = false;
  uint64_t mtime = 0;  // FILETIME
  uint64_t size = 0;
  bool crcDefined = false;
  uint32_t crc = 0;
  size_t folder = 0;
  uint64_t offset = 0;  // within the folder's output
};

struct Archive {
  StreamsInfo streams;
  std::vector<Entry> entries;
};

// Reads the signature header and the (possibly encoded) header. An empty archive (next
// header size 0) gives kOk with no entries.
int ReadArchive(const Source& src, Archive& archive);

// Decodes one folder into `out`, producing no more than `cap` bytes of its result;
// *cut tells whether the cap stopped it short of the declared size.
int DecodeFolder(const Source& src, const StreamsInfo& streams, size_t folderIndex, uint64_t cap,
                 Buffer& out, bool* cut);

// UTF-16LE to UTF-8 with surrogate pairs combined; false for an unpaired surrogate.
bool Utf16ToUtf8(const uint8_t* p, size_t units, std::string& out);

}  // namespace x7z
