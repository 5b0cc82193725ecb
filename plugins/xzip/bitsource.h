// Least-significant-bit-first bits over a ByteSource, and the output window the
// decoders share. Internal to the decoders.
#pragma once

#include <cstring>
#include <memory>

#include "plugins/xzip/decoders.h"

namespace xzip {

class BitSource {
 public:
  static constexpr size_t kBufferSize = 65536;

  explicit BitSource(ByteSource& src) : src_(src), buf_(new uint8_t[kBufferSize]) {}

  // At least 57 bits buffered afterwards (zero bits once the input is used up).
  void Refill() {
    if (end_ - p_ >= 8) {
      uint64_t w;
      std::memcpy(&w, p_, 8);  // little-endian hosts
      bits_ |= w << count_;
      p_ += (63 - count_) >> 3;
      count_ |= 56;
      return;
    }
    RefillSlow();
  }
  uint32_t Peek(unsigned n) const { return uint32_t(bits_ & ((uint64_t(1) << n) - 1)); }
  void Drop(unsigned n) {
    bits_ >>= n;
    count_ -= n;
  }
  // Up to 32 bits.
  uint32_t Bits(unsigned n) {
    if (count_ < n) Refill();
    uint32_t v = Peek(n);
    Drop(n);
    return v;
  }
  void AlignToByte() { Drop(count_ & 7); }
  // True once a bit past the end of the input was consumed.
  bool Overrun() const { return zeros_ * 8 > count_; }
  // Zero bits put in the register after the end of the input (0 before the end): a
  // decoder holding fewer bits than this in the register has used some of them.
  uint64_t ZeroBits() const { return zeros_ * 8; }
  uint64_t ConsumedBits() const {
    return (taken_ + zeros_ - uint64_t(end_ - p_)) * 8 - count_;
  }
  uint64_t ConsumedBytes() const { return (ConsumedBits() + 7) / 8; }

  // Whole bytes, after AlignToByte(): first those still in the bit buffer, then the
  // rest straight from the input. Returns how many could be had.
  size_t ReadBytes(uint8_t* out, size_t n) {
    size_t done = 0;
    while (done < n && count_ >= 8) {
      if (count_ < 8 * (zeros_ + 1)) return done;  // only past-the-end zeros are left
      out[done++] = uint8_t(bits_);
      Drop(8);
    }
    // The register may hold copies of the bytes about to be taken directly.
    if (count_ < 8) {
      bits_ = 0;
      count_ = 0;
    }
    while (done < n) {
      if (p_ == end_ && !Fetch()) return done;
      size_t k = std::min(n - done, size_t(end_ - p_));
      std::memcpy(out + done, p_, k);
      p_ += k;
      done += k;
    }
    return done;
  }

  // The decoders' hot loops keep the state in locals and hand it back.
  uint64_t bits_ = 0;
  unsigned count_ = 0;
  const uint8_t* p_ = nullptr;
  const uint8_t* end_ = nullptr;

 private:
  void RefillSlow() {
    while (count_ <= 56) {
      if (p_ == end_ && !Fetch()) {
        ++zeros_;
        count_ += 8;
        continue;
      }
      bits_ |= uint64_t(*p_++) << count_;
      count_ += 8;
    }
  }
  bool Fetch() {
    if (ended_) return false;
    size_t n = src_.Fill(buf_.get(), kBufferSize);
    if (n == 0) {
      ended_ = true;
      return false;
    }
    p_ = buf_.get();
    end_ = p_ + n;
    taken_ += n;
    return true;
  }

  ByteSource& src_;
  std::unique_ptr<uint8_t[]> buf_;
  uint64_t taken_ = 0;
  uint64_t zeros_ = 0;
  bool ended_ = false;
};

// Output with history: `window` bytes of history stay in front of the write position,
// and `chunk` bytes of new output collect behind them before they go to the sink.
class OutWindow {
 public:
  static constexpr size_t kSlack = kInflateSlack;  // matches may copy a few bytes too many

  OutWindow(plugin::ByteSink& sink, size_t window, size_t chunk)
      : sink_(&sink), window_(window), cap_(window + chunk), buf_(new uint8_t[cap_ + kSlack]), data_(buf_.get()) {}
  // The whole output in place: `size` bytes at `out` (and kSlack more that may be written
  // over), which are all the output there may be.
  OutWindow(uint8_t* out, size_t size) : window_(size), cap_(size), data_(out) {}

  // Gives the new output to the sink and keeps the last `window` bytes as history.
  // False when the sink refused, or when output in place is full.
  bool Slide() {
    if (!sink_) return !(stopped_ = true);
    if (!Flush()) return false;
    if (pos_ > window_) {
      std::memmove(data_, data_ + pos_ - window_, window_);
      pos_ = window_;
      flushed_ = pos_;
    }
    return true;
  }
  bool Flush() {
    if (pos_ > flushed_) {
      size_t n = pos_ - flushed_;
      bool ok = !sink_ || sink_->Put(data_ + flushed_, n);
      produced_ += n;
      flushed_ = pos_;
      if (!ok) stopped_ = true;
    }
    return !stopped_;
  }

  uint8_t* data() { return data_; }
  size_t cap() const { return cap_; }
  size_t window() const { return window_; }
  uint64_t produced() const { return produced_; }
  bool stopped() const { return stopped_; }

  size_t pos_ = 0;      // write position
  size_t flushed_ = 0;  // output before it went to the sink

 private:
  plugin::ByteSink* sink_ = nullptr;
  size_t window_;
  size_t cap_;
  std::unique_ptr<uint8_t[]> buf_;
  uint8_t* data_;
  uint64_t produced_ = 0;
  bool stopped_ = false;
};

}  // namespace xzip
