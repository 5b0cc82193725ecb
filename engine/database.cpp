#include "engine/database.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "engine/engine.h"
#include "engine/workfolder.h"
#include "platform/fs.h"
#include "platform/hugemem.h"
#include "platform/lzexpand.h"
#include "platform/paths.h"

namespace avcore {

NameDatabase g_names;
SlotDatabase g_signatures;
SlotDatabase g_white;

namespace {

constexpr int32_t kBucketBounds[kBucketCount - 1] = {
    0x100,   0x200,   0x300,   0x400,   0x500,   0x600,   0x700,   0x800,   0x900,   0xA00,
    0xB00,   0xC00,   0xD00,   0xE00,   0xF00,   0x1000,  0x1200,  0x1400,  0x1600,  0x1800,
    0x1A00,  0x1C00,  0x2000,  0x2200,  0x2400,  0x2800,  0x2C00,  0x3000,  0x3400,  0x3800,
    0x3C00,  0x4000,  0x4800,  0x5000,  0x5800,  0x6000,  0x6800,  0x7000,  0x7800,  0x8000,
    0x8800,  0x9000,  0x9800,  0x10000, 0x14000, 0x18000, 0x1C000, 0x20000, 0x28000, 0x30000,
    0x38000, 0x40000, 0x50000, 0x60000, 0x70000, 0x80000, 0xC0000, 0x100000, 0x200000};

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

bool IsCSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The number at the start of [p, end) as strtol reads it into a 64-bit long (white
// space, a sign, digits, saturating), cut to 32 bits as atoi's int. `tabIsSpace` is
// false within a TAB-separated field, which ends at its TAB.
int32_t LeadingNumber(const char* p, const char* end, bool tabIsSpace) {
  while (p < end && (tabIsSpace ? IsCSpace(*p) : (*p != '\t' && IsCSpace(*p)))) ++p;
  bool negative = false;
  if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
  const uint64_t limit = negative ? uint64_t(1) << 63 : (uint64_t(1) << 63) - 1;
  uint64_t v = 0;
  bool over = false;
  for (; p < end && *p >= '0' && *p <= '9'; ++p) {
    uint64_t d = uint64_t(*p - '0');
    if (over || v > (limit - d) / 10) over = true;
    else v = v * 10 + d;
  }
  if (over) v = limit;
  return int32_t(int64_t(negative ? uint64_t(0) - v : v));
}

// atoi as the C library reads it: the number at the start of the text.
int32_t Atoi(const char* text) { return LeadingNumber(text, text + std::strlen(text), true); }

constexpr int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;  // not a digit: contributes nothing
}

// Eight characters at a time: family texts are short and hashed once per record.
uint64_t FamilyHash(std::string_view s) {
  uint64_t h = 0x9E3779B97F4A7C15ull ^ s.size();
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    h = (h ^ w) * 0xBF58476D1CE4E5B9ull;
    h ^= h >> 31;
  }
  uint64_t w = 0;
  if (i < s.size()) std::memcpy(&w, s.data() + i, s.size() - i);
  h = (h ^ w) * 0x94D049BB133111EBull;
  return h ^ (h >> 29);
}

std::string_view FamilyOf(const SigRecord& r) {
  return std::string_view(r.family, strnlen(r.family, kNameTextSize));
}

uint64_t FoldedHash(std::string_view s) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (char c : s) h = (h ^ uint8_t(Lower(c))) * 0x100000001b3ull;
  return h ^ (h >> 29);
}

bool SameFolded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

}  // namespace

int SizeBucket(int32_t size) {
  for (int i = 0; i < kBucketCount - 1; ++i)
    if (size < kBucketBounds[i]) return i;
  return kBucketCount - 1;
}

// ---- Name tables ---------------------------------------------------------------------

namespace {
constexpr size_t kNameLookupSize = 256;  // twice the 128 usable entries
}

void NameDatabase::Release() {
  for (int i = 0; i < 2; ++i) {
    tables_[i].clear();
    tables_[i].shrink_to_fit();
    lookup_[i].clear();
  }
}

void NameDatabase::SetTable(int which, std::vector<NameEntry> entries) {
  entries.push_back(NameEntry{});  // terminator
  tables_[which] = std::move(entries);
  std::vector<int16_t>& slots = lookup_[which];
  slots.assign(kNameLookupSize, -1);
  // A record keeps its indexes in a signed byte.
  size_t usable = std::min<size_t>(tables_[which].size() - 1, 128);
  for (size_t i = 0; i < usable; ++i) {
    std::string_view text(tables_[which][i].text);
    size_t h = FoldedHash(text) & (kNameLookupSize - 1);
    for (;; h = (h + 1) & (kNameLookupSize - 1)) {
      if (slots[h] < 0) {
        slots[h] = int16_t(i);
        break;
      }
      if (SameFolded(tables_[which][size_t(slots[h])].text, text)) break;  // keeps the first
    }
  }
}

int NameDatabase::Find(int which, std::string_view text) const {
  const std::vector<int16_t>& slots = lookup_[which];
  if (text.size() >= kNameTextSize || slots.empty()) return 0;
  for (size_t h = FoldedHash(text) & (kNameLookupSize - 1); slots[h] >= 0; h = (h + 1) & (kNameLookupSize - 1))
    if (SameFolded(tables_[which][size_t(slots[h])].text, text)) return slots[h];
  return 0;
}

const char* NameDatabase::Text(int which, int index) const {
  if (index < 0 || size_t(index) >= Size(which)) return "";
  return tables_[which][size_t(index)].text;
}

// ---- Family pool ------------------------------------------------------------------------

FamilyPool::FamilyPool() : slots_(64, 0) {}

uint32_t FamilyPool::Find(std::string_view text) const {
  size_t mask = slots_.size() - 1;
  for (size_t h = FamilyHash(text) & mask; slots_[h] != 0; h = (h + 1) & mask)
    if (Text(slots_[h] - 1) == text) return slots_[h] - 1;
  return kNoRecord;
}

uint64_t FamilyPool::Hash(std::string_view text) { return FamilyHash(text.substr(0, 255)); }

uint32_t FamilyPool::Add(std::string_view text, uint64_t hash) {
  if (text.size() > 255) text = text.substr(0, 255);
  size_t mask = slots_.size() - 1;
  size_t h = hash & mask;
  for (; slots_[h] != 0; h = (h + 1) & mask)
    if (Text(slots_[h] - 1) == text) return slots_[h] - 1;
  uint32_t id = uint32_t(chars_.size());
  chars_.push_back(char(text.size()));
  try {
    chars_.append(text);
  } catch (...) {
    chars_.resize(id);
    throw;
  }
  slots_[h] = id + 1;
  ++count_;
  if (count_ * 2 > slots_.size()) {  // keep the slots at most half full
    std::vector<uint32_t> bigger(slots_.size() * 2, 0);
    size_t m = bigger.size() - 1;
    for (size_t at = 0; at < chars_.size(); at += 1 + uint8_t(chars_[at])) {
      size_t g = FamilyHash(Text(uint32_t(at))) & m;
      while (bigger[g] != 0) g = (g + 1) & m;
      bigger[g] = uint32_t(at) + 1;
    }
    slots_.swap(bigger);
  }
  return id;
}

