#include "plugins/common/ahead.h"

#include <algorithm>
#include <new>
#include <system_error>

namespace plugin {
namespace {

constexpr unsigned kMostHelpers = 8;
constexpr size_t kReplayPiece = size_t(1) << 18;

// Output in memory, never more than the entry's size.
class Collect : public ByteSink {
 public:
  Collect(std::vector<uint8_t>& out, uint64_t size) : out_(out), size_(size) { out_.reserve(size_t(size)); }
  bool Put(const uint8_t* data, size_t size) override {
    const size_t room = size_t(size_ - out_.size());
    out_.insert(out_.end(), data, data + std::min(size, room));
    return size <= room;
  }

 private:
  std::vector<uint8_t>& out_;
  uint64_t size_;
};

}  // namespace

DecodeAhead::DecodeAhead() {
  const unsigned cores = std::thread::hardware_concurrency();
  helpers_ = cores > 1 ? std::min(cores - 1, kMostHelpers) : 0;
}

DecodeAhead::~DecodeAhead() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    stop_ = true;
  }
  changed_.notify_all();
  for (std::thread& t : threads_) t.join();
}

bool DecodeAhead::Room(uint64_t size) const {
  if (helpers_ == 0 || size < kLeastEntry || size > kMostEntry) return false;
  std::lock_guard<std::mutex> hold(lock_);
  return tasks_.size() < 2 * size_t(helpers_) && bytes_ + size <= kMostBytes;
}

void DecodeAhead::Offer(uint64_t key, uint64_t size, Job job, uint64_t check) {
  auto task = std::make_unique<Task>();
  task->key = key;
  task->check = check;
  task->size = size;
  task->job = std::move(job);
  {
    std::lock_guard<std::mutex> hold(lock_);
    tasks_.push_back(std::move(task));
    bytes_ += size;
  }
  changed_.notify_all();
  // Helpers start with the first offer, one more for each offer up to their number.
  if (threads_.size() < helpers_) {
    try {
      threads_.emplace_back([this] { Work(); });
    } catch (const std::system_error&) {
      if (threads_.empty()) helpers_ = 0;  // nothing runs the jobs: they are taken undone
    }
  }
}

void DecodeAhead::Fill(const std::function<bool(Entry&)>& next) {
  if (helpers_ == 0) return;
  while (!walked_) {
    if (!havePending_) {
      pending_ = Entry();
      if (!next(pending_)) {
        walked_ = true;
        return;
      }
      havePending_ = true;
    }
    if (pending_.job && pending_.size >= kLeastEntry && pending_.size <= kMostEntry) {
      if (!Room(pending_.size)) return;
      Offer(pending_.key, pending_.size, std::move(pending_.job), pending_.check);
    }
    havePending_ = false;
  }
}

void DecodeAhead::Work() {
  std::unique_lock<std::mutex> hold(lock_);
  for (;;) {
    Task* task = nullptr;
    changed_.wait(hold, [&] {
      if (stop_) return true;
      for (auto& t : tasks_)
        if (!t->started) {
          task = t.get();
          return true;
        }
      return false;
    });
    if (stop_) return;
    task->started = true;
    Result r;
    if (!spare_.empty()) {
      spareBytes_ -= spare_.back().capacity();
      r.bytes = std::move(spare_.back());
      spare_.pop_back();
    }
    hold.unlock();
    try {
      Collect out(r.bytes, task->size);
      r.status = task->job(out);
    } catch (const std::bad_alloc&) {
      r.status = kNotDecoded;
    }
    if (r.status < 0) {
      r.status = kNotDecoded;
      r.bytes.clear();
    }
    hold.lock();
    task->result = std::move(r);
    task->done = true;
    changed_.notify_all();
  }
}

std::unique_ptr<DecodeAhead::Result> DecodeAhead::Take(uint64_t key, uint64_t check) {
  std::unique_lock<std::mutex> hold(lock_);
  auto same = [&](const Task& t) { return t.key == key && t.check == check; };
  auto found = std::find_if(tasks_.begin(), tasks_.end(), [&](const auto& t) { return same(*t); });
  if (found == tasks_.end()) return nullptr;
  // The entries before it were passed over; a job under way is waited for, as it refers
  // to its task.
  while (!same(*tasks_.front())) {
    Task& t = *tasks_.front();
    if (t.started && !t.done) {
      changed_.wait(hold, [&] { return t.done; });
      continue;
    }
    bytes_ -= t.size;
    tasks_.pop_front();
  }
  Task& t = *tasks_.front();
  if (!t.started) t.started = t.done = true;  // not begun: decoded in its turn instead
  changed_.wait(hold, [&] { return t.done; });
  auto result = std::make_unique<Result>(std::move(t.result));
  bytes_ -= t.size;
  tasks_.pop_front();
  return result;
}

bool DecodeAhead::HandOn(std::unique_ptr<Result> r, ByteSink& out) {
  bool taken = true;
  for (size_t at = 0; taken && at < r->bytes.size(); at += kReplayPiece)
    taken = out.Put(r->bytes.data() + at, std::min(kReplayPiece, r->bytes.size() - at));
  r->bytes.clear();
  std::lock_guard<std::mutex> hold(lock_);
  const uint64_t capacity = r->bytes.capacity();
  if (spare_.size() < 2 * size_t(helpers_) && spareBytes_ + capacity <= kMostSpare) {
    spareBytes_ += capacity;
    spare_.push_back(std::move(r->bytes));
  }
  return taken;
}

void ChainedLookahead::Fill(uint64_t next, Step step) {
  if (!started_) {
    started_ = true;
    pos_ = next;
    open_ = scout_.Open(path_);
  }
  ahead_.Fill([&](DecodeAhead::Entry& e) { return open_ && scout_.Seek(pos_) && step(path_, scout_, pos_, e); });
}

}  // namespace plugin
