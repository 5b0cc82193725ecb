#include "plugins/xmail/fields.h"

#include <algorithm>
#include <cstdint>

#include "plugins/xmail/charset.h"
#include "plugins/xmail/codec.h"

namespace mime {
namespace {

// Parameter sections beyond this are dropped; real names need a handful.
constexpr unsigned kMaxSections = 1000;
// Longest charset label of an encoded word.
constexpr size_t kMaxCharsetLabel = 64;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

void AppendPercentDecoded(std::string_view s, std::string& out) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      out += char(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
}

// "charset'language'text" of an extended value; the charset is "" when the quotes are
// missing.
std::string_view SplitExtended(std::string_view value, std::string& charset) {
  size_t q1 = value.find('\'');
  size_t q2 = q1 == std::string_view::npos ? q1 : value.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) {
    charset.clear();
    return value;
  }
  charset = std::string(value.substr(0, q1));
  return value.substr(q2 + 1);
}

// One section "name*N" or "name*N*": its number and whether it is percent-encoded.
bool SectionOf(std::string_view attr, std::string_view name, unsigned& index, bool& extended) {
  if (attr.size() < name.size() + 2 || attr.substr(0, name.size()) != name || attr[name.size()] != '*')
    return false;
  std::string_view rest = attr.substr(name.size() + 1);
  extended = !rest.empty() && rest.back() == '*';
  if (extended) rest.remove_suffix(1);
  if (rest.empty() || rest.size() > 4) return false;
  index = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') return false;
    index = index * 10 + unsigned(c - '0');
  }
  return true;
}

// Parses one encoded word "=?charset?X?text?=" at `pos`; on success sets its parts and
// the position after it. `close` caches the next "?=" so that a text full of "=?" is
// still read in one pass.
bool ParseWord(std::string_view s, size_t pos, std::string_view& charset, char& encoding,
               std::string_view& text, size_t& end, size_t& close) {
  size_t q1 = s.substr(0, std::min(s.size(), pos + 3 + kMaxCharsetLabel)).find('?', pos + 2);
  if (q1 == std::string_view::npos || q1 == pos + 2) return false;
  charset = s.substr(pos + 2, q1 - pos - 2);
  if (std::any_of(charset.begin(), charset.end(), [](char c) { return IsBlank(c) || c == '='; })) return false;
  if (q1 + 2 >= s.size() || s[q1 + 2] != '?') return false;
  encoding = char(s[q1 + 1] | 0x20);
  if (encoding != 'b' && encoding != 'q') return false;
  if (close != std::string_view::npos && close < q1 + 3) close = s.find("?=", q1 + 3);
  if (close == std::string_view::npos) return false;
  text = s.substr(q1 + 3, close - q1 - 3);
  end = close + 2;
  // A language suffix ("charset*lang", RFC 2231) is not part of the label.
  size_t star = charset.find('*');
  if (star != std::string_view::npos) charset = charset.substr(0, star);
  return true;
}

}  // namespace

FieldValue ParseFieldValue(std::string_view value) {
  FieldValue out;
  size_t i = value.find(';');
  for (char c : value.substr(0, i))
    if (!IsBlank(c)) out.token += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
  while (i < value.size()) {
    while (i < value.size() && (IsBlank(value[i]) || value[i] == ';')) ++i;
    if (i >= value.size()) break;
    size_t eq = i;
    while (eq < value.size() && value[eq] != '=' && value[eq] != ';') ++eq;
    Param p;
    p.name = Lower(Trim(value.substr(i, eq - i)));
    i = eq;
    if (i < value.size() && value[i] == '=') {
      ++i;
      while (i < value.size() && IsBlank(value[i])) ++i;
      if (i < value.size() && value[i] == '"') {
        for (++i; i < value.size() && value[i] != '"'; ++i) {
          if (value[i] == '\\' && i + 1 < value.size() && (value[i + 1] == '"' || value[i + 1] == '\\')) ++i;
          p.value += value[i];
        }
        // Anything between the closing quote and the next ";" is noise.
        while (i < value.size() && value[i] != ';') ++i;
      } else {
        size_t semi = value.find(';', i);
        if (semi == std::string_view::npos) semi = value.size();
        p.value = std::string(Trim(value.substr(i, semi - i)));
        i = semi;
      }
    }
    if (!p.name.empty()) out.params.push_back(std::move(p));
  }
  return out;
}

