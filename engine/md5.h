// MD5 (RFC 1321): the engine's only matching primitive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace avcore {

struct Digest {
  uint8_t bytes[16] = {};
  bool operator==(const Digest& o) const;
};

class Md5 {
 public:
  Md5();
  void Update(const void* data, size_t size);
  Digest Final();

 private:
  void Block(const uint8_t* p);
  uint32_t state_[4];
  uint64_t length_ = 0;
  uint8_t buffer_[64];
  size_t fill_ = 0;
};

Digest Md5Of(const void* data, size_t size);
// 32 lower-case hexadecimal digits.
std::string DigestHex(const uint8_t bytes[16]);

}  // namespace avcore
