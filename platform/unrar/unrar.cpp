#include "platform/unrar/unrar.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "platform/paths.h"
#include "plugins/common/bytes.h"
#include "plugins/common/crc.h"
#include "plugins/common/output.h"
#include "plugins/common/safepath.h"

namespace platform {
namespace {

const uint8_t kMarker4[7] = {'R', 'a', 'r', '!', 0x1A, 0x07, 0x00};
const uint8_t kMarker5[8] = {'R', 'a', 'r', '!', 0x1A, 0x07, 0x01, 0x00};
constexpr size_t kMaxComment = 1 << 20;
constexpr int kMaxVolumes = 1000;

// One open volume file.
class Volume {
 public:
  Volume() = default;
  ~Volume() { Close(); }
  Volume(const Volume&) = delete;
  Volume& operator=(const Volume&) = delete;

  bool Open(const std::string& path) {
    Close();
    fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd_ < 0 || fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
      Close();
      return false;
    }
    path_ = path;
    size_ = uint64_t(st.st_size);
    return true;
  }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  // Reads exactly n bytes at `at`; false when the file ends first.
  bool ReadAt(uint64_t at, void* buf, size_t n) const {
    auto* p = static_cast<uint8_t*>(buf);
    while (n > 0) {
      ssize_t r = pread(fd_, p, n, off_t(at));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      p += r;
      n -= size_t(r);
      at += uint64_t(r);
    }
    return true;
  }
  const std::string& path() const { return path_; }
  uint64_t size() const { return size_; }

 private:
  int fd_ = -1;
  std::string path_;
  uint64_t size_ = 0;
};

// A file or service header as either format stores it, reduced to what we use.
struct Entry {
  std::string name;
  bool folder = false;
  bool encrypted = false;
  bool passwordCheck = false;  // RAR 5: a wrong password is told before decrypting
  bool splitBefore = false;
  bool splitAfter = false;
  bool solid = false;
  bool hasCrc = false;
  uint32_t crc = 0;
  uint64_t packSize = 0;
  uint64_t unpSize = 0;
  uint64_t dataOffset = 0;
  uint32_t dosTime = 0;
  uint32_t attr = 0;
  uint32_t hostOS = 0;
  uint32_t unpVer = 0;
  uint32_t method = 0x30;  // 0x30 stored, 0x31..0x35 packed
};

enum class BlockKind { kFile, kComment, kOther, kEnd, kBroken, kEof };

struct Block {
  BlockKind kind = BlockKind::kBroken;
  Entry entry;             // kFile, kComment
  uint64_t next = 0;       // offset of the following block
  bool nextVolume = false;  // kEnd: the set goes on in another volume
};

uint64_t ReadVint(plugin::ByteReader& r) {
  uint64_t v = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    uint8_t b = r.u8();
    v |= uint64_t(b & 0x7F) << shift;
    if (!(b & 0x80) || !r.ok()) return v;
  }
  return v;
}

// ---- RAR 4 blocks ----

Block ReadBlock4(const Volume& v, uint64_t at) {
  Block b;
  if (at >= v.size()) {
    b.kind = BlockKind::kEof;
    return b;
  }
  uint8_t head[7];
  if (!v.ReadAt(at, head, 7)) return b;
  uint16_t crc = uint16_t(head[0] | head[1] << 8);
  uint8_t type = head[2];
  uint16_t flags = uint16_t(head[3] | head[4] << 8);
  uint16_t size = uint16_t(head[5] | head[6] << 8);
  if (size < 7) return b;
  std::vector<uint8_t> h(size);
  if (!v.ReadAt(at, h.data(), size)) return b;
  if ((plugin::Crc32(0, h.data() + 2, size - 2) & 0xFFFF) != crc) return b;
  plugin::ByteReader r(h.data(), h.size());
  r.seek(7);
  uint64_t added = (flags & 0x8000) ? r.u32le() : 0;
  b.kind = BlockKind::kOther;
  if (type == 0x74 || type == 0x7A) {
    Entry& e = b.entry;
    e.packSize = added;
    e.unpSize = r.u32le();
    e.hostOS = r.u8();
    e.crc = r.u32le();
    e.hasCrc = true;
    e.dosTime = r.u32le();
    e.unpVer = r.u8();
    e.method = r.u8();
    uint16_t nameSize = r.u16le();
    e.attr = r.u32le();
    if (flags & 0x100) {
      e.packSize |= uint64_t(r.u32le()) << 32;
      e.unpSize |= uint64_t(r.u32le()) << 32;
    }
    const uint8_t* name = r.bytes(nameSize);
    if (!r.ok() || !name) {
      b.kind = BlockKind::kBroken;
      return b;
    }
    // A Unicode name follows the plain one after a NUL; the plain one is used.
    e.name.assign(reinterpret_cast<const char*>(name),
                  strnlen(reinterpret_cast<const char*>(name), nameSize));
    e.splitBefore = flags & 0x01;
    e.splitAfter = flags & 0x02;
    e.encrypted = flags & 0x04;
    e.solid = flags & 0x10;
    e.folder = (flags & 0xE0) == 0xE0;
    e.dataOffset = at + size;
    if (type == 0x74)
      b.kind = BlockKind::kFile;
    else if (e.name == "CMT")
      b.kind = BlockKind::kComment;
    added = e.packSize;
  } else if (type == 0x7B) {
    b.kind = BlockKind::kEnd;
    b.nextVolume = flags & 0x0001;
  }
  b.next = at + size + added;
  return b;
}

