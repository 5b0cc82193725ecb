#include "plugins/x7z/archive.h"

#include <cstring>
#include <new>

#include "plugins/common/bytes.h"
#include "plugins/common/crc.h"
#include "plugins/x7z/bcj.h"
#include "plugins/x7z/lzma.h"

namespace x7z {
namespace {

constexpr uint8_t kSignature[6] = {'7', 'z', 0xBC, 0xAF, 0x27, 0x1C};
constexpr size_t kSignatureHeaderSize = 32;

enum Id : uint64_t {
  kEnd = 0x00,
  kHeader = 0x01,
  kArchiveProperties = 0x02,
  kAdditionalStreamsInfo = 0x03,
  kMainStreamsInfo = 0x04,
  kFilesInfo = 0x05,
  kPackInfo = 0x06,
  kUnpackInfo = 0x07,
  kSubStreamsInfo = 0x08,
  kSize = 0x09,
  kCrc = 0x0A,
  kFolder = 0x0B,
  kCodersUnpackSize = 0x0C,
  kNumUnpackStream = 0x0D,
  kEmptyStream = 0x0E,
  kEmptyFile = 0x0F,
  kName = 0x11,
  kMTime = 0x14,
  kWinAttributes = 0x15,
  kEncodedHeader = 0x17,
};

// Coders and streams per folder beyond any layout this decoder takes.
constexpr uint64_t kMaxCoders = 64;
constexpr uint64_t kMaxCoderStreams = 64;
constexpr uint32_t kDirectoryAttribute = 0x10;

const uint8_t kMethodLzma[] = {0x03, 0x01, 0x01};
const uint8_t kMethodBcj[] = {0x03, 0x03, 0x01, 0x03};
const uint8_t kMethodBcj2[] = {0x03, 0x03, 0x01, 0x1B};

enum class Method { kCopy, kLzma, kBcj, kBcj2, kOther };

Method MethodOf(const Coder& c) {
  auto is = [&](const uint8_t* id, size_t n) {
    return c.method.size() == n && std::memcmp(c.method.data(), id, n) == 0;
  };
  if (c.method.empty() || (c.method.size() == 1 && c.method[0] == 0)) return Method::kCopy;
  if (is(kMethodLzma, sizeof kMethodLzma)) return Method::kLzma;
  if (is(kMethodBcj, sizeof kMethodBcj)) return Method::kBcj;
  if (is(kMethodBcj2, sizeof kMethodBcj2)) return Method::kBcj2;
  return Method::kOther;
}

// Header reading: a failed read anywhere leaves the reader not ok, which is a structure
// error; the first other error found is kept.
class HeaderReader {
 public:
  HeaderReader(const uint8_t* p, size_t n) : r_(p, n) {}

  int error() const { return error_ ? error_ : (r_.ok() ? kOk : kArchiveError); }
  bool failed() const { return error() != kOk; }
  void Fail(int code) {
    if (!error_) error_ = code;
  }
  size_t remaining() const { return r_.remaining(); }

  uint8_t Byte() { return r_.u8(); }
  uint32_t U32() { return r_.u32le(); }
  uint64_t U64() { return r_.u64le(); }
  const uint8_t* Bytes(size_t n) { return r_.bytes(n); }
  bool Skip(uint64_t n) {
    if (n > r_.remaining()) {
      Fail(kArchiveError);
      return false;
    }
    return r_.skip(size_t(n));
  }

  // The variable-length number of the format: the leading 1 bits of the first byte
  // tell how many bytes follow.
  uint64_t Number() {
    uint8_t first = r_.u8();
    uint8_t mask = 0x80;
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i) {
      if ((first & mask) == 0) {
        uint64_t high = first & (mask - 1u);
        return value + (high << (8 * i));
      }
      value |= uint64_t(r_.u8()) << (8 * i);
      mask >>= 1;
    }
    return value;
  }
  // A count of things that each take at least `unit` bytes of what is left (so no count
  // can make us allocate more than the header could describe).
  uint64_t Count(uint64_t unitBits = 8, uint64_t extra = 0) {
    uint64_t n = Number();
    uint64_t most = uint64_t(r_.remaining()) * 8 / unitBits + extra;
    if (n > most) {
      Fail(kArchiveError);
      return 0;
    }
    return n;
  }
  uint64_t Id() { return Number(); }

