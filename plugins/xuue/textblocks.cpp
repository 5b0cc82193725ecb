#include "plugins/xuue/textblocks.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "plugins/common/safepath.h"

namespace textblocks {
namespace {

constexpr char kXxAlphabet[] = "+-0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

struct XxTable {
  uint8_t value[128] = {};
  XxTable() {
    for (int i = 0; i < 64; ++i) value[uint8_t(kXxAlphabet[i])] = uint8_t(i);
  }
};
const XxTable kXx;

bool StartsWithBegin(const char* line) {
  static const char kBegin[] = "begin ";
  for (int i = 0; i < 6; ++i) {
    char c = line[i];
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (c != kBegin[i]) return false;
  }
  return true;
}

bool ReadWholeFile(const char* path, std::vector<uint8_t>& out) {
  FILE* f = std::fopen(path, "rb");
  if (!f) return false;
  uint8_t chunk[1 << 16];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) out.insert(out.end(), chunk, chunk + n);
  std::fclose(f);
  return true;
}

}  // namespace

bool TextLines::Read(char* buf, size_t cap) {
  if (cap == 0 || pos_ >= size_) return false;
  size_t n = 0;
  while (n + 1 < cap && pos_ < size_) {
    char c = char(data_[pos_++]);
    if (c == '\r' && pos_ < size_ && data_[pos_] == '\n') c = char(data_[pos_++]);
    buf[n++] = c;
    if (c == '\n') break;
  }
  buf[n] = '\0';
  return true;
}

uint8_t CharValue(Encoding enc, uint8_t c) {
  if (enc == Encoding::kUu) return uint8_t((c - 0x20) & 0x3F);
  return kXx.value[c & 0x7F];
}

int DecodeLine(Encoding enc, char* line, uint8_t* out) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(line);
  if (enc == Encoding::kUu && line[0] == '\n') return -1;
  int n = CharValue(enc, p[0]);
  if (n == 0) return -1;
  if (enc == Encoding::kUu) {
    // Mail programs strip trailing blanks; put them back so they decode as 0.
    size_t len = std::strlen(line);
    if (len > 0 && line[len - 1] == '\n') --len;
    size_t want = size_t(4 * ((n + 2) / 3));
    if (want > kDataRead) want = kDataRead;
    for (size_t i = len; i <= want; ++i) line[i] = ' ';
  }
  int written = 0;
  for (++p; n > 0; n -= 3, p += 4) {
    uint8_t c0 = CharValue(enc, p[0]), c1 = CharValue(enc, p[1]);
    uint8_t c2 = CharValue(enc, p[2]), c3 = CharValue(enc, p[3]);
    out[written++] = uint8_t(c0 << 2 | c1 >> 4);
    if (n >= 2) out[written++] = uint8_t(c1 << 4 | c2 >> 2);
    if (n >= 3) out[written++] = uint8_t(c2 << 6 | c3);
  }
  return written;
}

std::string HeaderName(const char* line) {
  if (!StartsWithBegin(line)) return {};
  const char* name = std::strrchr(line, ' ') + 1;
  for (const char* p = name; *p; ++p)
    if (*p == '\\' || *p == '/' || *p == ':') name = p + 1;
  if (!std::strcmp(name, "") || !std::strcmp(name, ".") || !std::strcmp(name, "..")) return {};
  return name;
}

bool DecodeBlock(Encoding enc, TextLines& lines, plugin::ByteSink& out) {
  char line[kDataBuffer];
  uint8_t bytes[64];
  for (;;) {
    std::memset(line, 0, sizeof line);
    if (!lines.Read(line, kDataRead)) return false;
    int n = DecodeLine(enc, line, bytes);
    if (n < 0) return true;
    // Past the extraction budget the rest of the block is read but dropped.
    out.Put(bytes, size_t(n));
  }
}

int32_t Extract(Encoding enc, int32_t argc, char** argv) {
  plugin::BeginCall();
  if (argc <= 2 || !argv[1] || !argv[2]) return 0;
  std::vector<uint8_t> text;
  if (!ReadWholeFile(argv[1], text) || text.empty()) return 0;
  const std::string folder = argv[2];

  TextLines lines(text.data(), text.size());
  char header[kHeaderRead];
  uint64_t lastSize = 0;
  while (lines.Read(header, sizeof header)) {
    header[std::strcspn(header, "\r\n")] = '\0';
    std::string name = HeaderName(header);
    if (name.empty()) continue;
    std::string path = plugin::SafeMemberPath(folder, name, false);
    plugin::OutFile file;
    if (path.empty() || !file.Create(path)) continue;
    if (!DecodeBlock(enc, lines, file)) std::printf("Short file\n");
    file.Close();
    struct stat st;
    lastSize = stat(path.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
  }
  std::fflush(stdout);
  return lastSize != 0 ? 1 : 0;
}

}  // namespace textblocks
