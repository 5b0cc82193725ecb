// A growable byte buffer that does not zero what it allocates, so decoding into it costs
// one write per byte; memory follows what was really produced, not a declared size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace x7z {

class Buffer {
 public:
  Buffer() = default;
  ~Buffer() { std::free(data_); }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  Buffer(Buffer&& o) noexcept { swap(o); }
  Buffer& operator=(Buffer&& o) noexcept {
    Buffer t(std::move(o));
    swap(t);
    return *this;
  }
  void swap(Buffer& o) noexcept {
    std::swap(data_, o.data_);
    std::swap(size_, o.size_);
    std::swap(capacity_, o.capacity_);
  }

  uint8_t* data() { return data_; }
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }

  // Makes room for at least n bytes in all; false when memory is short.
  bool reserve(size_t n) {
    if (n <= capacity_) return true;
    void* p = std::realloc(data_, n ? n : 1);
    if (!p) return false;
    data_ = static_cast<uint8_t*>(p);
    capacity_ = n;
    return true;
  }
  // Sets the size (new bytes are undefined); false when memory is short.
  bool resize(size_t n) {
    if (!reserve(n)) return false;
    size_ = n;
    return true;
  }
  // Appends, growing geometrically but never past `cap` bytes of capacity.
  bool append(const uint8_t* p, size_t n, size_t cap = SIZE_MAX) {
    if (n > cap - size_) return false;
    if (size_ + n > capacity_) {
      size_t want = capacity_ < (1u << 16) ? (1u << 16) : capacity_;
      while (want < size_ + n && want <= SIZE_MAX / 2) want *= 2;
      if (want < size_ + n) want = size_ + n;
      if (want > cap) want = cap;
      if (!reserve(want)) return false;
    }
    if (n) std::memcpy(data_ + size_, p, n);
    size_ += n;
    return true;
  }
  void clear() {
    std::free(data_);
    data_ = nullptr;
    size_ = capacity_ = 0;
  }

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace x7z
