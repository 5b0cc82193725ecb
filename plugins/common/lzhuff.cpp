#include "plugins/common/lzhuff.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "plugins/common/huffman.h"

namespace plugin {

bool FileSource::Open(const std::string& path) {
  Close();
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) {
    errno = 0;
    return false;
  }
  f_ = std::fopen(path.c_str(), "rb");
  if (!f_) return false;
  size_ = uint64_t(st.st_size);
  pos_ = 0;
  return true;
}

void FileSource::Close() {
  if (f_) std::fclose(f_);
  f_ = nullptr;
}

size_t FileSource::Read(uint8_t* data, size_t size) {
  if (!f_) return 0;
  size_t n = std::fread(data, 1, size, f_);
  pos_ += n;
  return n;
}

bool FileSource::Seek(uint64_t pos) {
  if (!f_ || fseeko(f_, off_t(pos), SEEK_SET) != 0) return false;
  pos_ = pos;
  return true;
}

namespace {

constexpr size_t kChunk = 1 << 16;
constexpr size_t kWindowOutput = 1 << 18;

}  // namespace

PackedBits::PackedBits(ByteSource& source, uint64_t limit, uint64_t padCount, uint8_t padByte)
    : padLeft_(padCount), padByte_(padByte), source_(&source), sourceLeft_(limit) {
  chunk_.resize(kChunk + 8);
  p_ = end_ = chunk_.data();
}

// Pulls the next piece from the source, keeping the unread tail. False when nothing more
// comes from it.
bool PackedBits::more() {
  if (!source_ || sourceLeft_ == 0) return false;
  size_t tail = size_t(end_ - p_);
  std::memmove(chunk_.data(), p_, tail);
  size_t want = size_t(std::min<uint64_t>(kChunk - tail, sourceLeft_));
  size_t got = source_->Read(chunk_.data() + tail, want);
  sourceLeft_ -= got;
  if (got < want) {
    // A short read ends the source; the rest of what was promised reads as padding.
    padLeft_ += sourceLeft_;
    sourceLeft_ = 0;
  }
  p_ = chunk_.data();
  end_ = p_ + tail + got;
  return got > 0;
}

void PackedBits::refill() {
  if (end_ - p_ < 8) more();
  if (end_ - p_ >= 8) {
    uint64_t w;
    std::memcpy(&w, p_, 8);
    w = __builtin_bswap64(w);
    unsigned take = (63 - cnt_) >> 3;
    buf_ |= cnt_ == 0 ? w : (w >> cnt_);
    p_ += take;
    cnt_ += take * 8;
    buf_ &= ~uint64_t(0) << (64 - cnt_);
    return;
  }
  while (cnt_ <= 56) {
    uint8_t b = 0;
    if (p_ < end_ || more()) {
      b = *p_++;
    } else if (padLeft_ > 0) {
      b = padByte_;
      --padLeft_;
    } else {
      ++zeroBytes_;
    }
    buf_ |= uint64_t(b) << (56 - cnt_);
    cnt_ += 8;
  }
}

LzWindow::LzWindow(size_t history, const uint8_t* initial, uint8_t fill, ByteSink& out,
                   uint64_t size)
    : history_(history), start_(history), pos_(history), out_(out), remaining_(size) {
  buf_.resize(history + kWindowOutput + kMaxRun);
  if (initial) {
    std::memcpy(buf_.data(), initial, history);
  } else {
    std::memset(buf_.data(), fill, history);
  }
  SetStop();
}

void LzWindow::SetStop() {
  size_t room = history_ + kWindowOutput;
  stop_ = remaining_ < room - pos_ ? pos_ + size_t(remaining_) : room;
}

bool LzWindow::Flush(size_t pos) {
  size_t n = size_t(std::min<uint64_t>(pos - start_, remaining_));
  if (n > 0 && !out_.Put(buf_.data() + start_, n)) sinkFailed_ = true;
  remaining_ -= n;
  if (remaining_ == 0 || sinkFailed_) {
    pos_ = start_ = pos;
    stop_ = pos;
    return false;
  }
  std::memmove(buf_.data(), buf_.data() + pos - history_, history_);
  pos_ = start_ = history_;
  SetStop();
  return true;
}

bool LzWindow::Finish(size_t pos) {
  if (pos > start_) Flush(pos);
  return !sinkFailed_;
}

namespace {

constexpr unsigned kLiteralCodes = 510;  // 256 literals and match lengths 3 to 256
constexpr unsigned kLengthCodes = 19;    // code-length code: lengths 0-16 and two zero runs
constexpr unsigned kMaxCodeLength = 16;

// One of the block's codes: a Huffman table, or a single symbol with an empty code.
struct BlockCode {
  Huffman table;
  int single = -1;