// ---- Tables and their indexes --------------------------------------------------------

// ---- Arena ----------------------------------------------------------------------------

namespace {
constexpr size_t kArenaBlock = size_t(32) << 20;  // address space; only what is used is resident
}  // namespace

TableArena::~TableArena() {
  for (const Block& b : blocks_) platform::UnmapHuge(b.base, b.size);
}

void* TableArena::Allocate(size_t bytes) {
  bytes = (bytes + 63) & ~size_t(63);
  if (size_t(end_ - next_) < bytes) {
    size_t size = 0;
    void* base = platform::MapHuge(std::max(kArenaBlock, bytes), size);
    if (!base) throw std::bad_alloc();
    try {
      blocks_.push_back(Block{base, size});
    } catch (...) {
      platform::UnmapHuge(base, size);
      throw;
    }
    next_ = static_cast<char*>(base);
    end_ = next_ + size;
  }
  void* p = next_;
  next_ += bytes;
  return p;
}

// ---- Tables and their indexes --------------------------------------------------------

SigTable::SigTable(std::shared_ptr<TableStore> store, size_t expected) : store_(std::move(store)) {
  if (!store_) store_ = std::make_shared<TableStore>();
  Reserve(expected);
}

SigTable::SigTable(std::vector<SigRecord>&& records, size_t mainCount, bool familyIndex)
    : SigTable(nullptr, records.size()) {
  for (const SigRecord& r : records) Add(r);
  records.clear();
  Finish(mainCount, familyIndex);
}

void SigTable::Reserve(size_t n) {
  TableArena& arena = store_->arena;
  digests_.Reserve(arena, n);
  sizes_.Reserve(arena, n);
  familyIds_.Reserve(arena, n);
  categories_.Reserve(arena, n);
  platforms_.Reserve(arena, n);
}

void SigTable::Add(const SigRecord& r) { Add(r, FamilyPool::Hash(FamilyOf(r))); }

void SigTable::Add(const SigRecord& r, uint64_t familyHash) {
  uint32_t index = uint32_t(sizes_.size());
  if (index == sizes_.capacity()) Reserve(size_t(index) * 2 + 16);
  Digest16 d;
  std::memcpy(d.bytes, r.digest, 16);
  digests_.push_back(d);
  sizes_.push_back(r.size);
  familyIds_.push_back(store_->families.Add(FamilyOf(r), familyHash));
  categories_.push_back(r.category);
  platforms_.push_back(r.platform);
  if (r.sections || r.column2 || r.offset || r.length)
    extras_.push_back(Extra{index, r.sections, r.column2, r.offset, r.length});
}

uint32_t SigTable::DigestBucket(const uint8_t d[16]) const {
  if (digestBits_ == 0) return 0;
  uint32_t lead = uint32_t(d[0]) << 24 | uint32_t(d[1]) << 16 | uint32_t(d[2]) << 8 | d[3];
  return lead >> (32 - digestBits_);
}

namespace {
// The two bits of a size in a filter of 2^bits bits.
void SizeFilterSlots(int32_t size, int bits, uint64_t slots[2]) {
  const uint64_t h = uint64_t(uint32_t(size)) * 0x9E3779B97F4A7C15ull;
  slots[0] = h >> (64 - bits);
  slots[1] = (h * 0xC2B2AE3D27D4EB4Full + 0x165667B19E3779F9ull) >> (64 - bits);
}
}  // namespace

bool SigTable::MayHaveSize(int64_t size) const {
  if (sizeFilter_.empty()) return true;
  if (size < INT32_MIN || size > INT32_MAX) return false;
  uint64_t slots[2];
  SizeFilterSlots(int32_t(size), sizeFilterBits_, slots);
  return ((sizeFilter_[slots[0] >> 6] >> (slots[0] & 63)) & (sizeFilter_[slots[1] >> 6] >> (slots[1] & 63)) & 1) != 0;
}

namespace {

// A digest as two big-endian halves, so that comparing the numbers compares the bytes.
struct DigestKey {
  uint64_t hi, lo;
  uint32_t index;
  bool operator<(const DigestKey& o) const {
    return hi != o.hi ? hi < o.hi : lo != o.lo ? lo < o.lo : index < o.index;
  }
};

uint64_t BigEndian64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return __builtin_bswap64(v);
}

// Scratch memory in huge pages, unmapped when it goes; throws std::bad_alloc.
class HugeScratch {
 public:
  explicit HugeScratch(size_t bytes) {
    if (bytes && !(base_ = platform::MapHuge(bytes, size_))) throw std::bad_alloc();
  }
  ~HugeScratch() { platform::UnmapHuge(base_, size_); }
  HugeScratch(const HugeScratch&) = delete;
  HugeScratch& operator=(const HugeScratch&) = delete;
  template <class T>
  T* As() const { return static_cast<T*>(base_); }

 private:
  void* base_ = nullptr;
  size_t size_ = 0;
};

}  // namespace