  std::vector<uint8_t> BitVector(uint64_t n) {
    std::vector<uint8_t> v;
    if (n > uint64_t(r_.remaining()) * 8) {
      Fail(kArchiveError);
      return v;
    }
    v.resize(size_t(n));
    uint8_t b = 0;
    for (size_t i = 0; i < n; ++i) {
      if ((i & 7) == 0) b = r_.u8();
      v[i] = (b >> (7 - (i & 7))) & 1;
    }
    return v;
  }
  // "All defined" byte, or a bit vector.
  std::vector<uint8_t> DefinedVector(uint64_t n) {
    uint8_t all = r_.u8();
    if (all) return std::vector<uint8_t>(size_t(n), 1);  // n is a count already bounded
    return BitVector(n);
  }
  void Digests(uint64_t n, std::vector<uint8_t>& defined, std::vector<uint32_t>& crcs) {
    defined = DefinedVector(n);
    crcs.assign(defined.size(), 0);
    for (size_t i = 0; i < defined.size() && !failed(); ++i)
      if (defined[i]) crcs[i] = U32();
  }

 private:
  plugin::ByteReader r_;
  int error_ = kOk;
};

void ReadPackInfo(HeaderReader& r, StreamsInfo& si) {
  si.packPos = r.Number();
  uint64_t n = r.Count();
  uint64_t id = r.Id();
  if (id == kSize) {
    si.packSizes.resize(size_t(n));
    for (auto& s : si.packSizes) s = r.Number();
    id = r.Id();
  } else {
    r.Fail(kArchiveError);
  }
  if (id == kCrc) {
    std::vector<uint8_t> defined;
    std::vector<uint32_t> crcs;
    r.Digests(n, defined, crcs);
    id = r.Id();
  }
  if (id != kEnd) r.Fail(kArchiveError);
}

void ReadFolder(HeaderReader& r, Folder& f) {
  uint64_t numCoders = r.Number();
  if (numCoders == 0) return r.Fail(kArchiveError);
  if (numCoders > kMaxCoders) return r.Fail(kUnsupported);
  f.coders.resize(size_t(numCoders));
  uint64_t totalIn = 0, totalOut = 0;
  for (Coder& c : f.coders) {
    uint8_t flags = r.Byte();
    if (flags & 0xC0) return r.Fail(kUnsupported);  // alternative methods
    size_t idSize = flags & 0x0F;
    const uint8_t* id = r.Bytes(idSize);
    if (!id) return;
    c.method.assign(id, id + idSize);
    if (flags & 0x10) {
      uint64_t in = r.Number(), out = r.Number();
      if (in > kMaxCoderStreams || out > kMaxCoderStreams) return r.Fail(kUnsupported);
      c.numIn = uint32_t(in);
      c.numOut = uint32_t(out);
    }
    if (flags & 0x20) {
      uint64_t size = r.Number();
      if (size > r.remaining()) return r.Fail(kArchiveError);
      const uint8_t* p = r.Bytes(size_t(size));
      if (!p) return;
      c.props.assign(p, p + size);
    }
    totalIn += c.numIn;
    totalOut += c.numOut;
  }
  if (totalOut == 0 || r.failed()) return r.Fail(kArchiveError);
  uint64_t numBindPairs = totalOut - 1;
  if (numBindPairs > totalIn) return r.Fail(kArchiveError);
  f.bindPairs.resize(size_t(numBindPairs));
  for (BindPair& bp : f.bindPairs) {
    uint64_t in = r.Number(), out = r.Number();
    if (in >= totalIn || out >= totalOut) return r.Fail(kArchiveError);
    bp.in = uint32_t(in);
    bp.out = uint32_t(out);
  }
  uint64_t numPacked = totalIn - numBindPairs;
  if (numPacked == 0) return r.Fail(kArchiveError);
  if (numPacked == 1) {
    for (uint32_t i = 0; i < totalIn; ++i) {
      bool bound = false;
      for (const BindPair& bp : f.bindPairs) bound |= bp.in == i;
      if (!bound) {
        f.packed.push_back(i);
        break;
      }
    }
    if (f.packed.empty()) return r.Fail(kArchiveError);
  } else {
    for (uint64_t i = 0; i < numPacked; ++i) {
      uint64_t idx = r.Number();
      if (idx >= totalIn) return r.Fail(kArchiveError);
      f.packed.push_back(uint32_t(idx));
    }
  }
  f.unpackSizes.resize(size_t(totalOut));
}

void ReadUnpackInfo(HeaderReader& r, StreamsInfo& si) {
  if (r.Id() != kFolder) return r.Fail(kArchiveError);
  uint64_t n = r.Count();
  if (r.Byte() != 0) return r.Fail(kUnsupported);  // folders kept in another stream
  si.folders.resize(size_t(n));
  for (Folder& f : si.folders) {
    ReadFolder(r, f);
    if (r.failed()) return;
  }
  if (r.Id() != kCodersUnpackSize) return r.Fail(kArchiveError);
  for (Folder& f : si.folders)
    for (uint64_t& s : f.unpackSizes) s = r.Number();
  uint64_t id = r.Id();
  if (id == kCrc) {
    std::vector<uint8_t> defined;
    std::vector<uint32_t> crcs;
    r.Digests(n, defined, crcs);
    for (size_t i = 0; i < si.folders.size() && i < defined.size(); ++i) {
      si.folders[i].crcDefined = defined[i] != 0;
      si.folders[i].crc = crcs[i];
    }
    id = r.Id();
  }
  if (id != kEnd) r.Fail(kArchiveError);
}

void ReadSubStreamsInfo(HeaderReader& r, StreamsInfo& si) {
  uint64_t id = r.Id();
  if (id == kNumUnpackStream) {
    for (Folder& f : si.folders) f.numSubStreams = r.Count(8, 1);
    id = r.Id();
  }
  if (r.failed()) return;
  uint64_t total = 0;
  for (const Folder& f : si.folders) {
    total += f.numSubStreams;
    // Each sub-stream beyond a folder's first needs a size, one byte at least.
    if (total > r.remaining() + si.folders.size()) return r.Fail(kArchiveError);
  }
  bool haveSizes = id == kSize;
  for (const Folder& f : si.folders) {
    if (f.numSubStreams == 0) continue;
    uint64_t folderSize = f.unpackSize();
    uint64_t sum = 0;
    if (f.numSubStreams > 1 && !haveSizes) return r.Fail(kArchiveError);
    for (uint64_t j = 1; j < f.numSubStreams; ++j) {
      uint64_t s = r.Number();
      if (s > folderSize - sum) return r.Fail(kArchiveError);
      sum += s;
      si.subSizes.push_back(s);
    }
    si.subSizes.push_back(folderSize - sum);
  }
  if (haveSizes) id = r.Id();

  uint64_t unknown = 0;
  for (const Folder& f : si.folders)
    if (!(f.numSubStreams == 1 && f.crcDefined)) unknown += f.numSubStreams;
  std::vector<uint8_t> defined;
  std::vector<uint32_t> crcs;
  if (id == kCrc) {
    r.Digests(unknown, defined, crcs);
    id = r.Id();
  }
  if (r.failed()) return;
  size_t k = 0;
  for (const Folder& f : si.folders) {
    if (f.numSubStreams == 1 && f.crcDefined) {
      si.subCrcDefined.push_back(1);
      si.subCrcs.push_back(f.crc);
      continue;
    }
    for (uint64_t j = 0; j < f.numSubStreams; ++j, ++k) {
      bool d = k < defined.size() && defined[k];
      si.subCrcDefined.push_back(d);
      si.subCrcs.push_back(d ? crcs[k] : 0);
    }
  }
  if (id != kEnd) r.Fail(kArchiveError);
}

void ReadStreamsInfo(HeaderReader& r, StreamsInfo& si) {
  uint64_t id = r.Id();
  if (id == kPackInfo) {
    ReadPackInfo(r, si);
    id = r.Id();
  }
  if (r.failed()) return;
  if (id == kUnpackInfo) {
    ReadUnpackInfo(r, si);
    id = r.Id();
  }
  if (r.failed()) return;
  if (id == kSubStreamsInfo) {
    ReadSubStreamsInfo(r, si);
    id = r.Id();
  } else {
    for (const Folder& f : si.folders) {
      si.subSizes.push_back(f.unpackSize());
      si.subCrcDefined.push_back(f.crcDefined);
      si.subCrcs.push_back(f.crc);
    }
  }
  if (r.failed()) return;
  if (id != kEnd) return r.Fail(kArchiveError);

  // Where each folder's packed streams start, and where each of them lies in the file.
  size_t next = 0;
  for (Folder& f : si.folders) {
    f.firstPackStream = next;
    if (f.packed.size() > si.packSizes.size() - next) return r.Fail(kArchiveError);
    next += f.packed.size();
  }
  uint64_t offset = kSignatureHeaderSize + si.packPos;
  if (offset < si.packPos) return r.Fail(kArchiveError);
  for (uint64_t s : si.packSizes) {
    si.packOffsets.push_back(offset);
    if (offset + s < offset) return r.Fail(kArchiveError);
    offset += s;
  }
}

void ReadFilesInfo(HeaderReader& r, Archive& a) {
  const StreamsInfo& si = a.streams;
  // A file takes a sub-stream or, without one, at least its name's terminator.
  uint64_t numFiles = r.Count(16, si.subSizes.size());
  if (r.failed()) return;
  std::vector<Entry>& files = a.entries;
  files.resize(size_t(numFiles));
  std::vector<uint8_t> emptyStream(files.size(), 0), emptyFile;
  std::vector<uint8_t> attribDefined;
  std::vector<uint32_t> attribs(files.size(), 0);
  for (;;) {
    uint64_t type = r.Id();
    if (r.failed()) return;
    if (type == kEnd) break;
    uint64_t size = r.Number();
    if (size > r.remaining()) return r.Fail(kArchiveError);
    const uint8_t* body = r.Bytes(size_t(size));
    HeaderReader p(body, size_t(size));
    switch (type) {
      case kEmptyStream:
        emptyStream = p.BitVector(numFiles);
        break;
      case kEmptyFile: {
        size_t numEmpty = 0;
        for (uint8_t e : emptyStream) numEmpty += e;
        emptyFile = p.BitVector(numEmpty);
        break;
      }
      case kName: {
        if (p.Byte() != 0) return r.Fail(kUnsupported);
        for (Entry& e : files) {
          size_t units = 0;
          const uint8_t* start = body + (size - p.remaining());
          for (;;) {
            const uint8_t* u = p.Bytes(2);
            if (!u) return r.Fail(kArchiveError);
            if (u[0] == 0 && u[1] == 0) break;
            ++units;
          }
          if (!Utf16ToUtf8(start, units, e.name)) return r.Fail(kArchiveError);
        }
        break;
      }
      case kMTime: {
        std::vector<uint8_t> defined = p.DefinedVector(numFiles);
        if (p.Byte() != 0) return r.Fail(kUnsupported);
        for (size_t i = 0; i < defined.size() && !p.failed(); ++i) {
          if (!defined[i]) continue;
          files[i].mtime = p.U64();
          files[i].mtimeDefined = true;
        }
        break;
      }
      case kWinAttributes: {
        attribDefined = p.DefinedVector(numFiles);
        if (p.Byte() != 0) return r.Fail(kUnsupported);
        for (size_t i = 0; i < attribDefined.size() && !p.failed(); ++i)
          if (attribDefined[i]) attribs[i] = p.U32();
        break;
      }
      default:
        break;  // times we do not use, comments, padding
    }
    if (p.failed()) return r.Fail(p.error());
  }

  // Files with data take the sub-streams in order, folder by folder.
  size_t folder = 0, sub = 0, inFolder = 0, emptyIndex = 0;
  uint64_t offset = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    Entry& e = files[i];
    e.hasStream = !emptyStream[i];
    if (!e.hasStream) {
      bool isEmptyFile = emptyIndex < emptyFile.size() && emptyFile[emptyIndex];
      bool dirAttribute = i < attribDefined.size() && attribDefined[i] && (attribs[i] & kDirectoryAttribute);
      e.isDir = !isEmptyFile || dirAttribute;
      ++emptyIndex;
      continue;
    }
    while (folder < si.folders.size() && inFolder == si.folders[folder].numSubStreams) {
      ++folder;
      inFolder = 0;
      offset = 0;
    }
    if (folder == si.folders.size() || sub >= si.subSizes.size()) return r.Fail(kArchiveError);
    e.folder = folder;
    e.offset = offset;
    e.size = si.subSizes[sub];
    e.crcDefined = si.subCrcDefined[sub] != 0;
    e.crc = si.subCrcs[sub];
    offset += e.size;
    ++sub;
    ++inFolder;
  }
}

