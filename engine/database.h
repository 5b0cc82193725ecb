// Signature, name and white databases (loaded at start, reloaded when a stamp changes).
//
// Every table is a text file under "<data folder>/database", stored SZDD-compressed:
// two header lines, then one record per line up to a line starting with 99 or the end.
// A table's slot is its position in the sorted listing of its folder's "*.db" files.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

namespace avcore {

inline constexpr int kSlotCount = 300;
inline constexpr int kBucketCount = 60;
// First slot of each group of 60; the bucket of a size is added to it.
enum SlotGroup : int {
  kBinaryGroup = 0,  // whole binary files (and the confirmation of section hits)
  kCodeGroup = 60,   // code sections of executables
  kOtherGroup = 120, // other sections of executables
  kTextGroup = 180,  // trimmed text files (TEXT_DB)
  kPlainGroup = 240, // text files (PLAIN_DB) and disassembly listings
};

inline constexpr size_t kNameTextSize = 24;    // 23 characters and the NUL
inline constexpr size_t kRecordLineSize = 512; // line buffer of the table readers
inline constexpr int kEndMarker = 99;          // a line whose number is 99 ends a table
inline constexpr uint32_t kNoRecord = 0xFFFFFFFFu;

struct NameEntry {
  int32_t present = 0;  // 1; 0 ends a table
  char text[kNameTextSize] = {};
};

struct SigRecord {
  int32_t present;   // 1; 0 ends a table
  int32_t sections;  // column 1: section count of the executable (section records)
  int32_t column2;   // column 2: not used by any match
  int32_t size;      // column 3: size of the file, or of the section
  int32_t offset;    // column 4: start of a content range (0 for whole files)
  int32_t length;    // column 5: length of a content range (0 for whole files)
  uint8_t digest[16];
  int8_t category;   // index into name table 0
  int8_t platform;   // index into name table 1
  char family[kNameTextSize];
};

// Size bucket 0 to 59 (signed 32-bit comparisons; 0x200000 and more is 59).
int SizeBucket(int32_t size);

// The two name tables: 0 holds the categories, 1 the platforms. Entry 0 of each stands
// for "none".
class NameDatabase {
 public:
  void Release();
  void SetTable(int which, std::vector<NameEntry> entries);  // without terminator
  bool Loaded(int which) const { return !tables_[which].empty(); }
  size_t Size(int which) const { return tables_[which].empty() ? 0 : tables_[which].size() - 1; }
  // Position of the first entry equal to `text` (ASCII case-insensitive); 0 when none.
  // Positions past 127 do not fit a record's signed byte and count as none.
  int Find(int which, std::string_view text) const;
  // Text of an entry; "" for an index outside the table.
  const char* Text(int which, int index) const;

 private:
  std::vector<NameEntry> tables_[2];  // each ends with a zero-flag entry when loaded
  std::vector<int16_t> lookup_[2];    // open addressing by folded text: position, -1 empty
};

// Family texts, each held once for a whole database; records refer to them by number.
// A number is where the text lies in the pool: a length byte, then the characters.
class FamilyPool {
 public:
  FamilyPool();
  // Number of the text (at most 255 characters), added when it is new.
  uint32_t Add(std::string_view text) { return Add(text, Hash(text)); }
  uint32_t Add(std::string_view text, uint64_t hash);  // hash: Hash(text)
  static uint64_t Hash(std::string_view text);
  // Brings the memory that Add(text, hash) reads into the cache: first the slot, then
  // (once the slot is there) the text it holds.
  void PrefetchSlot(uint64_t hash) const {
    __builtin_prefetch(slots_.data() + (hash & (slots_.size() - 1)));
  }
  void PrefetchText(uint64_t hash) const {
    uint32_t slot = slots_[hash & (slots_.size() - 1)];
    if (slot != 0) __builtin_prefetch(chars_.data() + slot - 1);
  }
  // Number of the text; kNoRecord when absent.
  uint32_t Find(std::string_view text) const;
  std::string_view Text(uint32_t id) const {
    return std::string_view(chars_.data() + id + 1, uint8_t(chars_[id]));
  }
  size_t size() const { return count_; }

