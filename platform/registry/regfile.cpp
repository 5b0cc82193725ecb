#include "platform/registry/regfile.h"

#include <cstdio>

#include "platform/codepage.h"

namespace platform::registry {

namespace {

constexpr std::string_view kHeader4 = "REGEDIT4";
constexpr std::string_view kHeader5 = "Windows Registry Editor Version 5.00";
constexpr size_t kLineWidth = 77;  // hex data wrap as regedit wraps them

bool IsPrintableText(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7F) return false;
  return IsValidUtf8(s);
}

bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

void AppendHex(std::string& out, std::string_view prefix, std::string_view data) {
  out += prefix;
  size_t lineStart = out.rfind('\n') + 1;
  static const char kDigits[] = "0123456789abcdef";
  for (size_t i = 0; i < data.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(data[i]);
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
    if (i + 1 < data.size()) {
      out += ',';
      if (out.size() - lineStart >= kLineWidth) {
        out += "\\\n  ";
        lineStart = out.size() - 2;
      }
    }
  }
}

std::string FormatValue(const Value& v) {
  std::string out = v.name.empty() ? "@" : Quote(v.name);
  out += '=';
  uint32_t dword;
  if (v.type == kRegSz && IsPrintableText(v.data)) {
    out += Quote(v.data);
  } else if (v.type == kRegDword && DwordFromBytes(v.data, dword)) {
    char buf[16];
    snprintf(buf, sizeof buf, "dword:%08x", dword);
    out += buf;
  } else if (v.type == kRegBinary) {
    AppendHex(out, "hex:", v.data);
  } else {
    char buf[24];
    snprintf(buf, sizeof buf, "hex(%x):", v.type);
    AppendHex(out, buf, v.data);
  }
  return out;
}

Status ExportTree(Hive& hive, std::string_view key, std::string& text, std::string& error) {
  std::string stored;
  std::vector<Value> values;
  std::vector<std::string> subkeys;
  Status st = hive.KeyPath(key, stored);
  if (st == Status::kOk) st = hive.EnumValues(stored, values);
  if (st == Status::kOk) st = hive.EnumSubkeys(stored, subkeys);
  if (st != Status::kOk) {
    error = hive.LastError();
    return st;
  }
  // A line break in a name would end the line early; such names have no text form.
  if (HasLineBreak(stored)) {
    error = "the key name of " + RootedKeyName(stored) + " holds a line break";
    return Status::kInvalidPath;
  }
  text += "\n[" + RootedKeyName(stored) + "]\n";
  for (const Value& v : values) {
    if (HasLineBreak(v.name)) {
      error = "a value name in " + RootedKeyName(stored) + " holds a line break";
      return Status::kInvalidPath;
    }
    text += FormatValue(v) + "\n";
  }
  for (const std::string& sub : subkeys)
    if (Status st = ExportTree(hive, stored.empty() ? sub : stored + "\\" + sub, text, error);
        st != Status::kOk)
      return st;
  return Status::kOk;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void SkipBlanks(std::string_view s, size_t& pos) {
  while (pos < s.size() && (s[pos] == ' ' || s[pos] == '\t')) ++pos;
}

// A quoted text starting at s[pos] == '"'; pos ends after the closing quote.
bool ParseQuoted(std::string_view s, size_t& pos, std::string& out) {
  out.clear();
  for (++pos; pos < s.size(); ++pos) {
    char c = s[pos];
    if (c == '"') {
      ++pos;
      return true;
    }
    if (c == '\\' && pos + 1 < s.size() && (s[pos + 1] == '\\' || s[pos + 1] == '"')) c = s[++pos];
    out += c;
  }
  return false;
}

// Comma-separated hex bytes, blanks allowed around them; an empty list is empty data.
bool ParseHexBytes(std::string_view s, std::string& out) {
  out.clear();
  size_t pos = 0;
  SkipBlanks(s, pos);
  if (pos == s.size()) return true;
  for (;;) {
    SkipBlanks(s, pos);
    int hi = pos < s.size() ? HexDigit(s[pos]) : -1;
    if (hi < 0) return false;
    ++pos;
    int lo = pos < s.size() ? HexDigit(s[pos]) : -1;
    if (lo >= 0) {
      ++pos;
      hi = hi * 16 + lo;
    }
    out += char(hi);
    SkipBlanks(s, pos);
    if (pos == s.size()) return true;
    if (s[pos++] != ',') return false;
  }
}

bool ParseData(std::string_view s, bool wide, RegFileEntry& e) {
  e.kind = RegFileEntry::kSetValue;
  if (s == "-") {
    e.kind = RegFileEntry::kDeleteValue;
    return true;
  }
  if (!s.empty() && s[0] == '"') {
    size_t pos = 0;
    if (!ParseQuoted(s, pos, e.data)) return false;
    SkipBlanks(s, pos);
    e.type = kRegSz;
    return pos == s.size();
  }
  if (s.substr(0, 6) == "dword:") {
    std::string_view digits = s.substr(6);
    if (digits.empty() || digits.size() > 8) return false;
    uint32_t v = 0;
    for (char c : digits) {
      int d = HexDigit(c);
      if (d < 0) return false;
      v = v * 16 + uint32_t(d);
    }
    e.type = kRegDword;
    e.data = DwordBytes(v);
    return true;
  }
  if (s.substr(0, 4) == "hex:") {
    e.type = kRegBinary;
    return ParseHexBytes(s.substr(4), e.data);
  }
  if (s.substr(0, 4) == "hex(") {
    size_t close = s.find("):");
    if (close == std::string_view::npos || close == 4 || close > 12) return false;
    uint32_t type = 0;
    for (char c : s.substr(4, close - 4)) {
      int d = HexDigit(c);
      if (d < 0) return false;
      type = type * 16 + uint32_t(d);
    }
    e.type = type;
    if (!ParseHexBytes(s.substr(close + 2), e.data)) return false;
    // regedit writes the texts of these types in UTF-16LE in its Unicode files.
    if (wide && (type == kRegSz || type == kRegExpandSz || type == kRegMultiSz))
      e.data = Utf16leToUtf8(e.data);
    return true;
  }
  return false;
}

}  // namespace

bool ParseRootedKey(std::string_view text, std::string& key, std::string& why) {
  if (text.substr(0, 2) == "\\\\") {
    why = "keys of another machine (\\\\host\\...) cannot be reached from here";
    return false;
  }
  size_t cut = text.find('\\');
  std::string root = FoldName(text.substr(0, cut));
  std::string_view rest = cut == std::string_view::npos ? std::string_view() : text.substr(cut + 1);
  std::string path;
  if (root == "HKLM" || root == "HKEY_LOCAL_MACHINE") {
    path = rest;
  } else if (root == "HKCR" || root == "HKEY_CLASSES_ROOT") {
    path = "HKEY_CLASSES_ROOT\\" + std::string(rest);
  } else if (root == "HKCU" || root == "HKEY_CURRENT_USER" || root == "HKU" ||
             root == "HKEY_USERS" || root == "HKCC" || root == "HKEY_CURRENT_CONFIG") {
    why = "only HKLM and HKCR are kept in this registry";
    return false;
  } else {
    path = text;
  }
  if (!NormalizeKeyPath(path, key, &why)) return false;
  return true;
}

std::string RootedKeyName(std::string_view storedPath) {
  std::string out = "HKEY_LOCAL_MACHINE";
  if (!storedPath.empty()) out += "\\" + std::string(storedPath);
  return out;
}

Status ExportKey(Hive& hive, std::string_view key, std::string& text, std::string& error) {
  text = std::string(kHeader4) + "\n";
  Status st = ExportTree(hive, key, text, error);
  if (st != Status::kOk) text.clear();
  return st;
}

bool ParseRegFile(std::string_view raw, std::vector<RegFileEntry>& entries, std::string& error) {
  entries.clear();
  std::string converted;
  bool wide = false;
  if (raw.substr(0, 2) == "\xFF\xFE") {
    converted = Utf16leToUtf8(raw.substr(2));
    raw = converted;
    wide = true;
  } else if (raw.substr(0, 3) == "\xEF\xBB\xBF") {
    raw.remove_prefix(3);
  }
  std::vector<std::string_view> lines;
  for (size_t pos = 0; pos <= raw.size();) {
    size_t end = raw.find('\n', pos);
    if (end == std::string_view::npos) end = raw.size();
    std::string_view line = raw.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    pos = end + 1;
  }
  auto fail = [&](int line, const std::string& what) {
    error = "line " + std::to_string(line) + ": " + what;
    entries.clear();
    return false;
  };

  size_t i = 0;
  while (i < lines.size() && lines[i].find_first_not_of(" \t") == std::string_view::npos) ++i;
  if (i == lines.size() || (lines[i] != kHeader4 && lines[i] != kHeader5))
    return fail(int(i + 1), "not a registry file (the first line must be REGEDIT4)");
  bool haveKey = false;
  std::string key;
  for (++i; i < lines.size(); ++i) {
    int lineNo = int(i + 1);
    std::string_view line = lines[i];
    size_t start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos || line[start] == ';') continue;
    line.remove_prefix(start);
    if (line[0] == '[') {
      size_t close = line.rfind(']');
      if (close == std::string_view::npos ||
          line.find_first_not_of(" \t", close + 1) != std::string_view::npos)
        return fail(lineNo, "a key line must end with \"]\"");
      std::string_view name = line.substr(1, close - 1);
      bool remove = !name.empty() && name[0] == '-';
      if (remove) name.remove_prefix(1);
      std::string why;
      if (!ParseRootedKey(name, key, why)) return fail(lineNo, why);
      entries.push_back({remove ? RegFileEntry::kDeleteKey : RegFileEntry::kCreateKey, key, "",
                         kRegNone, "", lineNo});
      haveKey = !remove;
      continue;
    }
    if (line[0] != '"' && line[0] != '@') return fail(lineNo, "expected a [key] or a value line");
    if (!haveKey) return fail(lineNo, "a value comes before its [key]");
    RegFileEntry e{RegFileEntry::kSetValue, key, "", kRegNone, "", lineNo};
    size_t pos = 0;
    if (line[0] == '@')
      pos = 1;
    else if (!ParseQuoted(line, pos, e.name))
      return fail(lineNo, "the value name has no closing quote");
    SkipBlanks(line, pos);
    if (pos >= line.size() || line[pos] != '=') return fail(lineNo, "expected \"=\" after the value name");
    ++pos;
    SkipBlanks(line, pos);
    std::string data(line.substr(pos));
    while (!data.empty() && (data.back() == ' ' || data.back() == '\t')) data.pop_back();
    // Hex data may go on over several lines, each but the last ending in a backslash.
    if (data.substr(0, 3) == "hex") {
      while (!data.empty() && data.back() == '\\') {
        data.pop_back();
        if (++i >= lines.size()) return fail(lineNo, "the hex data end with a backslash");
        std::string_view more = lines[i];
        size_t from = more.find_first_not_of(" \t");
        data += from == std::string_view::npos ? std::string_view() : more.substr(from);
        while (!data.empty() && (data.back() == ' ' || data.back() == '\t')) data.pop_back();
      }
    }
    if (!ParseData(data, wide, e)) return fail(lineNo, "bad value data");
    entries.push_back(std::move(e));
  }
  return true;
}

Status ApplyRegFile(Hive& hive, const std::vector<RegFileEntry>& entries, std::string& error) {
  Hive::Transaction change(hive);
  if (change.status() != Status::kOk) {
    error = hive.LastError();
    return change.status();
  }
  for (const RegFileEntry& e : entries) {
    Status st = Status::kOk;
    switch (e.kind) {
      case RegFileEntry::kCreateKey: st = hive.CreateKey(e.key); break;
      case RegFileEntry::kDeleteKey: st = hive.DeleteKey(e.key); break;
      case RegFileEntry::kSetValue: st = hive.SetValue(e.key, e.name, e.type, e.data); break;
      case RegFileEntry::kDeleteValue: st = hive.DeleteValue(e.key, e.name); break;
    }
    // Deleting what is not there is no error, as in regedit.
    if (st == Status::kNotFound &&
        (e.kind == RegFileEntry::kDeleteKey || e.kind == RegFileEntry::kDeleteValue))
      st = Status::kOk;
    if (st != Status::kOk) {
      error = "line " + std::to_string(e.line) + ": " + hive.LastError();
      return st;
    }
  }
  Status st = change.Commit();
  if (st != Status::kOk) error = hive.LastError();
  return st;
}

}  // namespace platform::registry
