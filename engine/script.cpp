// The script and HTML unpacker over a file: the carved objects go into a work folder,
// which is scanned like any container, and the heuristics add their own verdicts.
#include "engine/script.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <new>

#include "engine/dispatch.h"
#include "engine/engine.h"
#include "engine/folderscan.h"
#include "engine/heldfile.h"
#include "engine/unscript.h"
#include "engine/workfolder.h"
#include "platform/fs.h"
#include "platform/paths.h"

namespace avcore {
namespace {

// Writes each object as a file of a work folder, made with the first object, as far as
// the request's extraction budget allows; an object that cannot be written whole is
// left out.
class FolderSink : public ScriptObjectSink {
 public:
  void Object(const std::string& name, std::string_view bytes) override {
    if (bytes.size() > ExtractBudgetLeft()) return;
    if (!made_) {
      made_ = true;
      usable_ = CreateWorkFolder(folder_);
    }
    if (!usable_) return;
    const std::string path = platform::JoinPath(folder_, name);
    FILE* out = std::fopen(path.c_str(), "wb");
    if (!out) return;
    // Empty objects (an assembled string without an address) are files all the same.
    const size_t written = bytes.empty() ? 0 : std::fwrite(bytes.data(), 1, bytes.size(), out);
    std::fclose(out);
    ChargeExtractBudget(written);
  }
  bool made() const { return made_; }
  const std::string& folder() const { return folder_; }

 private:
  std::string folder_;
  bool made_ = false, usable_ = false;
};

// The whole file; false when it cannot be opened, read or held in memory.
bool ReadWholeFile(const std::string& path, std::unique_ptr<char[]>& data, size_t& size) {
  const int fd = platform::OpenRegularFile(path);
  if (fd < 0) return false;
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && st.st_size >= 0;
  if (ok) {
    size = size_t(st.st_size);
    data.reset(new (std::nothrow) char[size + 1]);
    ok = data != nullptr;
  }
  size_t got = 0;
  while (ok && got < size) {
    const ssize_t n = read(fd, data.get() + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // a file that shrank is carved as far as it was read
    got += size_t(n);
  }
  size = got;
  close(fd);
  return ok;
}

void SetVerdict(char* verdict, const char* name) { std::snprintf(verdict, kVerdictSize, "%s", name); }

}  // namespace

int UnScript(const std::string& path, int depth, char* verdict, TextDecoderHints* hints) {
  // Objects that are carved already would only be carved again into themselves.
  if (IsUncarvableObject(path, g.workRoot)) return 0;

  std::unique_ptr<char[]> data;
  size_t size = 0;
  HeldBytes held;
  std::string_view text;
  if (HeldFile(path, held)) {
    text = std::string_view(reinterpret_cast<const char*>(held.data), held.size);
  } else {
    if (!ReadWholeFile(path, data, size)) return 0;
    text = std::string_view(data.get(), size);
  }

  FolderSink sink;
  // Objects the scan one level deeper would pass over unread are not written.
  ScriptFindings f = UnpackScriptText(text, sink, ScanMaxSize(), hints);
  data.reset();
  if (g.settings.huristiclevel & 0x02) f.registry = false;
  if (g.settings.huristiclevel & 0x08) f.run = false;
  if (g.settings.huristiclevel & 0x04) f.redirect = false;

  if (f.carved) {
    LogF(1, "UnScript() -> ScanFolder() start.\n");
    // Carved objects that were all too large to write leave no folder to scan.
    if (sink.made()) ScanFolder(sink.folder(), 0, depth, verdict);
    if (verdict[0] == '\0') {
      if (f.redirect)
        SetVerdict(verdict, "Virus.HTML/Duda-ReDirect");
      else if (f.registry)
        SetVerdict(verdict, "Virus.Script/Duda-Reg");
      else if (f.run)
        SetVerdict(verdict, "Virus.Script/Duda-Run");
    }
    LogF(1, "UnScript() -> ScanFolder() end.\n");
  } else if (f.registry) {
    SetVerdict(verdict, "Virus.Script/Duda-Reg");
  } else if (f.run) {
    SetVerdict(verdict, "Virus.Script/Duda-Run");
  }

  if (sink.made()) {
    RemoveWorkFolder(sink.folder());
    MargeResult(path, sink.folder(), verdict);
  }
  return f.carved ? 1 : 0;
}

}  // namespace avcore
