// Bounds-checked little- and big-endian reads over a byte span.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace plugin {

// Reads past the end return 0 and clear ok(); the position never passes the end.
class ByteReader {
 public:
  ByteReader() = default;
  ByteReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  size_t pos() const { return pos_; }
  size_t size() const { return size_; }
  size_t remaining() const { return size_ - pos_; }
  bool ok() const { return ok_; }
  const uint8_t* data() const { return data_; }
  const uint8_t* cur() const { return data_ + pos_; }

  bool seek(size_t pos) {
    if (pos > size_) { ok_ = false; pos_ = size_; return false; }
    pos_ = pos;
    return true;
  }
  bool skip(size_t n) {
    if (n > remaining()) { ok_ = false; pos_ = size_; return false; }
    pos_ += n;
    return true;
  }
  // Returns a pointer to n bytes and moves past them, or nullptr when fewer remain.
  const uint8_t* bytes(size_t n) {
    if (n > remaining()) { ok_ = false; pos_ = size_; return nullptr; }
    const uint8_t* p = data_ + pos_;
    pos_ += n;
    return p;
  }
  uint8_t u8() {
    if (pos_ >= size_) { ok_ = false; return 0; }
    return data_[pos_++];
  }
  uint16_t u16le() { return static_cast<uint16_t>(le(2)); }
  uint32_t u32le() { return static_cast<uint32_t>(le(4)); }
  uint64_t u64le() { return le(8); }
  uint16_t u16be() { return static_cast<uint16_t>(be(2)); }
  uint32_t u32be() { return static_cast<uint32_t>(be(4)); }

 private:
  uint64_t le(unsigned n) {
    const uint8_t* p = bytes(n);
    if (!p) return 0;
    uint64_t v = 0;
    for (unsigned i = 0; i < n; ++i) v |= uint64_t(p[i]) << (8 * i);
    return v;
  }
  uint64_t be(unsigned n) {
    const uint8_t* p = bytes(n);
    if (!p) return 0;
    uint64_t v = 0;
    for (unsigned i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
  }

  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t pos_ = 0;
  bool ok_ = true;
};

inline uint16_t Load16le(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t Load32le(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline uint64_t Load64le(const uint8_t* p) {
  return uint64_t(Load32le(p)) | (uint64_t(Load32le(p + 4)) << 32);
}
inline void Store16le(uint8_t* p, uint16_t v) { p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); }
inline void Store32le(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline void Store64le(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}

}  // namespace plugin
