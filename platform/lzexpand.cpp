#include "platform/lzexpand.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "platform/hugemem.h"

namespace platform {
namespace {

constexpr uint8_t kMagic[8] = {'S', 'Z', 'D', 'D', 0x88, 0xF0, 0x27, 0x33};
constexpr unsigned kWindow = 4096;
constexpr unsigned kStart = kWindow - 16;
constexpr unsigned kMinMatch = 3;
constexpr unsigned kMaxMatch = 18;

bool WriteAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

}  // namespace

SzddHeader ReadSzddHeader(const uint8_t* data, size_t size) {
  SzddHeader h;
  if (size < kSzddHeaderSize || std::memcmp(data, kMagic, 8) != 0) return h;
  h.valid = true;
  h.method = char(data[8]);
  h.missingChar = char(data[9]);
  h.length = uint32_t(data[10]) | uint32_t(data[11]) << 8 | uint32_t(data[12]) << 16 |
             uint32_t(data[13]) << 24;
  return h;
}

int32_t SzddExpand(const uint8_t* data, size_t size,
                   const std::function<bool(const uint8_t*, size_t)>& put) {
  SzddHeader h = ReadSzddHeader(data, size);
  if (!h.valid) return kLzRead;
  if (h.method != 'A') return kLzUnknownAlgorithm;
  // The output goes into one linear buffer whose first kWindow bytes hold the last
  // kWindow bytes written (spaces at first, as the window starts): a match then copies
  // from `distance` bytes back, never wrapping. Full chunks go to `put` and the tail
  // slides to the front.
  constexpr size_t kChunk = size_t(1) << 16;
  constexpr size_t kGroupMax = 8 * kMaxMatch;  // the most one flag byte can produce
  // A match may copy kMaxMatch bytes at once, past its own length.
  // Not cleared: only bytes written before are ever read back.
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[kWindow + kChunk + kGroupMax + kMaxMatch]);
  uint8_t* const buf = buffer.get();
  std::memset(buf, ' ', kWindow);
  size_t o = kWindow;  // where the next byte goes
  uint64_t left = h.length;
  size_t i = kSzddHeaderSize;
  // Window position of the next byte: kStart plus the bytes written so far.
  unsigned pos = kStart;
  auto flush = [&]() -> bool {
    size_t n = o - kWindow;
    if (n == 0) return true;
    pos = unsigned(pos + n) & (kWindow - 1);
    if (!put(buf + kWindow, n)) return false;
    std::memmove(buf, buf + o - kWindow, kWindow);
    o = kWindow;
    return true;
  };
  // Distance back from the byte at `o` to window position `from` (1 to kWindow).
  auto distance = [&](unsigned from) {
    unsigned at = unsigned(pos + (o - kWindow)) & (kWindow - 1);
    return size_t(((at - from - 1) & (kWindow - 1)) + 1);
  };
  while (left > 0 && i < size) {
    if (o - kWindow >= kChunk && !flush()) return kLzOk;
    unsigned flags = data[i++];
    if (size - i >= 16 && left >= kGroupMax) {
      // The whole group is in the input and within the length: no checks per token.
      // Runs of literals are copied at once.
      size_t before = o;
      for (unsigned bit = 0; bit < 8;) {
        unsigned literals = unsigned(__builtin_ctz(~(flags >> bit)));  // at most 8 - bit
        if (literals > 0) {
          if (size - i >= 8) {
            std::memcpy(buf + o, data + i, 8);  // the bytes past the run are written again
          } else {
            std::memcpy(buf + o, data + i, literals);
          }
          o += literals;
          i += literals;
          bit += literals;
          if (bit >= 8) break;
        }
        unsigned from = data[i] | ((data[i + 1] & 0xF0u) << 4);
        unsigned len = (data[i + 1] & 0x0Fu) + kMinMatch;
        i += 2;
        ++bit;
        size_t back = distance(from);
        const uint8_t* src = buf + o - back;
        uint8_t* dst = buf + o;
        if (back >= kMaxMatch) {
          std::memcpy(dst, src, kMaxMatch);  // the bytes past len are written again later
        } else {
          for (unsigned k = 0; k < len; ++k) dst[k] = src[k];
        }
        o += len;
      }
      left -= o - before;
      continue;
    }
    for (int bit = 0; bit < 8 && left > 0 && i < size; ++bit, flags >>= 1) {
      if (flags & 1) {
        buf[o++] = data[i++];
        --left;
      } else {
        if (i + 1 >= size) {
          i = size;
          break;
        }
        unsigned from = data[i] | ((data[i + 1] & 0xF0u) << 4);
        unsigned len = (data[i + 1] & 0x0Fu) + kMinMatch;
        i += 2;
        size_t back = distance(from);
        for (unsigned k = 0; k < len && left > 0; ++k, --left, ++o) buf[o] = buf[o - back];
      }
    }
  }
  flush();
  return kLzOk;
}

