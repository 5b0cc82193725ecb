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

}  // namespace

uint8_t Base64Value(uint8_t c) { return kTable[c]; }

bool Base64Decoder::Feed(const uint8_t* p, size_t n, plugin::ByteSink& out) {
  uint8_t buf[1 << 16];
  size_t o = 0;
  size_t i = 0;
  while (i < n) {
    if (have_ == 0) {
      // Whole groups of four valid characters, the common case.
      while (i + 4 <= n) {
        uint32_t a = kTable[p[i]], b = kTable[p[i + 1]], c = kTable[p[i + 2]], d = kTable[p[i + 3]];
        if ((a | b | c | d) & kNotBase64) break;
        if (o + 3 > sizeof buf) {
          if (!out.Put(buf, o)) return false;
          o = 0;
        }
        uint32_t v = (a << 18) | (b << 12) | (c << 6) | d;
        buf[o] = uint8_t(v >> 16), buf[o + 1] = uint8_t(v >> 8), buf[o + 2] = uint8_t(v);
        o += 3;
        i += 4;
      }
      if (i >= n) break;
    }
    if (o + 3 > sizeof buf) {
      if (!out.Put(buf, o)) return false;
      o = 0;
    }
    uint8_t c = p[i++];
    uint8_t v = kTable[c];
    if (v != kNotBase64) {
      acc_ = (acc_ << 6) | v;
      if (++have_ == 4) {
        buf[o] = uint8_t(acc_ >> 16), buf[o + 1] = uint8_t(acc_ >> 8), buf[o + 2] = uint8_t(acc_);
        o += 3;
        acc_ = 0;
        have_ = 0;
      }
    } else if (c == '=' && have_ > 0) {
      o += Tail(buf + o);
    }
  }
  return o == 0 || out.Put(buf, o);
}

bool Base64Decoder::Finish(plugin::ByteSink& out) {
  uint8_t tail[2];
  size_t n = Tail(tail);
  return n == 0 || out.Put(tail, n);
}

size_t Base64Decoder::Tail(uint8_t* out) {
  // One character carries no whole byte; two give one byte, three give two.
  size_t n = 0;
  if (have_ == 2) out[n++] = uint8_t(acc_ >> 4);
  if (have_ == 3) out[n++] = uint8_t(acc_ >> 10), out[n++] = uint8_t(acc_ >> 2);
  acc_ = 0;
  have_ = 0;
  return n;
}

bool DecodeBase64(const uint8_t* data, size_t size, plugin::ByteSink& out) {
  Base64Decoder decoder;
  return decoder.Feed(data, size, out) && decoder.Finish(out);
}

void AppendBase64(std::string_view text, std::string& out) {
  class Append : public plugin::ByteSink {
   public:
    explicit Append(std::string& s) : s_(s) {}
    bool Put(const uint8_t* data, size_t size) override {
      s_.append(reinterpret_cast<const char*>(data), size);
      return true;
    }

   private:
    std::string& s_;
  } sink(out);
  DecodeBase64(reinterpret_cast<const uint8_t*>(text.data()), text.size(), sink);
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
