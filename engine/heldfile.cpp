#include "engine/heldfile.h"

#include <cerrno>
#include <new>
#include <unistd.h>
#include <vector>

#include "engine/engine.h"
#include "platform/fs.h"

namespace avcore {
namespace {

// Without a size limit, or with a very high one, larger files are read by each step.
constexpr uint32_t kUnlimitedHold = 4u << 20;
constexpr uint32_t kMostHeld = 16u << 20;

struct Held {
  std::string path;
  unsigned shared = 0;  // scopes opened again on the same path, inside this one
  bool loaded = false;
  platform::FileIdentity id;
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
  platform::FileIdentity id;
  bool ok = platform::IdentifyFile(fd, id) && id.size >= 0 && uint64_t(id.size) <= HeldFileLimit();
  if (ok) {
    const uint32_t size = uint32_t(id.size);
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
      h.id = id;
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
  platform::FileIdentity now;
  // A file over the limit costs one look at its size, not a read.
  const bool holdable =
      platform::IdentifyFile(path, now) && now.size >= 0 && uint64_t(now.size) <= HeldFileLimit();
  if (!holdable) {
    h.loaded = false;
    h.bytes.reset();
    return false;
  }
  if ((!h.loaded || !(now == h.id)) && !Load(h)) return false;
  out.data = h.bytes.get();
  out.size = h.size;
  return true;
}

}  // namespace avcore
