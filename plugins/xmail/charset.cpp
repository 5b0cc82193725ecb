#include "plugins/xmail/charset.h"

#include <iconv.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/codepage.h"

namespace mailcodec {
namespace {

// Labels that mail programs write for a set under another name, or for a set whose
// Windows form they really mean (Shift-JIS mail is written with CP932's extensions).
struct Alias {
  const char* label;
  const char* iconvName;
};
constexpr Alias kAliases[] = {
    {"us-ascii", "WINDOWS-1252"},  {"ascii", "WINDOWS-1252"},   {"iso-8859-1", "WINDOWS-1252"},
    {"latin1", "WINDOWS-1252"},    {"iso_8859-1", "WINDOWS-1252"},
    {"shift_jis", "CP932"},        {"shift-jis", "CP932"},       {"sjis", "CP932"},
    {"x-sjis", "CP932"},           {"ms_kanji", "CP932"},        {"windows-31j", "CP932"},
    {"euc-jp", "EUC-JP-MS"},       {"x-euc-jp", "EUC-JP-MS"},    {"gb2312", "GB18030"},
    {"gbk", "GB18030"},            {"x-gbk", "GB18030"},         {"ks_c_5601-1987", "CP949"},
    {"euc-kr", "CP949"},           {"utf8", "UTF-8"},            {"unicode-1-1-utf-7", "UTF-7"},
};

bool IsAscii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

// Converts with iconv; every sequence without a form becomes "_". Returns the number of
// such replacements, or -1 when the set is unknown.
long Convert(std::string_view in, const char* from, std::string& out) {
  iconv_t cd = iconv_open("UTF-8", from);
  if (cd == iconv_t(-1)) return -1;
  long bad = 0;
  out.clear();
  char* src = const_cast<char*>(in.data());
  size_t srcLeft = in.size();
  char chunk[1024];
  while (srcLeft > 0) {
    char* dst = chunk;
    size_t dstLeft = sizeof chunk;
    size_t r = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
    out.append(chunk, size_t(dst - chunk));
    if (r != size_t(-1)) continue;
    if (errno == E2BIG) continue;
    // EILSEQ: skip the byte; EINVAL: the text ends inside a sequence.
    ++bad;
    out += '_';
    if (errno != EILSEQ) break;
    ++src;
    --srcLeft;
  }
  // Stateful sets (ISO-2022-JP) may owe a final shift.
  char* dst = chunk;
  size_t dstLeft = sizeof chunk;
  iconv(cd, nullptr, nullptr, &dst, &dstLeft);
  out.append(chunk, size_t(dst - chunk));
  iconv_close(cd);
  return bad;
}

// ISO-2022-JP as Windows mail programs write it carries the CP932 extensions (circled
// numbers, the NEC and IBM kanji), which iconv's ISO-2022-JP refuses. The JIS rows map
// onto Shift-JIS arithmetically, so the text is recoded to CP932 and read from there.
// False when it holds an escape other than those of ISO-2022-JP.
bool Iso2022JpToCp932(std::string_view in, std::string& out) {
  enum { kAscii, kKanji, kKana } mode = kAscii;
  out.clear();
  for (size_t i = 0; i < in.size();) {
    uint8_t c = uint8_t(in[i]);
    if (c == 0x1b) {
      std::string_view esc = in.substr(i + 1, 2);
      if (esc == "$B" || esc == "$@") mode = kKanji;
      else if (esc == "(B" || esc == "(J") mode = kAscii;
      else if (esc == "(I") mode = kKana;
      else return false;
      i += 3;
      continue;
    }
    if (c == '\r' || c == '\n') mode = kAscii;
    if (mode == kKanji && c >= 0x21 && c <= 0x7e && i + 1 < in.size()) {
      uint8_t j1 = c, j2 = uint8_t(in[i + 1]);
      if (j2 >= 0x21 && j2 <= 0x7e) {
        out += char(((j1 + 1) >> 1) + (j1 <= 0x5e ? 0x70 : 0xb0));
        out += char(j2 + ((j1 & 1) ? (j2 >= 0x60 ? 0x20 : 0x1f) : 0x7e));
        i += 2;
        continue;
      }
    }
    if (mode == kKana && c >= 0x21 && c <= 0x5f) c = uint8_t(c + 0x80);
    out += char(c);
    ++i;
  }
  return true;
}

long ConvertIso2022Jp(std::string_view in, std::string& out) {
  std::string sjis;
  if (Iso2022JpToCp932(in, sjis)) return Convert(sjis, "CP932", out);
  return Convert(in, "ISO-2022-JP-2", out);
}

// The iconv name for a MIME label, or "" for a label that cannot be one.
std::string IconvName(std::string_view charset) {
  std::string label;
  for (char c : charset) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' ||
              c == ':' || c == '+';
    if (!ok || label.size() >= 40) return {};
    label += c;
  }
  for (const Alias& a : kAliases)
    if (label == a.label) return a.iconvName;
  return label;
}

std::string Guess(std::string_view bytes) {
  std::string out;
  if (bytes.find('\x1b') != std::string_view::npos && ConvertIso2022Jp(bytes, out) == 0) return out;
  if (platform::IsValidUtf8(bytes)) return std::string(bytes);
  if (Convert(bytes, "CP932", out) == 0) return out;
  if (Convert(bytes, "EUC-JP-MS", out) == 0) return out;
  Convert(bytes, "WINDOWS-1252", out);
  return out;
}

}  // namespace

std::string ToUtf8(std::string_view bytes, std::string_view charset) {
  if (IsAscii(bytes) && bytes.find('\x1b') == std::string_view::npos) return std::string(bytes);
  std::string name = IconvName(charset);
  if (!name.empty()) {
    std::string out;
    if (name == "UTF-8" || name == "utf-8") {
      if (platform::IsValidUtf8(bytes)) return std::string(bytes);
    } else if (name == "iso-2022-jp") {
      if (ConvertIso2022Jp(bytes, out) >= 0) return out;
    } else if (Convert(bytes, name.c_str(), out) >= 0) {
      return out;
    }
  }
  return Guess(bytes);
}

}  // namespace mailcodec
