#include "plugins/xb64/runs.h"

#include <cstring>
#include <string_view>

#include "plugins/xmail/codec.h"

namespace b64 {
namespace {

bool IsBlank(uint8_t c) { return c == ' ' || c == '\t' || c == '\r'; }

struct Line {
  size_t begin, end;  // the text without surrounding blanks
  size_t next;        // start of the following line
};

// Length of the base64 text of a line, or 0 when the line holds anything else. At most
// two "=" end it; *padded tells whether there was one.
size_t Base64Length(const uint8_t* p, size_t n, bool* padded) {
  size_t i = 0;
  while (i < n && mailcodec::Base64Value(p[i]) != mailcodec::kNotBase64) ++i;
  size_t letters = i;
  while (i < n && p[i] == '=' && i - letters < 2) ++i;
  *padded = i > letters;
  return i == n && letters > 0 ? n : 0;
}

// The name of a "begin-base64 <mode> <name>" line (the rest of the line after the
// mode), or "".
std::string BeginName(const uint8_t* p, size_t n) {
  std::string_view line(reinterpret_cast<const char*>(p), n);
  if (line.size() < 13 || line.compare(0, 13, "begin-base64 ") != 0) return {};
  size_t mode = line.find_first_not_of(" \t", 13);
  size_t gap = mode == std::string_view::npos ? mode : line.find_first_of(" \t", mode);
  size_t name = gap == std::string_view::npos ? gap : line.find_first_not_of(" \t", gap);
  return name == std::string_view::npos ? std::string() : std::string(line.substr(name));
}

class Finder {
 public:
  Finder(const uint8_t* data, size_t size, size_t maxRuns) : d_(data), n_(size), max_(maxRuns) {}

  std::vector<Run> Find() {
    std::string pendingName;
    for (size_t pos = 0; pos < n_ && runs_.size() < max_;) {
      Line line = LineAt(pos);
      bool padded;
      size_t len = Base64Length(d_ + line.begin, line.end - line.begin, &padded);
      if (len > 0) {
        if (active_ && !closed_ && len <= width_) {
          ++lines_;
          end_ = line.end;
          closed_ = len < width_ || padded;
        } else {
          Finish();
          Start(line, len, padded, pendingName);
        }
        pendingName.clear();
      } else {
        Finish();
        DataUris(line);
        pendingName = BeginName(d_ + line.begin, line.end - line.begin);
      }
      pos = line.next;
    }
    Finish();
    return std::move(runs_);
  }

 private:
  Line LineAt(size_t pos) const {
    const void* nl = std::memchr(d_ + pos, '\n', n_ - pos);
    size_t end = nl ? size_t(static_cast<const uint8_t*>(nl) - d_) : n_;
    Line line{pos, end, nl ? end + 1 : n_};
    while (line.begin < line.end && IsBlank(d_[line.begin])) ++line.begin;
    while (line.end > line.begin && IsBlank(d_[line.end - 1])) --line.end;
    return line;
  }

  void Start(const Line& line, size_t len, bool padded, const std::string& name) {
    active_ = true;
    begin_ = line.begin;
    end_ = line.end;
    width_ = len;
    lines_ = 1;
    closed_ = padded;
    name_ = name;
  }

  void Finish() {
    if (!active_) return;
    active_ = false;
    bool take = !name_.empty() || (lines_ >= 2 && width_ >= kMinLine && width_ % 4 == 0) ||
                (lines_ == 1 && width_ >= kMinSingleLine);
    if (take && runs_.size() < max_) runs_.push_back({begin_, end_, name_});
  }

  // ";base64," (any case) followed by base64 text, as data URIs write it.
  void DataUris(const Line& line) {
    static constexpr char kMark[] = ";base64,";
    const size_t markLen = sizeof kMark - 1;
    for (size_t i = line.begin; i + markLen <= line.end && runs_.size() < max_; ++i) {
      if (d_[i] != ';' || strncasecmp(reinterpret_cast<const char*>(d_ + i), kMark, markLen) != 0) continue;
      size_t s = i + markLen, e = s;
      while (e < line.end && mailcodec::Base64Value(d_[e]) != mailcodec::kNotBase64) ++e;
      size_t letters = e - s;
      while (e < line.end && d_[e] == '=' && e - s - letters < 2) ++e;
      if (letters >= kMinDataUri) runs_.push_back({s, e, {}});
      i = e - 1;
    }
  }

  const uint8_t* d_;
  size_t n_, max_;
  std::vector<Run> runs_;
  bool active_ = false, closed_ = false;
  size_t begin_ = 0, end_ = 0, width_ = 0, lines_ = 0;
  std::string name_;
};

}  // namespace

std::vector<Run> FindRuns(const uint8_t* data, size_t size, size_t maxRuns) {
  return Finder(data, size, maxRuns).Find();
}

}  // namespace b64