 private:
  std::string chars_;            // length byte and characters of each text
  size_t count_ = 0;
  std::vector<uint32_t> slots_;  // open addressing by text: number + 1, 0 empty
};

// Memory for the large columns of one load's tables, taken in blocks that the kernel
// may back with huge pages: a large database then costs far fewer page faults and TLB
// misses. Blocks are returned when the arena goes.
class TableArena {
 public:
  TableArena() = default;
  TableArena(const TableArena&) = delete;
  TableArena& operator=(const TableArena&) = delete;
  ~TableArena();
  // `bytes` bytes, 64-byte aligned; throws std::bad_alloc.
  void* Allocate(size_t bytes);

 private:
  struct Block {
    void* base;
    size_t size;
  };
  std::vector<Block> blocks_;
  char* next_ = nullptr;
  char* end_ = nullptr;
};

// What the tables of one load share.
struct TableStore {
  FamilyPool families;
  TableArena arena;
};

// A column of a table: its capacity is set before it is filled. Small columns come from
// the heap, large ones from the arena.
template <class T>
class Column {
 public:
  Column() = default;
  Column(const Column&) = delete;
  Column& operator=(const Column&) = delete;
  ~Column() {
    if (owned_) std::free(data_);
  }
  // Room for `n` elements, keeping those there are.
  void Reserve(TableArena& arena, size_t n) {
    if (n <= capacity_) return;
    size_t bytes = n * sizeof(T);
    bool small = bytes < (size_t(256) << 10);
    T* fresh = static_cast<T*>(small ? std::malloc(bytes) : arena.Allocate(bytes));
    if (!fresh) throw std::bad_alloc();
    if (size_) std::memcpy(fresh, data_, size_ * sizeof(T));
    if (owned_) std::free(data_);
    data_ = fresh;
    owned_ = small;
    capacity_ = n;
  }
  void push_back(const T& v) { data_[size_++] = v; }  // within the capacity
  void resize(size_t n) { size_ = n; }                // within the capacity; not cleared
  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }
  T* data() { return data_; }
  const T* data() const { return data_; }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }

 private:
  T* data_ = nullptr;
  size_t size_ = 0, capacity_ = 0;
  bool owned_ = false;
};

// Record numbers in table order, as the indexes hand them out.
struct RecordSpan {
  const uint32_t* first = nullptr;
  const uint32_t* last = nullptr;
  const uint32_t* begin() const { return first; }
  const uint32_t* end() const { return last; }
  bool empty() const { return first == last; }
  size_t size() const { return size_t(last - first); }
};

// One slot's table: the records of its ".db" file, then those of its differential file.
// Records are kept by column; the four number columns that most records leave at 0 are
// kept only for the records that have them. Lookups go through indexes that yield, in
// table order, exactly the records a walk over the table would meet, so "first match"
// means the same thing.
class SigTable {
 public:
  // Columns 1, 2, 4 and 5 of a record that has any of them.
  struct Extra {
    uint32_t index;
    int32_t sections, column2, offset, length;
  };

  // `records` holds the main file's records, then the differential file's (no
  // terminator). The family index serves the confirmation of section hits.
  SigTable(std::vector<SigRecord>&& records, size_t mainCount, bool familyIndex);
  // An empty table for `expected` records whose families and columns go to `store`;
  // fill it with Add, then call Finish once.
  SigTable(std::shared_ptr<TableStore> store, size_t expected);
  void Add(const SigRecord& r);
  void Add(const SigRecord& r, uint64_t familyHash);  // FamilyPool::Hash of its family
  void Finish(size_t mainCount, bool familyIndex);
  FamilyPool& families() { return store_->families; }

  size_t size() const { return sizes_.size(); }
  size_t mainCount() const { return mainCount_; }
  // The whole record; past the last one, the terminator (all zero).
  SigRecord operator[](size_t i) const;

  const uint8_t* Digest(uint32_t i) const { return digests_[i].bytes; }
  int32_t Size(uint32_t i) const { return sizes_[i]; }
  int8_t Category(uint32_t i) const { return categories_[i]; }
  int8_t Platform(uint32_t i) const { return platforms_[i]; }
  std::string_view Family(uint32_t i) const { return store_->families.Text(familyIds_[i]); }
  const Extra* ExtraOf(uint32_t i) const;  // null when columns 1, 2, 4 and 5 are all 0
  int32_t Sections(uint32_t i) const { const Extra* e = ExtraOf(i); return e ? e->sections : 0; }
  int32_t Offset(uint32_t i) const { const Extra* e = ExtraOf(i); return e ? e->offset : 0; }
  int32_t Length(uint32_t i) const { const Extra* e = ExtraOf(i); return e ? e->length : 0; }
  // A range record: nonzero offset or length.
  bool IsRange(uint32_t i) const { const Extra* e = ExtraOf(i); return e && (e->offset || e->length); }

