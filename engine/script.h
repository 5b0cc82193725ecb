// The script and HTML unpacker: carves script pieces out of a text file and scans them.
#pragma once

#include <string>

namespace avcore {

struct TextDecoderHints;

// Returns 1 when something was carved, else 0; sets the verdict on a finding. With
// `hints`, says what the text decoders could find in the file (left alone when the file
// was not read).
int UnScript(const std::string& path, int depth, char* verdict, TextDecoderHints* hints = nullptr);

}  // namespace avcore
