// The command language: splitting, options and member patterns.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <new>

#include "plugins/xtar/arcx.h"

namespace arcx {
namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool IsCont(uint8_t b) { return (b & 0xC0) == 0x80; }

size_t Utf8Length(const uint8_t* p, size_t left) {
  uint8_t b = p[0];
  if (b < 0xC2 || b > 0xF4) return 0;
  size_t n = b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  if (left < n) return 0;
  for (size_t i = 1; i < n; ++i)
    if (!IsCont(p[i])) return 0;
  if (b == 0xE0 && p[1] < 0xA0) return 0;  // overlong
  if (b == 0xED && p[1] > 0x9F) return 0;  // surrogates
  if (b == 0xF0 && p[1] < 0x90) return 0;  // overlong
  if (b == 0xF4 && p[1] > 0x8F) return 0;  // beyond U+10FFFF
  return n;
}

// Splits `text` into `out`; "@file" tokens are expanded only when `expand` is set.
void SplitInto(std::string_view text, bool expand, std::vector<std::string>& out) {
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && IsBlank(text[i])) ++i;
    if (i >= text.size()) break;
    std::string token;
    bool quoted = false;
    while (i < text.size()) {
      char c = text[i];
      if (c == '"') {
        quoted = !quoted;
        ++i;
        continue;
      }
      if (!quoted && IsBlank(c)) break;
      size_t n = CharLength(text.data() + i, text.size() - i);
      token.append(text.data() + i, n);
      i += n;
    }
    if (expand && !token.empty() && token[0] == '@') {
      std::ifstream in(token.substr(1), std::ios::binary);
      if (!in) throw CArcxException("commandline split error", kErrArguments);
      std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (in.bad()) throw CArcxException("commandline split error", kErrArguments);
      SplitInto(content, false, out);
      continue;
    }
    out.push_back(std::move(token));
  }
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

size_t CharLength(const char* p, size_t left) {
  if (left == 0) return 0;
  const uint8_t* u = reinterpret_cast<const uint8_t*>(p);
  if (u[0] < 0x80) return 1;
  if (size_t n = Utf8Length(u, left)) return n;
  bool lead = (u[0] >= 0x81 && u[0] <= 0x9F) || (u[0] >= 0xE0 && u[0] <= 0xFC);
  if (lead && left >= 2 && ((u[1] >= 0x40 && u[1] <= 0x7E) || (u[1] >= 0x80 && u[1] <= 0xFC)))
    return 2;
  return 1;
}

bool EndsWithSeparator(std::string_view text) {
  size_t last = std::string_view::npos;
  for (size_t i = 0; i < text.size(); i += CharLength(text.data() + i, text.size() - i)) last = i;
  return last != std::string_view::npos && last == text.size() - 1 &&
         (text[last] == '/' || text[last] == '\\');
}

std::vector<std::string> SplitCommandLine(std::string_view line) {
  std::vector<std::string> tokens;
  try {
    SplitInto(line, true, tokens);
  } catch (const std::bad_alloc&) {
    throw CArcxException("commandline split error", kErrArguments);
  }
  return tokens;
}

Command ParseCommand(const std::vector<std::string>& tokens) {
  Command cmd;
  std::string folder;
  bool haveArchive = false;
  size_t t = 0;

  // Reads the single-letter options of one token, starting after its first character.
  auto letters = [&](const std::string& token) {
    for (size_t i = 1; i < token.size(); ++i) {
      char c = token[i];
      switch (c) {
        case 'x': case 'p': case 'l': case 'c':
          cmd.command = c;
          break;
        case 'o':
          if (t + 1 >= tokens.size())
            throw CArcxException("'o' follow no directory name", kErrArguments);
          folder = tokens[++t];
          break;
        case 'z': case 'Z': case 'B':
          cmd.compression = c == 'z' ? Compression::kGzip
                            : c == 'Z' ? Compression::kCompress : Compression::kBzip2;
          cmd.level = c == 'B' ? 9 : 6;
          if (i + 1 < token.size() && IsDigit(token[i + 1])) cmd.level = token[++i] - '0';
          break;
        case 'G':
          cmd.bareCompressed = true;
          break;
        case 'A':
          if (i + 1 < token.size()) ++i;
          break;
        case 'U':
          if (i + 1 < token.size() && IsDigit(token[i + 1])) ++i;
          break;
        case 'N': case 'b':
          if (t + 1 < tokens.size()) ++t;
          break;
        case 'I': case 'S': case 'V': case 'a': case 'e': case 'f': case 'g': case 'v':
          break;
        default:
          throw CArcxException("Invalid Arguments", kErrArguments);
      }
    }
  };

  auto longOption = [&](const std::string& token) {
    std::string name = token.substr(2);
    int value = 0;
    size_t eq = name.find('=');
    if (eq != std::string::npos) {
      value = std::atoi(name.c_str() + eq + 1);
      name.resize(eq);
    }
    if (name == "use-directory") {
      cmd.useDirectory = value != 0;
    } else if (name == "display-dialog") {
      cmd.displayDialog = value != 0;
    } else if (name == "message-loop") {
      cmd.messageLoop = value != 0;
    } else if (name == "bzip2") {
      cmd.compression = Compression::kBzip2;
      cmd.level = value;
    }
  };

  if (!tokens.empty()) {
    letters(tokens[0]);
    for (++t; t < tokens.size(); ++t) {
      const std::string& token = tokens[t];
      if (!token.empty() && token[0] == '-') {
        if (token.size() >= 2 && token[1] == '-')
          longOption(token);
        else
          letters(token);
      } else if (!haveArchive) {
        cmd.archive = token;
        haveArchive = true;
      } else if (EndsWithSeparator(token)) {
        folder = token;
      } else {
        cmd.patterns.push_back(Pattern{folder, token});
      }
    }
  }

  if (cmd.command == 0) throw CArcxException("Command not specified.", kErrArguments);
  if (!haveArchive) throw CArcxException("Archive File is not specified.", kErrNoFile);
  if (cmd.patterns.empty()) {
    if (cmd.command == 'c') throw CArcxException("no file to archive is specified.", kErrNoFile);
    cmd.patterns.push_back(Pattern{folder, "*"});
  }
  return cmd;
}

bool MatchPattern(std::string_view pattern, std::string_view name) {
  auto sep = [](char c) { return c == '/' || c == '\\'; };
  size_t p = 0, n = 0;
  size_t starP = std::string_view::npos, starN = 0;
  while (n < name.size()) {
    size_t nl = CharLength(name.data() + n, name.size() - n);
    if (p < pattern.size()) {
      size_t pl = CharLength(pattern.data() + p, pattern.size() - p);
      char pc = pattern[p];
      if (pl == 1 && pc == '*') {
        starP = ++p;
        starN = n;
        continue;
      }
      bool same = false;
      if (pl == 1 && pc == '?') {
        same = true;
      } else if (pl == 1 && nl == 1 && sep(pc) && sep(name[n])) {
        same = true;
      } else {
        same = pl == nl && pattern.compare(p, pl, name.substr(n, nl)) == 0;
      }
      if (same) {
        p += pl;
        n += nl;
        continue;
      }
    }
    if (starP == std::string_view::npos) return false;
    // Let the last "*" take one more character and try again from there.
    starN += CharLength(name.data() + starN, name.size() - starN);
    n = starN;
    p = starP;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace arcx
