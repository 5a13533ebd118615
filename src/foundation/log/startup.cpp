#include "foundation/log/startup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "foundation/log/internal/rotate_file.h"
#include "foundation/orupath/orupath.h"
#include "foundation/orupath/path.h"

namespace oru::foundation::log {

namespace internal {

base::Result<std::string> PrivateTempFolder(const std::string& tmp, std::string_view name) {
  // Anyone may create names in the shared temporary folder: the fixed name is used only when it
  // is a real folder of ours that nobody else can enter, else a fresh one.
  std::string dir = orupath::Join(tmp, std::string(name));
  if (::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
        (st.st_mode & 077) == 0) {
      return dir;
    }
  }
  std::string fresh = dir + "-XXXXXX";
  if (::mkdtemp(fresh.data()) == nullptr) {
    return base::Errorf("mkdtemp {}: {}", fresh, std::strerror(errno));
  }
  return fresh;
}

}  // namespace internal

Level ParseLevel(std::string_view name) {
  std::string lower;
  for (char c : name) {
    if (c != ' ' && c != '\t')
      lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (lower == "debug") return Level::kDebug;
  if (lower == "warn") return Level::kWarn;
  if (lower == "error") return Level::kError;
  return Level::kInfo;
}

FileConfig DefaultFileConfig(std::string path) {
  FileConfig c;
  c.Enabled = true;
  c.Path = std::move(path);
  c.RotateDaily = true;
  c.Compress = true;
  c.MaxSize = kDefaultMaxLogSize;
  c.MaxBackups = 30;
  c.MaxAge = std::chrono::hours(24 * 30);
  return c;
}

FileConfig ProcessLogFile(const std::string& logs_dir, base::TimePoint start, int pid) {
  std::string name = orupath::ProcessLogFileName(start, pid);
  (void)internal::MakePrivateDirs(logs_dir);
  std::string link = orupath::Join(logs_dir, "oru.log");
  ::unlink(link.c_str());
  (void)::symlink(name.c_str(), link.c_str());
  return DefaultFileConfig(orupath::Join(logs_dir, name));
}

FileConfig ConfiguredLogFile(const LogFileSettings& s, const std::string& workspace) {
  std::string path = orupath::ExpandHome(s.file_path);
  if (!orupath::IsAbs(path)) path = orupath::Join(workspace, path);
  FileConfig c;
  c.Enabled = true;
  c.Path = path;
  c.MaxSize = s.max_size == 0 ? kDefaultMaxLogSize : s.max_size;
  c.RotateDaily = s.rotate_daily.value_or(true);
  c.Compress = s.compress.value_or(true);
  c.MaxBackups = s.max_backups.value_or(30);
  c.MaxAge = s.max_age == base::Duration::zero() ? std::chrono::hours(24 * 30) : s.max_age;
  return c;
}

base::Result<std::shared_ptr<Logger>> NewLoggerWithFallback(
    Level level, std::string_view format, std::optional<FileConfig> file,
    std::shared_ptr<const Redactor> redactor, std::shared_ptr<Writer> warnings) {
  if (!warnings) warnings = StderrWriter();
  auto warn = [&](const std::string& text) {
    // The warning may name a path or an error that holds a secret.
    std::string line =
        redactor ? redactor->RedactString(text) : PatternRedactor()->RedactString(text);
    (void)warnings->Write(line + "\n");
  };
  const FileConfig* cfg = file ? &*file : nullptr;
  auto logger = NewLogger(level, format, nullptr, cfg, redactor);
  if (logger || cfg == nullptr || !cfg->Enabled) return logger;

  const char* tmpdir = std::getenv("TMPDIR");
  std::string tmp = tmpdir != nullptr && *tmpdir != 0 ? tmpdir : "/tmp";
  auto dir = internal::PrivateTempFolder(tmp, "oru-logs");
  if (!dir) {
    warn(
        fmt::format("oru: cannot open log file {}: {}; no private folder in {}: {}; logging to "
                    "standard error",
                    cfg->Path, logger.error().Message(), tmp, dir.error().Message()));
    return NewLogger(level, format, nullptr, nullptr, redactor);
  }
  FileConfig fallback = *cfg;
  fallback.Path = orupath::Join(*dir, orupath::Base(cfg->Path));
  warn(fmt::format("oru: cannot open log file {}: {}; trying {}", cfg->Path,
                   logger.error().Message(), fallback.Path));
  logger = NewLogger(level, format, nullptr, &fallback, redactor);
  if (logger) return logger;

  warn(fmt::format("oru: cannot open log file {}: {}; logging to standard error", fallback.Path,
                   logger.error().Message()));
  return NewLogger(level, format, nullptr, nullptr, redactor);
}

}  // namespace oru::foundation::log