void ReadHeader(HeaderReader& r, Archive& a) {
  uint64_t id = r.Id();
  if (id == kArchiveProperties) {
    for (;;) {
      uint64_t type = r.Id();
      if (type == 0 || r.failed()) break;
      r.Skip(r.Number());
    }
    id = r.Id();
  }
  if (id == kAdditionalStreamsInfo) {
    StreamsInfo ignored;
    ReadStreamsInfo(r, ignored);
    id = r.Id();
  }
  if (id == kMainStreamsInfo) {
    ReadStreamsInfo(r, a.streams);
    id = r.Id();
  }
  if (r.failed()) return;
  if (id == kFilesInfo) {
    ReadFilesInfo(r, a);
    id = r.Id();
  } else if (!a.streams.subSizes.empty()) {
    r.Fail(kArchiveError);  // data without files
  }
  if (id != kEnd) r.Fail(kArchiveError);
}

int ReadPacked(const Source& src, const StreamsInfo& si, size_t index, Buffer& out) {
  uint64_t off = si.packOffsets[index], size = si.packSizes[index];
  if (off > src.size() || size > src.size() - off) return kInputEof;
  if (!out.resize(size_t(size))) return kNoMemory;
  return src.Read(off, out.data(), size_t(size)) ? kOk : kReadError;
}

