// The keystream cipher of GCA archives: an MT19937 generator keyed from a string, whose
// outputs are folded eight at a time into one 32-bit keystream word. Encryption and
// decryption are the same XOR.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace gca {

class GcaCipher {
 public:
  static constexpr int kStateWords = 624;
  // The generator's fixed seed; every key is mixed into the words it produces.
  static constexpr uint32_t kBuiltInSeed = 4357;

  GcaCipher();

  // Replaces the whole state with one derived from the key bytes.
  void SetKey(std::string_view key);
  // Loads the state from `count` words repeated cyclically to 624 words.
  void SetState(const uint32_t* words, size_t count);
  void Seed(uint32_t seed);
  void SeedDefault() { Seed(kBuiltInSeed); }
  // XORs the buffer with the next keystream bytes; the keystream runs on across calls.
  void Apply(uint8_t* data, size_t size);
  void Decrypt(uint8_t* data, size_t size) { Apply(data, size); }

  // The next tempered generator output (exposed for tests).
  uint32_t NextOutput();

 private:
  void Twist();
  uint32_t NextWord();

  uint32_t mt_[kStateWords];
  int position_ = kStateWords;
  uint32_t word_ = 0;
  uint32_t counter_ = 0;
};

}  // namespace gca