// ---- RAR 5 blocks ----

Block ReadBlock5(const Volume& v, uint64_t at) {
  Block b;
  if (at >= v.size()) {
    b.kind = BlockKind::kEof;
    return b;
  }
  uint8_t head[7];
  size_t got = size_t(std::min<uint64_t>(7, v.size() - at));
  if (got < 5 || !v.ReadAt(at, head, got)) return b;
  plugin::ByteReader hr(head + 4, got - 4);
  uint64_t size = 0;
  for (int i = 0; i < 3; ++i) {
    uint8_t c = hr.u8();
    size |= uint64_t(c & 0x7F) << (7 * i);
    if (!(c & 0x80)) break;
    if (i == 2) return b;  // headers are below 2 MB, so the size takes 3 bytes at most
  }
  if (!hr.ok() || size == 0) return b;
  size_t sizeLen = hr.pos();
  std::vector<uint8_t> h(sizeLen + size_t(size));
  if (!v.ReadAt(at + 4, h.data(), h.size())) return b;
  uint32_t crc = uint32_t(head[0]) | uint32_t(head[1]) << 8 | uint32_t(head[2]) << 16 |
                 uint32_t(head[3]) << 24;
  if (plugin::Crc32(0, h.data(), h.size()) != crc) return b;
  plugin::ByteReader r(h.data(), h.size());
  r.seek(sizeLen);
  uint64_t type = ReadVint(r);
  uint64_t flags = ReadVint(r);
  uint64_t extraSize = (flags & 0x0001) ? ReadVint(r) : 0;
  uint64_t dataSize = (flags & 0x0002) ? ReadVint(r) : 0;
  if (!r.ok() || extraSize > h.size()) return b;
  uint64_t headerEnd = at + 4 + h.size();
  b.kind = BlockKind::kOther;
  if (type == 2 || type == 3) {
    Entry& e = b.entry;
    uint64_t fileFlags = ReadVint(r);
    e.unpSize = ReadVint(r);
    e.attr = uint32_t(ReadVint(r));
    if (fileFlags & 0x0002) e.dosTime = UnixToDosDateTime(int64_t(r.u32le()));
    if (fileFlags & 0x0004) {
      e.crc = r.u32le();
      e.hasCrc = true;
    }
    uint64_t comp = ReadVint(r);
    e.hostOS = uint32_t(ReadVint(r));
    uint64_t nameLen = ReadVint(r);
    const uint8_t* name = nameLen <= r.remaining() ? r.bytes(size_t(nameLen)) : nullptr;
    if (!r.ok() || !name) {
      b.kind = BlockKind::kBroken;
      return b;
    }
    e.name.assign(reinterpret_cast<const char*>(name), size_t(nameLen));
    e.folder = fileFlags & 0x0001;
    e.method = 0x30 + uint32_t((comp >> 7) & 7);
    e.unpVer = (comp & 0x3F) == 0 ? 50 : 70;
    e.solid = comp & 0x40;
    e.splitBefore = flags & 0x0008;
    e.splitAfter = flags & 0x0010;
    e.packSize = dataSize;
    e.dataOffset = headerEnd;
    // The extra area closes the header: look for the encryption record.
    plugin::ByteReader x(h.data() + h.size() - size_t(extraSize), size_t(extraSize));
    while (x.ok() && x.remaining() > 0) {
      uint64_t recSize = ReadVint(x);
      if (!x.ok() || recSize == 0 || recSize > x.remaining()) break;
      plugin::ByteReader rec(x.cur(), size_t(recSize));
      x.skip(size_t(recSize));
      if (ReadVint(rec) == 0x01) {
        e.encrypted = true;
        ReadVint(rec);  // version
        e.passwordCheck = ReadVint(rec) & 0x0001;
      }
    }
    b.kind = type == 2 ? BlockKind::kFile : e.name == "CMT" ? BlockKind::kComment : BlockKind::kOther;
  } else if (type == 5) {
    b.kind = BlockKind::kEnd;
    b.nextVolume = ReadVint(r) & 0x0001;
  }
  b.next = headerEnd + dataSize;
  return b;
}

