#include "plugins/xgca/gca_stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "plugins/xgca/gca_cipher.h"

namespace gca {

const char* GflException::what() const noexcept {
  return code_ == kGflWrite ? "GCA: output write failed" : "GCA: archive data corrupt or short";
}

size_t GcaMemoryStream::Read(uint8_t* dst, size_t size) {
  size_t n = size <= size_ - pos_ ? size : size_ - pos_;
  if (n) std::memcpy(dst, data_ + pos_, n);
  pos_ += n;
  return n;
}

bool GcaMemoryStream::Seek(uint64_t offset) {
  if (offset > size_) return false;
  pos_ = size_t(offset);
  return true;
}

GcaFileStream::~GcaFileStream() { Close(); }

bool GcaFileStream::Open(const std::string& path) {
  Close();
  // Non-blocking open: a FIFO in place of the archive must not make the call wait.
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd_ < 0) return false;
  struct stat st;
  if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
    Close();
    return false;
  }
  size_ = uint64_t(st.st_size);
  return true;
}

void GcaFileStream::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  size_ = 0;
}

size_t GcaFileStream::Read(uint8_t* dst, size_t size) {
  size_t done = 0;
  while (done < size && fd_ >= 0) {
    ssize_t r = ::read(fd_, dst + done, size - done);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    done += size_t(r);
  }
  return done;
}

bool GcaFileStream::Seek(uint64_t offset) {
  if (fd_ < 0 || offset > uint64_t(INT64_MAX)) return false;
  return ::lseek(fd_, off_t(offset), SEEK_SET) == off_t(offset);
}

size_t GcaCipherStream::Read(uint8_t* dst, size_t size) {
  size_t n = inner_.Read(dst, size);
  if (cipher_) cipher_->Apply(dst, n);
  return n;
}

}  // namespace gca
