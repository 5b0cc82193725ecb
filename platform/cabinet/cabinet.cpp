#include "platform/cabinet/cabinet.h"

#include <fcntl.h>
#include <mspack.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

#include "platform/fs.h"
#include "platform/paths.h"
#include "plugins/common/bytes.h"
#include "plugins/common/output.h"
#include "plugins/common/safepath.h"

namespace platform {
namespace {

thread_local int g_lastError = 0;

// Folder indices of files whose data crosses a cabinet boundary.
constexpr uint16_t kContinuedFromPrev = 0xFFFD;
constexpr uint16_t kContinuedToNext = 0xFFFE;
constexpr uint16_t kPrevAndNext = 0xFFFF;

bool ContinuesToNext(uint16_t folder) { return folder == kContinuedToNext || folder == kPrevAndNext; }
bool ContinuedFromPrev(uint16_t folder) {
  return folder == kContinuedFromPrev || folder == kPrevAndNext;
}

// One file entry as the cabinet stores it; libmspack does not tell which files cross a
// cabinet boundary, so the file table is read here as well.
struct Entry {
  std::string name;
  uint32_t length = 0;
  uint32_t offset = 0;
  uint16_t folder = 0;
  uint16_t date = 0;
  uint16_t time = 0;
  uint16_t attribs = 0;
};

bool ReadAllAt(int fd, uint8_t* p, size_t n, off_t at) {
  while (n > 0) {
    ssize_t r = pread(fd, p, n, at);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
    at += r;
  }
  return true;
}

// Reads the header and file table of the cabinet at `path`.
bool ReadEntries(const std::string& path, std::vector<Entry>& out) {
  out.clear();
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  bool ok = fstat(fd, &st) == 0;
  uint8_t head[36];
  ok = ok && ReadAllAt(fd, head, sizeof(head), 0);
  std::vector<uint8_t> table;
  uint16_t files = 0;
  if (ok) {
    plugin::ByteReader h(head, sizeof(head));
    ok = std::memcmp(h.bytes(4), "MSCF", 4) == 0;
    h.seek(16);
    uint32_t coffFiles = h.u32le();
    h.seek(28);
    files = h.u16le();
    // Each entry is 16 bytes and a name of at most 256 bytes with its terminator.
    uint64_t want = uint64_t(files) * 273;
    uint64_t have = uint64_t(st.st_size) > coffFiles ? uint64_t(st.st_size) - coffFiles : 0;
    table.resize(size_t(want < have ? want : have));
    ok = ok && ReadAllAt(fd, table.data(), table.size(), off_t(coffFiles));
  }
  close(fd);
  plugin::ByteReader r(table.data(), table.size());
  for (uint16_t i = 0; ok && i < files; ++i) {
    Entry e;
    e.length = r.u32le();
    e.offset = r.u32le();
    e.folder = r.u16le();
    e.date = r.u16le();
    e.time = r.u16le();
    e.attribs = r.u16le();
    while (r.ok() && r.remaining() > 0 && *r.cur() != 0) e.name += char(r.u8());
    r.u8();
    ok = r.ok();
    out.push_back(std::move(e));
  }
  return ok;
}

// ---- the mspack_system that keeps reads and writes under our control -----------------

struct System;

struct Handle {
  System* system = nullptr;
  int fd = -1;                      // the cabinet, when reading
  plugin::OutFile* out = nullptr;   // an extracted file, when writing
};

struct System {
  mspack_system base{};
  int osError = 0;      // errno of the last failed open, read or write
  bool limited = false;  // a write was cut by the extraction budget
};

System* SystemOf(mspack_system* self) { return reinterpret_cast<System*>(self); }
Handle* HandleOf(mspack_file* f) { return reinterpret_cast<Handle*>(f); }

mspack_file* SysOpen(mspack_system* self, const char* name, int mode) {
  System* sys = SystemOf(self);
  auto* h = new (std::nothrow) Handle;
  if (!h) return nullptr;
  h->system = sys;
  if (mode == MSPACK_SYS_OPEN_READ) {
    h->fd = open(name, O_RDONLY | O_CLOEXEC);
    if (h->fd >= 0) return reinterpret_cast<mspack_file*>(h);
  } else if (mode == MSPACK_SYS_OPEN_WRITE) {
    h->out = new (std::nothrow) plugin::OutFile;
    if (h->out && h->out->Create(name)) return reinterpret_cast<mspack_file*>(h);
    delete h->out;
  } else {
    errno = EINVAL;
  }
  sys->osError = errno;
  delete h;
  return nullptr;
}

void SysClose(mspack_file* f) {
  Handle* h = HandleOf(f);
  if (!h) return;
  if (h->fd >= 0) close(h->fd);
  if (h->out) {
    if (!h->out->Close() && h->system->osError == 0) h->system->osError = errno ? errno : EIO;
    delete h->out;
  }
  delete h;
}

int SysRead(mspack_file* f, void* buffer, int bytes) {
  Handle* h = HandleOf(f);
  if (!h || h->fd < 0 || bytes < 0) return -1;
  auto* p = static_cast<uint8_t*>(buffer);
  int done = 0;
  // libmspack takes a short read for the end of the file, so never return one early.
  while (done < bytes) {
    ssize_t r = read(h->fd, p + done, size_t(bytes - done));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      h->system->osError = errno;
      return -1;
    }
    if (r == 0) break;
    done += int(r);
  }
  return done;
}

int SysWrite(mspack_file* f, void* buffer, int bytes) {
  Handle* h = HandleOf(f);
  if (!h || !h->out || bytes < 0) return -1;
  errno = 0;
  if (h->out->Put(static_cast<const uint8_t*>(buffer), size_t(bytes))) return bytes;
  if (h->out->limited())
    h->system->limited = true;
  else
    h->system->osError = errno ? errno : EIO;
  return -1;
}

int SysSeek(mspack_file* f, off_t offset, int mode) {
  Handle* h = HandleOf(f);
  if (!h || h->fd < 0) return -1;
  int whence = mode == MSPACK_SYS_SEEK_START ? SEEK_SET
               : mode == MSPACK_SYS_SEEK_CUR ? SEEK_CUR
                                             : SEEK_END;
  return lseek(h->fd, offset, whence) < 0 ? -1 : 0;
}

off_t SysTell(mspack_file* f) {
  Handle* h = HandleOf(f);
  if (!h) return -1;
  if (h->out) return off_t(h->out->written());
  return lseek(h->fd, 0, SEEK_CUR);
}

// The library's own remarks are not for the plug-in's audience.
void SysMessage(mspack_file*, const char*, ...) {}
void* SysAlloc(mspack_system*, size_t bytes) { return std::malloc(bytes); }
void SysFree(void* p) { std::free(p); }
void SysCopy(void* src, void* dest, size_t bytes) { std::memcpy(dest, src, bytes); }

// ---- the walk ------------------------------------------------------------------------

// A cabinet file name from another cabinet's header, looked up in `folder` as the DOS
// names are meant: exactly first, then ignoring ASCII case.
std::string FindCabinet(const std::string& folder, const std::string& name) {
  std::string exact = JoinPath(folder, name);
  if (IsFile(exact)) return exact;
  std::vector<FolderEntry> list;
  if (ListFolder(folder, list)) {
    for (const FolderEntry& e : list) {
      if (e.isFolder || e.name.size() != name.size()) continue;
      bool same = true;
      for (size_t i = 0; same && i < name.size(); ++i) {
        unsigned char a = static_cast<unsigned char>(e.name[i]);
        unsigned char b = static_cast<unsigned char>(name[i]);
        if (a >= 'a' && a <= 'z') a = static_cast<unsigned char>(a - 32);
        if (b >= 'a' && b <= 'z') b = static_cast<unsigned char>(b - 32);
        same = a == b;
      }
      if (same) return JoinPath(folder, e.name);
    }
  }
  return exact;
}

class Walk {
 public:
  Walk(void* context, CabMsgHandler handler) : context_(context), handler_(handler) {
    sys_.base.open = SysOpen;
    sys_.base.close = SysClose;
    sys_.base.read = SysRead;
    sys_.base.write = SysWrite;
    sys_.base.seek = SysSeek;
    sys_.base.tell = SysTell;
    sys_.base.message = SysMessage;
    sys_.base.alloc = SysAlloc;
    sys_.base.free = SysFree;
    sys_.base.copy = SysCopy;
    sys_.base.null_ptr = nullptr;
  }
  ~Walk() {
    if (cabd_) {
      if (first_) cabd_->close(cabd_, first_);
      mspack_destroy_cab_decompressor(cabd_);
    }
  }

