// Entries decoded ahead of their turn, on spare cores.
//
// An extractor takes its entries one after another: it makes the file, reports, decodes,
// checks. While it does, the entries that follow can already be decoded into memory on
// other threads; when an entry's turn comes, its bytes are handed on as if they had just
// come from the decoder, so everything the extractor does and says stays as it was.
//
// Jobs must read the archive through handles of their own and touch nothing shared.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "plugins/common/lzhuff.h"
#include "plugins/common/output.h"

namespace plugin {

class DecodeAhead {
 public:
  // A job's outcome: the decoder's own status, or kNotDecoded (the entry is then decoded
  // in its turn, as without a job), and its output.
  static constexpr int kNotDecoded = -1;
  struct Bytes {
    const uint8_t* data = nullptr;
    size_t size = 0;
    const uint8_t* begin() const { return data; }
    const uint8_t* end() const { return data + size; }
    bool empty() const { return size == 0; }
  };
  // The output lives in the store of the DecodeAhead that gave it and goes back to it
  // when the result goes, which must be before the DecodeAhead does.
  class Result {
   public:
    ~Result();
    Result(const Result&) = delete;
    Result& operator=(const Result&) = delete;
    int status = kNotDecoded;
    Bytes bytes;

   private:
    friend class DecodeAhead;
    Result() = default;
    DecodeAhead* owner_ = nullptr;
    uint64_t room_ = 0;
  };
  // Where a job puts the entry's output, never more than the entry's size: through Put a
  // piece at a time, or in place by a decoder that keeps its history in the output.
  class Output : public ByteSink {
   public:
    Output(uint8_t* place, size_t size) : place_(place), size_(size) {}
    bool Put(const uint8_t* data, size_t size) override;
    // The entry's room and kSlack bytes after it that may be written over, before any Put;
    // Finish then says how many bytes the output is.
    static constexpr size_t kSlack = 64;
    uint8_t* Whole() { return place_; }
    void Finish(size_t produced) { used_ = produced < size_ ? produced : size_; }
    size_t size() const { return size_; }
    size_t used() const { return used_; }

   private:
    uint8_t* place_;
    size_t size_;
    size_t used_ = 0;
  };
  // Decodes the entry into `out`; returns the decoder's status (not negative).
  using Job = std::function<int(Output& out)>;

  // Smaller and larger entries are decoded in their turn (a small one takes less than a
  // thread to start). The output of the entries offered and not yet handed on shares one
  // store of kStore bytes, taken in turn and reused from its start.
  static constexpr uint64_t kLeastEntry = uint64_t(64) << 10;
  static constexpr uint64_t kMostEntry = uint64_t(16) << 20;
  static constexpr uint64_t kStore = uint64_t(32) << 20;

  DecodeAhead();  // up to one helper a spare core, at most 8; none on one core
  ~DecodeAhead();
  DecodeAhead(const DecodeAhead&) = delete;
  DecodeAhead& operator=(const DecodeAhead&) = delete;

  // Whether an entry of `size` bytes may be offered now.
  bool Room(uint64_t size) const;
  // Queues the job of the entry `key` (its place in the archive, say). Where several
  // entries may share a key, `check` tells them apart (the size of their data, say).
  void Offer(uint64_t key, uint64_t size, Job job, uint64_t check = 0);
  // An entry found by a walk of the caller's own over the headers: its key, its size and
  // how to decode it (no job: it is decoded in its turn).
  struct Entry {
    uint64_t key = 0, size = 0, check = 0;
    Job job;
  };
  // Offers the entries that `next` gives, while there is room for them; `next` returns
  // false at the end of the walk. An entry without room waits for the next call.
  void Fill(const std::function<bool(Entry&)>& next);

  // The result of the entry's job, once run; null when it was not offered. Entries
  // offered before it and not taken are forgotten.
  std::unique_ptr<Result> Take(uint64_t key, uint64_t check = 0);

  // Feeds a result's bytes to `out` as a decoder would, a piece at a time; false when
  // `out` refused a piece.
  bool HandOn(std::unique_ptr<Result> r, ByteSink& out);

 private:
  struct Task {
    uint64_t key = 0, size = 0, check = 0;
    Job job;
    uint64_t room = 0;      // its room in the store
    uint8_t* place = nullptr;  // null: no room, decoded in its turn
    int status = kNotDecoded;
    size_t produced = 0;
    bool started = false, done = false;
  };
  // A piece of the store in use, in the order they were given.
  struct Piece {
    uint64_t id = 0;
    size_t at = 0, length = 0;
    bool free = false;
  };
  // Sizes decoded ahead at all, room or not.
  static bool Eligible(uint64_t size);
  void Work();
  void AddHelper();
  // The start of `length` bytes of the store in turn after the pieces in use; false when
  // they do not fit now. Under the lock.
  bool Fits(size_t length, size_t& at) const;
  void Release(uint64_t room);  // under the lock

  unsigned helpers_ = 0;
  mutable std::mutex lock_;
  std::condition_variable work_;  // helpers wait for jobs
  std::condition_variable done_;  // the taker waits for results
  std::deque<std::unique_ptr<Task>> tasks_;
  bool stop_ = false;
  Entry pending_;
  bool havePending_ = false, walked_ = false;
  // The store: mapped at the first offer; only the part used is ever touched.
  uint8_t* store_ = nullptr;
  size_t mapped_ = 0;
  bool storeFailed_ = false;
  std::deque<Piece> pieces_;
  uint64_t nextRoom_ = 1;
  std::vector<std::thread> threads_;
};

// The walk of its own that an extractor makes over the entries after the current one,
// for archives where each entry's header is followed by its data and then by the next
// header (LHA, ARJ): the entries it finds are decoded ahead.
class ChainedLookahead {
 public:
  explicit ChainedLookahead(std::string path) : path_(std::move(path)) {}

  // Reads the header at `pos` from `scout` (positioned there), sets `pos` to where the
  // next header starts and fills the entry, whose job decodes from the archive at `path`
  // (no job: the entry is decoded in its turn); false at the end of the walk.
  using Step = bool (*)(const std::string& path, FileSource& scout, uint64_t& pos, DecodeAhead::Entry& entry);

  // Offers the entries from `next` on (the first call sets where the walk starts) while
  // there is room for them.
  void Fill(uint64_t next, Step step);
  std::unique_ptr<DecodeAhead::Result> Take(uint64_t key) { return ahead_.Take(key); }
  bool HandOn(std::unique_ptr<DecodeAhead::Result> r, ByteSink& out) { return ahead_.HandOn(std::move(r), out); }

 private:
  std::string path_;
  FileSource scout_;
  bool started_ = false, open_ = false;
  uint64_t pos_ = 0;
  DecodeAhead ahead_;
};

}  // namespace plugin