void SigTable::Finish(size_t mainCount, bool familyIndex) {
  mainCount_ = mainCount;
  extras_.shrink_to_fit();
  const uint32_t n = uint32_t(size());
  digestBits_ = 0;
  while (digestBits_ < 30 && (size_t(2) << digestBits_) <= n / 2) ++digestBits_;
  const size_t buckets = size_t(1) << digestBits_;
  TableArena& arena = store_->arena;
  digestStarts_.Reserve(arena, buckets + 1);
  digestStarts_.resize(buckets + 1);
  byDigest_.Reserve(arena, n);
  byDigest_.resize(n);
  if (familyIndex) {
    byFamily_.Reserve(arena, n);
    byFamily_.resize(n);
  }

  // Family index: a radix sort by family number, 11 bits a pass; stable, so table order
  // holds within a family. Two scratch arrays of n keys.
  auto buildFamilyIndex = [this, n] {
    HugeScratch scratch(size_t(n) * 2 * sizeof(uint64_t));
    uint64_t* keys = scratch.As<uint64_t>();
    uint64_t* other = keys + n;
    uint32_t largest = 0;
    for (uint32_t k = 0; k < n; ++k) {
      keys[k] = uint64_t(familyIds_[k]) << 32 | k;
      largest = std::max(largest, familyIds_[k]);
    }
    for (int shift = 0; shift < 32 && (shift == 0 || (largest >> shift) != 0); shift += 11) {
      std::vector<uint32_t> start(2049, 0);
      for (uint32_t k = 0; k < n; ++k) ++start[((keys[k] >> 32) >> shift & 2047) + 1];
      for (size_t b = 0; b < 2048; ++b) start[b + 1] += start[b];
      for (uint32_t k = 0; k < n; ++k) other[start[(keys[k] >> 32) >> shift & 2047]++] = keys[k];
      std::swap(keys, other);
    }
    for (uint32_t k = 0; k < n; ++k) byFamily_[k] = uint32_t(keys[k]);
  };
  // A large table builds its family index on a thread of its own meanwhile.
  constexpr uint32_t kThreadedIndex = 1u << 16;
  std::exception_ptr familyFault;
  std::thread familyThread;
  if (familyIndex && n >= kThreadedIndex) {
    try {
      familyThread = std::thread([&] {
        try {
          buildFamilyIndex();
        } catch (...) {
          familyFault = std::current_exception();
        }
      });
    } catch (const std::system_error&) {
    }
  }
  struct Join {
    std::thread& t;
    ~Join() {
      if (t.joinable()) t.join();
    }
  } join{familyThread};

  // Digest index: a counting sort by the leading bits (which keeps table order within a
  // bucket), then each bucket sorted by the whole digest and the table order. About two
  // records a bucket. The keys carry the digests, so the sorts read them in order.
  {
    std::fill(digestStarts_.data(), digestStarts_.data() + buckets + 1, 0u);
    for (uint32_t k = 0; k < n; ++k) ++digestStarts_[DigestBucket(digests_[k].bytes) + 1];
    for (size_t b = 0; b < buckets; ++b) digestStarts_[b + 1] += digestStarts_[b];
    HugeScratch scratch(size_t(n) * sizeof(DigestKey));
    DigestKey* keys = scratch.As<DigestKey>();
    {
      std::vector<uint32_t> fill(digestStarts_.data(), digestStarts_.data() + buckets);
      for (uint32_t k = 0; k < n; ++k) {
        const uint8_t* d = digests_[k].bytes;
        keys[fill[DigestBucket(d)]++] = DigestKey{BigEndian64(d), BigEndian64(d + 8), k};
      }
    }
    for (size_t b = 0; b < buckets; ++b) {
      DigestKey* first = keys + digestStarts_[b];
      DigestKey* last = keys + digestStarts_[b + 1];
      if (last - first < 2) continue;
      if (last - first <= 16) {
        for (DigestKey* p = first + 1; p < last; ++p)
          for (DigestKey* q = p; q > first && q[0] < q[-1]; --q) std::swap(q[0], q[-1]);
      } else {
        std::sort(first, last);
      }
    }
    for (uint32_t k = 0; k < n; ++k) byDigest_[k] = keys[k].index;
  }
  if (familyThread.joinable()) {
    familyThread.join();
    if (familyFault) std::rethrow_exception(familyFault);
  } else if (familyIndex) {
    buildFamilyIndex();
  }
  sizeFilterBits_ = 6;
  while (sizeFilterBits_ < 34 && (uint64_t(1) << sizeFilterBits_) < uint64_t(n) * 16) ++sizeFilterBits_;
  const size_t words = size_t(1) << (sizeFilterBits_ - 6);
  sizeFilter_.Reserve(arena, words);
  sizeFilter_.resize(words);
  std::fill(sizeFilter_.data(), sizeFilter_.data() + words, uint64_t(0));
  for (uint32_t k = 0; k < n; ++k) {
    uint64_t slots[2];
    SizeFilterSlots(sizes_[k], sizeFilterBits_, slots);
    for (uint64_t slot : slots) sizeFilter_[slot >> 6] |= uint64_t(1) << (slot & 63);
  }
  ranges_.clear();
  for (const Extra& e : extras_)
    if (e.offset != 0 || e.length != 0) ranges_.push_back(e.index);
  std::stable_sort(ranges_.begin(), ranges_.end(),
                   [this](uint32_t a, uint32_t b) { return sizes_[a] < sizes_[b]; });
  ranges_.shrink_to_fit();
}

const SigTable::Extra* SigTable::ExtraOf(uint32_t i) const {
  if (extras_.empty()) return nullptr;
  auto it = std::lower_bound(extras_.begin(), extras_.end(), i,
                             [](const Extra& e, uint32_t v) { return e.index < v; });
  return it != extras_.end() && it->index == i ? &*it : nullptr;
}

SigRecord SigTable::operator[](size_t i) const {
  SigRecord r;
  std::memset(&r, 0, sizeof(r));
  if (i >= size()) return r;  // the terminator
  uint32_t k = uint32_t(i);
  r.present = 1;
  if (const Extra* e = ExtraOf(k)) {
    r.sections = e->sections;
    r.column2 = e->column2;
    r.offset = e->offset;
    r.length = e->length;
  }
  r.size = sizes_[k];
  std::memcpy(r.digest, digests_[k].bytes, 16);
  r.category = categories_[k];
  r.platform = platforms_[k];
  std::string_view family = Family(k);
  std::memcpy(r.family, family.data(), std::min(family.size(), kNameTextSize - 1));
  return r;
}

RecordSpan SigTable::WithDigest(const uint8_t digest[16]) const {
  if (digestStarts_.empty()) return {};
  uint32_t b = DigestBucket(digest);
  const uint32_t* first = byDigest_.data() + digestStarts_[b];
  const uint32_t* last = byDigest_.data() + digestStarts_[b + 1];
  auto less = [this](uint32_t k, const uint8_t* d) { return std::memcmp(digests_[k].bytes, d, 16) < 0; };
  auto greater = [this](const uint8_t* d, uint32_t k) { return std::memcmp(d, digests_[k].bytes, 16) < 0; };
  first = std::lower_bound(first, last, digest, less);
  last = std::upper_bound(first, last, digest, greater);
  return {first, last};
}

RecordSpan SigTable::WithFamily(std::string_view family) const {
  if (byFamily_.empty() || family.size() >= kNameTextSize) return {};
  uint32_t id = store_->families.Find(family);
  if (id == kNoRecord) return {};
  const uint32_t* first = std::lower_bound(byFamily_.data(), byFamily_.data() + byFamily_.size(), id,
                                           [this](uint32_t k, uint32_t v) { return familyIds_[k] < v; });
  const uint32_t* last = std::upper_bound(first, byFamily_.data() + byFamily_.size(), id,
                                          [this](uint32_t v, uint32_t k) { return v < familyIds_[k]; });
  return {first, last};
}

RecordSpan SigTable::RangesOfSize(int32_t size) const {
  auto first = std::lower_bound(ranges_.begin(), ranges_.end(), size,
                                [this](uint32_t k, int32_t v) { return sizes_[k] < v; });
  auto last = std::upper_bound(first, ranges_.end(), size,
                               [this](int32_t v, uint32_t k) { return v < sizes_[k]; });
  return {ranges_.data() + (first - ranges_.begin()), ranges_.data() + (last - ranges_.begin())};
}

void SlotDatabase::Release() {
  for (auto& s : slots) s.reset();
  store.reset();
}

size_t SlotDatabase::RecordCount() const {
  size_t n = 0;
  for (const auto& s : slots)
    if (s) n += s->size();
  return n;
}

// ---- Parsing ------------------------------------------------------------------------

bool LineReader::Next(char* line) {
  if (pos_ >= text_.size()) return false;
  size_t n = std::min(max_, text_.size() - pos_);
  if (const void* lf = std::memchr(text_.data() + pos_, '\n', n))
    n = size_t(static_cast<const char*>(lf) - (text_.data() + pos_)) + 1;
  std::memcpy(line, text_.data() + pos_, n);
  line[n] = '\0';
  pos_ += n;
  return true;
}