  // Returns 0 or the error that ended the walk.
  int Run(const char* cabinetFile) {
    int selftest = 0;
    MSPACK_SYS_SELFTEST(selftest);
    if (selftest != MSPACK_ERR_OK) return ENOSYS;
    cabd_ = mspack_create_cab_decompressor(&sys_.base);
    if (!cabd_) return ENOMEM;

    names_.emplace_back(cabinetFile);
    first_ = cabd_->open(cabd_, names_.back().c_str());
    if (!first_) return OpenError(names_.back());
    last_ = first_;
    folder_ = FolderOf(names_.back());
    if (folder_.empty()) folder_ = ".";
    entries_.emplace_back();
    ReadEntries(names_.back(), entries_[0]);
    // Without a readable table of its own the walk still covers the library's list.
    bool ownTable = ListMatches(entries_[0]);

    std::string baseName(BaseName(names_.back()));
    CabinetInfo info{folder_.c_str(), baseName.c_str(), "", first_->set_id, first_->set_index};
    if (uint32_t reply = handler_(context_, CabNotification::kCabinetInfo,
                                  reinterpret_cast<uintptr_t>(&info), 0))
      return int(reply);

    // The walk goes over this cabinet's own table; appending later cabinets of the set
    // changes the library's list, so the files are found again by position each time.
    size_t count = ownTable ? entries_[0].size() : LibraryFiles().size();
    if (!ownTable) entries_[0].clear();
    for (size_t i = 0; i < count; ++i) {
      Entry e = ownTable ? entries_[0][i] : EntryOf(LibraryFiles()[i]);
      if (ContinuedFromPrev(e.folder)) continue;
      if (int err = HandleFile(i, e)) return err;
    }
    return 0;
  }