bool GetParam(const FieldValue& field, std::string_view name, std::string& out) {
  const Param* plain = nullptr;
  const Param* extended = nullptr;
  struct Section {
    unsigned index;
    bool extended;
    const std::string* value;
  };
  std::vector<Section> sections;
  for (const Param& p : field.params) {
    unsigned index;
    bool ext;
    if (p.name == name) {
      if (!plain) plain = &p;
    } else if (p.name.size() == name.size() + 1 && p.name.compare(0, name.size(), name) == 0 &&
               p.name.back() == '*') {
      if (!extended) extended = &p;
    } else if (SectionOf(p.name, name, index, ext) && index < kMaxSections) {
      sections.push_back({index, ext, &p.value});
    }
  }
  if (!sections.empty()) {
    std::stable_sort(sections.begin(), sections.end(),
                     [](const Section& a, const Section& b) { return a.index < b.index; });
    if (sections[0].index == 0) {
      std::string charset, bytes;
      unsigned next = 0;
      for (const Section& s : sections) {
        if (s.index != next) {
          if (s.index < next) continue;  // a repeated section: the first counts
          break;                         // a gap ends the value
        }
        ++next;
        if (!s.extended) {
          bytes += *s.value;
        } else if (s.index == 0) {
          AppendPercentDecoded(SplitExtended(*s.value, charset), bytes);
        } else {
          AppendPercentDecoded(*s.value, bytes);
        }
      }
      out = sections[0].extended ? mailcodec::ToUtf8(bytes, charset) : DecodeWords(bytes);
      return true;
    }
  }
  if (extended) {
    std::string charset, bytes;
    AppendPercentDecoded(SplitExtended(extended->value, charset), bytes);
    out = mailcodec::ToUtf8(bytes, charset);
    return true;
  }
  if (plain) {
    out = DecodeWords(plain->value);
    return true;
  }
  return false;
}

std::string DecodeWords(std::string_view s) {
  std::string out, plain, run, runCharset;
  bool afterWord = false;
  size_t close = 0;
  auto flushRun = [&] {
    if (!run.empty()) out += mailcodec::ToUtf8(run, runCharset);
    run.clear();
  };
  auto flushPlain = [&] {
    if (!plain.empty()) out += mailcodec::ToUtf8(plain, "");
    plain.clear();
  };
  size_t i = 0;
  while (i < s.size()) {
    size_t at = s.find("=?", i);
    std::string_view charset, text;
    char encoding;
    size_t end;
    if (at == std::string_view::npos) {
      flushRun();
      plain += s.substr(i);
      break;
    }
    if (!ParseWord(s, at, charset, encoding, text, end, close)) {
      flushRun();
      plain += s.substr(i, at + 2 - i);
      afterWord = false;
      i = at + 2;
      continue;
    }
    std::string_view gap = s.substr(i, at - i);
    bool blankGap = std::all_of(gap.begin(), gap.end(), IsBlank);
    if (!(afterWord && blankGap) && !gap.empty()) {
      flushRun();
      plain += gap;
    }
    flushPlain();
    std::string label = Lower(charset);
    if (label != runCharset) flushRun();
    runCharset = label;
    if (encoding == 'b')
      mailcodec::AppendBase64(text, run);
    else
      mailcodec::AppendQ(text, run);
    afterWord = true;
    i = end;
  }
  flushRun();
  flushPlain();
  return out;
}

}  // namespace mime
