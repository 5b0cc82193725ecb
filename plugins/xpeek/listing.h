// Listings of a PE executable that stay the same when the program is rebuilt or
// relocated: a header summary, and for each code section one instruction per line with
// every immediate, address and displacement replaced by a placeholder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "plugins/common/output.h"
#include "plugins/xpeek/pe.h"

namespace xpeek {

// Decoded instructions (padding included) of one section that are looked at.
inline constexpr uint64_t kMaxInstructionsPerSection = uint64_t(1) << 20;
// Decoding steps of a whole file: instructions plus bytes skipped because they do not
// decode. Bounds the work on large or hostile files.
inline constexpr uint64_t kMaxStepsPerFile = uint64_t(4) << 20;
// Bytes of listing text written for a whole file.
inline constexpr uint64_t kMaxListingBytes = uint64_t(32) << 20;

// The header summary: machine, optional header kind, the file characteristics that do
// not change between builds, subsystem, and per section its kind and access. Nothing
// that a rebuild or relocation changes (time stamp, sizes, addresses, names).
std::string HeaderSummary(const PeImage& image);

// What a listing call may still use of the per-file limits, and what it used.
struct ListingBudget {
  uint64_t steps = kMaxStepsPerFile;
  uint64_t bytes = kMaxListingBytes;
};

struct ListingResult {
  uint64_t lines = 0;
  bool truncated = false;   // a limit ended the listing early
  bool sinkFailed = false;  // the sink refused output (extraction budget, write error)
};

// Writes the listing of `size` bytes of x86 code (32-bit for kMachineI386, 64-bit for
// kMachineAmd64) to `sink`. Alignment padding (nop in all its forms, int3, lea of a
// register onto itself) is left out, and bytes that do not decode are skipped one at a
// time, so the text depends only on the instructions and their operand shapes. Returns
// false when the disassembler cannot be started for the machine.
bool ListCode(uint16_t machine, const uint8_t* code, size_t size, ListingBudget& budget,
              plugin::ByteSink& sink, ListingResult* result);

}  // namespace xpeek
