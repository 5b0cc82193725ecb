#include "plugins/xmail/codec.h"

#include <array>
#include <cstring>

namespace mailcodec {
namespace {

constexpr std::array<uint8_t, 256> MakeTable() {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = kNotBase64;
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 64; ++i) t[uint8_t(alphabet[i])] = uint8_t(i);
  return t;
}
constexpr std::array<uint8_t, 256> kTable = MakeTable();

int HexValue(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Collects output in a fixed buffer and hands it to the sink in large pieces.
class Buffered {
 public:
  explicit Buffered(plugin::ByteSink& out) : out_(out) {}
  // Room for at least `n` more bytes; false when the sink refused earlier data.
  bool Reserve(size_t n) {
    if (used_ + n <= sizeof buf_) return ok_;
    return Flush();
  }
  uint8_t* cursor() { return buf_ + used_; }
  void Advance(size_t n) { used_ += n; }
  void Put(uint8_t b) { buf_[used_++] = b; }
  bool Flush() {
    if (ok_ && used_ > 0) ok_ = out_.Put(buf_, used_);
    used_ = 0;
    return ok_;
  }

 private:
  plugin::ByteSink& out_;
  uint8_t buf_[1 << 16];
  size_t used_ = 0;
  bool ok_ = true;
};

// The base64 state machine over one text: emit3 takes each whole group of four (24
// bits), emitTail the bits of a group cut short by "=" or the end.
template <class Emit3, class EmitTail>
void Base64Walk(const uint8_t* p, size_t n, Emit3&& emit3, EmitTail&& emitTail) {
  uint32_t acc = 0;
  int have = 0;
  size_t i = 0;
  while (i < n) {
    if (have == 0) {
      // Whole groups of four valid characters, the common case.
      while (i + 4 <= n) {
        uint32_t a = kTable[p[i]], b = kTable[p[i + 1]], c = kTable[p[i + 2]], d = kTable[p[i + 3]];
        if ((a | b | c | d) & kNotBase64) break;
        if (!emit3((a << 18) | (b << 12) | (c << 6) | d)) return;
        i += 4;
      }
      if (i >= n) break;
    }
    uint8_t c = p[i++];
    uint8_t v = kTable[c];
    if (v != kNotBase64) {
      acc = (acc << 6) | v;
      if (++have == 4) {
        if (!emit3(acc)) return;
        acc = 0;
        have = 0;
      }
    } else if (c == '=' && have > 0) {
      if (!emitTail(acc, have)) return;
      acc = 0;
      have = 0;
    }
  }
  if (have > 0) emitTail(acc, have);
}

}  // namespace

uint8_t Base64Value(uint8_t c) { return kTable[c]; }

bool DecodeBase64(const uint8_t* data, size_t size, plugin::ByteSink& out) {
  Buffered buf(out);
  bool ok = true;
  auto emit3 = [&](uint32_t v) {
    if (!buf.Reserve(3)) return ok = false;
    uint8_t* o = buf.cursor();
    o[0] = uint8_t(v >> 16), o[1] = uint8_t(v >> 8), o[2] = uint8_t(v);
    buf.Advance(3);
    return true;
  };
  auto emitTail = [&](uint32_t acc, int have) {
    if (!buf.Reserve(2)) return ok = false;
    // One character carries no whole byte; two give one byte, three give two.
    if (have == 2) buf.Put(uint8_t(acc >> 4));
    if (have == 3) buf.Put(uint8_t(acc >> 10)), buf.Put(uint8_t(acc >> 2));
    return true;
  };
  Base64Walk(data, size, emit3, emitTail);
  return buf.Flush() && ok;
}

void AppendBase64(std::string_view text, std::string& out) {
  auto emit3 = [&](uint32_t v) {
    out += char(v >> 16), out += char(v >> 8), out += char(v);
    return true;
  };
  auto emitTail = [&](uint32_t acc, int have) {
    if (have == 2) out += char(acc >> 4);
    if (have == 3) out += char(acc >> 10), out += char(acc >> 2);
    return true;
  };
  Base64Walk(reinterpret_cast<const uint8_t*>(text.data()), text.size(), emit3, emitTail);
}

bool DecodeQuotedPrintable(const uint8_t* data, size_t size, plugin::ByteSink& out) {
  Buffered buf(out);
  size_t pos = 0;
  while (pos < size) {
    const uint8_t* nl = static_cast<const uint8_t*>(std::memchr(data + pos, '\n', size - pos));
    size_t lineEnd = nl ? size_t(nl - data) : size;
    size_t next = nl ? lineEnd + 1 : size;
    bool crlf = nl && lineEnd > pos && data[lineEnd - 1] == '\r';
    size_t end = lineEnd;
    while (end > pos && (data[end - 1] == ' ' || data[end - 1] == '\t' || data[end - 1] == '\r')) --end;
    bool soft = end > pos && data[end - 1] == '=';
    if (soft) --end;
    // Decoded text is never longer than the line; two more for the line break.
    if (!buf.Reserve(end - pos + 2)) return false;
    uint8_t* o = buf.cursor();
    size_t n = 0;
    for (size_t i = pos; i < end;) {
      uint8_t c = data[i];
      if (c == '=' && i + 2 < end) {
        int hi = HexValue(data[i + 1]), lo = HexValue(data[i + 2]);
        if (hi >= 0 && lo >= 0) {
          o[n++] = uint8_t(hi * 16 + lo);
          i += 3;
          continue;
        }
      }
      o[n++] = c;
      ++i;
    }
    if (nl && !soft) {
      if (crlf) o[n++] = '\r';
      o[n++] = '\n';
    }
    buf.Advance(n);
    pos = next;
  }
  return buf.Flush();
}

void AppendQ(std::string_view text, std::string& out) {
  for (size_t i = 0; i < text.size();) {
    char c = text[i];
    if (c == '_') {
      out += ' ';
      ++i;
    } else if (c == '=' && i + 2 < text.size() && HexValue(uint8_t(text[i + 1])) >= 0 &&
               HexValue(uint8_t(text[i + 2])) >= 0) {
      out += char(HexValue(uint8_t(text[i + 1])) * 16 + HexValue(uint8_t(text[i + 2])));
      i += 3;
    } else {
      out += c;
      ++i;
    }
  }
}

}  // namespace mailcodec
