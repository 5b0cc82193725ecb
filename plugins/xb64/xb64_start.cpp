// Entry of the base64 plug-in: every run of base64 in a text, decoded, as a file of the
// work folder.
#include <cstdio>
#include <string>
#include <vector>

#include "plugins/common/output.h"
#include "plugins/common/plugin.h"
#include "plugins/xb64/runs.h"
#include "plugins/xmail/codec.h"
#include "plugins/xmail/names.h"
#include "plugins/xmail/partfile.h"

namespace {

// Files written from one text at most; a text with more runs is decoded up to here.
constexpr size_t kMaxRuns = 10000;

}  // namespace

PLUGIN_ENTRY int32_t UNB64_Start(int32_t argc, char** argv) {
  mailcodec::InputText text;
  if (!mailcodec::StartEntry(argc, argv, text)) return 0;
  const std::string folder = argv[2];
  mailcodec::UniqueNames names;
  unsigned files = 0, number = 0;
  for (const b64::Run& run : b64::FindRuns(text.data.get(), text.size, kMaxRuns)) {
    std::string name = mailcodec::CleanFileName(run.name);
    if (name.empty()) name = "b64_" + std::to_string(++number);
    mailcodec::PartFile out(folder, names, name);
    mailcodec::DecodeBase64(text.data.get() + run.begin, run.end - run.begin, out);
    if (out.Close()) ++files;
    if (plugin::OutputLimitReached()) {
      std::printf("%s: extraction limit reached\n", argv[1]);
      break;
    }
  }
  std::fflush(stdout);
  return files > 0 ? 1 : 0;
}
