#include "plugins/common/ahead.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <system_error>

#include "platform/hugemem.h"

namespace plugin {
namespace {

constexpr unsigned kMostHelpers = 8;
constexpr size_t kReplayPiece = size_t(1) << 18;

// An entry's piece of the store: its bytes and the slack after them, in whole lines.
size_t PieceLength(uint64_t size) { return (size_t(size) + DecodeAhead::Output::kSlack + 63) & ~size_t(63); }

}  // namespace

bool DecodeAhead::Output::Put(const uint8_t* data, size_t size) {
  const size_t room = size_ - used_;
  const size_t n = std::min(size, room);
  if (n) std::memcpy(place_ + used_, data, n);
  used_ += n;
  return size <= room;
}

DecodeAhead::Result::~Result() {
  if (!owner_) return;
  std::lock_guard<std::mutex> hold(owner_->lock_);
  owner_->Release(room_);
}

DecodeAhead::DecodeAhead() {
  const unsigned cores = std::thread::hardware_concurrency();
  helpers_ = cores > 1 ? std::min(cores - 1, kMostHelpers) : 0;
}

DecodeAhead::~DecodeAhead() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    stop_ = true;
  }
  work_.notify_all();
  for (std::thread& t : threads_) t.join();
  platform::UnmapHuge(store_, mapped_);
}

bool DecodeAhead::Fits(size_t length, size_t& at) const {
  if (pieces_.empty()) {
    at = 0;
    return length <= kStore;
  }
  const Piece& first = pieces_.front();
  const Piece& last = pieces_.back();
  const size_t head = last.at + last.length;
  if (last.at >= first.at) {  // in use from the first piece to the end of the last
    if (length <= kStore - head) {
      at = head;
      return true;
    }
    at = 0;  // on from the start of the store
    return length <= first.at;
  }
  at = head;  // the pieces go on from the start: the gap up to the first one
  return length <= first.at - head;
}

void DecodeAhead::Release(uint64_t room) {
  for (Piece& p : pieces_)
    if (p.id == room) {
      p.free = true;
      break;
    }
  while (!pieces_.empty() && pieces_.front().free) pieces_.pop_front();
}

bool DecodeAhead::Eligible(uint64_t size) { return size >= kLeastEntry && size <= kMostEntry; }

bool DecodeAhead::Room(uint64_t size) const {
  if (helpers_ == 0 || !Eligible(size)) return false;
  std::lock_guard<std::mutex> hold(lock_);
  size_t at;
  return !storeFailed_ && tasks_.size() < 2 * size_t(helpers_) && Fits(PieceLength(size), at);
}

void DecodeAhead::Offer(uint64_t key, uint64_t size, Job job, uint64_t check) {
  auto task = std::make_unique<Task>();
  task->key = key;
  task->check = check;
  task->size = size;
  task->job = std::move(job);
  bool runs = false;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (!store_ && !storeFailed_) {
      store_ = static_cast<uint8_t*>(platform::MapHuge(kStore, mapped_));
      storeFailed_ = store_ == nullptr;
      // Small archives use only the start of the store: ordinary pages there, so that a
      // few entries do not each fault in a whole huge page.
      if (store_) madvise(store_, platform::kHugePage, MADV_NOHUGEPAGE);
    }
    size_t at = 0;
    const size_t length = PieceLength(size);
    if (store_ && size <= kMostEntry && Fits(length, at)) {
      task->room = nextRoom_++;
      task->place = store_ + at;
      pieces_.push_back(Piece{task->room, at, length, false});
      runs = true;
    } else {
      task->started = task->done = true;  // no room: decoded in its turn
    }
    tasks_.push_back(std::move(task));
  }
  if (!runs) return;
  work_.notify_one();
  if (threads_.empty()) AddHelper();
}

void DecodeAhead::AddHelper() {
  if (threads_.size() >= helpers_) return;
  try {
    threads_.emplace_back([this] { Work(); });
  } catch (const std::system_error&) {
    if (threads_.empty()) helpers_ = 0;  // nothing runs the jobs: they are taken undone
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
    if (pending_.job && Eligible(pending_.size)) {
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
    work_.wait(hold, [&] {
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
    hold.unlock();
    int status = kNotDecoded;
    size_t produced = 0;
    try {
      Output out(task->place, size_t(task->size));
      status = task->job(out);
      produced = out.used();
    } catch (const std::bad_alloc&) {
      status = kNotDecoded;
    }
    if (status < 0) {
      status = kNotDecoded;
      produced = 0;
    }
    hold.lock();
    task->status = status;
    task->produced = produced;
    task->done = true;
    done_.notify_all();
  }
}

std::unique_ptr<DecodeAhead::Result> DecodeAhead::Take(uint64_t key, uint64_t check) {
  std::unique_lock<std::mutex> hold(lock_);
  auto same = [&](const Task& t) { return t.key == key && t.check == check; };
  auto found = std::find_if(tasks_.begin(), tasks_.end(), [&](const auto& t) { return same(*t); });
  if (found == tasks_.end()) return nullptr;
  // The entries before it were passed over; a job under way is waited for, as it writes
  // to its piece of the store.
  while (!same(*tasks_.front())) {
    Task& t = *tasks_.front();
    if (t.started && !t.done) {
      done_.wait(hold, [&] { return t.done; });
      continue;
    }
    if (t.place) Release(t.room);
    tasks_.pop_front();
  }
  Task& t = *tasks_.front();
  // The helpers did not keep up with the taker: one more, up to their number. So only as
  // many run as the taker needs.
  if (!t.done) AddHelper();
  if (!t.started) t.started = t.done = true;  // not begun: decoded in its turn instead
  done_.wait(hold, [&] { return t.done; });
  std::unique_ptr<Result> result(new Result());
  result->status = t.status;
  if (t.place) {
    result->owner_ = this;
    result->room_ = t.room;
    result->bytes = Bytes{t.place, t.produced};  // nothing produced when not decoded
  }
  tasks_.pop_front();
  return result;
}

bool DecodeAhead::HandOn(std::unique_ptr<Result> r, ByteSink& out) {
  bool taken = true;
  const Bytes& b = r->bytes;
  for (size_t at = 0; taken && at < b.size; at += kReplayPiece)
    taken = out.Put(b.data + at, std::min(kReplayPiece, b.size - at));
  return taken;  // its piece of the store goes back with it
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
