#include "plugins/xunz/unz.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace unz {
namespace {

constexpr size_t kInputBuffer = 1 << 17;
constexpr unsigned kWindowBits = 15;

struct OutState {
  plugin::ByteSink* sink;
  uLong crc;
  uint32_t length;
  bool stopped;
};

unsigned PullInput(void* desc, z_const unsigned char** buf) {
  Input* in = static_cast<Input*>(desc);
  if (in->avail() == 0 && !in->Fill()) {
    *buf = nullptr;
    return 0;
  }
  *buf = const_cast<unsigned char*>(in->cur());
  size_t n = in->avail();
  in->Consume(n);
  return unsigned(n);
}

int PushOutput(void* desc, unsigned char* buf, unsigned len) {
  OutState* out = static_cast<OutState*>(desc);
  out->crc = crc32(out->crc, buf, len);
  out->length += len;
  if (!out->sink->Put(buf, len)) {
    out->stopped = true;
    return 1;
  }
  return 0;
}

bool Skip(Input& in, size_t n) {
  while (n > 0) {
    if (in.avail() == 0 && !in.Fill()) return false;
    size_t step = n < in.avail() ? n : in.avail();
    in.Consume(step);
    n -= step;
  }
  return true;
}

bool SkipString(Input& in) {
  for (;;) {
    int c = in.Byte();
    if (c < 0) return false;
    if (c == 0) return true;
  }
}

// Four bytes little-endian; false at the end of input.
bool Read32(Input& in, uint32_t& v) {
  v = 0;
  for (int i = 0; i < 4; ++i) {
    int c = in.Byte();
    if (c < 0) return false;
    v |= uint32_t(c) << (8 * i);
  }
  return true;
}

}  // namespace

size_t SpanSource::Read(uint8_t* buf, size_t max) {
  size_t n = size_ - pos_ < max ? size_ - pos_ : max;
  if (n) std::memcpy(buf, data_ + pos_, n);
  pos_ += n;
  return n;
}

FileSource::~FileSource() {
  if (fd_ >= 0) ::close(fd_);
}

bool FileSource::Open(const char* path) {
  fd_ = ::open(path, O_RDONLY | O_CLOEXEC);
  return fd_ >= 0;
}

size_t FileSource::Read(uint8_t* buf, size_t max) {
  for (;;) {
    ssize_t n = ::read(fd_, buf, max);
    if (n >= 0) return size_t(n);
    if (errno != EINTR) return 0;
  }
}

Input::Input(ByteSource& src) : src_(src), buf_(new uint8_t[kInputBuffer]) {}

bool Input::Fill() {
  if (pos_ < len_) return true;
  pos_ = 0;
  len_ = src_.Read(buf_.get(), kInputBuffer);
  return len_ > 0;
}

Decoder::~Decoder() {
  if (ready_) inflateBackEnd(&strm_);
}

int Decoder::Init() {
  window_.assign(size_t(1) << kWindowBits, 0);
  int ret = inflateBackInit(&strm_, kWindowBits, window_.data());
  ready_ = ret == Z_OK;
  return ret;
}

const char* Decoder::Decode(ByteSource& src, plugin::ByteSink& out) {
  Input in(src);
  for (bool first = true;; first = false) {
    int m0 = in.Byte();
    if (m0 < 0) return nullptr;
    int m1 = in.Byte();
    // Anything but a member after a complete one is trailing data and is ignored.
    if (m0 != 0x1F || (m1 != 0x8B && m1 != 0x9D)) return first ? "incorrect header check" : nullptr;
    // Nothing may follow a compress stream.
    if (m1 == 0x9D) return DecodeLzw(in, out);
    if (const char* err = Member(in, out)) return err;
  }
}

const char* Decoder::Member(Input& in, plugin::ByteSink& out) {
  if (!ready_) return "inflater not ready";
  int method = in.Byte();
  int flags = in.Byte();
  if (method < 0 || flags < 0) return kUnexpectedEnd;
  if (method != 8) return "unknown compression method";
  if (flags & 0xE0) return "unknown header flags set";
  if (!Skip(in, 6)) return kUnexpectedEnd;  // time, extra flags, system
  if (flags & 0x04) {
    int lo = in.Byte(), hi = in.Byte();
    if (hi < 0 || !Skip(in, size_t(lo | hi << 8))) return kUnexpectedEnd;
  }
  if ((flags & 0x08) && !SkipString(in)) return kUnexpectedEnd;
  if ((flags & 0x10) && !SkipString(in)) return kUnexpectedEnd;
  if ((flags & 0x02) && !Skip(in, 2)) return kUnexpectedEnd;

  OutState state{&out, crc32(0, nullptr, 0), 0, false};
  strm_.next_in = const_cast<unsigned char*>(in.cur());
  strm_.avail_in = unsigned(in.avail());
  in.Consume(in.avail());
  int ret = inflateBack(&strm_, PullInput, &in, PushOutput, &state);
  // What the inflater did not use is still in the input buffer.
  in.Unread(strm_.next_in ? strm_.avail_in : 0);
  if (ret == Z_DATA_ERROR) return strm_.msg ? strm_.msg : "invalid deflate data";
  if (ret == Z_BUF_ERROR) return state.stopped ? kOutputStopped : kUnexpectedEnd;
  if (ret != Z_STREAM_END) return "inflate failed";

  uint32_t crc, length;
  if (!Read32(in, crc)) return kUnexpectedEnd;
  if (crc != uint32_t(state.crc)) return "incorrect data check";
  if (!Read32(in, length)) return kUnexpectedEnd;
  if (length != state.length) return "incorrect length check";
  return nullptr;
}

}  // namespace unz