// The name of the volume after `path`: the number before the extension counts up
// (name.part1.rar, name.part2.rar) with the new naming; otherwise .rar, .r00, .r01 ...
std::string NextVolumeName(const std::string& path, bool newNaming) {
  std::string name = path;
  size_t base = path.rfind('/');
  base = base == std::string::npos ? 0 : base + 1;
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot < base) dot = name.size();
  if (newNaming) {
    size_t end = dot;
    while (end > base && !(name[end - 1] >= '0' && name[end - 1] <= '9')) --end;
    if (end > base) {
      size_t i = end;
      while (i > base && name[i - 1] >= '0' && name[i - 1] <= '9') {
        if (name[i - 1] != '9') {
          ++name[i - 1];
          return name;
        }
        name[i - 1] = '0';
        --i;
      }
      name.insert(i, "1");
      return name;
    }
  }
  if (dot + 4 != name.size()) return name.substr(0, dot) + ".r00";
  char* ext = &name[dot + 1];
  if (ext[1] >= '0' && ext[1] <= '9' && ext[2] >= '0' && ext[2] <= '9') {
    int n = (ext[1] - '0') * 10 + (ext[2] - '0') + 1;
    if (n == 100) {
      n = 0;
      ++ext[0];
    }
    ext[1] = char('0' + n / 10);
    ext[2] = char('0' + n % 10);
    return name;
  }
  ext[0] = ext[0] == 'R' ? 'R' : 'r';
  ext[1] = '0';
  ext[2] = '0';
  return name;
}

void CopyName(char* to, const std::string& from) {
  size_t n = std::min<size_t>(from.size(), kRarMaxName - 1);
  std::memcpy(to, from.data(), n);
  to[n] = '\0';
}

}  // namespace

struct RarArchive {
  int format = 4;
  unsigned openMode = kRarOmExtract;
  unsigned archiveFlags = 0;
  bool newNaming = false;
  std::string firstName;
  Volume volume;
  uint64_t pos = 0;  // next block in the current volume
  RarCallback callback = nullptr;
  intptr_t userData = 0;
  std::string password;

  Entry entry;
  bool haveEntry = false;
  size_t entries = 0;  // members returned so far; the unpacker's entries follow the same order

  archive* unpacker = nullptr;
  size_t unpackerEntries = 0;
  bool unpackerFailed = false;

  ~RarArchive() {
    if (unpacker) archive_read_free(unpacker);
  }

  Block ReadBlock(uint64_t at) const {
    return format == 5 ? ReadBlock5(volume, at) : ReadBlock4(volume, at);
  }

  int Callback(unsigned message, intptr_t p1, intptr_t p2) const {
    return callback ? callback(message, userData, p1, p2) : 0;
  }

