// Content transfer decoders of mail text (base64, quoted-printable), shared by the mail
// and base64 plug-ins. Each works on a whole body held in memory and writes to a sink;
// all are lenient the way mail readers are, since what a reader shows must be scanned.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "plugins/common/output.h"

namespace mailcodec {

// Value of a base64 character, or kNotBase64 for anything else ("=" included).
inline constexpr uint8_t kNotBase64 = 0x80;
uint8_t Base64Value(uint8_t c);

// Decodes base64 text: characters outside the alphabet (line ends, blanks, junk) are
// skipped; "=" ends the current group of four, so concatenated encodings and missing or
// excess padding decode as a reader shows them; a last group of two or three characters
// gives its one or two bytes. False when the sink refused data.
bool DecodeBase64(const uint8_t* data, size_t size, plugin::ByteSink& out);

// The same over a text that comes in pieces, split anywhere.
class Base64Decoder {
 public:
  bool Feed(const uint8_t* data, size_t size, plugin::ByteSink& out);
  // Writes what a last group cut short holds.
  bool Finish(plugin::ByteSink& out);

 private:
  size_t Tail(uint8_t* out);
  uint32_t acc_ = 0;
  int have_ = 0;
};

// Decodes quoted-printable text: "=XX" (either case) is a byte, "=" at the end of a line a
// soft line break, blanks at the end of a line are transport padding and dropped; an "="
// without two hex digits stays as it is. Hard line breaks are written as they are in the
// input (CR LF or LF). False when the sink refused data.
bool DecodeQuotedPrintable(const uint8_t* data, size_t size, plugin::ByteSink& out);

// The same over short texts (header words), appending to out; "_" is a space in the
// header form ("Q" encoding of encoded words).
void AppendBase64(std::string_view text, std::string& out);
void AppendQ(std::string_view text, std::string& out);

}  // namespace mailcodec
