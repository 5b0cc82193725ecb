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
  struct Result {
    int status = kNotDecoded;
    std::vector<uint8_t> bytes;
  };
  // Decodes the entry into `out`; returns the decoder's status (not negative).
  using Job = std::function<int(ByteSink& out)>;

  // Smaller and larger entries are decoded in their turn (a small one takes less than a
  // thread to start); entries offered and not taken hold at most kMostBytes of output
  // between them.
  static constexpr uint64_t kLeastEntry = uint64_t(64) << 10;
  static constexpr uint64_t kMostEntry = uint64_t(16) << 20;
  static constexpr uint64_t kMostBytes = uint64_t(64) << 20;
  static constexpr uint64_t kMostSpare = uint64_t(32) << 20;  // buffers kept for reuse

  DecodeAhead();  // one helper a spare core, at most 8; none on one core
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

  // Feeds a result's bytes to `out` as a decoder would, a piece at a time, and keeps its
  // memory for the entries to come; false when `out` refused a piece.
  bool HandOn(std::unique_ptr<Result> r, ByteSink& out);

 private:
  struct Task {
    uint64_t key = 0, size = 0, check = 0;
    Job job;
    Result result;
    bool started = false, done = false;
  };
  void Work();

  unsigned helpers_ = 0;
  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::deque<std::unique_ptr<Task>> tasks_;
  uint64_t bytes_ = 0;
  bool stop_ = false;
  Entry pending_;
  bool havePending_ = false, walked_ = false;
  // Output buffers of results handed on, for the next jobs: memory once given back to
  // the system would be faulted in again for every entry.
  std::vector<std::vector<uint8_t>> spare_;
  uint64_t spareBytes_ = 0;  // their capacity, at most kMostSpare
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