  // Checks the marker and main header of the open volume; sets pos after them.
  // Returns kRarSuccess, kRarBadArchive (no RAR marker), kRarBadData (main header
  // broken) or kRarMissingPassword (RAR 5 headers are encrypted).
  int ReadMain(unsigned* flags) {
    uint8_t mark[8] = {};
    size_t n = size_t(std::min<uint64_t>(8, volume.size()));
    if (!volume.ReadAt(0, mark, n)) return kRarBadArchive;
    if (n >= 8 && std::memcmp(mark, kMarker5, 8) == 0) {
      format = 5;
      pos = 8;
    } else if (n >= 7 && std::memcmp(mark, kMarker4, 7) == 0) {
      format = 4;
      pos = 7;
    } else {
      return kRarBadArchive;
    }
    if (format == 4) {
      uint8_t head[7];
      if (!volume.ReadAt(pos, head, sizeof(head)) || head[2] != 0x73) return kRarBadData;
      uint16_t hflags = uint16_t(head[3] | head[4] << 8);
      uint16_t size = uint16_t(head[5] | head[6] << 8);
      uint16_t crc = uint16_t(head[0] | head[1] << 8);
      if (size < 13) return kRarBadData;
      std::vector<uint8_t> h(size);
      if (!volume.ReadAt(pos, h.data(), size)) return kRarBadData;
      // Old archives keep their comment inside the main header, outside its CRC.
      if ((plugin::Crc32(0, h.data() + 2, size - 2) & 0xFFFF) != crc &&
          (plugin::Crc32(0, h.data() + 2, 11) & 0xFFFF) != crc)
        return kRarBadData;
      *flags = hflags & 0x1FF;
      mainHeader4 = std::move(h);
      pos += size;
      return kRarSuccess;
    }
    // RAR 5: the main header, unless an encryption header stands before it.
    uint8_t typeProbe[16] = {};
    Block probe = ReadBlock5(volume, pos);
    if (probe.kind == BlockKind::kBroken || probe.kind == BlockKind::kEof) return kRarBadData;
    size_t len = size_t(std::min<uint64_t>(sizeof(typeProbe), probe.next - pos));
    volume.ReadAt(pos, typeProbe, len);
    plugin::ByteReader r(typeProbe + 4, len - 4);
    ReadVint(r);
    uint64_t type = ReadVint(r);
    if (type == 4) {
      *flags = kRarArcEncryptedHeaders;
      return kRarMissingPassword;
    }
    if (type != 1) return kRarBadData;
    uint64_t hflags = ReadVint(r);
    if (hflags & 0x0001) ReadVint(r);
    if (hflags & 0x0002) ReadVint(r);
    uint64_t arc = ReadVint(r);
    unsigned f = kRarArcNewNumbering;
    if (arc & 0x0001) f |= kRarArcVolume;
    if ((arc & 0x0001) && !(arc & 0x0002)) f |= kRarArcFirstVolume;
    if (arc & 0x0004) f |= kRarArcSolid;
    if (arc & 0x0008) f |= kRarArcRecovery;
    if (arc & 0x0010) f |= kRarArcLock;
    *flags = f;
    pos = probe.next;
    return kRarSuccess;
  }

  // The archive comment, stored in the first volume's main header (old archives) or in
  // a comment header right after it.
  void ReadComment(RarOpenArchiveDataEx* d) {
    std::string text;
    bool found = false, packed = false;
    if (format == 4 && (archiveFlags & kRarArcComment) && mainHeader4.size() > 13 + 13) {
      plugin::ByteReader r(mainHeader4.data() + 13, mainHeader4.size() - 13);
      r.skip(7);  // CRC, type, flags, size of the comment block
      uint16_t unpSize = r.u16le();
      r.u8();
      uint8_t method = r.u8();
      r.u16le();
      found = true;
      packed = method != 0x30;
      if (!packed && r.ok()) text.assign(reinterpret_cast<const char*>(r.cur()),
                                         std::min<size_t>(unpSize, r.remaining()));
    }
    Block b = ReadBlock(pos);
    if (!found && b.kind == BlockKind::kComment) {
      found = true;
      packed = b.entry.method != 0x30;
      if (!packed && b.entry.packSize <= kMaxComment) {
        text.resize(size_t(b.entry.packSize));
        if (!volume.ReadAt(b.entry.dataOffset, text.data(), text.size())) text.clear();
      }
    }
    if (!found) return;
    archiveFlags |= kRarArcComment;
    if (!d->cmtBuf || d->cmtBufSize == 0) return;
    if (packed) {
      // Packed comments would need the RAR unpacker, which only libarchive has, and it
      // does not read comments.
      d->cmtState = kRarUnknownFormat;
      return;
    }
    size_t n = std::min<size_t>(text.size(), d->cmtBufSize - 1);
    std::memcpy(d->cmtBuf, text.data(), n);
    d->cmtBuf[n] = '\0';
    d->cmtSize = unsigned(n + 1);
    d->cmtState = n < text.size() ? kRarSmallBuf : 1;
  }