void ParseNameSource(std::string_view source, const NameDatabase& names, SigRecord& r) {
  std::string_view rest = source;
  size_t dot = rest.find('.');
  if (dot != std::string_view::npos && dot == 4 && strncasecmp(rest.data(), "HEUR", 4) == 0)
    rest.remove_prefix(5);
  r.category = 0;
  r.platform = 0;
  dot = rest.find('.');
  if (dot != std::string_view::npos) {
    r.category = int8_t(names.Find(0, rest.substr(0, dot)));
    rest.remove_prefix(dot + 1);
    dot = rest.find('.');
    if (dot != std::string_view::npos) {
      r.platform = int8_t(names.Find(1, rest.substr(0, dot)));
      rest.remove_prefix(dot + 1);
    }
  }
  size_t keep = rest.size();
  char number[16];
  size_t numberLength = 0;
  size_t last = rest.rfind('.');
  if (last != std::string_view::npos && last + 1 < rest.size() && rest[last + 1] >= 'a' &&
      rest[last + 1] <= 'z') {
    // Letter suffixes are numbered: a = 1 ... z = 26, aa = 27 (bijective base 26).
    uint32_t n = 0;  // the unsigned long of the table format
    for (size_t i = last + 1; i < rest.size() && rest[i] >= 'a' && rest[i] <= 'z'; ++i)
      n = n * 26 + uint32_t(rest[i] - 'a' + 1);
    keep = last + 1;
    numberLength = size_t(std::to_chars(number, number + sizeof(number), n).ptr - number);
  }
  // At most 23 characters: the kept text, then the number.
  std::memset(r.family, 0, sizeof(r.family));
  size_t k = std::min(keep, kNameTextSize - 1);
  std::memcpy(r.family, rest.data(), k);
  std::memcpy(r.family + k, number, std::min(numberLength, kNameTextSize - 1 - k));
}

namespace {

// Value of each character as a hexadecimal digit; 0 for the others.
struct HexDigits {
  uint8_t value[256] = {};
  constexpr HexDigits() {
    for (int c = 0; c < 256; ++c) value[c] = uint8_t(HexValue(char(c)));
  }
};
constexpr HexDigits kHexDigits;

const char* FindTab(const char* p, const char* end) {
  while (p < end && *p != '\t') ++p;
  return p < end ? p : nullptr;
}

}  // namespace

SigRecord ParseRecordLine(const char* line, const char* end, const NameDatabase& names) {
  SigRecord r;
  std::memset(&r, 0, sizeof(r));
  r.present = 1;
  int32_t* numbers[5] = {&r.sections, &r.column2, &r.size, &r.offset, &r.length};
  const char* p = line;
  for (int column = 0; column < 5; ++column) {
    *numbers[column] = LeadingNumber(p, end, false);
    p = FindTab(p, end);
    if (!p) return r;
    ++p;
  }
  const char* tab = FindTab(p, end);
  size_t hexLength = std::min(size_t((tab ? tab : end) - p), size_t(32));
  for (size_t i = 0; i < hexLength; ++i) {
    uint8_t v = kHexDigits.value[uint8_t(p[i])];
    r.digest[i / 2] |= uint8_t(i % 2 == 0 ? v << 4 : v);
  }
  if (!tab) return r;
  p = tab + 1;
  const char* close = FindTab(p, end);
  if (!close) return r;  // a name not closed by a TAB is no name
  ParseNameSource(std::string_view(p, size_t(close - p)), names, r);
  return r;
}

SigRecord ParseRecordLine(const char* line, const NameDatabase& names) {
  return ParseRecordLine(line, line + std::strlen(line), names);
}

namespace {

// The line at `p` as fgets reads it with a kRecordLineSize-byte buffer: it ends after its
// LF or after kRecordLineSize - 1 bytes. Its characters [begin, end) stop at the first
// NUL, where the C string functions would stop. Returns where the next line starts.
const char* SplitLine(const char* p, const char* stop, const char*& begin, const char*& end) {
  size_t n = std::min(kRecordLineSize - 1, size_t(stop - p));
  const char* lf = static_cast<const char*>(std::memchr(p, '\n', n));
  const char* lineEnd = lf ? lf + 1 : p + n;
  const char* nul = static_cast<const char*>(std::memchr(p, '\0', size_t(lineEnd - p)));
  begin = p;
  end = nul ? nul : lineEnd;
  return lineEnd;
}

// The lines of a text in memory, not copied.
class LineSplitter {
 public:
  explicit LineSplitter(std::string_view text) : p_(text.data()), stop_(text.data() + text.size()) {}
  bool Next(const char*& begin, const char*& end) {
    if (p_ >= stop_) return false;
    p_ = SplitLine(p_, stop_, begin, end);
    return true;
  }
  const char* position() const { return p_; }

 private:
  const char* p_;
  const char* stop_;
};

// The lines of an open file, read in pieces into `buffer` (at least a line long).
class FileLines {
 public:
  FileLines(int fd, std::vector<char>& buffer) : fd_(fd), buf_(buffer) {}
  bool Next(const char*& begin, const char*& end) {
    if (have_ - pos_ < kRecordLineSize - 1 && !eof_) Refill();
    if (pos_ >= have_) return false;
    const char* base = buf_.data();
    pos_ = size_t(SplitLine(base + pos_, base + have_, begin, end) - base);
    return true;
  }
  bool failed() const { return failed_; }

 private:
  void Refill() {
    std::memmove(buf_.data(), buf_.data() + pos_, have_ - pos_);
    have_ -= pos_;
    pos_ = 0;
    while (have_ < buf_.size() && !eof_) {
      ssize_t n = pread(fd_, buf_.data() + have_, buf_.size() - have_, offset_);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) failed_ = true;
      if (n <= 0) {
        eof_ = true;
        break;
      }
      have_ += size_t(n);
      offset_ += n;
    }
  }

  int fd_;
  std::vector<char>& buf_;
  size_t have_ = 0, pos_ = 0;
  off_t offset_ = 0;
  bool eof_ = false, failed_ = false;
};

// Steps over the two header lines; false when the text ends first.
template <class Lines>
bool SkipHeaderLines(Lines& lines) {
  const char *begin, *end;
  for (int header = 0; header < 2; ++header)
    if (!lines.Next(begin, end)) return false;
  return true;
}

// Calls `record(begin, end)` for each line up to the end marker; true when it was met.
template <class Lines, class F>
bool ForEachLineToEndMarker(Lines& lines, F record) {
  const char *begin, *end;
  while (lines.Next(begin, end)) {
    if (LeadingNumber(begin, end, true) == kEndMarker) return true;
    record(begin, end);
  }
  return false;
}

// Calls `record(begin, end)` for each record line: the two header lines skipped, up to
// the end marker.
template <class Lines, class F>
void ForEachRecordLineOf(Lines& lines, F record) {
  if (SkipHeaderLines(lines)) ForEachLineToEndMarker(lines, record);
}

