#include "plugins/xmail/mime.h"

#include <cstring>
#include <string_view>
#include <vector>

#include "plugins/xmail/fields.h"

namespace mime {
namespace {

// Boundaries longer than this are not real (RFC 2046 allows 70).
constexpr size_t kMaxBoundary = 256;

struct Headers {
  std::string type, disposition, transfer;
  bool hasType = false, hasDisposition = false, hasTransfer = false;
};

bool IsBlank(uint8_t c) { return c == ' ' || c == '\t'; }

// "Name:" (blanks allowed before the colon): the length of the name, or 0.
size_t FieldNameLength(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && uint8_t(line[i]) > 32 && uint8_t(line[i]) < 127 && line[i] != ':') ++i;
  size_t name = i;
  while (i < line.size() && IsBlank(uint8_t(line[i]))) ++i;
  return name > 0 && i < line.size() && line[i] == ':' ? name : 0;
}

bool NameIs(std::string_view line, size_t length, const char* want) {
  if (std::strlen(want) != length) return false;
  for (size_t i = 0; i < length; ++i) {
    char c = line[i];
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (c != want[i]) return false;
  }
  return true;
}

void AppendCapped(std::string& value, std::string_view text) {
  if (value.size() < kMaxFieldBytes) value.append(text.substr(0, kMaxFieldBytes - value.size()));
}

Transfer TransferOf(const std::string& field) {
  std::string t = ParseFieldValue(field).token;
  if (t == "base64") return Transfer::kBase64;
  if (t == "quoted-printable") return Transfer::kQuotedPrintable;
  if (t == "x-uuencode" || t == "x-uue" || t == "uuencode" || t == "uue") return Transfer::kUuencode;
  return Transfer::kIdentity;
}

class Walker {
 public:
  Walker(const uint8_t* data, size_t size, PartHandler& handler)
      : d_(data), n_(size), handler_(handler) {
    // A text without a single line feed has CR line ends (or only one line).
    eol_ = size && !std::memchr(data, '\n', size) ? '\r' : '\n';
  }

  WalkResult Run() {
    Entity(0, 0, true);
    return result_;
  }

 private:
  size_t LineEnd(size_t pos) const {
    const void* e = std::memchr(d_ + pos, eol_, n_ - pos);
    return e ? size_t(static_cast<const uint8_t*>(e) - d_) : n_;
  }
  size_t NextLine(size_t pos) const {
    size_t e = LineEnd(pos);
    return e < n_ ? e + 1 : n_;
  }
  // The line at pos without its line end and trailing CRs.
  std::string_view Line(size_t pos) const {
    size_t e = LineEnd(pos);
    while (e > pos && d_[e - 1] == '\r') --e;
    return std::string_view(reinterpret_cast<const char*>(d_ + pos), e - pos);
  }

  // The level (index into bounds_) whose delimiter the line at pos is, or -1. An inner
  // boundary is tried first. `close` tells a closing delimiter ("--boundary--").
  int BoundaryAt(size_t pos, bool& close) const {
    std::string_view line = Line(pos);
    if (line.size() < 2 || line[0] != '-' || line[1] != '-') return -1;
    line.remove_prefix(2);
    for (size_t level = bounds_.size(); level-- > 0;) {
      const std::string& b = bounds_[level];
      if (line.size() < b.size() || line.compare(0, b.size(), b) != 0) continue;
      std::string_view rest = line.substr(b.size());
      if (rest.size() >= 2 && rest[0] == '-' && rest[1] == '-') {
        close = true;
        return int(level);
      }
      size_t i = 0;
      while (i < rest.size() && IsBlank(uint8_t(rest[i]))) ++i;
      if (i == rest.size()) {
        close = false;
        return int(level);
      }
    }
    return -1;
  }

  // The first delimiter line of any open level at or after the line start pos; n_ when
  // there is none.
  size_t FindBoundary(size_t pos, int& level, bool& close) const {
    level = -1;
    if (bounds_.empty()) return n_;
    if ((level = BoundaryAt(pos, close)) >= 0) return pos;
    // Candidates are "--" right after a line end. Encoded bodies hold no "-" at all, so
    // a search for that one byte passes over them fastest.
    for (size_t i = pos; i + 1 < n_;) {
      const void* hit = std::memchr(d_ + i, '-', n_ - i - 1);
      if (!hit) break;
      size_t at = size_t(static_cast<const uint8_t*>(hit) - d_);
      if (d_[at + 1] == '-' && at > pos && d_[at - 1] == uint8_t(eol_) && (level = BoundaryAt(at, close)) >= 0)
        return at;
      i = at + 2;
    }
    level = -1;
    return n_;
  }

  // The end of a body that a delimiter at `delimiter` follows: the line break before the
  // delimiter belongs to it.
  size_t BodyEnd(size_t body, size_t delimiter) const {
    if (delimiter >= n_) return n_;
    size_t e = delimiter;
    if (e > body && d_[e - 1] == uint8_t(eol_)) --e;
    if (eol_ == '\n' && e > body && d_[e - 1] == '\r') --e;
    return e;
  }

