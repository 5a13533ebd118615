// The log file: appended to, rotated by size and by day into time-stamped backups, which are
// compressed and pruned by count and age right after a rotation.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/error.h"
#include "foundation/log/handler.h"

namespace oru::foundation::log {

inline constexpr uint64_t kDefaultMaxLogSize = 100ull * 1024 * 1024;

struct FileConfig {
  bool Enabled = false;
  std::string Path;
  bool RotateDaily = false;
  uint64_t MaxSize = 0;  // bytes; 0: no size limit
  bool Compress = false;
  int MaxBackups = 0;        // 0 or less: 100,000 when compressing, else 20
  base::Duration MaxAge{0};  // 0 or less: 7 days
};

namespace internal {
class RotateFile;
}  // namespace internal

class RotatingFileWriter : public Writer {
 public:
  ~RotatingFileWriter() override;

  // A rotation due after the write has its backups cleaned (pruned, compressed) by a thread of
  // the writer's own, so that no write waits for gzip.
  base::Result<size_t> Write(std::string_view data) override;
  base::Result<void> Sync();
  base::Result<void> Rotate();
  base::Result<void> Clean();
  base::Result<void> Close();
  // Waits until the cleaning asked for by earlier writes is done.
  void WaitCleaned();

 private:
  friend base::Result<std::unique_ptr<RotatingFileWriter>> NewRotatingFileWriterWithClock(
      const FileConfig* settings, base::Clock* clock);
  RotatingFileWriter() = default;
  base::TimePoint Now() const;
  void RefreshSize();
  void RequestClean();
  void StopCleaner();
  void RunCleaner();

  std::mutex mu_;
  FileConfig cfg_;
  std::unique_ptr<internal::RotateFile> writer_;
  base::Clock* clock_ = nullptr;
  int64_t cur_bytes_ = 0;
  base::TimePoint next_daily_at_{};  // zero when RotateDaily is off
  bool closed_ = false;

  std::mutex clean_mu_;  // one cleaning at a time
  std::mutex cleaner_mu_;
  std::condition_variable cleaner_cv_;
  bool clean_requested_ = false;
  bool cleaning_ = false;
  bool cleaner_stop_ = false;
  std::thread cleaner_;  // started by the first rotation
};

// settings may not be null; clock may be (the system clock then). Creates the file's folder
// (0700) and the file (0600).
base::Result<std::unique_ptr<RotatingFileWriter>> NewRotatingFileWriterWithClock(
    const FileConfig* settings, base::Clock* clock);

// The instant the daily boundary after t falls due: the end of t's local day plus 1 ms.
base::TimePoint NextDailyBoundary(base::TimePoint t);

}  // namespace oru::foundation::log