// Decoding of one folder in one of the accepted layouts.
class FolderDecoder {
 public:
  FolderDecoder(const Source& src, const StreamsInfo& si, const Folder& f, uint64_t cap)
      : src_(src), si_(si), f_(f), cap_(cap) {}

  int Check() {
    size_t n = f_.coders.size();
    inBase_.resize(n);
    uint32_t in = 0;
    for (size_t c = 0; c < n; ++c) {
      const Coder& k = f_.coders[c];
      Method m = MethodOf(k);
      if (m == Method::kOther || k.numOut != 1) return kUnsupported;
      if (k.numIn != (m == Method::kBcj2 ? 4u : 1u)) return kUnsupported;
      inBase_[c] = in;
      in += k.numIn;
    }
    // Every input stream has exactly one source: a bind pair or a packed stream.
    for (uint32_t i = 0; i < in; ++i) {
      int sources = 0;
      for (const BindPair& bp : f_.bindPairs) sources += bp.in == i;
      for (uint32_t p : f_.packed) sources += p == i;
      if (sources != 1) return kUnsupported;
    }
    for (size_t a = 0; a < f_.bindPairs.size(); ++a)
      for (size_t b = a + 1; b < f_.bindPairs.size(); ++b)
        if (f_.bindPairs[a].out == f_.bindPairs[b].out) return kUnsupported;
    int fin = f_.finalOut();
    if (fin < 0) return kArchiveError;
    final_ = size_t(fin);  // one output per coder: output index = coder index

    Method top = MethodOf(f_.coders[final_]);
    size_t wantInputs = n == 1 ? 0 : (n == 2 && top == Method::kBcj ? 1 : (n == 4 && top == Method::kBcj2 ? 3 : SIZE_MAX));
    if (n == 1 && top != Method::kCopy && top != Method::kLzma) return kUnsupported;
    if (wantInputs == SIZE_MAX) return kUnsupported;
    // The filter's first inputs come from the other coders, which are Copy or LZMA.
    for (size_t j = 0; j < wantInputs; ++j) {
      int from = BoundOutput(inBase_[final_] + uint32_t(j));
      if (from < 0 || size_t(from) == final_) return kUnsupported;
      Method m = MethodOf(f_.coders[size_t(from)]);
      if (m != Method::kCopy && m != Method::kLzma) return kUnsupported;
    }
    for (uint64_t s : f_.unpackSizes)
      if (s > 0xFFFFFFFFu) return kNoMemory;
    return kOk;
  }

