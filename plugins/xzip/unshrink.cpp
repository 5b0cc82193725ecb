// Unshrink: dynamic LZW with partial clearing.
//
// Codes 0-255 stand for themselves, 256 is a control code and 257-8191 are assigned as
// strings are seen, always the lowest free code first. The code size starts at 9 bits
// and grows only when the stream says so (256, 1), up to 13. "256, 2" frees every
// string that is no prefix of another (a leaf), and the freed codes are reused.
#include <algorithm>
#include <vector>

#include "plugins/xzip/bitsource.h"
#include "plugins/xzip/decoders.h"

namespace xzip {
namespace {

constexpr int kCodes = 8192;
constexpr int kFirstFree = 257;
constexpr int kNone = -1;

class Unshrinker {
 public:
  Unshrinker(ByteSource& in, plugin::ByteSink& out) : bs_(in), out_(out) {
    for (int i = 0; i < kCodes; ++i) {
      parent_[i] = kNone;
      value_[i] = uint8_t(i);
      used_[i] = i < 256;
    }
  }

  DecodeResult Run(uint64_t size) {
    DecodeResult r;
    r.status = Decode(size);
    if (!Flush() && r.status == DecodeStatus::kOk) r.status = DecodeStatus::kStopped;
    r.consumed = bs_.ConsumedBytes();
    r.produced = produced_;
    return r;
  }

 private:
  DecodeStatus Decode(uint64_t size) {
    unsigned codeSize = 9;
    int prev = kNone;
    int nextFree = kFirstFree;
    std::vector<uint8_t> str(kCodes + 1);
    uint64_t left = size;
    while (left > 0) {
      int code = int(bs_.Bits(codeSize));
      if (bs_.Overrun()) return DecodeStatus::kTruncated;
      if (code == 256) {
        int sub = int(bs_.Bits(codeSize));
        if (bs_.Overrun()) return DecodeStatus::kTruncated;
        if (sub == 1) {
          if (codeSize < 13) ++codeSize;
        } else if (sub == 2) {
          PartialClear();
          nextFree = NextFree(kFirstFree);
        } else {
          return DecodeStatus::kInvalid;
        }
        continue;
      }
      // The string of `code`, written backwards from the end of `str`.
      size_t start = str.size();
      if (used_[code]) {
        if (!Expand(code, str, start)) return DecodeStatus::kInvalid;
      } else {
        // A code not yet defined can only be the one about to be defined: the previous
        // string followed by its own first character.
        if (prev == kNone || code != nextFree) return DecodeStatus::kInvalid;
        if (!Expand(prev, str, start) || start == 0) return DecodeStatus::kInvalid;
        uint8_t first = str[start];
        std::move(str.begin() + long(start), str.end(), str.begin() + long(start) - 1);
        --start;
        str.back() = first;
      }
      if (prev != kNone && nextFree < kCodes) {
        parent_[nextFree] = int16_t(prev);
        value_[nextFree] = str[start];
        used_[nextFree] = true;
        nextFree = NextFree(nextFree + 1);
      }
      size_t n = str.size() - start;
      if (n > left) n = size_t(left);
      if (!Put(str.data() + start, n)) return DecodeStatus::kStopped;
      left -= n;
      prev = code;
    }
    return DecodeStatus::kOk;
  }

  // Walks from `code` to its first character; a chain longer than the table can hold
  // means a loop, which only broken data makes.
  bool Expand(int code, std::vector<uint8_t>& str, size_t& start) {
    size_t steps = 0;
    for (int c = code; c != kNone; c = parent_[c]) {
      if (++steps > str.size() - 1 || start == 0) return false;
      str[--start] = value_[c];
    }
    return true;
  }

  void PartialClear() {
    bool parent[kCodes] = {};
    for (int i = kFirstFree; i < kCodes; ++i)
      if (used_[i] && parent_[i] >= kFirstFree) parent[parent_[i]] = true;
    for (int i = kFirstFree; i < kCodes; ++i)
      if (used_[i] && !parent[i]) used_[i] = false;
  }

  int NextFree(int from) const {
    while (from < kCodes && used_[from]) ++from;
    return from;
  }

  bool Put(const uint8_t* p, size_t n) {
    while (n > 0) {
      size_t k = std::min(n, kOut - fill_);
      std::memcpy(outBuf_ + fill_, p, k);
      fill_ += k;
      p += k;
      n -= k;
      if (fill_ == kOut && !Flush()) return false;
    }
    return true;
  }
  bool Flush() {
    if (fill_ == 0) return !stopped_;
    produced_ += fill_;
    if (!out_.Put(outBuf_, fill_)) stopped_ = true;
    fill_ = 0;
    return !stopped_;
  }

  static constexpr size_t kOut = 65536;
  BitSource bs_;
  plugin::ByteSink& out_;
  int16_t parent_[kCodes];
  uint8_t value_[kCodes];
  bool used_[kCodes];
  uint8_t outBuf_[kOut];
  size_t fill_ = 0;
  uint64_t produced_ = 0;
  bool stopped_ = false;
};

}  // namespace

DecodeResult Unshrink(ByteSource& in, plugin::ByteSink& out, uint64_t size) {
  auto u = std::make_unique<Unshrinker>(in, out);
  return u->Run(size);
}

DecodeResult Unshrink(const uint8_t* data, size_t size, plugin::ByteSink& out, uint64_t outSize) {
  SpanSource src(data, size);
  return Unshrink(src, out, outSize);
}

}  // namespace xzip