  // Moves on to the next volume of the set, as the callback allows.
  int OpenNextVolume() {
    std::string name = NextVolumeName(volume.path(), newNaming);
    for (int attempt = 0; !IsFile(name); ++attempt) {
      char buf[kRarMaxName];
      CopyName(buf, name);
      if (attempt == 5 ||
          Callback(kUcmChangeVolume, reinterpret_cast<intptr_t>(buf), kRarVolAsk) == -1)
        return kRarEOpen;
      buf[kRarMaxName - 1] = '\0';
      if (name == buf) return kRarEOpen;
      name = buf;
    }
    int wasFormat = format;
    unsigned flags = 0;
    if (!volume.Open(name)) return kRarEOpen;
    if (ReadMain(&flags) != kRarSuccess || format != wasFormat || !(flags & kRarArcVolume))
      return kRarBadArchive;
    char buf[kRarMaxName];
    CopyName(buf, name);
    if (Callback(kUcmChangeVolume, reinterpret_cast<intptr_t>(buf), kRarVolNotify) == -1)
      return kRarEOpen;
    return kRarSuccess;
  }

  int ReadHeader(RarHeaderData* h) {
    if (haveEntry) {
      // A member that was not processed is passed over; its parts in later volumes are
      // passed over below.
      pos = entry.dataOffset + entry.packSize;
      haveEntry = false;
    }
    for (;;) {
      Block b = ReadBlock(pos);
      switch (b.kind) {
        case BlockKind::kEof:
          return kRarEndArchive;
        case BlockKind::kBroken:
          return kRarBadData;
        case BlockKind::kEnd:
          if (!b.nextVolume) return kRarEndArchive;
          if (int r = OpenNextVolume()) return r;
          continue;
        case BlockKind::kFile:
          if (!b.entry.splitBefore) {
            entry = b.entry;
            haveEntry = true;
            ++entries;
            Describe(h);
            return kRarSuccess;
          }
          [[fallthrough]];
        default:
          pos = b.next;
      }
    }
  }

  void Describe(RarHeaderData* h) const {
    if (!h) return;
    CopyName(h->arcName, firstName);
    CopyName(h->fileName, entry.name);
    unsigned f = 0;
    if (entry.splitBefore) f |= kRarFileSplitBefore;
    if (entry.splitAfter) f |= kRarFileSplitAfter;
    if (entry.encrypted) f |= kRarFileEncrypted;
    if (entry.solid) f |= kRarFileSolid;
    if (entry.folder) f |= kRarFileDirectory;
    h->flags = f;
    h->packSize = entry.packSize;
    h->unpSize = entry.unpSize;
    h->hostOS = entry.hostOS;
    h->fileCRC = entry.crc;
    h->fileTime = entry.dosTime;
    h->unpVer = entry.unpVer;
    h->method = entry.method;
    h->fileAttr = entry.attr;
    h->cmtSize = 0;
    h->cmtState = 0;
  }

  // After the data of a member that continues, finds its next part (in this volume's
  // remaining blocks or the next volume) and makes it the current entry.
  int NextPart() {
    std::string name = entry.name;
    pos = entry.dataOffset + entry.packSize;
    for (;;) {
      Block b = ReadBlock(pos);
      if (b.kind == BlockKind::kBroken) return kRarBadData;
      if (b.kind == BlockKind::kEnd || b.kind == BlockKind::kEof) {
        if (int r = OpenNextVolume()) return r;
        continue;
      }
      if (b.kind == BlockKind::kFile) {
        if (!b.entry.splitBefore || b.entry.name != name) return kRarBadArchive;
        entry = b.entry;
        return kRarSuccess;
      }
      pos = b.next;
    }
  }

