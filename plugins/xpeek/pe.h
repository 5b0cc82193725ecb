// Reader for the headers of a Windows PE executable held in memory. Every offset and
// size in the file is checked against the bytes that are really there; nothing is
// allocated by a count the file declares beyond the section table it holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace xpeek {

// The loader refuses more sections than this, so an image with more is not one we list.
inline constexpr unsigned kMaxSections = 96;

inline constexpr uint16_t kMachineI386 = 0x014C;
inline constexpr uint16_t kMachineAmd64 = 0x8664;

inline constexpr uint32_t kSectionCode = 0x00000020;
inline constexpr uint32_t kSectionData = 0x00000040;
inline constexpr uint32_t kSectionUninitializedData = 0x00000080;
inline constexpr uint32_t kSectionExecute = 0x20000000;
inline constexpr uint32_t kSectionRead = 0x40000000;
inline constexpr uint32_t kSectionWrite = 0x80000000;

struct PeSection {
  std::string name;  // up to 8 characters, as stored
  uint32_t virtualSize = 0;
  uint32_t virtualAddress = 0;
  uint32_t rawSize = 0;
  uint32_t rawPointer = 0;
  uint32_t characteristics = 0;

  bool isCode() const { return (characteristics & (kSectionCode | kSectionExecute)) != 0; }
};

struct PeImage {
  uint16_t machine = 0;
  uint16_t characteristics = 0;
  uint16_t magic = 0;  // optional header: 0x10B PE32, 0x20B PE32+
  uint16_t subsystem = 0;
  uint32_t entryPoint = 0;
  std::vector<PeSection> sections;
};

inline constexpr const char* kNotPe = "not a PE executable";

// Reads the headers and the section table. Returns nullptr on success, otherwise a short
// reason: kNotPe, or what is wrong with a PE executable's headers.
const char* ReadPe(const uint8_t* data, size_t size, PeImage* image);

// The bytes of a section that hold its code: the raw data, no longer than the section's
// virtual size when that is set, cut to what the file holds, without trailing zero
// bytes (file alignment padding). Length 0 when there is nothing.
struct ByteRange {
  size_t offset = 0;
  size_t length = 0;
};
ByteRange SectionBytes(const PeSection& section, const uint8_t* data, size_t size);

}  // namespace xpeek