  // Reads the header block at pos. Returns where the body starts, or the position of a
  // delimiter that ends the entity before any body (then *delimiter is set).
  size_t ReadHeaders(size_t pos, bool top, Headers& h, bool* delimiter) const {
    std::string* current = nullptr;  // the field being unfolded, when it is one we keep
    bool sawField = false;
    *delimiter = false;
    while (pos < n_) {
      std::string_view line = Line(pos);
      size_t next = NextLine(pos);
      if (line.empty()) return next;
      bool close;
      if (line[0] == '-' && BoundaryAt(pos, close) >= 0) {
        *delimiter = true;
        return pos;
      }
      if (IsBlank(uint8_t(line[0])) && sawField) {
        if (current) AppendCapped(*current, line);
        pos = next;
        continue;
      }
      size_t nameLength = FieldNameLength(line);
      if (nameLength == 0) {
        // What precedes the message's first field (an mbox "From " line, an HTTP request
        // line) is no part of it; elsewhere a line that is no field starts the body.
        if (top && !sawField) {
          pos = next;
          continue;
        }
        return pos;
      }
      sawField = true;
      current = nullptr;
      std::string* slot = nullptr;
      bool* seen = nullptr;
      if (NameIs(line, nameLength, "content-type")) slot = &h.type, seen = &h.hasType;
      else if (NameIs(line, nameLength, "content-disposition")) slot = &h.disposition, seen = &h.hasDisposition;
      else if (NameIs(line, nameLength, "content-transfer-encoding")) slot = &h.transfer, seen = &h.hasTransfer;
      // A repeated field: the first one counts.
      if (slot && !*seen) {
        *seen = true;
        current = slot;
        AppendCapped(*current, line.substr(line.find(':') + 1));
      }
      pos = next;
    }
    return n_;
  }

  bool Hand(PartKind kind, Transfer transfer, std::string type, std::string name, size_t from, size_t to) {
    Part part;
    part.kind = kind;
    part.transfer = transfer;
    part.type = std::move(type);
    part.name = std::move(name);
    part.data = d_ + from;
    part.size = to - from;
    part.index = ++result_.parts;
    if (!handler_.OnPart(part)) stop_ = true;
    return !stop_;
  }

  // Reads one entity from pos; returns the position of the delimiter of an enclosing
  // multipart that ends it, or n_.
  size_t Entity(size_t pos, int depth, bool top) {
    if (stop_) return n_;
    if (++entities_ > kMaxEntities) {
      result_.entityLimit = true;
      stop_ = true;
      return n_;
    }
    const size_t start = pos;
    Headers h;
    bool delimiter;
    const size_t body = ReadHeaders(pos, top, h, &delimiter);
    if (delimiter) return body;

    FieldValue type = ParseFieldValue(h.type);
    if (type.token.empty() || type.token.find('/') == std::string::npos) type.token = "text/plain";
    std::string boundary;
    for (const Param& p : type.params)
      if (p.name == "boundary") {
        boundary = p.value;
        break;
      }
    int level;
    bool close;

    if (type.token.compare(0, 10, "multipart/") == 0 && !boundary.empty() && boundary.size() <= kMaxBoundary) {
      if (depth >= kMaxDepth) {
        size_t end = FindBoundary(body, level, close);
        Hand(PartKind::kTooDeep, Transfer::kIdentity, type.token, "", start, BodyEnd(body, end));
        return end;
      }
      bounds_.push_back(boundary);
      const int own = int(bounds_.size()) - 1;
      size_t at = FindBoundary(body, level, close);
      if (level == own) {
        // The preamble before the first delimiter is no part.
        while (!stop_) {
          if (close) {
            // The epilogue after the closing delimiter is passed over too.
            bounds_.pop_back();
            return FindBoundary(NextLine(at), level, close);
          }
          at = Entity(NextLine(at), depth + 1, false);
          if (at >= n_) break;  // no closing delimiter: the text ends the multipart
          if (BoundaryAt(at, close) != own) {
            bounds_.pop_back();
            return at;
          }
        }
        bounds_.pop_back();
        return n_;
      }
      // Not one delimiter of its own: the body is read as a single part.
      bounds_.pop_back();
    }

    size_t end = FindBoundary(body, level, close);
    std::string name;
    if (!GetParam(ParseFieldValue(h.disposition), "filename", name)) GetParam(type, "name", name);
    const bool message = type.token == "message/rfc822" || type.token == "message/global";
    Hand(message ? PartKind::kMessage : PartKind::kLeaf, TransferOf(h.transfer), type.token, std::move(name),
         body, BodyEnd(body, end));
    return end;
  }

  const uint8_t* d_;
  size_t n_;
  char eol_;
  PartHandler& handler_;
  std::vector<std::string> bounds_;  // open multiparts, outermost first
  size_t entities_ = 0;
  bool stop_ = false;
  WalkResult result_;
};

}  // namespace

WalkResult Walk(const uint8_t* data, size_t size, PartHandler& handler) {
  return Walker(data, size, handler).Run();
}

}  // namespace mime
