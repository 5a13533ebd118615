#include "foundation/log/rotating_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/gofmt.h"
#include "foundation/log/internal/rotate_file.h"
#include "foundation/log/panic.h"

namespace oru::foundation::log {

namespace {

const base::Error& ErrClosed() {
  static const base::Error e = base::Error::Sentinel("rotating file writer is closed");
  return e;
}

}  // namespace

base::TimePoint NextDailyBoundary(base::TimePoint t) {
  return internal::NextLocalMidnight(t) - base::Duration(1) + std::chrono::milliseconds(1);
}

base::Result<std::unique_ptr<RotatingFileWriter>> NewRotatingFileWriterWithClock(
    const FileConfig* settings, base::Clock* clock) {
  if (settings == nullptr) return base::Error::New("file config is nil");
  if (settings->Path.empty()) return base::Error::New("log file path cannot be empty");
  std::string dir = std::filesystem::path(settings->Path).parent_path().string();
  if (auto r = internal::MakePrivateDirs(dir); !r) {
    return base::Errorf("failed to create log directory {}: {}", base::Quote(dir), r.error());
  }
  internal::RotateSettings rs;
  rs.path = settings->Path;
  rs.mode = 0600;
  rs.max_size = settings->MaxSize;
  rs.daily = settings->RotateDaily;
  rs.compress = settings->Compress;
  if (settings->MaxBackups > 0) {
    rs.backup_num = settings->MaxBackups;
  } else {
    rs.backup_num = settings->Compress ? 100000 : 20;
  }
  if (settings->MaxAge > base::Duration::zero()) {
    auto hours = std::chrono::duration_cast<std::chrono::hours>(settings->MaxAge).count();
    rs.backup_hours = static_cast<int>(std::max<int64_t>(hours, 1));
  } else {
    rs.backup_hours = 168;
  }
  rs.clean_on_close = true;
  rs.clock = clock;
  auto inner = internal::RotateFile::Open(std::move(rs));
  if (!inner) {
    return base::Errorf("failed to initialize rotatefile writer for {}: {}",
                        base::Quote(settings->Path), inner.error());
  }
  std::unique_ptr<RotatingFileWriter> w(new RotatingFileWriter());
  w->cfg_ = *settings;
  w->writer_ = std::move(*inner);
  w->clock_ = clock;
  w->RefreshSize();
  if (settings->RotateDaily) w->next_daily_at_ = NextDailyBoundary(w->Now());
  return w;
}

RotatingFileWriter::~RotatingFileWriter() { StopCleaner(); }

void RotatingFileWriter::RequestClean() {
  {
    std::lock_guard lk(cleaner_mu_);
    if (cleaner_stop_) return;
    clean_requested_ = true;
    if (!cleaner_.joinable()) cleaner_ = std::thread([this] { RunCleaner(); });
  }
  cleaner_cv_.notify_all();
}

void RotatingFileWriter::RunCleaner() {
  std::unique_lock lk(cleaner_mu_);
  for (;;) {
    cleaner_cv_.wait(lk, [&] { return cleaner_stop_ || clean_requested_; });
    if (cleaner_stop_) break;
    clean_requested_ = false;
    cleaning_ = true;
    lk.unlock();
    RunRecovered(BaseLogger(), "log.cleaner", [&] {
      std::lock_guard clean(clean_mu_);
      (void)writer_->Clean();  // a failed cleaning fails no write
    });
    lk.lock();
    cleaning_ = false;
    cleaner_cv_.notify_all();
  }
  cleaning_ = false;
  clean_requested_ = false;
  cleaner_cv_.notify_all();
}

void RotatingFileWriter::StopCleaner() {
  {
    std::lock_guard lk(cleaner_mu_);
    cleaner_stop_ = true;
  }
  cleaner_cv_.notify_all();
  if (cleaner_.joinable()) cleaner_.join();
}

void RotatingFileWriter::WaitCleaned() {
  std::unique_lock lk(cleaner_mu_);
  cleaner_cv_.wait(lk, [&] { return !clean_requested_ && !cleaning_; });
}

base::TimePoint RotatingFileWriter::Now() const { return clock_ ? clock_->Now() : base::Now(); }

void RotatingFileWriter::RefreshSize() {
  struct stat st {};
  cur_bytes_ = ::stat(cfg_.Path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

base::Result<size_t> RotatingFileWriter::Write(std::string_view data) {
  std::lock_guard lk(mu_);
  if (closed_) return ErrClosed();
  base::TimePoint now = Now();
  bool due =
      (cfg_.MaxSize > 0 && static_cast<uint64_t>(cur_bytes_) + data.size() >= cfg_.MaxSize) ||
      (cfg_.RotateDaily && next_daily_at_ != base::TimePoint{} && now >= next_daily_at_);
  auto n = writer_->Write(data);
  if (!n) return n.error();
  cur_bytes_ += static_cast<int64_t>(*n);
  if (due) {
    RequestClean();
    RefreshSize();
    if (cfg_.RotateDaily) next_daily_at_ = NextDailyBoundary(now);
  }
  return *n;
}

base::Result<void> RotatingFileWriter::Sync() {
  std::lock_guard lk(mu_);
  if (closed_) return base::Ok();
  return writer_->Sync();
}

base::Result<void> RotatingFileWriter::Rotate() {
  {
    std::lock_guard lk(mu_);
    if (closed_) return ErrClosed();
    ORU_TRY(writer_->Rotate());
    RefreshSize();
  }
  // Cleaning touches only the backups, so writes go on meanwhile.
  std::lock_guard clean(clean_mu_);
  (void)writer_->Clean();
  return base::Ok();
}

base::Result<void> RotatingFileWriter::Clean() {
  {
    std::lock_guard lk(mu_);
    if (closed_) return ErrClosed();
  }
  std::lock_guard clean(clean_mu_);
  return writer_->Clean();
}

base::Result<void> RotatingFileWriter::Close() {
  {
    std::lock_guard lk(mu_);
    if (closed_) return base::Ok();
    closed_ = true;
  }
  StopCleaner();
  std::lock_guard lk(mu_);
  std::lock_guard clean(clean_mu_);
  (void)writer_->Clean();
  return writer_->Close();
}

}  // namespace oru::foundation::log
