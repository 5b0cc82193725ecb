#include "plugins/xmail/partfile.h"

#include <sys/stat.h>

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

bool ReadInput(const char* path, std::vector<uint8_t>& out) {
  FILE* f = std::fopen(path, "rb");
  if (!f) return false;
  struct stat st;
  if (fstat(fileno(f), &st) == 0 && st.st_size > 0) out.reserve(size_t(st.st_size));
  uint8_t chunk[1 << 16];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) out.insert(out.end(), chunk, chunk + n);
  bool ok = !std::ferror(f);
  std::fclose(f);
  return ok;
}

}  // namespace mailcodec
