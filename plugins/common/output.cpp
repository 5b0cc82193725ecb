#include "plugins/common/output.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace plugin {
namespace {

constexpr size_t kBufferSize = 1 << 16;
// A piece this large goes straight to the file when nothing is waiting before it: it
// would only be copied and written whole anyway.
constexpr size_t kDirectWrite = kBufferSize / 4;

uint64_t g_remaining = UINT64_MAX;
bool g_limitReached = false;

// Takes up to `want` bytes from the budget; returns how many may be written.
size_t TakeBudget(size_t want) {
  if (g_remaining == UINT64_MAX) return want;
  size_t grant = want <= g_remaining ? want : size_t(g_remaining);
  g_remaining -= grant;
  if (grant < want) g_limitReached = true;
  return grant;
}

void ReturnBudget(size_t unused) {
  if (g_remaining != UINT64_MAX) g_remaining += unused;
}

bool WriteAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= size_t(w);
  }
  return true;
}

}  // namespace

void BeginCall() {
  g_remaining = UINT64_MAX;
  g_limitReached = false;
  const char* v = std::getenv(kExtractLimitVariable);
  if (v && *v) {
    char* end = nullptr;
    unsigned long long n = std::strtoull(v, &end, 10);
    if (end != v) g_remaining = n;
  }
}

uint64_t OutputRemaining() { return g_remaining; }
bool OutputLimitReached() { return g_limitReached; }

bool VectorSink::Put(const uint8_t* bytes, size_t size) {
  size_t room = limit_ - data.size();
  if (size > room) {
    data.insert(data.end(), bytes, bytes + room);
    return false;
  }
  data.insert(data.end(), bytes, bytes + size);
  return true;
}

OutFile::~OutFile() { Close(); }

bool OutFile::Create(const std::string& path, unsigned mode) {
  Close();
  path_ = path;
  failed_ = false;
  limited_ = false;
  written_ = 0;
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd_ < 0) return false;
  buf_.reserve(kBufferSize);
  return true;
}

bool OutFile::Put(const uint8_t* data, size_t size) {
  if (fd_ < 0 || failed_) return false;
  size_t grant = TakeBudget(size);
  if (grant < size) limited_ = true;
  written_ += grant;
  if (buf_.size() + grant > kBufferSize || (buf_.empty() && grant >= kDirectWrite)) {
    if (!Flush()) return false;
    if (grant >= kDirectWrite) {
      if (!WriteAll(fd_, data, grant)) failed_ = true;
      return !failed_ && !limited_;
    }
  }
  buf_.insert(buf_.end(), data, data + grant);
  return !limited_;
}

uint64_t OutFile::CopyFrom(int fd, uint64_t size) {
  if (fd_ < 0 || failed_ || size == 0 || !Flush()) return 0;
  // Only the bytes that are there draw on the budget, as with Put.
  struct stat st;
  off_t pos = ::lseek(fd, 0, SEEK_CUR);
  bool inKernel = pos >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (inKernel) size = st.st_size > pos ? std::min<uint64_t>(size, uint64_t(st.st_size - pos)) : 0;
  uint64_t copied = 0;
  std::vector<uint8_t> piece;
  while (copied < size) {
    size_t want = size_t(std::min<uint64_t>(size - copied, inKernel ? (1u << 30) : kBufferSize));
    size_t granted = TakeBudget(want), grant = granted;
    if (granted < want) limited_ = true;
    ssize_t n = 0;
    while (grant > 0) {
      if (inKernel) {
        n = ::sendfile(fd_, fd, nullptr, grant);
        if (n < 0 && copied == 0 && (errno == EINVAL || errno == ENOSYS)) {
          inKernel = false;  // these two files cannot be spliced: through a buffer then
          grant = std::min(grant, kBufferSize);  // the rest of the grant goes back below
          continue;
        }
      } else {
        piece.resize(kBufferSize);
        n = ::read(fd, piece.data(), grant);
        if (n > 0 && !WriteAll(fd_, piece.data(), size_t(n))) failed_ = true;
      }
      if (n >= 0 || errno != EINTR) break;
    }
    size_t moved = n > 0 ? size_t(n) : 0;
    ReturnBudget(granted - moved);
    copied += moved;
    written_ += moved;
    if (n < 0) failed_ = true;
    // Done at the end of the input or of the budget; a short step takes another round.
    if (failed_ || n == 0 || (limited_ && moved == granted)) break;
  }
  return copied;
}

bool OutFile::Flush() {
  if (!buf_.empty() && !WriteAll(fd_, buf_.data(), buf_.size())) failed_ = true;
  buf_.clear();
  return !failed_;
}

bool OutFile::Close() {
  if (fd_ < 0) return !failed_;
  Flush();
  if (::close(fd_) != 0) failed_ = true;
  fd_ = -1;
  return !failed_;
}

}  // namespace plugin