template <class F>
void ForEachRecordLine(std::string_view text, F record) {
  LineSplitter lines(text);
  ForEachRecordLineOf(lines, record);
}

// The same over a table text wherever it is; false when the copy could not be read.
template <class F>
bool ForEachRecordLine(const TableText& text, std::vector<char>& buffer, F record) {
  if (text.fd < 0) {
    ForEachRecordLine(text.Held(), record);
    return true;
  }
  FileLines lines(text.fd, buffer);
  ForEachRecordLineOf(lines, record);
  return !lines.failed();
}

}  // namespace

void RecordCounter::Line(const char* begin, const char* end) {
  if (const void* nul = std::memchr(begin, '\0', size_t(end - begin))) end = static_cast<const char*>(nul);
  if (headers_ < 2) {
    ++headers_;
  } else if (LeadingNumber(begin, end, true) == kEndMarker) {
    done_ = true;
  } else {
    ++count_;
  }
}

void RecordCounter::Feed(const char* p, size_t n) {
  const size_t longest = kRecordLineSize - 1;
  const char* stop = p + n;
  if (!pending_.empty() && p < stop && !done_) {
    // Complete the carried line: through its LF, or to the longest line.
    size_t take = std::min(longest - pending_.size(), size_t(stop - p));
    const char* lf = static_cast<const char*>(std::memchr(p, '\n', take));
    if (lf) take = size_t(lf - p) + 1;
    pending_.append(p, take);
    p += take;
    if (!lf && pending_.size() < longest) return;  // still going on
    Line(pending_.data(), pending_.data() + pending_.size());
    pending_.clear();
  }
  while (p < stop && !done_) {
    size_t available = size_t(stop - p);
    const char* lf = static_cast<const char*>(std::memchr(p, '\n', std::min(longest, available)));
    if (!lf && available < longest) {
      pending_.assign(p, available);  // the line may go on in the next piece
      return;
    }
    const char* lineEnd = lf ? lf + 1 : p + longest;
    Line(p, lineEnd);
    p = lineEnd;
  }
}

size_t RecordCounter::Finish() {
  if (!pending_.empty() && !done_) Line(pending_.data(), pending_.data() + pending_.size());
  pending_.clear();
  done_ = true;
  return count_;
}

void RecordRegion(std::string_view text, size_t& begin, size_t& end) {
  LineSplitter lines(text);
  const char *b, *e;
  begin = end = text.size();
  for (int header = 0; header < 2; ++header)
    if (!lines.Next(b, e)) return;
  begin = size_t(lines.position() - text.data());
  for (;;) {
    size_t at = size_t(lines.position() - text.data());
    if (!lines.Next(b, e) || LeadingNumber(b, e, true) == kEndMarker) {
      end = at;
      return;
    }
  }
}

size_t CountRecords(std::string_view text) {
  size_t n = 0;
  ForEachRecordLine(text, [&](const char*, const char*) { ++n; });
  return n;
}

void ParseRecords(std::string_view text, const NameDatabase& names, std::vector<SigRecord>& out) {
  ForEachRecordLine(text, [&](const char* b, const char* e) { out.push_back(ParseRecordLine(b, e, names)); });
}

std::vector<NameEntry> ParseNameTable(std::string_view text) {
  std::vector<NameEntry> entries;
  ForEachRecordLine(text, [&](const char* b, const char* e) {
    NameEntry entry;
    entry.present = 1;
    const char* cut = b;
    while (cut < e && *cut != '\r' && *cut != '\n') ++cut;
    std::memcpy(entry.text, b, std::min(size_t(cut - b), kNameTextSize - 1));
    entries.push_back(entry);
  });
  return entries;
}

namespace {

std::string NameOf(int category, int platform, std::string_view family, const NameDatabase& names) {
  std::string s = names.Text(0, category);
  if (category > 0) s += '.';
  s += names.Text(1, platform);
  if (platform > 0) s += '/';
  s += family;
  return s;
}

}  // namespace

std::string DetectionName(const SigRecord& r, const NameDatabase& names) {
  return NameOf(r.category, r.platform, FamilyOf(r), names);
}

std::string DetectionName(const SigTable& t, uint32_t i, const NameDatabase& names) {
  return NameOf(t.Category(i), t.Platform(i), t.Family(i), names);
}

// ---- Loading ------------------------------------------------------------------------

void TableText::DropHeld() {
  memory.clear();
  platform::UnmapHuge(large, largeMapped);
  large = nullptr;
  largeSize = largeMapped = 0;
}

void TableText::Reset() {
  if (fd >= 0) close(fd);
  fd = -1;
  if (!copyPath.empty()) platform::DeleteFileRetry(copyPath, 50, 100);
  copyPath.clear();
  DropHeld();
  counted = false;
  records = 0;
}