std::vector<uint8_t> SzddCompress(const uint8_t* data, size_t size, char missingChar) {
  std::vector<uint8_t> out(kMagic, kMagic + 8);
  out.push_back('A');
  out.push_back(uint8_t(missingChar));
  for (int k = 0; k < 4; ++k) out.push_back(uint8_t(uint64_t(size) >> (8 * k)));

  // The window as the expander will see it, with hash chains over 3-byte prefixes.
  uint8_t window[kWindow];
  std::memset(window, ' ', sizeof(window));
  std::vector<int32_t> head(1 << 12, -1);
  std::vector<int32_t> prev(size, -1);
  auto hash = [&](size_t p) {
    return ((data[p] << 4) ^ (data[p + 1] << 2) ^ data[p + 2]) & 0xFFF;
  };
  size_t flagAt = 0;
  int bit = 8;
  auto flag = [&](bool literal) {
    if (bit == 8) {
      flagAt = out.size();
      out.push_back(0);
      bit = 0;
    }
    if (literal) out[flagAt] |= uint8_t(1 << bit);
    ++bit;
  };
  size_t p = 0;
  while (p < size) {
    unsigned bestLen = 0;
    size_t bestFrom = 0;
    if (p + kMinMatch <= size) {
      int chain = 64;
      for (int32_t c = head[hash(p)]; c >= 0 && chain-- > 0; c = prev[size_t(c)]) {
        size_t cand = size_t(c);
        if (p - cand > kWindow - kMaxMatch) break;
        unsigned len = 0;
        while (len < kMaxMatch && p + len < size && data[cand + len] == data[p + len]) ++len;
        if (len > bestLen) {
          bestLen = len;
          bestFrom = cand;
          if (len == kMaxMatch) break;
        }
      }
    }
    unsigned take = bestLen >= kMinMatch ? bestLen : 1;
    if (bestLen >= kMinMatch) {
      unsigned wpos = unsigned(kStart + bestFrom) & (kWindow - 1);
      flag(false);
      out.push_back(uint8_t(wpos & 0xFF));
      out.push_back(uint8_t(((wpos >> 4) & 0xF0) | (bestLen - kMinMatch)));
    } else {
      flag(true);
      out.push_back(data[p]);
    }
    for (unsigned k = 0; k < take; ++k, ++p) {
      if (p + kMinMatch <= size) {
        unsigned hv = unsigned(hash(p));
        prev[p] = head[hv];
        head[hv] = int32_t(p);
      }
    }
  }
  return out;
}

namespace {

// A source file's bytes, read into a buffer that is not cleared first. (Not mapped: a
// file cut short while mapped would end the process.) A large file's buffer is asked for
// in huge pages: faulting in a few hundred thousand small pages costs more than the read.
class SourceBytes {
 public:
  SourceBytes() = default;
  SourceBytes(const SourceBytes&) = delete;
  SourceBytes& operator=(const SourceBytes&) = delete;
  ~SourceBytes() { UnmapHuge(mapped_, mappedSize_); }
  bool Open(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !Allocate(size_t(st.st_size) + 1)) {
      close(fd);
      return false;
    }
    size_t want = size_t(st.st_size);
    while (size_ < want) {
      ssize_t n = read(fd, data_ + size_, want - size_);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      size_ += size_t(n);
    }
    close(fd);
    return true;
  }
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  bool Allocate(size_t bytes) {
    if (bytes >= 2 * kHugePage) {
      if (void* base = MapHuge(bytes, mappedSize_)) {
        mapped_ = base;
        data_ = static_cast<uint8_t*>(base);
        return true;
      }
    }
    owned_.reset(new (std::nothrow) uint8_t[bytes]);
    data_ = owned_.get();
    return data_ != nullptr;
  }

  std::unique_ptr<uint8_t[]> owned_;
  void* mapped_ = nullptr;
  size_t mappedSize_ = 0;
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace

int64_t LzCopyFile(const std::string& source, const std::string& target) {
  return LzCopyFile(source, target, nullptr);
}

namespace {

// Expands or copies the source's bytes to `put`: the bytes put, or a negative LzResult.
int64_t ExpandSource(const SourceBytes& in, const std::function<bool(const uint8_t*, size_t)>& put) {
  int64_t written = 0;
  bool ok = true;
  if (ReadSzddHeader(in.data(), in.size()).valid) {
    int32_t rc = SzddExpand(in.data(), in.size(), [&](const uint8_t* p, size_t n) {
      ok = put(p, n);
      written += int64_t(n);
      return ok;
    });
    if (rc != kLzOk) return rc;
  } else {
    ok = put(in.data(), in.size());
    written = int64_t(in.size());
  }
  return ok ? written : int64_t(kLzWrite);
}

}  // namespace

int64_t LzCopyFile(const std::string& source, const std::string& target,
                   const std::function<void(const uint8_t*, size_t)>& seen) {
  SourceBytes in;
  if (!in.Open(source)) return kLzBadInHandle;
  int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return kLzBadOutHandle;
  int64_t written = ExpandSource(in, [&](const uint8_t* p, size_t n) {
    if (!WriteAll(fd, p, n)) return false;
    if (seen) seen(p, n);
    return true;
  });
  if (close(fd) != 0 && written >= 0) written = kLzWrite;
  return written;
}

int64_t LzExpandFile(const std::string& source, const std::function<bool(const uint8_t*, size_t)>& put) {
  SourceBytes in;
  if (!in.Open(source)) return kLzBadInHandle;
  return ExpandSource(in, put);
}

}  // namespace platform
