// Bit readers over a byte span, in the two orders archive formats use.
//
// Both keep up to 64 bits in a register and refill a whole word at a time where the
// input allows. Reading past the end yields zero bits and marks the reader overrun(), so
// a decoder can run its inner loop without a bounds check per bit and test once per
// block or member.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace plugin {

// Least significant bit first (deflate, deflate64, implode, shrink, LZX-like formats).
class BitReaderLSB {
 public:
  BitReaderLSB() = default;
  BitReaderLSB(const uint8_t* data, size_t size) : start_(data), p_(data), end_(data + size) {}

  // Up to 32 bits without consuming them.
  uint32_t peek(unsigned n) {
    if (cnt_ < n) refill();
    return n == 0 ? 0 : uint32_t(buf_ & ((uint64_t(1) << n) - 1));
  }
  void consume(unsigned n) {
    if (cnt_ < n) refill();
    buf_ >>= n;
    cnt_ -= n;
  }
  uint32_t bits(unsigned n) {
    uint32_t v = peek(n);
    consume(n);
    return v;
  }
  // Drops the bits left in the current byte.
  void alignToByte() { consume(cnt_ & 7); }
  // Byte offset of the next unread whole byte (after alignToByte()).
  size_t bytePos() const { return size_t(p_ - start_) + zeroBytes_ - cnt_ / 8; }
  uint64_t bitPos() const { return (uint64_t(p_ - start_) + zeroBytes_) * 8 - cnt_; }
  // True once a read took bits beyond the end of the input.
  bool overrun() const { return zeroBytes_ * 8 > cnt_; }
  bool atEnd() const { return p_ >= end_ && cnt_ <= zeroBytes_ * 8; }

  // Repositions at a byte offset, discarding buffered bits.
  void seekByte(size_t pos) {
    size_t size = size_t(end_ - start_);
    p_ = start_ + (pos > size ? size : pos);
    buf_ = 0;
    cnt_ = 0;
    zeroBytes_ = 0;
  }

 private:
  void refill() {
    if (end_ - p_ >= 8) {
      uint64_t w;
      std::memcpy(&w, p_, 8);  // little-endian hosts only (x86-64, aarch64)
      buf_ |= w << cnt_;
      p_ += (63 - cnt_) >> 3;
      cnt_ |= 56;
      return;
    }
    while (cnt_ <= 56) {
      uint8_t b = 0;
      if (p_ < end_) {
        b = *p_++;
      } else {
        ++zeroBytes_;
      }
      buf_ |= uint64_t(b) << cnt_;
      cnt_ += 8;
    }
  }

  const uint8_t* start_ = nullptr;
  const uint8_t* p_ = nullptr;
  const uint8_t* end_ = nullptr;
  uint64_t buf_ = 0;
  unsigned cnt_ = 0;
  uint64_t zeroBytes_ = 0;
};

// Most significant bit first (LHA, ARJ, bzip2-like formats).
class BitReaderMSB {
 public:
  BitReaderMSB() = default;
  BitReaderMSB(const uint8_t* data, size_t size) : start_(data), p_(data), end_(data + size) {}

  uint32_t peek(unsigned n) {
    if (cnt_ < n) refill();
    return n == 0 ? 0 : uint32_t(buf_ >> (64 - n));
  }
  void consume(unsigned n) {
    if (cnt_ < n) refill();
    buf_ = n == 64 ? 0 : buf_ << n;
    cnt_ -= n;
  }
  uint32_t bits(unsigned n) {
    uint32_t v = peek(n);
    consume(n);
    return v;
  }
  void alignToByte() { consume(cnt_ & 7); }
  size_t bytePos() const { return size_t(p_ - start_) + zeroBytes_ - cnt_ / 8; }
  uint64_t bitPos() const { return (uint64_t(p_ - start_) + zeroBytes_) * 8 - cnt_; }
  bool overrun() const { return zeroBytes_ * 8 > cnt_; }
  bool atEnd() const { return p_ >= end_ && cnt_ <= zeroBytes_ * 8; }
  void seekByte(size_t pos) {
    size_t size = size_t(end_ - start_);
    p_ = start_ + (pos > size ? size : pos);
    buf_ = 0;
    cnt_ = 0;
    zeroBytes_ = 0;
  }

 private:
  void refill() {
    if (end_ - p_ >= 8) {
      uint64_t w;
      std::memcpy(&w, p_, 8);
      w = __builtin_bswap64(w);
      buf_ |= cnt_ == 0 ? w : (w >> cnt_);
      p_ += (63 - cnt_) >> 3;
      cnt_ |= 56;
      // Bits below the 56..63 filled ones may hold bytes that were not consumed from p_;
      // clear them so the next refill ORs into zeros.
      buf_ &= ~uint64_t(0) << (64 - cnt_);
      return;
    }
    while (cnt_ <= 56) {
      uint8_t b = 0;
      if (p_ < end_) {
        b = *p_++;
      } else {
        ++zeroBytes_;
      }
      buf_ |= uint64_t(b) << (56 - cnt_);
      cnt_ += 8;
    }
  }

  const uint8_t* start_ = nullptr;
  const uint8_t* p_ = nullptr;
  const uint8_t* end_ = nullptr;
  uint64_t buf_ = 0;
  unsigned cnt_ = 0;
  uint64_t zeroBytes_ = 0;
};

}  // namespace plugin
