#include "plugins/common/output.h"

#include <fcntl.h>
#include <unistd.h>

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