  // False when no record has this size (column 3); true when one may have it. Lets a
  // scan skip digests that no record could match.
  bool MayHaveSize(int64_t size) const;
  // Records with this digest, in table order.
  RecordSpan WithDigest(const uint8_t digest[16]) const;
  // Records whose family equals `family` exactly (family index only).
  RecordSpan WithFamily(std::string_view family) const;
  // Range records with this size column, in table order.
  RecordSpan RangesOfSize(int32_t size) const;

 private:
  struct Digest16 {
    uint8_t bytes[16];
  };
  uint32_t DigestBucket(const uint8_t digest[16]) const;

  void Reserve(size_t n);

  std::shared_ptr<TableStore> store_;
  Column<Digest16> digests_;
  Column<int32_t> sizes_;
  Column<uint32_t> familyIds_;
  Column<int8_t> categories_, platforms_;
  std::vector<Extra> extras_;  // by index
  size_t mainCount_ = 0;
  // Digest index: record numbers sorted by (digest, number), and where each bucket of
  // leading digest bits starts in them.
  Column<uint32_t> byDigest_, digestStarts_;
  int digestBits_ = 0;
  Column<uint32_t> byFamily_;       // sorted by (family number, record number)
  std::vector<uint32_t> ranges_;    // sorted by (size, record number)
  // Two bits for each hashed record size, in about 16 bits a record: a size with a bit
  // clear belongs to no record.
  Column<uint64_t> sizeFilter_;
  int sizeFilterBits_ = 0;
};

// 300 table pointers; a null slot has no table. The tables of one load share a store.
struct SlotDatabase {
  std::unique_ptr<SigTable> slots[kSlotCount];
  std::shared_ptr<TableStore> store;
  const SigTable* Slot(int i) const { return i >= 0 && i < kSlotCount ? slots[i].get() : nullptr; }
  void Release();
  size_t RecordCount() const;
};

extern NameDatabase g_names;
extern SlotDatabase g_signatures;
extern SlotDatabase g_white;

// Reads text line by line as fgets does with a buffer of `bufferSize` bytes: a line ends
// after its LF or after bufferSize - 1 bytes, whichever comes first.
class LineReader {
 public:
  LineReader(std::string_view text, size_t bufferSize) : text_(text), max_(bufferSize - 1) {}
  // The next line (NUL-terminated in `line`, whose size is the buffer size); false at end.
  bool Next(char* line);
  size_t position() const { return pos_; }

 private:
  std::string_view text_;
  size_t pos_ = 0;
  size_t max_;
};

// One record line (the line as read, line end included or not).
SigRecord ParseRecordLine(const char* line, const NameDatabase& names);
// The same over the characters [line, end), which hold no NUL.
SigRecord ParseRecordLine(const char* line, const char* end, const NameDatabase& names);
// Column 7: category and platform indexes and the family.
void ParseNameSource(std::string_view source, const NameDatabase& names, SigRecord& r);
// The records of a table file's text: the two header lines skipped, up to the end marker.
size_t CountRecords(std::string_view text);
void ParseRecords(std::string_view text, const NameDatabase& names, std::vector<SigRecord>& out);
// The entries of a name table file's text (without terminator).
std::vector<NameEntry> ParseNameTable(std::string_view text);

// "%s%s%s%s%s": category, "." when it is not "none", platform, "/" likewise, family.
std::string DetectionName(const SigRecord& r, const NameDatabase& names);
std::string DetectionName(const SigTable& t, uint32_t i, const NameDatabase& names);

// CountRecords of a text that arrives in pieces of any size.
class RecordCounter {
 public:
  void Feed(const char* p, size_t n);
  size_t Finish();  // after the last piece

 private:
  void Line(const char* begin, const char* end);  // a whole line as read
  std::string pending_;  // the start of a line that goes on in the next piece
  int headers_ = 0;
  bool done_ = false;
  size_t count_ = 0;
};

