// A file that rotates itself: appends, renames itself to a time-stamped backup when its size or
// day limit is reached (or when told), and cleans its backups (prune by count and age, gzip).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace oru::foundation::log::internal {

struct RotateSettings {
  std::string path;
  mode_t mode = 0600;
  uint64_t max_size = 0;  // 0: none
  bool daily = false;     // rotate at local midnight
  bool compress = false;
  int backup_num = 20;     // backups kept
  int backup_hours = 168;  // age of backups kept
  bool clean_on_close = true;
  base::Clock* clock = nullptr;  // system clock when null
};

class RotateFile {
 public:
  static base::Result<std::unique_ptr<RotateFile>> Open(RotateSettings settings);
  ~RotateFile();

  base::Result<size_t> Write(std::string_view data);
  base::Result<void> Rotate();
  base::Result<void> Clean();
  base::Result<void> Sync();
  base::Result<void> Close();

  // "<stem>-<UTC yyyy-mm-ddThh-mm-ss.mmm>[-n]<ext>" beside the file.
  std::string BackupName(base::TimePoint t) const;
  struct Backup {
    std::string path;
    base::TimePoint time;
    int seq = 0;
    bool compressed = false;
  };
  // This file's backups, newest first.
  std::vector<Backup> ListBackups() const;

 private:
  explicit RotateFile(RotateSettings settings) : s_(std::move(settings)) {}
  base::TimePoint Now() const;
  base::Result<void> OpenFile();
  base::Result<void> RotateLocked();

  RotateSettings s_;
  std::string dir_, stem_, ext_;
  int fd_ = -1;
  uint64_t size_ = 0;
  base::TimePoint next_rotate_at_{};
};

// The start of the local day after t.
base::TimePoint NextLocalMidnight(base::TimePoint t);

// Creates dir and its missing parents with mode 0700.
base::Result<void> MakePrivateDirs(const std::string& dir);

// Compresses src into dst (gzip, mode 0600) and removes src.
base::Result<void> GzipFile(const std::string& src, const std::string& dst);

}  // namespace oru::foundation::log::internal
