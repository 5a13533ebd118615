// How the start-up builds the program's logger: the level from its configured name, the log
// file of this process run (with oru.log pointing at it) or a configured file, and fallbacks so
// that logging ends on standard error at worst.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/log/logger.h"

namespace oru::foundation::log {

// "debug", "warn", "error" (any letter case); anything else is info.
Level ParseLevel(std::string_view name);

// The settings every log file gets unless the configuration says otherwise.
FileConfig DefaultFileConfig(std::string path);

// The log file of one process run in logs_dir ("oru-<date>-<pid>.log"): creates the folder
// (0700) and points oru.log at the new file (a relative symbolic link); failures of the link are
// ignored.
FileConfig ProcessLogFile(const std::string& logs_dir, base::TimePoint start, int pid);

// The logging section's file settings: path after ~ expansion, joined onto workspace when
// relative; zero or absent values take the defaults.
struct LogFileSettings {
  std::string file_path;
  uint64_t max_size = 0;
  std::optional<bool> rotate_daily;
  std::optional<bool> compress;
  std::optional<int> max_backups;
  base::Duration max_age{0};
};
FileConfig ConfiguredLogFile(const LogFileSettings& settings, const std::string& workspace);

// NewLogger with file; when the file cannot be opened, warns on warnings and tries the same
// name in oru-logs of the system's temporary folder (a private folder of the user; see
// PrivateTempFolder), then no file (standard error).
base::Result<std::shared_ptr<Logger>> NewLoggerWithFallback(
    Level level, std::string_view format, std::optional<FileConfig> file,
    std::shared_ptr<const Redactor> redactor, std::shared_ptr<Writer> warnings);

namespace internal {

// tmp/name when it is a folder (not a link) that the user owns and nobody else may enter,
// created 0700 when missing; otherwise a fresh tmp/name-XXXXXX made by mkdtemp.
base::Result<std::string> PrivateTempFolder(const std::string& tmp, std::string_view name);

}  // namespace internal

}  // namespace oru::foundation::log
