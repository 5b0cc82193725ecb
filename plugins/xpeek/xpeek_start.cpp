// Entry of the disassembly plug-in: "-s" and "-o<folder>" write the listings of a PE
// executable into the folder, for the engine to match by digest.
//
// Files written (the engine walks them in name order):
//   00.phd  the header summary;
//   NN.asm  the listing of the code section with table index NN (from 01).
// The header summary sorts first, so when it and a code listing both match, the code
// listing's match is the one that decides the finding.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "plugins/common/output.h"
#include "plugins/common/plugin.h"
#include "plugins/xpeek/listing.h"
#include "plugins/xpeek/pe.h"

namespace {

// Larger files are not read into memory; the engine's own size limit is usually lower.
constexpr uint64_t kMaxInputSize = uint64_t(256) << 20;

struct Options {
  const char* input = nullptr;
  const char* folder = nullptr;
};

bool ParseArguments(int32_t argc, char** argv, Options* o) {
  for (int32_t i = 1; i < argc && argv[i]; ++i) {
    const char* a = argv[i];
    if (a[0] == '-') {
      // "-s" asks for the section listings, which is all this plug-in writes.
      if (a[1] == 'o' && a[2]) o->folder = a + 2;
    } else if (!o->input) {
      o->input = a;
    }
  }
  return o->input && o->folder;
}

// Reads the whole file; nullptr when it cannot be read or is too large.
std::unique_ptr<uint8_t[]> ReadInput(const char* path, size_t* size) {
  FILE* f = std::fopen(path, "rb");
  if (!f) return nullptr;
  struct stat st;
  std::unique_ptr<uint8_t[]> data;
  if (fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode) && uint64_t(st.st_size) <= kMaxInputSize) {
    data.reset(new (std::nothrow) uint8_t[size_t(st.st_size) + 1]);
    if (data) *size = std::fread(data.get(), 1, size_t(st.st_size), f);
  }
  std::fclose(f);
  return data;
}

bool WriteText(const std::string& path, const std::string& text) {
  plugin::OutFile out;
  if (!out.Create(path)) return false;
  out.Write(text.data(), text.size());
  return out.Close();
}

}  // namespace

PLUGIN_ENTRY int32_t XPEEK_Start(int32_t argc, char** argv) {
  plugin::BeginCall();
  Options options;
  if (!argv || !ParseArguments(argc, argv, &options)) {
    std::printf("usage: xpeek -s -o<folder> <executable>\n");
    return 1;
  }
  size_t size = 0;
  std::unique_ptr<uint8_t[]> data = ReadInput(options.input, &size);
  if (!data) {
    std::printf("%s: cannot read the file\n", options.input);
    return 1;
  }
  xpeek::PeImage image;
  if (const char* reason = xpeek::ReadPe(data.get(), size, &image)) {
    // The engine hands over every binary file it does not recognise; most are no PE.
    if (reason != xpeek::kNotPe) std::printf("%s: %s\n", options.input, reason);
    return 1;
  }

  const std::string folder = options.folder;
  if (!WriteText(folder + "/00.phd", xpeek::HeaderSummary(image))) {
    std::printf("%s: cannot write the listing\n", folder.c_str());
    return 1;
  }
  xpeek::ListingBudget budget;
  for (size_t i = 0; i < image.sections.size(); ++i) {
    const xpeek::PeSection& s = image.sections[i];
    if (!s.isCode()) continue;
    const xpeek::ByteRange range = xpeek::SectionBytes(s, data.get(), size);
    if (range.length == 0) continue;
    char name[32];
    std::snprintf(name, sizeof name, "/%02zu.asm", i + 1);
    plugin::OutFile out;
    if (!out.Create(folder + name)) {
      std::printf("%s%s: cannot write the listing\n", folder.c_str(), name);
      return 1;
    }
    xpeek::ListingResult result;
    xpeek::ListCode(image.machine, data.get() + range.offset, range.length, budget, out, &result);
    out.Close();
    if (result.sinkFailed || plugin::OutputLimitReached()) break;
  }
  return 0;
}
