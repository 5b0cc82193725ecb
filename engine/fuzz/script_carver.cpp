// Script and HTML text through every check, extractor and evaluator, with a small object
// limit so the size check is met as well.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/unscript.h"

namespace {
class CountingSink : public avcore::ScriptObjectSink {
 public:
  void Object(const std::string& name, std::string_view bytes) override {
    if (bytes.size() >= 4096 || name.compare(0, 3, "un_") != 0) __builtin_trap();
    ++count;
  }
  size_t count = 0;
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  CountingSink sink;
  avcore::TextDecoderHints hints;
  avcore::UnpackScriptText(text, sink, 4096, &hints);
  // At most 16 blocks, each with its two forms and 16 objects of four evaluators, and
  // 16 each of the other kinds (links twice).
  if (sink.count > 16 * (2 + 4 * 16) + 16 * 7) __builtin_trap();
  // Every step on its own, none passed over, finds the same.
  {
    CountingSink all;
    avcore::ScriptCarver each(all, 4096);
    const avcore::ScriptText t(text);
    avcore::ScriptFindings f;
    f.registry = avcore::RegistryWriteCheck(t);
    f.run = avcore::RunCommandCheck(t);
    f.redirect = avcore::ExtractScripts(t, each);
    avcore::ExtractArrays(t, each);
    avcore::ExtractIframes(t, each);
    avcore::ExtractLinks(t, each);
    avcore::ExtractMaps(t, each);
    avcore::ExtractObjects(t, each);
    CountingSink again;
    const avcore::ScriptFindings g = avcore::UnpackScriptText(text, again, 4096);
    if (all.count != again.count || f.registry != g.registry || f.run != g.run || f.redirect != g.redirect ||
        each.carved() != g.carved)
      __builtin_trap();
  }
  // The one-pass word search finds what a plain search finds.
  {
    const avcore::ScriptText t(text);
    for (int w = 0; w < avcore::kScriptWords; ++w) {
      const std::string_view word = avcore::ScriptWordText(avcore::ScriptWord(w));
      const size_t first = avcore::FindIn(t.Lower(), word);
      if (t.Find(avcore::ScriptWord(w), 0) != first) __builtin_trap();
      if (first != std::string_view::npos &&
          t.Find(avcore::ScriptWord(w), first + 1) != avcore::FindIn(t.Lower(), word, first + 1))
        __builtin_trap();
    }
  }
  std::string_view block = text.substr(0, 4096);
  avcore::ScriptCarver carver(sink, 4096);
  avcore::EvaluateUnescape(block, 0, carver);
  avcore::EvaluateReplace(block, 0, carver);
  avcore::AssembleVariables(block, 0, carver);
  avcore::AssembleStrings(block, 0, carver);
  return 0;
}