  // Copies a stored member, part by part, checking each part's CRC.
  int CopyStored(plugin::OutFile* out) {
    uint32_t crc = 0;
    std::vector<uint8_t> buf(1 << 16);
    for (;;) {
      uint32_t partCrc = 0;
      for (uint64_t done = 0; done < entry.packSize;) {
        size_t n = size_t(std::min<uint64_t>(buf.size(), entry.packSize - done));
        if (!volume.ReadAt(entry.dataOffset + done, buf.data(), n)) return kRarBadData;
        done += n;
        partCrc = plugin::Crc32(partCrc, buf.data(), n);
        crc = plugin::Crc32(crc, buf.data(), n);
        if (Callback(kUcmProcessData, reinterpret_cast<intptr_t>(buf.data()), intptr_t(n)) == -1)
          return kRarUnknown;
        if (out && !out->Put(buf.data(), n)) return kRarEWrite;
      }
      if (!entry.splitAfter) break;
      // Every part but the last carries the CRC of its own data.
      if (entry.hasCrc && partCrc != entry.crc) return kRarBadData;
      if (int r = NextPart()) return r;
    }
    pos = entry.dataOffset + entry.packSize;
    return entry.hasCrc && crc != entry.crc ? kRarBadData : kRarSuccess;
  }

  // Unpacks a packed member with libarchive, which reads the volumes alongside and is
  // kept at the same member.
  int Unpack(plugin::OutFile* out) {
    int result = UnpackData(out);
    // Our own walk passes over the member's later parts, so volume changes are told.
    while (entry.splitAfter)
      if (int r = NextPart()) return r;
    pos = entry.dataOffset + entry.packSize;
    return result;
  }

  int UnpackData(plugin::OutFile* out) {
    if (!unpacker && !unpackerFailed) {
      std::vector<std::string> names{firstName};
      if (archiveFlags & kRarArcVolume)
        for (std::string n = NextVolumeName(firstName, newNaming);
             int(names.size()) < kMaxVolumes && IsFile(n); n = NextVolumeName(n, newNaming))
          names.push_back(n);
      std::vector<const char*> list;
      for (const std::string& n : names) list.push_back(n.c_str());
      list.push_back(nullptr);
      unpacker = archive_read_new();
      if (!unpacker) return kRarNoMemory;
      archive_read_support_format_rar(unpacker);
      archive_read_support_format_rar5(unpacker);
      if (archive_read_open_filenames(unpacker, list.data(), 1 << 16) != ARCHIVE_OK)
        unpackerFailed = true;
    }
    archive_entry* e = nullptr;
    while (!unpackerFailed && unpackerEntries < entries) {
      int r = archive_read_next_header(unpacker, &e);
      if (r != ARCHIVE_OK && r != ARCHIVE_WARN) unpackerFailed = true;
      ++unpackerEntries;
    }
    if (unpackerFailed || !e) return kRarUnknown;
    uint32_t crc = 0;
    const void* block;
    size_t size;
    la_int64_t offset;
    uint64_t written = 0;
    int r;
    std::vector<uint8_t> zeros;
    while ((r = archive_read_data_block(unpacker, &block, &size, &offset)) == ARCHIVE_OK ||
           r == ARCHIVE_WARN) {
      // Sparse gaps are runs of zeros.
      while (offset >= 0 && uint64_t(offset) > written) {
        zeros.assign(size_t(std::min<uint64_t>(1 << 16, uint64_t(offset) - written)), 0);
        crc = plugin::Crc32(crc, zeros.data(), zeros.size());
        if (out && !out->Put(zeros.data(), zeros.size())) return kRarEWrite;
        written += zeros.size();
      }
      auto* p = static_cast<const uint8_t*>(block);
      crc = plugin::Crc32(crc, p, size);
      written += size;
      if (Callback(kUcmProcessData, reinterpret_cast<intptr_t>(p), intptr_t(size)) == -1)
        return kRarUnknown;
      if (out && !out->Put(p, size)) return kRarEWrite;
    }
    if (r != ARCHIVE_EOF) {
      const char* why = archive_error_string(unpacker);
      unpackerFailed = true;
      return why && std::strstr(why, "nsupported") ? kRarUnknownFormat : kRarBadData;
    }
    // The CRC of a split member is checked on its last part, which NextPart reads later.
    if (!entry.splitAfter && entry.hasCrc && crc != entry.crc) return kRarBadData;
    return kRarSuccess;
  }