  int Decode(Buffer& out, bool* cut) {
    uint64_t size = f_.unpackSizes[final_];
    *cut = cap_ < size;
    return DecodeCoder(final_, out);
  }

 private:
  // The coder whose output feeds input stream `in`, or -1 when it is a packed stream.
  int BoundOutput(uint32_t in) const {
    for (const BindPair& bp : f_.bindPairs)
      if (bp.in == in) return int(bp.out);
    return -1;
  }
  size_t PackedIndex(uint32_t in) const {
    for (size_t k = 0; k < f_.packed.size(); ++k)
      if (f_.packed[k] == in) return f_.firstPackStream + k;
    return SIZE_MAX;
  }
  size_t Want(size_t coder) const {
    uint64_t s = f_.unpackSizes[coder];
    return size_t(s < cap_ ? s : cap_);
  }

  int Input(uint32_t in, Buffer& out) {
    int from = BoundOutput(in);
    if (from >= 0) return DecodeCoder(size_t(from), out);
    size_t k = PackedIndex(in);
    if (k >= si_.packSizes.size()) return kArchiveError;
    return ReadPacked(src_, si_, k, out);
  }

  int DecodeCoder(size_t c, Buffer& out) {
    const Coder& k = f_.coders[c];
    size_t want = Want(c);
    int r;
    switch (MethodOf(k)) {
      case Method::kCopy: {
        if ((r = Input(inBase_[c], out)) != kOk) return r;
        if (out.size() < want) return kDataError;
        out.resize(want);
        return kOk;
      }
      case Method::kLzma: {
        LzmaProps props;
        if (!ParseLzmaProps(k.props.data(), k.props.size(), props)) return kUnsupported;
        Buffer packed;
        if ((r = Input(inBase_[c], packed)) != kOk) return r;
        bool prefix = want < f_.unpackSizes[c];
        switch (LzmaDecodeToBuffer(props, packed.data(), packed.size(), want, out, prefix)) {
          case LzmaStatus::kOk: return kOk;
          case LzmaStatus::kNoMemory: return kNoMemory;
          default: return kDataError;
        }
      }
      case Method::kBcj: {
        if ((r = Input(inBase_[c], out)) != kOk) return r;
        if (out.size() != want) return kDataError;
        X86Decode(out.data(), out.size());
        return kOk;
      }
      case Method::kBcj2: {
        Buffer main, call, jump, rc;
        uint32_t b = inBase_[c];
        if ((r = Input(b, main)) != kOk || (r = Input(b + 1, call)) != kOk ||
            (r = Input(b + 2, jump)) != kOk || (r = Input(b + 3, rc)) != kOk)
          return r;
        bool ok = Bcj2Decode({main.data(), main.size()}, {call.data(), call.size()},
                             {jump.data(), jump.size()}, {rc.data(), rc.size()}, want, out);
        return ok ? kOk : kDataError;
      }
      default:
        return kUnsupported;
    }
  }

