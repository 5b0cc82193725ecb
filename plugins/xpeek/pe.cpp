#include "plugins/xpeek/pe.h"

#include "plugins/common/bytes.h"

namespace xpeek {

namespace {

constexpr size_t kFileHeaderSize = 20;
constexpr size_t kSectionHeaderSize = 40;
// Optional header fields read here: AddressOfEntryPoint at 16, Subsystem at 68 (the
// same places in PE32 and PE32+).
constexpr size_t kOptionalHeaderNeeded = 70;

}  // namespace

const char* ReadPe(const uint8_t* data, size_t size, PeImage* image) {
  *image = PeImage{};
  if (size < 64 || data[0] != 'M' || data[1] != 'Z') return kNotPe;
  const uint64_t pe = plugin::Load32le(data + 0x3C);
  if (pe + 4 + kFileHeaderSize > size) return "PE header outside the file";
  const uint8_t* sig = data + pe;
  if (sig[0] != 'P' || sig[1] != 'E' || sig[2] != 0 || sig[3] != 0) return kNotPe;

  const uint8_t* fh = sig + 4;
  image->machine = plugin::Load16le(fh);
  const unsigned count = plugin::Load16le(fh + 2);
  const size_t optionalSize = plugin::Load16le(fh + 16);
  image->characteristics = plugin::Load16le(fh + 18);
  if (image->machine != kMachineI386 && image->machine != kMachineAmd64) return "machine not supported";
  if (count > kMaxSections) return "too many sections";

  const uint64_t optional = pe + 4 + kFileHeaderSize;
  if (optionalSize < kOptionalHeaderNeeded) return "optional header too small";
  if (optional + optionalSize > size) return "optional header outside the file";
  const uint8_t* oh = data + optional;
  image->magic = plugin::Load16le(oh);
  image->entryPoint = plugin::Load32le(oh + 16);
  image->subsystem = plugin::Load16le(oh + 68);

  const uint64_t table = optional + optionalSize;
  if (table + uint64_t(count) * kSectionHeaderSize > size) return "section table outside the file";
  image->sections.resize(count);
  for (unsigned i = 0; i < count; ++i) {
    const uint8_t* sh = data + table + size_t(i) * kSectionHeaderSize;
    PeSection& s = image->sections[i];
    size_t nameLength = 0;
    while (nameLength < 8 && sh[nameLength]) ++nameLength;
    s.name.assign(reinterpret_cast<const char*>(sh), nameLength);
    s.virtualSize = plugin::Load32le(sh + 8);
    s.virtualAddress = plugin::Load32le(sh + 12);
    s.rawSize = plugin::Load32le(sh + 16);
    s.rawPointer = plugin::Load32le(sh + 20);
    s.characteristics = plugin::Load32le(sh + 36);
  }
  return nullptr;
}

ByteRange SectionBytes(const PeSection& section, const uint8_t* data, size_t size) {
  ByteRange r;
  if (section.rawPointer >= size) return r;
  uint64_t length = section.rawSize;
  if (section.virtualSize != 0 && section.virtualSize < length) length = section.virtualSize;
  if (length > size - section.rawPointer) length = size - section.rawPointer;
  while (length > 0 && data[section.rawPointer + length - 1] == 0) --length;
  r.offset = section.rawPointer;
  r.length = size_t(length);
  return r;
}

}  // namespace xpeek