 private:
  std::vector<mscabd_file*> LibraryFiles() const {
    std::vector<mscabd_file*> list;
    for (mscabd_file* f = first_->files; f; f = f->next) list.push_back(f);
    return list;
  }

  static Entry EntryOf(const mscabd_file* f) {
    Entry e;
    e.name = f->filename;
    e.length = f->length;
    e.offset = f->offset;
    e.attribs = uint16_t(f->attribs);
    e.date = uint16_t(((f->date_y - 1980) << 9) | (f->date_m << 5) | f->date_d);
    e.time = uint16_t((f->time_h << 11) | (f->time_m << 5) | (f->time_s / 2));
    return e;
  }

  bool ListMatches(const std::vector<Entry>& mine) const {
    std::vector<mscabd_file*> list = LibraryFiles();
    if (list.size() != mine.size()) return false;
    for (size_t i = 0; i < list.size(); ++i)
      if (mine[i].name != list[i]->filename || mine[i].length != list[i]->length) return false;
    return true;
  }

  // The library's file for entry i of the first cabinet.
  mscabd_file* LibraryFile(size_t i, const Entry& e) const {
    std::vector<mscabd_file*> list = LibraryFiles();
    if (i < list.size() && e.name == list[i]->filename && e.length == list[i]->length &&
        e.offset == list[i]->offset)
      return list[i];
    for (mscabd_file* f : list)
      if (e.name == f->filename && e.length == f->length && e.offset == f->offset) return f;
    return nullptr;
  }

  int OpenError(const std::string& path) {
    int code = cabd_->last_error(cabd_);
    if (code == MSPACK_ERR_OPEN) return sys_.osError ? sys_.osError : ENOENT;
    if (code == MSPACK_ERR_NOMEMORY) return ENOMEM;
    if (code == MSPACK_ERR_READ && sys_.osError) return sys_.osError;
    return EBADMSG;
  }

  // Error of a failed extract() that ends the walk.
  int ExtractError(int code) const {
    switch (code) {
      case MSPACK_ERR_WRITE:
        return sys_.limited ? EFBIG : (sys_.osError ? sys_.osError : EIO);
      case MSPACK_ERR_NOMEMORY:
        return ENOMEM;
      case MSPACK_ERR_READ:
      case MSPACK_ERR_SEEK:
      case MSPACK_ERR_OPEN:
        return sys_.osError ? sys_.osError : EBADMSG;
      default:
        return EBADMSG;
    }
  }