  const Source& src_;
  const StreamsInfo& si_;
  const Folder& f_;
  uint64_t cap_;
  std::vector<uint32_t> inBase_;
  size_t final_ = 0;
};

}  // namespace

bool MemorySource::Read(uint64_t offset, uint8_t* dst, size_t n) const {
  if (offset > size_ || n > size_ - offset) return false;
  if (n) std::memcpy(dst, data_ + offset, n);
  return true;
}

uint32_t Folder::numInTotal() const {
  uint32_t n = 0;
  for (const Coder& c : coders) n += c.numIn;
  return n;
}

int Folder::finalOut() const {
  int found = -1;
  for (uint32_t o = 0; o < numOutTotal(); ++o) {
    bool bound = false;
    for (const BindPair& bp : bindPairs) bound |= bp.out == o;
    if (!bound) {
      if (found >= 0) return -1;
      found = int(o);
    }
  }
  return found;
}

uint64_t Folder::unpackSize() const {
  int o = finalOut();
  return o < 0 ? 0 : unpackSizes[size_t(o)];
}

bool Utf16ToUtf8(const uint8_t* p, size_t units, std::string& out) {
  out.clear();
  for (size_t i = 0; i < units; ++i) {
    uint32_t c = plugin::Load16le(p + 2 * i);
    if (c >= 0xD800 && c < 0xE000) {
      if (c >= 0xDC00 || i + 1 >= units) return false;
      uint32_t lo = plugin::Load16le(p + 2 * (i + 1));
      if (lo < 0xDC00 || lo >= 0xE000) return false;
      c = 0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00);
      ++i;
    }
    if (c < 0x80) {
      out += char(c);
    } else if (c < 0x800) {
      out += char(0xC0 | (c >> 6));
      out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += char(0xE0 | (c >> 12));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    } else {
      out += char(0xF0 | (c >> 18));
      out += char(0x80 | ((c >> 12) & 0x3F));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    }
  }
  return true;
}

