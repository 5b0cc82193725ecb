#include "plugins/xmail/partfile.h"

#include <sys/stat.h>

#include <cstring>
#include <new>

namespace mailcodec {

bool PartFile::Put(const uint8_t* data, size_t size) {
  if (size == 0) return !failed_;
  if (!created_ && !failed_) {
    const std::string path = folder_ + "/" + names_.Take(name_);
    if (!file_.Create(path)) {
      std::printf("cannot create %s\n", path.c_str());
      failed_ = true;
    }
    created_ = !failed_;
  }
  return !failed_ && file_.Put(data, size);
}

bool PartFile::Close() {
  if (!created_) return false;
  if (!file_.Close()) std::printf("cannot write %s\n", file_.path().c_str());
  return true;
}

bool ReadInput(const char* path, InputText& out) {
  FILE* f = std::fopen(path, "rb");
  if (!f) return false;
  struct stat st;
  size_t capacity = fstat(fileno(f), &st) == 0 && st.st_size > 0 ? size_t(st.st_size) : 0;
  out.data.reset(new (std::nothrow) uint8_t[capacity + 1]);
  out.size = 0;
  bool ok = out.data != nullptr;
  // Read straight into place; a file that grew meanwhile is read on into larger buffers.
  while (ok) {
    size_t n = std::fread(out.data.get() + out.size, 1, capacity + 1 - out.size, f);
    out.size += n;
    if (out.size <= capacity || n == 0) break;
    std::unique_ptr<uint8_t[]> bigger(new (std::nothrow) uint8_t[capacity * 2 + 65536]);
    if (!bigger) break;
    std::memcpy(bigger.get(), out.data.get(), out.size);
    out.data = std::move(bigger);
    capacity = capacity * 2 + 65535;
  }
  ok = ok && !std::ferror(f);
  std::fclose(f);
  return ok;
}

bool StartEntry(int32_t argc, char** argv, InputText& text) {
  plugin::BeginCall();
  if (argc < 3 || !argv[1] || !argv[2]) return false;
  if (!ReadInput(argv[1], text)) {
    std::printf("cannot open %s\n", argv[1]);
    return false;
  }
  return true;
}

}  // namespace mailcodec
