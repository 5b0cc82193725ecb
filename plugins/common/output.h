// Output files of a plug-in call, with the per-request extraction budget.
//
// A few hundred bytes of compressed data can expand to gigabytes. The engine tells each
// plug-in call how many bytes it may still write (environment variable
// AVCORE_EXTRACT_LIMIT, in bytes; unset means no limit); every OutFile of the call draws
// on that budget and cuts its file where the budget ends. What was written stays and is
// scanned.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace plugin {

inline constexpr const char* kExtractLimitVariable = "AVCORE_EXTRACT_LIMIT";

// Reads the budget for this call; every entry calls it first, since module state may
// survive an unload.
void BeginCall();
// Bytes that may still be written in this call.
uint64_t OutputRemaining();
// True once some output was cut because the budget ran out.
bool OutputLimitReached();

// Where a decoder puts its output. Put returns false when the consumer wants no more
// (a write error, or the budget is used up); the decoder then stops.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual bool Put(const uint8_t* data, size_t size) = 0;
};

// Collects output in memory (tests, small tables).
class VectorSink : public ByteSink {
 public:
  explicit VectorSink(size_t limit = SIZE_MAX) : limit_(limit) {}
  bool Put(const uint8_t* data, size_t size) override;
  std::vector<uint8_t> data;

 private:
  size_t limit_;
};

// A buffered output file. Create truncates an existing file; it never follows a
// symbolic link at the last component.
class OutFile : public ByteSink {
 public:
  OutFile() = default;
  ~OutFile() override;
  OutFile(const OutFile&) = delete;
  OutFile& operator=(const OutFile&) = delete;

  bool Create(const std::string& path, unsigned mode = 0644);
  bool Put(const uint8_t* data, size_t size) override;
  bool Write(const void* data, size_t size) { return Put(static_cast<const uint8_t*>(data), size); }
  // Copies up to `size` bytes from the current position of `fd` onwards, drawing on the
  // budget as Put does. Between regular files the kernel moves the bytes itself, without
  // a copy through this process. Returns the bytes taken from `fd` (its position moves
  // on by as many): fewer than `size` when `fd` ends first, on a failed write, or when
  // the budget ran out (then limited() is true).
  uint64_t CopyFrom(int fd, uint64_t size);
  // Flushes and closes; false when any write failed.
  bool Close();
  bool isOpen() const { return fd_ >= 0; }
  // True when this file was cut by the budget.
  bool limited() const { return limited_; }
  // True once a write failed.
  bool failed() const { return failed_; }
  uint64_t written() const { return written_; }
  const std::string& path() const { return path_; }

 private:
  bool Flush();

  int fd_ = -1;
  std::string path_;
  std::vector<uint8_t> buf_;
  uint64_t written_ = 0;
  bool failed_ = false;
  bool limited_ = false;
};

}  // namespace plugin