// Where the record lines of a table file's text lie: after the two header lines, up to
// the end marker line or the end.
void RecordRegion(std::string_view text, size_t& begin, size_t& end);

// Reads a table file into memory, expanding it when it is SZDD-compressed (the tools'
// way; the engine expands into a work folder).
bool ReadTableFile(const std::string& path, std::string& text);
// The "*.db" entries of a folder in listing order (their slot order).
std::vector<std::string> TableFiles(const std::string& folder);

// The text of one table file: held in memory, or (when it is large) an expanded copy on
// disk that the loaders read in pieces, so that a large table never sits in memory as
// text. An expanded copy may exist while its text is in memory too. Reset closes the
// copy and deletes it.
struct TableText {
  std::string memory;    // the text, when it is not read from the copy
  char* large = nullptr; // or here, a large text in huge pages (platform::MapHuge)
  size_t largeSize = 0, largeMapped = 0;
  int fd = -1;           // the expanded copy, open for reading
  std::string copyPath;  // deleted by Reset
  bool counted = false;  // the copy's records were counted as it was written
  size_t records = 0;
  TableText() = default;
  TableText(const TableText&) = delete;
  TableText& operator=(const TableText&) = delete;
  ~TableText() { Reset(); }
  void Reset();
  void DropHeld();  // forgets the text held in memory
  std::string_view Held() const { return large ? std::string_view(large, largeSize) : std::string_view(memory); }
};

// ReadTableFile of folder/name into `text.memory` ("" when it cannot be read).
void ReadTableOrNothing(const std::string& folder, const std::string& name, TableText& text);

// Puts the text of table file `name` in `folder` into `text` (nothing when it cannot
// be read).
using TableReader =
    std::function<void(const std::string& folder, const std::string& name, TableText& text)>;
// Loads the two name tables of a folder; returns the number of entries.
unsigned LoadNameTables(NameDatabase& names, const std::string& folder, const TableReader& read,
                        bool progress);
// Loads the slots of a folder (and its differential files when `diffFolder` is not
// empty); returns the number of records. `progress` prints the spinner. Slots are built
// on `threads` threads (0: one per core, at most kMaxLoadThreads), so `read` must
// accept calls from several threads at once for different names.
constexpr unsigned kMaxLoadThreads = 4;
unsigned LoadSlotTables(SlotDatabase& db, const NameDatabase& names, const std::string& folder,
                        const std::string& diffFolder, bool familyIndex, const TableReader& read,
                        bool progress, unsigned threads = 0);

// The engine's loaders (data folder and work root from the engine state).
void LoadNameDatabase();
void ReleaseNameDatabase();
void LoadSignatureDatabase();
void ReleaseSignatureDatabase();
void LoadWhiteDatabase();
void ReleaseWhiteDatabase();

// Contents of a stamp file (".html"); only the date-time takes part in decisions.
struct StampRecord {
  std::string name;
  int32_t size = 0;
  std::string md5;
  uint16_t year = 0, month = 0, dayOfWeek = 0, day = 0, hour = 0, minute = 0, second = 0,
           milliseconds = 0;
};

// The four stamp records the server compares against, in the order they are checked:
// nam.html, wte.html, index.html, diff.html.
enum StampIndex { kStampNames = 0, kStampWhite = 1, kStampSignatures = 2, kStampDiff = 3 };
extern StampRecord g_stamps[4];
// Path of each stamp file under the data folder, by StampIndex.
std::string StampPath(int index);

// One line of a stamp file (cut at CR or LF) applied to `r`.
void ApplyStampLine(StampRecord& r, const char* line);
StampRecord ParseStamp(std::string_view text);
// The date-time as milliseconds since 1601-01-01; false when it is not a valid date.
bool StampTime(const StampRecord& r, int64_t& ms);
// True when the stamp file is newer than `stored` (which is then updated).
bool StampCheck(const std::string& path, StampRecord& stored);

// The list file of the folder white list for `folder`, and the folder it lives in;
// false when the path cannot be mapped (not absolute, empty or dot components).
bool FolderWhiteListFile(const std::string& whiteRoot, const std::string& folder,
                         std::string& listFolder, std::string& listFile);
// Adds a folder to the folder white list under ALLUSERSPROFILE and prints it.
void RegisterFolderWhite(const std::string& folder);

}  // namespace avcore
