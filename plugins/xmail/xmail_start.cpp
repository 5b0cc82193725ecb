// Entry of the mail plug-in: every part of a MIME message, decoded, as a file of the
// work folder; attached messages as whole ".eml" files for the engine to open in turn.
#include <cstring>
#include <string>
#include <vector>

#include "plugins/common/output.h"
#include "plugins/common/plugin.h"
#include "plugins/xmail/codec.h"
#include "plugins/xmail/mime.h"
#include "plugins/xmail/names.h"
#include "plugins/xmail/partfile.h"
#include "plugins/xuue/textblocks.h"

namespace {

bool EndsWithNoCase(const std::string& s, const char* suffix) {
  size_t n = std::strlen(suffix);
  return s.size() >= n && strncasecmp(s.c_str() + s.size() - n, suffix, n) == 0;
}

// A uuencoded body: the block after its "begin" line, named by that line unless the
// headers named the part.
void DecodeUuencoded(const mime::Part& part, std::string& name, const std::string& folder,
                     mailcodec::UniqueNames& names, bool& wrote) {
  const uint8_t* p = part.data;
  const uint8_t* end = part.data + part.size;
  while (p < end) {
    const uint8_t* nl = static_cast<const uint8_t*>(std::memchr(p, '\n', size_t(end - p)));
    const uint8_t* next = nl ? nl + 1 : end;
    char line[textblocks::kHeaderRead];
    size_t len = std::min(size_t(next - p), sizeof line - 1);
    std::memcpy(line, p, len);
    line[len] = '\0';
    line[std::strcspn(line, "\r\n")] = '\0';
    std::string given = textblocks::HeaderName(line);
    if (!given.empty()) {
      if (name.empty()) name = mailcodec::CleanFileName(given);
      if (name.empty()) name = "part" + std::to_string(part.index);
      mailcodec::PartFile out(folder, names, name);
      textblocks::TextLines lines(next, size_t(end - next));
      textblocks::DecodeBlock(textblocks::Encoding::kUu, lines, out);
      wrote = out.Close();
      return;
    }
    p = next;
  }
  // No block: the body as it stands.
  if (name.empty()) name = "part" + std::to_string(part.index);
  mailcodec::PartFile out(folder, names, name);
  out.Put(part.data, part.size);
  wrote = out.Close();
}

class Extractor : public mime::PartHandler {
 public:
  explicit Extractor(std::string folder) : folder_(std::move(folder)) {}

  bool OnPart(const mime::Part& part) override {
    std::string name = mailcodec::CleanFileName(part.name);
    bool wrote = false;
    if (part.kind == mime::PartKind::kLeaf && part.transfer == mime::Transfer::kUuencode) {
      DecodeUuencoded(part, name, folder_, names_, wrote);
    } else {
      if (name.empty()) name = "part" + std::to_string(part.index);
      if (part.kind != mime::PartKind::kLeaf && !EndsWithNoCase(name, ".eml")) name += ".eml";
      mailcodec::PartFile out(folder_, names_, name);
      mime::Transfer transfer = part.kind == mime::PartKind::kTooDeep ? mime::Transfer::kIdentity : part.transfer;
      switch (transfer) {
        case mime::Transfer::kBase64:
          mailcodec::DecodeBase64(part.data, part.size, out);
          break;
        case mime::Transfer::kQuotedPrintable:
          mailcodec::DecodeQuotedPrintable(part.data, part.size, out);
          break;
        default:
          out.Put(part.data, part.size);
          break;
      }
      wrote = out.Close();
    }
    if (wrote) ++files_;
    return !plugin::OutputLimitReached();
  }

  unsigned files() const { return files_; }

 private:
  std::string folder_;
  mailcodec::UniqueNames names_;
  unsigned files_ = 0;
};

}  // namespace

PLUGIN_ENTRY int32_t XMAIL_Start(int32_t argc, char** argv) {
  mailcodec::InputText text;
  if (!mailcodec::StartEntry(argc, argv, text)) return 0;
  Extractor extractor(argv[2]);
  mime::WalkResult walk = mime::Walk(text.data.get(), text.size, extractor);
  if (walk.entityLimit)
    std::printf("%s: more than %zu parts, the rest is not extracted\n", argv[1], mime::kMaxEntities);
  if (plugin::OutputLimitReached()) std::printf("%s: extraction limit reached\n", argv[1]);
  std::fflush(stdout);
  return extractor.files() > 0 ? 1 : 0;
}