  template <class Reader>
  int decode(Reader& in) const {
    return single >= 0 ? single : table.decode(in);
  }
};

bool Build(BlockCode& code, const uint8_t* lengths, unsigned count, unsigned fastBits) {
  code.single = -1;
  Huffman::Build b = code.table.build(lengths, count, false, fastBits);
  // Codes that do not fill the code space exactly are refused; a table without any code
  // is kept, and a symbol read from it fails then.
  return b == Huffman::Build::kOk || b == Huffman::Build::kEmpty;
}

// Lengths of the code-length code or of the position code: 3 bits each, 7 extended by a
// run of 1 bits; after `special` entries, 2 bits give a run of zero lengths.
bool ReadShortLengths(PackedBits& in, unsigned count, unsigned countBits, int special,
                      BlockCode& code) {
  uint32_t n = in.bits(countBits);
  if (n == 0) {
    uint32_t c = in.bits(countBits);
    if (c >= count) return false;
    code.single = int(c);
    return true;
  }
  if (n > count) return false;
  uint8_t lengths[32] = {};
  unsigned i = 0;
  while (i < n) {
    unsigned c = in.bits(3);
    if (c == 7) {
      while (in.bits(1)) {
        if (++c > kMaxCodeLength) return false;
      }
    }
    lengths[i++] = uint8_t(c);
    if (int(i) == special) {
      unsigned zeros = in.bits(2);
      while (zeros-- > 0 && i < count) lengths[i++] = 0;
    }
  }
  return Build(code, lengths, count, 8);
}

bool ReadLiteralLengths(PackedBits& in, const BlockCode& lengthCode, BlockCode& code) {
  uint32_t n = in.bits(9);
  if (n == 0) {
    uint32_t c = in.bits(9);
    if (c >= kLiteralCodes) return false;
    code.single = int(c);
    return true;
  }
  if (n > kLiteralCodes) return false;
  uint8_t lengths[kLiteralCodes] = {};
  unsigned i = 0;
  while (i < n) {
    int c = lengthCode.decode(in);
    if (c < 0) return false;
    if (c <= 2) {
      unsigned run = c == 0 ? 1 : c == 1 ? in.bits(4) + 3 : in.bits(9) + 20;
      while (run-- > 0 && i < n) lengths[i++] = 0;
    } else {
      lengths[i++] = uint8_t(c - 2);
    }
  }
  return Build(code, lengths, kLiteralCodes, 12);
}

}  // namespace

LzHufStatus DecodeLzHuf(const LzHufParams& params, PackedBits& in, uint64_t size, ByteSink& out) {
  // No position symbol reaches further back than this.
  const size_t history = size_t(1) << (params.positionCodes - 1);
  LzWindow window(history, nullptr, params.fill, out, size);
  BlockCode lengthCode, literalCode, positionCode;
  uint16_t blockLeft = 0;
  uint8_t* buf = window.data();
  size_t pos = window.pos();
  size_t stop = window.stop();
  LzHufStatus status = LzHufStatus::kDone;

  for (;;) {
    if (pos >= stop) {
      if (!window.Flush(pos)) break;
      pos = window.pos();
      stop = window.stop();
    }
    if (blockLeft == 0) {
      blockLeft = uint16_t(in.bits(16));
      if (!ReadShortLengths(in, kLengthCodes, 5, 3, lengthCode) ||
          !ReadLiteralLengths(in, lengthCode, literalCode) ||
          !ReadShortLengths(in, params.positionCodes, params.positionBits, -1, positionCode)) {
        status = LzHufStatus::kBadTable;
        break;
      }
    }
    --blockLeft;  // a count of 0 reads as 65536 symbols
    int c = literalCode.decode(in);
    if (c < 256) {
      if (c < 0) {
        status = LzHufStatus::kBadTable;
        break;
      }
      buf[pos++] = uint8_t(c);
      continue;
    }
    int p = positionCode.decode(in);
    if (p < 0) {
      status = LzHufStatus::kBadTable;
      break;
    }
    size_t distance = p <= 1 ? size_t(p) + 1 : (size_t(1) << (p - 1)) + in.bits(unsigned(p - 1)) + 1;
    size_t length = size_t(c) - 253;
    LzCopy(buf, pos, distance, length);
    pos += length;
  }
  if (status == LzHufStatus::kBadTable) {
    window.Finish(pos);
    return status;
  }
  if (window.sinkFailed()) return LzHufStatus::kStopped;
  return LzHufStatus::kDone;
}

}  // namespace plugin
