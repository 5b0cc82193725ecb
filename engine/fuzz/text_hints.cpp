// The text decoders' hints against the decoders' own searches: wherever the base64
// plug-in finds a run or the uuencode and xxencode plug-ins a header line, the engine's
// hint for them must be set, or the engine would leave out a decoder that finds something.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "engine/unscript.h"
#include "plugins/xb64/runs.h"
#include "plugins/xuue/textblocks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const avcore::ScriptText t(std::string_view(reinterpret_cast<const char*>(data), size));
  const avcore::TextDecoderHints hints = avcore::HintsForText(t);
  if (!hints.base64 && !b64::FindRuns(data, size, 1).empty()) __builtin_trap();
  if (!hints.beginLine) {
    textblocks::TextLines lines(data, size);
    char header[textblocks::kHeaderRead];
    while (lines.Read(header, sizeof header)) {
      header[std::strcspn(header, "\r\n")] = '\0';
      if (!textblocks::HeaderName(header).empty()) __builtin_trap();
    }
  }
  return 0;
}
