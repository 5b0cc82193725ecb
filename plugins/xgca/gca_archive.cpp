#include "plugins/xgca/gca_archive.h"

#include <sys/stat.h>

#include <cstring>
#include <new>

#include "platform/fs.h"
#include "plugins/common/bytes.h"
#include "plugins/common/crc.h"
#include "plugins/common/safepath.h"

namespace gca {
namespace {

using plugin::Load16le;
using plugin::Load32le;
using plugin::Load64le;

constexpr size_t kCopyChunk = 0x100000;
constexpr size_t kRecordSize = 32;

bool IsLeadByte(uint8_t c) { return (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC); }
bool IsTrailByte(uint8_t c) { return (c >= 0x40 && c <= 0x7E) || (c >= 0x80 && c <= 0xFC); }

bool SafeComponent(std::string& part) {
  // A NUL cannot be part of a path: the component ends there.
  size_t nul = part.find('\0');
  if (nul != std::string::npos) part.resize(nul);
  if (part.empty() || part == "." || part == "..") return false;
  if (part.size() > 255) part.resize(255);
  return true;
}

bool PathExists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

uint64_t AddSaturating(uint64_t a, uint64_t b) { return a + b < a ? UINT64_MAX : a + b; }

}  // namespace

std::string GcaRelativeName(std::string_view stored, bool keepFolders) {
  std::vector<std::string> raw(1);
  size_t i = 0;
  if (stored.size() >= 2 && stored[1] == ':' &&
      ((stored[0] >= 'A' && stored[0] <= 'Z') || (stored[0] >= 'a' && stored[0] <= 'z')))
    i = 2;
  while (i < stored.size()) {
    uint8_t c = uint8_t(stored[i]);
    if (IsLeadByte(c) && i + 1 < stored.size() && IsTrailByte(uint8_t(stored[i + 1]))) {
      raw.back() += stored.substr(i, 2);
      i += 2;
    } else if (c == '\\' || c == '/') {
      raw.emplace_back();
      ++i;
    } else {
      raw.back() += char(c);
      ++i;
    }
  }
  if (!keepFolders) {
    std::string last = raw.back();
    return SafeComponent(last) ? last : std::string();
  }
  std::string out;
  for (std::string& part : raw) {
    if (!SafeComponent(part)) continue;
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

bool GcaArchive::AllocateBuffers() {
  copyBuffer_.reset(new (std::nothrow) uint8_t[kCopyChunk]);
  buffersReady_ = copyBuffer_ && decoder_.Allocate();
  if (!buffersReady_) {
    decoder_.Release();
    copyBuffer_.reset();
  }
  return buffersReady_;
}

void GcaArchive::Close() {
  file_.Close();
  entries_.clear();
  loaded_ = false;
  decoder_.Release();
  copyBuffer_.reset();
  buffersReady_ = false;
}

int GcaArchive::Report(uint32_t code) { return messageHook_ ? messageHook_(code, "") : -1; }

std::string GcaArchive::Password() const {
  return password_.empty() ? defaultPassword_ : password_;
}

bool GcaArchive::LoadDirectory() {
  loaded_ = false;
  entries_.clear();
  solid_ = blockCoded_ = dataCrc_ = encrypted_ = false;
  dataStart_ = totalSize_ = 0;
  if (!buffersReady_ || !file_.Open(archivePath_)) return false;
  bool ok = false;
  try {
    uint8_t head[16];
    if (!file_.Seek(0) || file_.Read(head, 16) != 16 || std::memcmp(head, "GCA", 3) != 0)
      return false;
    uint64_t directoryPos = 0;
    const bool wrapped = head[3] == 'X';
    if (wrapped) {
      if (Load32le(head + 4) != 0) {
        Report(kMsgBadSignature);
        return false;
      }
      directoryPos = Load64le(head + 8);
      dataStart_ = 16;
    }
    uint8_t dir[16];
    if (!file_.Seek(directoryPos) || file_.Read(dir, 16) != 16 ||
        std::memcmp(dir, "GCA", 3) != 0)
      return false;
    if (dir[3] == '3') {
      ok = LoadVersion3(directoryPos);
    } else {
      if (dir[3] != '0' && dir[3] != '1' && Report(kMsgBadSignature) != 0) return false;
      solid_ = dir[3] == '1';
      ok = LoadVersion0(dir, wrapped);
    }
  } catch (const GflException&) {
    ok = false;
  } catch (const std::bad_alloc&) {
    ok = false;
  }
  if (!ok) {
    entries_.clear();
    return false;
  }
  loaded_ = true;
  return true;
}

// Decrypts an encrypted directory and checks its password word; false when the open
// must fail.
bool GcaArchive::DecryptDirectory(uint8_t* data, size_t size, const uint8_t* checkWord) {
  if (!directoryPasswordPermitted_ && Report(kMsgDirectoryEncrypted) != 0) return false;
  cipher_.SetKey(Password() + kGcaDirectorySuffix);
  cipher_.Decrypt(data, size);
  return Load32le(checkWord) == 0 || Report(kMsgWrongPassword) == 0;
}

bool GcaArchive::LoadVersion0(const uint8_t* header, bool wrapped) {
  const uint32_t flags = Load32le(header + 4);
  const int32_t count = int32_t(Load32le(header + 8));
  const uint32_t h = Load32le(header + 12);
  if (!wrapped) dataStart_ = h;
  if (h < 16 || h > file_.Size() || h - 16 > kGcaMaxDirectory) return false;
  const size_t size = h - 16;
  std::vector<uint8_t> table(size);
  if (file_.Read(table.data(), size) != size) return false;
  if (flags & 4) {
    if (size < 8) return false;
    if (!DecryptDirectory(table.data(), size, table.data() + size - 8)) return false;
  }
  if (directoryCrcCheck_ && (flags & 2)) {
    if (size < 4) return false;
    uint32_t crc = plugin::Crc32(plugin::Crc32(0, header, 16), table.data(), size - 4);
    if (crc != Load32le(table.data() + size - 4) && Report(kMsgDirectoryCrc) != 0) return false;
  }
  const uint64_t n = count > 0 ? uint64_t(count) : 0;
  if (flags & 1) {
    if (size < 4) return false;
    std::vector<uint8_t> decoded;
    DecodeTable(table.data() + 4, size - 4, Load32le(table.data()), decoded);
    return ParseEntries(decoded.data(), decoded.size(), n, false);
  }
  return ParseEntries(table.data(), size, n, false);
}

bool GcaArchive::LoadVersion3(uint64_t directoryPos) {
  uint8_t head[32];
  if (!file_.Seek(directoryPos) || file_.Read(head, 32) != 32) return false;
  const uint32_t flags = Load32le(head + 4);
  const uint64_t s = Load64le(head + 8);
  solid_ = flags & 0x100;
  blockCoded_ = flags & 0x10;
  encrypted_ = flags & 0x20;
  dataCrc_ = true;
  dataStart_ = 16;
  if (s < 32 || s > file_.Size() || s > kGcaMaxDirectory) return false;
  std::vector<uint8_t> dir(s);
  std::memcpy(dir.data(), head, 32);
  if (file_.Read(dir.data() + 32, s - 32) != s - 32) return false;
  if ((flags & 2) && !DecryptDirectory(dir.data() + 16, s - 16, dir.data() + 16)) return false;
  const uint32_t stored = Load32le(dir.data() + 20);
  plugin::Store32le(dir.data() + 20, 0);
  if (plugin::Crc32(0, dir.data(), s) != stored && Report(kMsgDirectoryCrc) != 0) return false;
  const uint32_t n = Load32le(dir.data() + 24);
  if (flags & 1) {
    if (s < 40) return false;
    std::vector<uint8_t> decoded;
    DecodeTable(dir.data() + 40, s - 40, Load32le(dir.data() + 32), decoded);
    return ParseEntries(decoded.data(), decoded.size(), n, true);
  }
  return ParseEntries(dir.data() + 32, s - 32, n, true);
}

void GcaArchive::DecodeTable(const uint8_t* data, size_t size, uint32_t length,
                             std::vector<uint8_t>& out) {
  if (length > kGcaMaxDirectory) throw GflException(kGflCorrupt);
  GcaMemoryStream in(data, size);
  out.clear();
  decoder_.DropReadAhead();
  while (out.size() < length) {
    uint32_t m = decoder_.DecodeBlock(in, length - out.size());
    out.insert(out.end(), decoder_.output(), decoder_.output() + m);
  }
  out.resize(length);
}

// Records first, names behind them. Entries are kept up to the first whose name does not
// fit; records that do not fit make the directory unreadable.
bool GcaArchive::ParseEntries(const uint8_t* table, size_t size, uint64_t count, bool version3) {
  if (count > size / kRecordSize) return false;
  size_t namePos = size_t(count) * kRecordSize;
  entries_.reserve(size_t(count));
  for (uint64_t i = 0; i < count; ++i) {
    const uint8_t* r = table + i * kRecordSize;
    size_t left = size - namePos;
    size_t start, length;
    if (version3) {
      if (left < 2) break;
      length = Load16le(table + namePos);
      start = 2;
    } else {
      if (left < 1) break;
      uint8_t b0 = table[namePos];
      uint8_t b1 = left >= 2 ? table[namePos + 1] : 0x20;
      if (b1 < 0x20) {
        length = b0 + 256u * b1;
        start = 2;
      } else {
        length = b0;
        start = 1;
      }
    }
    if (start + length > left) break;
    GcaEntry e;
    e.name.assign(reinterpret_cast<const char*>(table + namePos + start), length);
    namePos += start + length;
    if (version3) {
      e.crc = Load32le(r);
      e.attributes = Load32le(r + 4);
      e.time = Load64le(r + 8);
      e.unpackedSize = Load64le(r + 16);
      e.storedSize = Load64le(r + 24);
    } else {
      uint32_t flags = Load32le(r);
      blockCoded_ |= (flags & 1) != 0;
      dataCrc_ |= (flags & 2) != 0;
      encrypted_ |= (flags & 4) != 0;
      e.crc = Load32le(r + 4);
      e.storedSize = Load32le(r + 12);
      e.unpackedSize = Load32le(r + 16);
      e.attributes = Load32le(r + 20);
      e.time = Load64le(r + 24);
    }
    totalSize_ = AddSaturating(totalSize_, e.unpackedSize);
    entries_.push_back(std::move(e));
  }
  return true;
}

bool GcaArchive::ExtractAll() {
  if (!loaded_ && !LoadDirectory()) return false;
  return ExtractEntries();
}

void GcaArchive::Emit(plugin::OutFile* out, const uint8_t* data, size_t size, uint32_t& crc) {
  if (!out) return;  // a skipped entry of a solid stream
  if (!out->isOpen() || !out->Put(data, size)) throw GflException(kGflWrite);
  if (dataCrc_) crc = plugin::Crc32(crc, data, size);
  doneSize_ += size;
  if (progressHook_) progressHook_(doneSize_, totalSize_);
}

void GcaArchive::ExtractData(const GcaEntry& entry, GcaStream& in, plugin::OutFile* out,
                             uint64_t offset, bool offsetValid, uint32_t& crc) {
  uint64_t remaining = entry.unpackedSize;
  if (solid_) {
    while (remaining > 0) {
      if (pendingLen_ == 0) {
        pendingPos_ = 0;
        const uint64_t wanted = remaining + solidLeft_;
        pendingLen_ = decoder_.DecodeBlock(in, wanted < remaining ? UINT64_MAX : wanted);
        continue;
      }
      uint32_t take = remaining < pendingLen_ ? uint32_t(remaining) : pendingLen_;
      Emit(out, decoder_.output() + pendingPos_, take, crc);
      pendingPos_ += take;
      pendingLen_ -= take;
      remaining -= take;
    }
    return;
  }
  const bool placed = offsetValid && offset <= UINT64_MAX - dataStart_;
  // Without a key of its own per entry, the blocks read ahead past the last entry are this
  // one's when it starts where they do.
  const bool ahead = blockCoded_ && !encrypted_ && placed && decoder_.HasReadAhead() &&
                     dataStart_ + offset == runStart_ + decoder_.TakenBytes();
  if (!ahead) {
    decoder_.DropReadAhead();
    if (!placed || !in.Seek(dataStart_ + offset)) throw GflException(kGflCorrupt);
    runStart_ = dataStart_ + offset;
  }
  if (encrypted_) cipher_.SetKey(Password() + entry.name);
  // Unencrypted, the entries after this one (solidLeft_) are read on from here too.
  const uint64_t later = encrypted_ ? 0 : solidLeft_;
  while (remaining > 0) {
    if (blockCoded_) {
      uint32_t m = decoder_.DecodeBlock(in, remaining > UINT64_MAX - later ? UINT64_MAX : remaining + later);
      uint32_t take = remaining < m ? uint32_t(remaining) : m;
      Emit(out, decoder_.output(), take, crc);
      remaining -= take;
    } else {
      size_t take = remaining < kCopyChunk ? size_t(remaining) : kCopyChunk;
      in.ReadExact(copyBuffer_.get(), take);
      Emit(out, copyBuffer_.get(), take, crc);
      remaining -= take;
    }
  }
}

bool GcaArchive::ExtractEntries() {
  std::string folder = outputFolder_;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  // Without a folder the names would land at the root of the file system.
  if (folder.empty()) return false;
  file_.Seek(dataStart_);
  pendingPos_ = pendingLen_ = 0;
  doneSize_ = 0;
  decoder_.DropReadAhead();
  // What the files after the current one take from a solid run of blocks.
  solidLeft_ = 0;
  for (const GcaEntry& entry : entries_) {
    if (entry.attributes & kAttributeFolder) continue;
    solidLeft_ = entry.unpackedSize > UINT64_MAX - solidLeft_ ? UINT64_MAX : solidLeft_ + entry.unpackedSize;
  }
  GcaCipherStream in(file_, encrypted_ ? &cipher_ : nullptr);
  if (encrypted_) cipher_.SetKey(Password());
  uint64_t offset = 0;
  bool offsetValid = true;
  plugin::OutFile out;
  try {
    for (const GcaEntry& entry : entries_) {
      const std::string rel = GcaRelativeName(entry.name, keepFolders_);
      const std::string path = rel.empty() ? folder : folder + "/" + rel;
      if (!rel.empty() && !plugin::MakeParentFolders(folder, path)) {
        Report(kMsgFolderFailed);
        return false;
      }
      Report(kMsgEntryStart);
      if (entry.attributes & kAttributeFolder) {
        if (!rel.empty() && !plugin::MakeFolders(folder, path)) {
          Report(kMsgFolderFailed);
          return false;
        }
        // A read-only folder still takes new files on Windows; on Linux it would not, so
        // the attribute is not carried over to folders.
        Report(kMsgEntryDone);
        continue;
      }
      solidLeft_ = solidLeft_ == UINT64_MAX ? solidLeft_ : solidLeft_ - entry.unpackedSize;
      uint32_t crc = 0;
      bool skip = false;
      if (PathExists(path)) {
        int answer = Report(kMsgFileExists);
        if (answer == kAnswerStop) return false;
        if (answer == kAnswerSkip) skip = true;
        if (answer == kAnswerOverwriteClear && !rel.empty()) platform::SetReadOnly(path, false);
      }
      if (skip) {
        if (solid_) ExtractData(entry, in, nullptr, 0, true, crc);
      } else {
        // A name with nothing left of it cannot be created; its first write fails.
        if (!rel.empty()) out.Create(path);
        ExtractData(entry, in, &out, offset, offsetValid, crc);
        bool created = out.isOpen();
        if (!out.Close() && created) throw GflException(kGflWrite);
        if (dataCrc_ && crc != entry.crc) Report(kMsgEntryCrc);
        if (created) {
          platform::SetFileTimes(path, platform::FileTimeToUnixNs(entry.time));
          platform::SetReadOnly(path, entry.attributes & kAttributeReadOnly);
        }
        Report(kMsgEntryDone);
      }
      if (offset > UINT64_MAX - entry.storedSize) offsetValid = false;
      offset += entry.storedSize;
    }
  } catch (const GflException& e) {
    out.Close();
    Report(e.code() == kGflWrite ? kMsgWriteFailed : kMsgCorrupt);
    return false;
  } catch (const std::bad_alloc&) {
    out.Close();
    return false;
  }
  return true;
}

}  // namespace gca
