// The structure of a MIME message (RFC 2045-2049) held in memory: the walk finds every
// leaf part and every attached message and hands each to a handler, in order, with its
// transfer encoding and the file name its sender gave. It reads no file and writes none.
//
// It reads mail as mail programs show it rather than as the RFCs would reject it: line
// ends may be CR LF, LF or (for a whole text) CR; a missing final boundary ends the part
// at the end of the text; a multipart whose boundary never appears is read as one part;
// lines before the first header field of the message (an mbox "From " line, an HTTP
// request line) are passed over.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace mime {

// Multiparts nested deeper than this are handed out whole, headers included, as one
// message part, so the engine opens them one level further down.
inline constexpr int kMaxDepth = 32;
// Entities (parts of any kind, multiparts included) read from one message; the rest of a
// message with more is left unread.
inline constexpr size_t kMaxEntities = 10000;
// Bytes kept of each header field that matters (Content-Type and the like).
inline constexpr size_t kMaxFieldBytes = 65536;

enum class Transfer { kIdentity, kBase64, kQuotedPrintable, kUuencode };

enum class PartKind {
  kLeaf,     // an ordinary part: its decoded body is the content
  kMessage,  // message/rfc822: its decoded body is a whole message
  kTooDeep,  // a multipart below kMaxDepth: headers and body as they stand
};

struct Part {
  PartKind kind = PartKind::kLeaf;
  Transfer transfer = Transfer::kIdentity;
  std::string type;  // "text/plain" when the part has no Content-Type
  std::string name;  // file name from Content-Disposition or Content-Type, UTF-8; may be ""
  const uint8_t* data = nullptr;
  size_t size = 0;
  unsigned index = 0;  // 1 for the first part handed out
};

class PartHandler {
 public:
  virtual ~PartHandler() = default;
  // False stops the walk (no room for more output).
  virtual bool OnPart(const Part& part) = 0;
};

struct WalkResult {
  unsigned parts = 0;      // parts handed out
  bool entityLimit = false;  // the message had more than kMaxEntities entities
};

WalkResult Walk(const uint8_t* data, size_t size, PartHandler& handler);

}  // namespace mime
