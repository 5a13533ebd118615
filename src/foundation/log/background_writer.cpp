#include "foundation/log/internal/background_writer.h"

#include <utility>

#include "foundation/log/panic.h"

namespace oru::foundation::log::internal {

namespace {

// The writer whose batch this thread is handing on: a record logged from inside that write
// (a panic report) cannot wait for the write to end.
thread_local const BackgroundWriter* t_writing = nullptr;

}  // namespace

BackgroundWriter::BackgroundWriter(std::shared_ptr<Writer> next, size_t max_pending)
    : next_(std::move(next)), max_pending_(max_pending) {
  thread_ = std::thread([this] {
    RunRecovered(BaseLogger(), "log.writer", [this] { Run(); });
    // Whatever ended the thread, writers must not wait for it any more.
    std::lock_guard lk(mu_);
    closed_ = true;
    writing_ = false;
    progress_.notify_all();
  });
}

BackgroundWriter::~BackgroundWriter() { Close(); }

base::Result<size_t> BackgroundWriter::Write(std::string_view data) {
  std::unique_lock lk(mu_);
  if (closed_) return base::Error::New("log writer is closed");
  progress_.wait(lk, [&] { return closed_ || pending_.size() < max_pending_; });
  if (closed_) return base::Error::New("log writer is closed");
  size_t before = pending_.size();
  pending_.append(data);
  // The thread needs a signal only to start (it was idle) or to stop lingering early.
  bool wake = (before == 0 && idle_) ||
              (lingering_ && before < kBatchBytes && pending_.size() >= kBatchBytes);
  lk.unlock();
  if (wake) work_.notify_one();
  return data.size();
}

base::Result<void> BackgroundWriter::Flush() {
  if (t_writing == this) return base::Ok();
  std::unique_lock lk(mu_);
  // A batch the thread is writing holds lines older than the waiting ones.
  progress_.wait(lk, [&] { return closed_ || !writing_; });
  if (closed_ || pending_.empty()) return base::Ok();
  std::string batch;
  batch.swap(pending_);
  writing_ = true;
  lk.unlock();
  auto r = WriteBatch(batch);
  lk.lock();
  writing_ = false;
  progress_.notify_all();
  if (!r) return r.error();
  return base::Ok();
}

void BackgroundWriter::Close() {
  {
    std::lock_guard lk(mu_);
    if (stop_) return;
    stop_ = true;
  }
  work_.notify_one();
  if (thread_.joinable()) thread_.join();
  std::lock_guard lk(mu_);
  closed_ = true;
  progress_.notify_all();
}

base::Result<size_t> BackgroundWriter::WriteBatch(std::string_view batch) {
  const BackgroundWriter* outer = std::exchange(t_writing, this);
  struct Restore {
    const BackgroundWriter* outer;
    ~Restore() { t_writing = outer; }
  } restore{outer};
  try {
    return next_->Write(batch);
  } catch (...) {
    // The thread every log line goes through outlives a writer that throws.
    RecoverPanic(BaseLogger(), "log.writer");
    return base::Error::New("log writer threw an exception");
  }
}

void BackgroundWriter::Run() {
  std::string batch;
  std::unique_lock lk(mu_);
  for (;;) {
    idle_ = true;
    work_.wait(lk, [&] { return stop_ || !pending_.empty(); });
    idle_ = false;
    if (pending_.empty()) break;  // stopping, and everything is out
    // Let a burst gather so that it goes out in one write.
    lingering_ = true;
    work_.wait_for(lk, kLinger, [&] { return stop_ || pending_.size() >= kBatchBytes; });
    lingering_ = false;
    // A Flush may be writing, or may have taken the lines already.
    progress_.wait(lk, [&] { return !writing_; });
    if (pending_.empty()) continue;
    batch.swap(pending_);
    writing_ = true;
    lk.unlock();
    // A failed write loses its lines; the sinks above have no one to tell.
    (void)WriteBatch(batch);
    batch.clear();
    if (batch.capacity() > max_pending_) std::string().swap(batch);
    lk.lock();
    writing_ = false;
    progress_.notify_all();
  }
}

}  // namespace oru::foundation::log::internal
