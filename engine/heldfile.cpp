#include "engine/heldfile.h"

#include <cerrno>
#include <new>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "engine/engine.h"
#include "platform/fs.h"

namespace avcore {
namespace {

// Without a size limit, or with a very high one, larger files are read by each step.
constexpr uint32_t kUnlimitedHold = 4u << 20;
constexpr uint32_t kMostHeld = 16u << 20;

struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = -1;
  struct timespec mtime = {}, ctime = {};

  static Identity Of(const struct stat& st) {
    Identity id;
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    id.size = st.st_size;
    id.mtime = st.st_mtim;
    id.ctime = st.st_ctim;
    return id;
  }
  bool operator==(const Identity& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec &&
           ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

struct Held {
  std::string path;
  unsigned shared = 0;  // scopes opened again on the same path, inside this one
  bool loaded = false;
  Identity id;
  std::unique_ptr<uint8_t[]> bytes;
  uint32_t size = 0;
};

// The engine serves one request at a time; the scopes nest with the dispatch steps.
thread_local std::vector<Held> t_held;

bool Load(Held& h) {
  h.loaded = false;
  h.bytes.reset();
  const int fd = platform::OpenRegularFile(h.path);
  if (fd < 0) return false;
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && st.st_size >= 0 && uint64_t(st.st_size) <= HeldFileLimit();
  if (ok) {
    const uint32_t size = uint32_t(st.st_size);
    h.bytes.reset(new (std::nothrow) uint8_t[size_t(size) + 1]);
    ok = h.bytes != nullptr;
    size_t got = 0;
    while (ok && got < size) {
      const ssize_t n = pread(fd, h.bytes.get() + got, size - got, off_t(got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok = false;  // changed while read: not held
        break;
      }
      got += size_t(n);
    }
    if (ok) {
      h.bytes[size] = 0;
      h.size = size;
      h.id = Identity::Of(st);
      h.loaded = true;
    }
  }
  close(fd);
  if (!ok) h.bytes.reset();
  return ok;
}

}  // namespace

HeldFileScope::HeldFileScope(const std::string& path) {
  // A step inside another on the same file shares its read.
  if (!t_held.empty() && t_held.back().path == path) {
    ++t_held.back().shared;
    return;
  }
  t_held.emplace_back();
  t_held.back().path = path;
}

HeldFileScope::~HeldFileScope() {
  if (t_held.back().shared) --t_held.back().shared;
  else t_held.pop_back();
}

uint32_t HeldFileLimit() {
  const uint32_t limit = ScanMaxSize();
  return limit == 0 ? kUnlimitedHold : limit < kMostHeld ? limit : kMostHeld;
}

bool HeldFile(const std::string& path, HeldBytes& out) {
  if (t_held.empty()) return false;
  Held& h = t_held.back();
  if (h.path != path) return false;
  if (h.loaded) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      h.loaded = false;
      h.bytes.reset();
      return false;
    }
    if (!(Identity::Of(st) == h.id) && !Load(h)) return false;
  } else {
    struct stat st;
    // A file over the limit costs one look at its size, not a read.
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
        uint64_t(st.st_size) > HeldFileLimit())
      return false;
    if (!Load(h)) return false;
  }
  out.data = h.bytes.get();
  out.size = h.size;
  return true;
}

}  // namespace avcore