namespace {

bool ReadWholeFile(int fd, std::string& out) {
  out.clear();
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  try {
    out.resize(size_t(st.st_size));
  } catch (const std::exception&) {
    return false;
  }
  size_t got = 0;
  bool ok = true;
  while (got < out.size()) {
    ssize_t n = pread(fd, out.data() + got, out.size() - got, off_t(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    got += size_t(n);
  }
  out.resize(got);
  return ok;
}

bool ReadWholeFile(const std::string& path, std::string& out) {
  out.clear();
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  bool ok = ReadWholeFile(fd, out);
  close(fd);
  return ok;
}

bool EndsWithDb(const std::string& name) {
  return name.size() >= 3 && strcasecmp(name.c_str() + name.size() - 3, ".db") == 0;
}

// Expanded copies up to kHeldText bytes stay in memory as they are written, those above
// kStringText in huge pages.
constexpr size_t kHeldText = size_t(64) << 20;
constexpr size_t kStringText = size_t(4) << 20;

// The size of a table file once expanded: the SZDD header's length, or the file's size
// when it is stored plain; 0 when it cannot be read.
uint64_t ExpandedSize(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return 0;
  uint8_t head[16];
  ssize_t n = pread(fd, head, sizeof(head), 0);
  struct stat st;
  uint64_t size = fstat(fd, &st) == 0 ? uint64_t(st.st_size) : 0;
  close(fd);
  platform::SzddHeader header = platform::ReadSzddHeader(head, n > 0 ? size_t(n) : 0);
  return header.valid ? header.length : size;
}

// Expands table files into work folders, one folder for each source folder (the main
// tables and the differential files of a slot are parsed together and share a name).
// The expanded copy is deleted once parsed (TableText::Reset), the folders when the
// load ends. A folder serves a whole load because creating and removing folders costs
// far more than the files themselves on a busy disk. A file that is missing or cannot
// be expanded gives no text.
class WorkFolderExpander {
 public:
  ~WorkFolderExpander() {
    for (const auto& f : folders_) RemoveWorkFolder(f.second);
  }
  // Safe to call from several threads at once for different names.
  void operator()(const std::string& folder, const std::string& name, TableText& text) {
    text.Reset();
    std::string work;
    {
      std::lock_guard<std::mutex> lock(lock_);
      for (const auto& f : folders_)
        if (f.first == folder) work = f.second;
      if (work.empty()) {
        if (!CreateWorkFolder(work)) return;
        folders_.emplace_back(folder, work);
      }
    }
    std::string target = platform::JoinPath(work, name);
    // The records are counted as the text is expanded. A text of up to kHeldText bytes is
    // kept in memory and needs no copy at all; a larger one is written to a copy and read
    // back in pieces.
    RecordCounter counter;
    const std::string source = platform::JoinPath(folder, name);
    const uint64_t expected = ExpandedSize(source);
    bool held = expected <= kHeldText;
    if (held && expected > kStringText) {
      text.large = static_cast<char*>(platform::MapHuge(size_t(expected), text.largeMapped));
      held = text.large != nullptr;
    } else if (held) {
      text.memory.reserve(size_t(expected));
    }
    auto hold = [&](const uint8_t* p, size_t n) {
      if (text.large) {
        if (n > text.largeMapped - text.largeSize) return false;
        std::memcpy(text.large + text.largeSize, p, n);
        text.largeSize += n;
        return true;
      }
      if (text.memory.size() + n > kStringText) return false;
      text.memory.append(reinterpret_cast<const char*>(p), n);
      return true;
    };
    if (held) {
      bool fits = true;
      const int64_t expanded = platform::LzExpandFile(source, [&](const uint8_t* p, size_t n) {
        counter.Feed(reinterpret_cast<const char*>(p), n);
        return fits = hold(p, n);
      });
      if (expanded >= 0) {
        text.records = counter.Finish();
        text.counted = true;
        return;
      }
      text.DropHeld();
      if (fits) return;  // unreadable or corrupt: no text
      // Longer than its header said: expanded again, into a copy.
      held = false;
      counter = RecordCounter();
    }
    text.copyPath = target;
    auto seen = [&](const uint8_t* p, size_t n) { counter.Feed(reinterpret_cast<const char*>(p), n); };
    if (platform::LzCopyFile(source, target, seen) < 0) return;
    text.records = counter.Finish();
    text.fd = open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    text.counted = text.fd >= 0;
  }

 private:
  std::mutex lock_;
  std::vector<std::pair<std::string, std::string>> folders_;
};

void PrintSpinner(size_t i) {
  static const char kSpinner[3] = {'|', '/', '-'};
  std::printf("%c\b", kSpinner[i % 3]);
  std::fflush(stdout);
}

constexpr const char* kTwelveBackspaces = "\b\b\b\b\b\b\b\b\b\b\b\b";
constexpr size_t kPieceSize = size_t(1) << 20;  // expanded copies are read this much at a time

// The records of a table text; false (and 0) when it cannot be read.
bool CountTableRecords(const TableText& text, std::vector<char>& buffer, size_t& count) {
  count = text.records;
  if (text.counted) return true;
  count = 0;
  if (ForEachRecordLine(text, buffer, [&](const char*, const char*) { ++count; })) return true;
  count = 0;
  return false;
}

// A text in memory at least this large is parsed on several threads, this much of it on
// each thread at a time.
constexpr size_t kParallelText = size_t(4) << 20;
constexpr size_t kParsePiece = size_t(1) << 20;

// The records of one piece of a text, up to the end marker if the piece holds it.
struct ParsedPiece {
  std::vector<SigRecord> records;
  bool ended = false;
  bool failed = false;  // memory ran out
};

void ParsePiece(std::string_view piece, const NameDatabase& names, ParsedPiece& out) {
  out.records.clear();
  out.ended = out.failed = false;
  try {
    LineSplitter lines(piece);
    out.ended = ForEachLineToEndMarker(
        lines, [&](const char* begin, const char* end) { out.records.push_back(ParseRecordLine(begin, end, names)); });
  } catch (const std::bad_alloc&) {
    out.failed = true;
  }
}

// Calls `record(r)` for the record of each line of a text in memory, as
// ForEachRecordLine walks them, with up to `threads` helpers parsing the pieces ahead of
// the one whose records are being handed on. Pieces are cut after an LF: every such
// position starts a line, however long the lines before it (a line longer than a line
// buffer goes on as a line of its own). At most two pieces more than there are helpers
// wait parsed.
// Throws std::bad_alloc.
template <class F>
void ParseRecordLines(std::string_view text, const NameDatabase& names, unsigned threads, F record) {
  LineSplitter headers(text);
  if (!SkipHeaderLines(headers)) return;
  std::vector<std::string_view> cuts;
  for (const char *p = headers.position(), *const stop = text.data() + text.size(); p < stop;) {
    const char* q = stop;
    if (size_t(stop - p) > kParsePiece) {
      const char* lf = static_cast<const char*>(std::memchr(p + kParsePiece, '\n', size_t(stop - p) - kParsePiece));
      if (lf) q = lf + 1;
    }
    cuts.emplace_back(p, size_t(q - p));
    p = q;
  }
  const size_t window = std::min(cuts.size(), size_t(std::max(threads, 1u)) + 2);
  std::vector<ParsedPiece> parsed(window);  // piece i in parsed[i % window]
  std::vector<char> ready(cuts.size(), 0);
  std::mutex lock;
  std::condition_variable changed;
  size_t next = 0;   // the next piece a helper takes
  size_t handed = 0; // pieces whose records went on
  bool stop = false;
  auto helper = [&] {
    std::unique_lock<std::mutex> hold(lock);
    for (;;) {
      changed.wait(hold, [&] { return stop || next >= cuts.size() || next < handed + window; });
      if (stop || next >= cuts.size()) return;
      const size_t i = next++;
      hold.unlock();
      ParsePiece(cuts[i], names, parsed[i % window]);
      hold.lock();
      ready[i] = 1;
      changed.notify_all();
    }
  };
  std::vector<std::thread> helpers;
  struct Joiner {
    std::vector<std::thread>& helpers;
    std::mutex& lock;
    std::condition_variable& changed;
    bool& stop;
    ~Joiner() {
      {
        std::lock_guard<std::mutex> hold(lock);
        stop = true;
      }
      changed.notify_all();
      for (std::thread& h : helpers) h.join();
    }
  } joiner{helpers, lock, changed, stop};
  for (unsigned t = 0; t < threads && t < cuts.size(); ++t) {
    try {
      helpers.emplace_back(helper);
    } catch (const std::system_error&) {
      break;  // fewer helpers; with none, the pieces are parsed here
    }
  }
  for (size_t i = 0; i < cuts.size(); ++i) {
    ParsedPiece& piece = parsed[i % window];
    if (helpers.empty()) {
      ParsePiece(cuts[i], names, piece);
    } else {
      std::unique_lock<std::mutex> hold(lock);
      changed.wait(hold, [&] { return ready[i] != 0; });
    }
    if (piece.failed) throw std::bad_alloc();
    for (const SigRecord& r : piece.records) record(r);
    if (piece.ended) return;
    if (!helpers.empty()) {
      std::lock_guard<std::mutex> hold(lock);
      handed = i + 1;
      changed.notify_all();
    }
  }
}

// Builds the table of one slot from its texts; null when memory runs out. A text that
// cannot be read adds no records. A large text held in memory is parsed on up to
// `threads` threads.
std::unique_ptr<SigTable> MakeTable(const NameDatabase& names, const std::shared_ptr<TableStore>& store,
                                    const TableText& mainText, const TableText& diffText, bool familyIndex,
                                    std::vector<char>& buffer, unsigned threads) {
  try {
    size_t mainCount = 0, diffCount = 0;
    bool mainOk = CountTableRecords(mainText, buffer, mainCount);
    bool diffOk = CountTableRecords(diffText, buffer, diffCount);
    auto table = std::make_unique<SigTable>(store, mainCount + diffCount);
    // Records go in by batches, so that the family pool's memory for a whole batch is
    // fetched at once rather than waited for record by record.
    constexpr size_t kBatch = 32;
    SigRecord batch[kBatch];
    uint64_t hashes[kBatch];
    size_t held = 0;
    FamilyPool& pool = table->families();
    auto flush = [&] {
      for (size_t k = 0; k < held; ++k) pool.PrefetchSlot(hashes[k] = FamilyPool::Hash(FamilyOf(batch[k])));
      for (size_t k = 0; k < held; ++k) pool.PrefetchText(hashes[k]);
      for (size_t k = 0; k < held; ++k) table->Add(batch[k], hashes[k]);
      held = 0;
    };
    // Never more records than counted, should the copy change under us.
    size_t limit = mainCount;
    auto addRecord = [&](const SigRecord& r) {
      if (table->size() + held >= limit) return;
      batch[held++] = r;
      if (held == kBatch) flush();
    };
    auto add = [&](const char* b, const char* e) {
      if (table->size() + held < limit) addRecord(ParseRecordLine(b, e, names));
    };
    if (mainOk && threads > 1 && mainText.fd < 0 && mainText.Held().size() >= kParallelText)
      ParseRecordLines(mainText.Held(), names, threads, addRecord);
    else if (mainOk)
      ForEachRecordLine(mainText, buffer, add);
    flush();
    size_t parsedMain = table->size();
    limit = parsedMain + diffCount;
    if (diffOk) ForEachRecordLine(diffText, buffer, add);
    flush();
    table->Finish(parsedMain, familyIndex);
    return table;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace

bool ReadTableFile(const std::string& path, std::string& text) {
  std::string raw;
  if (!ReadWholeFile(path, raw)) return false;
  const uint8_t* data = reinterpret_cast<const uint8_t*>(raw.data());
  if (!platform::ReadSzddHeader(data, raw.size()).valid) {
    text = std::move(raw);
    return true;
  }
  text.clear();
  return platform::SzddExpand(data, raw.size(), [&](const uint8_t* p, size_t n) {
           text.append(reinterpret_cast<const char*>(p), n);
           return true;
         }) == platform::kLzOk;
}

void ReadTableOrNothing(const std::string& folder, const std::string& name, TableText& text) {
  text.Reset();
  if (!ReadTableFile(platform::JoinPath(folder, name), text.memory)) text.memory.clear();
}

std::vector<std::string> TableFiles(const std::string& folder) {
  std::vector<platform::FolderEntry> entries;
  std::vector<std::string> names;
  if (!platform::ListFolder(folder, entries)) return names;
  for (const platform::FolderEntry& e : entries)
    if (EndsWithDb(e.name)) names.push_back(e.name);
  return names;
}

unsigned LoadNameTables(NameDatabase& names, const std::string& folder, const TableReader& read,
                        bool progress) {
  names.Release();
  std::vector<std::string> files = TableFiles(folder);
  unsigned total = 0;
  // Two tables: the categories, then the platforms; further files are not loaded.
  for (size_t i = 0; i < files.size() && i < 2; ++i) {
    TableText text;
    read(folder, files[i], text);
    if (progress) PrintSpinner(i);
    try {
      // Name tables are small: read whole.
      if (text.fd >= 0 && !ReadWholeFile(text.fd, text.memory)) text.memory.clear();
      std::vector<NameEntry> entries = ParseNameTable(text.Held());
      total += unsigned(entries.size());
      names.SetTable(int(i), std::move(entries));
    } catch (const std::bad_alloc&) {
    }
  }
  return total;
}

unsigned LoadSlotTables(SlotDatabase& db, const NameDatabase& names, const std::string& folder,
                        const std::string& diffFolder, bool familyIndex, const TableReader& read,
                        bool progress, unsigned threads) {
  db.Release();
  db.store = std::make_shared<TableStore>();
  std::vector<std::string> files = TableFiles(folder);
  // The engine has 300 slots; further files are not loaded.
  if (files.size() > size_t(kSlotCount)) files.resize(kSlotCount);
  if (threads == 0) threads = std::clamp(std::thread::hardware_concurrency(), 1u, kMaxLoadThreads);
  // A large slot is parsed on helpers of its own, one a core, so that it does not keep one
  // thread busy alone long after the others have finished.
  const unsigned parseThreads = threads > 1 ? std::clamp(std::thread::hardware_concurrency(), threads, 16u) : 1;
  threads = unsigned(std::min<size_t>(threads, std::max<size_t>(files.size(), 1)));
  // Slots are independent: each thread takes the next file until none is left and fills
  // that file's slot, so a slot's table is the same whichever thread builds it. Every
  // thread keeps its own family pool and arena (a table refers only to its own store);
  // the spinner counts finished slots, so it turns exactly as a one-by-one load.
  // Largest files first, so that one large slot does not keep a thread busy alone at the
  // end while the others have finished.
  std::vector<size_t> order(files.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  if (threads > 1) {
    std::vector<uint64_t> bytes(files.size());
    for (size_t i = 0; i < files.size(); ++i) {
      uint64_t size = 0;
      if (platform::FileSize(platform::JoinPath(folder, files[i]), size)) bytes[i] += size;
      if (!diffFolder.empty() && platform::FileSize(platform::JoinPath(diffFolder, files[i]), size))
        bytes[i] += size;
    }
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return bytes[a] > bytes[b]; });
  }
  std::atomic<size_t> next{0};
  std::atomic<unsigned> total{0};
  std::mutex progressLock;
  size_t finished = 0;
  auto work = [&](std::shared_ptr<TableStore> store) {
    TableText mainText, diffText;
    std::vector<char> buffer(kPieceSize);
    for (size_t taken; (taken = next.fetch_add(1)) < files.size();) {
      const size_t i = order[taken];
      try {
        read(folder, files[i], mainText);
        // A missing differential file adds nothing; there is nothing to expand.
        if (!diffFolder.empty() && platform::Exists(platform::JoinPath(diffFolder, files[i])))
          read(diffFolder, files[i], diffText);
        if (progress) {
          std::lock_guard<std::mutex> lock(progressLock);
          PrintSpinner(finished++);
        }
        db.slots[i] = MakeTable(names, store, mainText, diffText, familyIndex && int(i) < kCodeGroup, buffer,
                                parseThreads);
      } catch (const std::exception&) {
        // Memory ran out outside the table itself: the slot stays empty, as in MakeTable.
      }
      mainText.Reset();
      diffText.Reset();
      if (db.slots[i]) total += unsigned(db.slots[i]->size());
    }
  };
  std::vector<std::thread> helpers;
  for (unsigned t = 1; t < threads; ++t) {
    try {
      helpers.emplace_back(work, std::make_shared<TableStore>());
    } catch (const std::exception&) {
      break;  // no thread (or no memory for its store): the others share the files
    }
  }
  work(db.store);
  for (std::thread& h : helpers) h.join();
  return total;
}

void LoadNameDatabase() {
  std::printf("Name Database Loading ... ");
  std::fflush(stdout);
  WorkFolderExpander expand;
  unsigned total = LoadNameTables(g_names, platform::JoinPath(g.dataFolder, "database/nam"),
                                  std::ref(expand), true);
  std::printf("%s", kTwelveBackspaces);
  std::printf("Total %u.          \n", total);
  std::fflush(stdout);
}

void ReleaseNameDatabase() { g_names.Release(); }

void LoadSignatureDatabase() {
  std::printf("Database Loading ... ");
  std::fflush(stdout);
  std::string folder = platform::JoinPath(g.dataFolder, "database");
  WorkFolderExpander expand;
  unsigned total = LoadSlotTables(g_signatures, g_names, folder, platform::JoinPath(folder, "diff"),
                                  true, std::ref(expand), true);
  std::printf("%s", kTwelveBackspaces);
  std::printf("Total %u.\n", total);
  std::fflush(stdout);
}

void ReleaseSignatureDatabase() { g_signatures.Release(); }

void LoadWhiteDatabase() {
  std::printf("White Database Loading ... ");
  std::fflush(stdout);
  WorkFolderExpander expand;
  unsigned total = LoadSlotTables(g_white, g_names, platform::JoinPath(g.dataFolder, "database/wte"),
                                  "", false, std::ref(expand), true);
  std::printf("%s", kTwelveBackspaces);
  std::printf("Total %u.          \n", total);
  std::fflush(stdout);
}

void ReleaseWhiteDatabase() { g_white.Release(); }

// ---- Stamp files --------------------------------------------------------------------

void ApplyStampLine(StampRecord& r, const char* line) {
  char buf[1024];
  size_t n = std::min(std::strcspn(line, "\r\n"), sizeof(buf) - 1);
  std::memcpy(buf, line, n);
  buf[n] = '\0';
  auto key = [&](const char* k) { return strncasecmp(buf, k, std::strlen(k)) == 0; };
  auto value = [&](const char* k) { return buf + std::strlen(k); };
  auto number16 = [&](const char* k) { return uint16_t(Atoi(value(k))); };
  if (key("name:")) r.name = value("name:");
  else if (key("size:")) r.size = Atoi(value("size:"));
  else if (key("md5:")) r.md5 = value("md5:");
  else if (key("year:")) r.year = number16("year:");
  else if (key("month:")) r.month = number16("month:");
  else if (key("dayofweek:")) r.dayOfWeek = number16("dayofweek:");
  else if (key("day:")) r.day = number16("day:");
  else if (key("hour:")) r.hour = number16("hour:");
  else if (key("minute:")) r.minute = number16("minute:");
  else if (key("second:")) r.second = number16("second:");
  else if (key("milliseconds:")) r.milliseconds = number16("milliseconds:");
}

StampRecord ParseStamp(std::string_view text) {
  StampRecord r;
  LineReader reader(text, 1023);
  char line[1023];
  while (reader.Next(line)) ApplyStampLine(r, line);
  return r;
}

bool StampTime(const StampRecord& r, int64_t& ms) {
  // The range and checks of a Windows SYSTEMTIME to FILETIME conversion.
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (r.year < 1601 || r.year > 30827 || r.month < 1 || r.month > 12 || r.day < 1 ||
      r.hour > 23 || r.minute > 59 || r.second > 59 || r.milliseconds > 999)
    return false;
  auto leap = [](int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; };
  int monthDays = kDays[r.month - 1] + (r.month == 2 && leap(r.year) ? 1 : 0);
  if (r.day > monthDays) return false;
  // Days since 1601-01-01 (proleptic Gregorian).
  int64_t y = int64_t(r.year) - 1601;
  int64_t days = y * 365 + y / 4 - y / 100 + y / 400;
  for (int m = 1; m < r.month; ++m) days += kDays[m - 1] + (m == 2 && leap(r.year) ? 1 : 0);
  days += r.day - 1;
  ms = (((days * 24 + r.hour) * 60 + r.minute) * 60 + r.second) * 1000 + r.milliseconds;
  return true;
}

bool StampCheck(const std::string& path, StampRecord& stored) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return false;
  StampRecord fresh;
  char line[1023];
  while (std::fgets(line, sizeof(line), f)) ApplyStampLine(fresh, line);
  std::fclose(f);
  int64_t newTime = 0, storedTime = 0;
  // A stamp without a valid date-time never asks for a reload (else a damaged stamp
  // file would reload the databases before every request).
  if (!StampTime(fresh, newTime)) return false;
  if (StampTime(stored, storedTime) && storedTime >= newTime) return false;
  stored = fresh;
  return true;
}

// ---- Folder white list ----------------------------------------------------------------

bool FolderWhiteListFile(const std::string& whiteRoot, const std::string& folder,
                         std::string& listFolder, std::string& listFile) {
  // The first path component stands where a Windows path has its drive letter.
  if (folder.size() < 2 || folder[0] != '/') return false;
  size_t end = folder.find('/', 1);
  std::string drive = folder.substr(1, end == std::string::npos ? std::string::npos : end - 1);
  auto bad = [](const std::string& c) { return c.empty() || c == "." || c == ".."; };
  if (bad(drive)) return false;
  listFolder = platform::JoinPath(whiteRoot, drive);
  size_t next = end == std::string::npos ? std::string::npos : folder.find('/', end + 1);
  if (next == std::string::npos) {
    listFile = platform::JoinPath(whiteRoot, drive + ".db");
    return true;
  }
  std::string component = folder.substr(end + 1, next - end - 1);
  if (bad(component)) return false;
  listFile = platform::JoinPath(listFolder, component + ".db");
  return true;
}

void RegisterFolderWhite(const std::string& folder) {
  std::string root = platform::JoinPath(g.profileFolder, "WENLIB/fwhite");
  std::string listFolder, listFile;
  bool mapped = FolderWhiteListFile(root, folder, listFolder, listFile);
  if (mapped) {
    platform::MakeFolderTree(root);
    platform::MakeFolder(listFolder);
  }
  std::printf("%s\n", folder.c_str());
  if (!mapped) return;
  if (FILE* f = std::fopen(listFile.c_str(), "r")) {
    char line[1023];
    bool found = false;
    while (!found && std::fgets(line, sizeof(line), f)) {
      line[std::strcspn(line, "\r\n")] = '\0';
      found = folder == line;
    }
    std::fclose(f);
    if (found) return;
  }
  if (FILE* f = std::fopen(listFile.c_str(), "a")) {
    std::fprintf(f, "%s\n", folder.c_str());
    std::fclose(f);
  }
}

}  // namespace avcore
