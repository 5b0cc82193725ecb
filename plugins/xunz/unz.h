// Decoder of gzip members (RFC 1952, inflated by zlib's callback inflater) and compress
// (.Z) streams (LZW, our own), reading from a byte source and writing to a sink.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "plugins/common/output.h"

namespace unz {

// Where the decoder reads from. Read returns 0 at the end (or on a read error).
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual size_t Read(uint8_t* buf, size_t max) = 0;
};

class SpanSource : public ByteSource {
 public:
  SpanSource(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  size_t Read(uint8_t* buf, size_t max) override;

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// A file opened for reading; closed when destroyed.
class FileSource : public ByteSource {
 public:
  FileSource() = default;
  ~FileSource() override;
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;
  bool Open(const char* path);
  size_t Read(uint8_t* buf, size_t max) override;

 private:
  int fd_ = -1;
};

// Buffered input over a source.
class Input {
 public:
  explicit Input(ByteSource& src);
  int Byte() { return pos_ < len_ || Fill() ? buf_[pos_++] : -1; }
  // Refills the buffer once everything in it was used; false at the end.
  bool Fill();
  const uint8_t* cur() const { return buf_.get() + pos_; }
  size_t avail() const { return len_ - pos_; }
  void Consume(size_t n) { pos_ += n; }
  // Gives back the last n bytes handed out (they are still in the buffer).
  void Unread(size_t n) { pos_ = len_ - n; }

 private:
  ByteSource& src_;
  std::unique_ptr<uint8_t[]> buf_;
  size_t pos_ = 0;
  size_t len_ = 0;
};

// Decodes one compress stream whose magic bytes 1F 9D were already read. Returns nullptr
// when the stream ended normally, else the reason decoding stopped.
const char* DecodeLzw(Input& in, plugin::ByteSink& out);

// Texts for the reasons decoding stops.
inline constexpr const char* kUnexpectedEnd = "unexpected end of file";
inline constexpr const char* kOutputStopped = "output stopped";

class Decoder {
 public:
  Decoder() = default;
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;
  // Prepares the inflater; the zlib result (Z_OK on success).
  int Init();
  // Decodes concatenated gzip members, or a compress stream, into out. nullptr when the
  // input ended cleanly, else the reason decoding stopped; what was decoded stays in out.
  const char* Decode(ByteSource& src, plugin::ByteSink& out);

 private:
  const char* Member(Input& in, plugin::ByteSink& out);

  z_stream strm_{};
  bool ready_ = false;
  std::vector<uint8_t> window_;
};

}  // namespace unz