int DecodeFolder(const Source& src, const StreamsInfo& si, size_t folderIndex, uint64_t cap,
                 Buffer& out, bool* cut) {
  *cut = false;
  out.resize(0);
  if (folderIndex >= si.folders.size()) return kArchiveError;
  try {
    FolderDecoder d(src, si, si.folders[folderIndex], cap);
    int r = d.Check();
    if (r != kOk) return r;
    return d.Decode(out, cut);
  } catch (const std::bad_alloc&) {
    return kNoMemory;
  }
}

int ReadArchive(const Source& src, Archive& a) {
  a = Archive();
  uint8_t sig[kSignatureHeaderSize];
  if (src.size() < kSignatureHeaderSize || !src.Read(0, sig, sizeof sig) ||
      std::memcmp(sig, kSignature, sizeof kSignature) != 0)
    return kNotArchive;
  if (sig[6] != 0) return kUnsupported;
  if (plugin::Crc32(0, sig + 12, 20) != plugin::Load32le(sig + 8)) return kCrcError;
  uint64_t nextOffset = plugin::Load64le(sig + 12);
  uint64_t nextSize = plugin::Load64le(sig + 20);
  uint32_t nextCrc = plugin::Load32le(sig + 28);
  if (nextSize == 0) return kOk;
  if (nextSize >> 32) return kNoMemory;
  uint64_t start = kSignatureHeaderSize + nextOffset;
  if (start < nextOffset || start + nextSize < start) return kNotArchive;
  if (src.size() < start + nextSize) return kInputEof;

  try {
    Buffer header;
    if (!header.resize(size_t(nextSize))) return kNoMemory;
    if (!src.Read(start, header.data(), header.size())) return kReadError;
    if (plugin::Crc32(0, header.data(), header.size()) != nextCrc) return kArchiveError;

    HeaderReader first(header.data(), header.size());
    uint64_t id = first.Id();
    if (id == kEncodedHeader) {
      // The header itself was packed; what unpacks must be a plain header (never another
      // packed one, so headers cannot nest or loop).
      StreamsInfo packedHeader;
      ReadStreamsInfo(first, packedHeader);
      if (first.failed()) return first.error();
      if (packedHeader.folders.empty()) return kArchiveError;
      Buffer plain;
      bool cut = false;
      int r = DecodeFolder(src, packedHeader, 0, UINT64_MAX, plain, &cut);
      if (r != kOk) return r;
      const Folder& f = packedHeader.folders[0];
      if (f.crcDefined && plugin::Crc32(0, plain.data(), plain.size()) != f.crc) return kCrcError;
      header = std::move(plain);
      HeaderReader second(header.data(), header.size());
      if (second.Id() != kHeader) return kUnsupported;
      ReadHeader(second, a);
      return second.error();
    }
    if (id != kHeader) return kUnsupported;
    ReadHeader(first, a);
    return first.error();
  } catch (const std::bad_alloc&) {
    return kNoMemory;
  }
}

}  // namespace x7z