  int HandleFile(size_t index, const Entry& e) {
    FileInCabinetInfo info;
    std::memset(&info, 0, sizeof(info));
    info.nameInCabinet = e.name.c_str();
    info.fileSize = e.length;
    info.dosDate = e.date;
    info.dosTime = e.time;
    info.dosAttribs = e.attribs;
    uint32_t op = handler_(context_, CabNotification::kFileInCabinet,
                           reinterpret_cast<uintptr_t>(&info),
                           reinterpret_cast<uintptr_t>(names_.front().c_str()));
    if (op == kCabFileSkip) return 0;
    if (op != kCabFileCopy) return ECANCELED;
    info.fullTargetName[kCabMaxPath - 1] = '\0';
    std::string target = info.fullTargetName;

    if (ContinuesToNext(e.folder))
      if (int err = LoadSpan(e)) return err;
    mscabd_file* file = LibraryFile(index, e);
    if (!file) return EBADMSG;

    sys_.osError = 0;
    sys_.limited = false;
    int code = cabd_->extract(cabd_, file, target.c_str());
    uint32_t error = 0;
    if (code == MSPACK_ERR_OPEN && sys_.osError) {
      // The target could not be created: the handler hears of it and decides.
      error = uint32_t(sys_.osError);
    } else if (code != MSPACK_ERR_OK) {
      return ExtractError(code);
    } else {
      int64_t when = DosDateTimeToUnix(e.date, e.time);
      if (when >= 0) SetFileTimes(target, when * 1000000000LL);
    }
    CabFilePaths paths{target.c_str(), names_.front().c_str(), error, 0};
    return int(handler_(context_, CabNotification::kFileExtracted,
                        reinterpret_cast<uintptr_t>(&paths), 0));
  }

  // Appends the following cabinets of the set until the data of `e` is complete.
  int LoadSpan(const Entry& e) {
    uint16_t state = e.folder;
    for (size_t k = 1; ContinuesToNext(state); ++k) {
      if (k >= entries_.size())
        if (int err = LoadNext()) return err;
      state = 0;
      for (const Entry& n : entries_[k])
        if (n.name == e.name && n.offset == e.offset && n.length == e.length) state = n.folder;
    }
    return 0;
  }

  int LoadNext() {
    if (!(last_->flags & MSCAB_HDR_NEXTCAB) || !last_->nextname) return EBADMSG;
    std::string name = plugin::SafeRelativeName(last_->nextname, false);
    if (name.empty()) return EBADMSG;
    std::string disk = last_->nextinfo ? last_->nextinfo : "";
    CabinetInfo info{folder_.c_str(), name.c_str(), disk.c_str(), last_->set_id,
                     uint16_t(last_->set_index + 1)};
    char newFolder[kCabMaxPath] = {};
    if (uint32_t reply = handler_(context_, CabNotification::kNeedNewCabinet,
                                  reinterpret_cast<uintptr_t>(&info),
                                  reinterpret_cast<uintptr_t>(newFolder)))
      return int(reply);
    newFolder[kCabMaxPath - 1] = '\0';
    if (newFolder[0]) folder_ = newFolder;
    names_.push_back(FindCabinet(folder_, name));
    sys_.osError = 0;
    mscabd_cabinet* next = cabd_->open(cabd_, names_.back().c_str());
    if (!next) return OpenError(names_.back());
    if (cabd_->append(cabd_, last_, next) != MSPACK_ERR_OK) {
      cabd_->close(cabd_, next);
      return EBADMSG;
    }
    last_ = next;
    entries_.emplace_back();
    ReadEntries(names_.back(), entries_.back());
    return 0;
  }

  void* context_;
  CabMsgHandler handler_;
  System sys_;
  mscab_decompressor* cabd_ = nullptr;
  mscabd_cabinet* first_ = nullptr;
  mscabd_cabinet* last_ = nullptr;
  std::string folder_;
  std::deque<std::string> names_;  // the library keeps pointers to these
  std::vector<std::vector<Entry>> entries_;
};

}  // namespace

bool IterateCabinet(const char* cabinetFile, void* context, CabMsgHandler handler) {
  if (!cabinetFile || !handler) {
    g_lastError = EINVAL;
    return false;
  }
  Walk walk(context, handler);
  int err = walk.Run(cabinetFile);
  g_lastError = err;
  return err == 0;
}

int CabinetLastError() { return g_lastError; }

std::string CabinetErrorText(int error) {
  char buf[256];
  // The GNU strerror_r returns the text; it may or may not use the buffer.
  const char* text = strerror_r(error, buf, sizeof(buf));
  return text ? text : "";
}

}  // namespace platform