  int Process(int operation, const char* destPath, const char* destName) {
    if (!haveEntry) return kRarUnknown;
    haveEntry = false;
    pos = entry.dataOffset + entry.packSize;
    if (operation == kRarSkip || openMode == kRarOmList) return kRarSuccess;
    std::string folder = destPath ? destPath : ".";
    std::string target = destName ? std::string(destName) : plugin::SafeMemberPath(folder, entry.name);
    if (entry.folder) {
      if (operation != kRarExtract || destName) return kRarSuccess;
      return target.empty() || plugin::MakeFolders(folder, target) ? kRarSuccess : kRarECreate;
    }
    if (entry.encrypted) {
      if (password.empty()) {
        char buf[128] = {};
        if (Callback(kUcmNeedPassword, reinterpret_cast<intptr_t>(buf), sizeof(buf)) != -1) {
          buf[sizeof(buf) - 1] = '\0';
          password = buf;
        }
        if (password.empty()) return kRarMissingPassword;
      }
      // Decryption is not available: a RAR 5 member that carries a password check is
      // refused as a wrong password; otherwise the wrong key shows as a CRC error.
      return format == 5 && entry.passwordCheck ? kRarBadPassword : kRarBadData;
    }
    plugin::OutFile file;
    plugin::OutFile* out = nullptr;
    if (operation == kRarExtract) {
      if (target.empty() || (!destName && !plugin::MakeParentFolders(folder, target)) ||
          !file.Create(target))
        return kRarECreate;
      out = &file;
    }
    int result = entry.method == 0x30 ? CopyStored(out) : Unpack(out);
    if (out && !file.Close() && result == kRarSuccess) result = kRarEWrite;
    if (out && result == kRarSuccess && entry.dosTime) {
      int64_t t = DosDateTimeToUnix(uint16_t(entry.dosTime >> 16), uint16_t(entry.dosTime));
      if (t >= 0) SetFileTimes(target, t * 1000000000LL);
    }
    return result;
  }

  std::vector<uint8_t> mainHeader4;
};

RarArchive* RAROpenArchiveEx(RarOpenArchiveDataEx* d) {
  if (!d) return nullptr;
  d->openResult = kRarSuccess;
  d->cmtSize = 0;
  d->cmtState = 0;
  d->flags = 0;
  if (!d->arcName) {
    d->openResult = kRarEOpen;
    return nullptr;
  }
  auto* a = new (std::nothrow) RarArchive;
  if (!a) {
    d->openResult = kRarNoMemory;
    return nullptr;
  }
  a->firstName = d->arcName;
  a->openMode = d->openMode;
  a->callback = d->callback;
  a->userData = d->userData;
  int r = a->volume.Open(a->firstName) ? a->ReadMain(&a->archiveFlags) : kRarEOpen;
  d->flags = a->archiveFlags;
  if (r != kRarSuccess) {
    d->openResult = unsigned(r);
    delete a;
    return nullptr;
  }
  a->newNaming = a->format == 5 || (a->archiveFlags & kRarArcNewNumbering);
  a->ReadComment(d);
  d->flags = a->archiveFlags;
  return a;
}

int RARCloseArchive(RarArchive* a) {
  delete a;
  return kRarSuccess;
}

int RARReadHeader(RarArchive* a, RarHeaderData* h) {
  if (!a) return kRarUnknown;
  if (a->archiveFlags & kRarArcEncryptedHeaders) {
    // The headers themselves are encrypted and cannot be read.
    if (a->password.empty()) {
      char buf[128] = {};
      if (a->Callback(kUcmNeedPassword, reinterpret_cast<intptr_t>(buf), sizeof(buf)) != -1) {
        buf[sizeof(buf) - 1] = '\0';
        a->password = buf;
      }
    }
    return a->password.empty() ? kRarMissingPassword : kRarBadPassword;
  }
  return a->ReadHeader(h);
}

int RARProcessFile(RarArchive* a, int operation, const char* destPath, const char* destName) {
  return a ? a->Process(operation, destPath, destName) : kRarUnknown;
}

void RARSetCallback(RarArchive* a, RarCallback callback, intptr_t userData) {
  if (!a) return;
  a->callback = callback;
  a->userData = userData;
}

void RARSetPassword(RarArchive* a, const char* password) {
  if (a) a->password = password ? password : "";
}

}  // namespace platform
