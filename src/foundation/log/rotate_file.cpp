#include "foundation/log/internal/rotate_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

namespace oru::foundation::log::internal {

namespace {

base::Error Errno(std::string_view what) {
  return base::Errorf("{}: {}", what, std::strerror(errno));
}

}  // namespace

base::TimePoint NextLocalMidnight(base::TimePoint t) {
  time_t sec = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  struct tm tm {};
  localtime_r(&sec, &tm);
  tm.tm_mday += 1;
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  tm.tm_isdst = -1;
  time_t next = mktime(&tm);
  return base::TimePoint(std::chrono::seconds(next));
}

namespace {

constexpr size_t kStampLen = 23;  // yyyy-mm-ddThh-mm-ss.mmm

std::string Stamp(base::TimePoint t) {
  auto ms = std::chrono::floor<std::chrono::milliseconds>(t).time_since_epoch().count();
  time_t sec = static_cast<time_t>(ms / 1000 - (ms % 1000 < 0));
  int milli = static_cast<int>(((ms % 1000) + 1000) % 1000);
  struct tm tm {};
  gmtime_r(&sec, &tm);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}-{:02d}-{:02d}.{:03d}", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, milli);
}

bool ParseNumber(std::string_view s, int& out) {
  if (s.empty()) return false;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

bool ParseStamp(std::string_view s, base::TimePoint& out) {
  if (s.size() != kStampLen || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != '-' ||
      s[16] != '-' || s[19] != '.') {
    return false;
  }
  int y, mo, d, h, mi, se, ms;
  if (!ParseNumber(s.substr(0, 4), y) || !ParseNumber(s.substr(5, 2), mo) ||
      !ParseNumber(s.substr(8, 2), d) || !ParseNumber(s.substr(11, 2), h) ||
      !ParseNumber(s.substr(14, 2), mi) || !ParseNumber(s.substr(17, 2), se) ||
      !ParseNumber(s.substr(20, 3), ms)) {
    return false;
  }
  struct tm tm {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = se;
  out = base::TimePoint(std::chrono::seconds(timegm(&tm)) + std::chrono::milliseconds(ms));
  return true;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

base::Result<std::unique_ptr<RotateFile>> RotateFile::Open(RotateSettings settings) {
  std::unique_ptr<RotateFile> f(new RotateFile(std::move(settings)));
  const std::string& path = f->s_.path;
  auto slash = path.rfind('/');
  f->dir_ = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  auto dot = base.rfind('.');
  if (dot == std::string::npos || dot == 0) {
    f->stem_ = base;
  } else {
    f->stem_ = base.substr(0, dot);
    f->ext_ = base.substr(dot);
  }
  ORU_TRY(f->OpenFile());
  if (f->s_.daily) f->next_rotate_at_ = NextLocalMidnight(f->Now());
  return f;
}

RotateFile::~RotateFile() {
  if (fd_ >= 0) ::close(fd_);
}

base::TimePoint RotateFile::Now() const { return s_.clock ? s_.clock->Now() : base::Now(); }

base::Result<void> RotateFile::OpenFile() {
  // A symbolic link planted at the log's name must not redirect our writes.
  int fd = ::open(s_.path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, s_.mode);
  if (fd < 0) return Errno(fmt::format("open {}", s_.path));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    auto err = Errno(fmt::format("stat {}", s_.path));
    ::close(fd);
    return err;
  }
  // A file left by an earlier run may carry wider permissions; log files stay private.
  if ((st.st_mode & 07777) != s_.mode) ::fchmod(fd, s_.mode);
  fd_ = fd;
  size_ = static_cast<uint64_t>(st.st_size);
  return base::Ok();
}

std::string RotateFile::BackupName(base::TimePoint t) const {
  std::string first = fmt::format("{}/{}-{}{}", dir_, stem_, Stamp(t), ext_);
  if (!Exists(first) && !Exists(first + ".gz")) return first;
  for (int n = 1;; ++n) {
    std::string name = fmt::format("{}/{}-{}-{}{}", dir_, stem_, Stamp(t), n, ext_);
    if (!Exists(name) && !Exists(name + ".gz")) return name;
  }
}

base::Result<void> RotateFile::RotateLocked() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  std::string backup = BackupName(Now());
  if (::rename(s_.path.c_str(), backup.c_str()) != 0 && errno != ENOENT) {
    auto err = Errno(fmt::format("rename {}", s_.path));
    (void)OpenFile();  // keep writing to the old file
    return err;
  }
  size_ = 0;
  return OpenFile();
}

base::Result<size_t> RotateFile::Write(std::string_view data) {
  if (fd_ < 0) ORU_TRY(OpenFile());
  if (s_.daily) {
    base::TimePoint now = Now();
    if (now >= next_rotate_at_) {
      // A failed rotation keeps appending to the current file.
      (void)RotateLocked();
      next_rotate_at_ = NextLocalMidnight(now);
    }
  }
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      size_ += done;
      return Errno(fmt::format("write {}", s_.path));
    }
    done += static_cast<size_t>(n);
  }
  size_ += done;
  if (s_.max_size > 0 && size_ >= s_.max_size) (void)RotateLocked();
  return done;
}

base::Result<void> RotateFile::Rotate() { return RotateLocked(); }

base::Result<void> RotateFile::Sync() {
  if (fd_ < 0) return base::Ok();
  if (::fsync(fd_) != 0) return Errno(fmt::format("sync {}", s_.path));
  return base::Ok();
}

std::vector<RotateFile::Backup> RotateFile::ListBackups() const {
  std::vector<Backup> out;
  DIR* d = ::opendir(dir_.c_str());
  if (d == nullptr) return out;
  std::string prefix = stem_ + "-";
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (!name.starts_with(prefix)) continue;
    std::string_view rest = name.substr(prefix.size());
    Backup b;
    if (rest.ends_with(".gz")) {
      b.compressed = true;
      rest.remove_suffix(3);
    }
    if (!rest.ends_with(ext_)) continue;
    rest.remove_suffix(ext_.size());
    if (rest.size() < kStampLen || !ParseStamp(rest.substr(0, kStampLen), b.time)) continue;
    rest.remove_prefix(kStampLen);
    if (!rest.empty()) {
      if (rest[0] != '-' || !ParseNumber(rest.substr(1), b.seq)) continue;
    }
    b.path = dir_ + "/" + std::string(name);
    out.push_back(std::move(b));
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(), [](const Backup& a, const Backup& b) {
    if (a.time != b.time) return a.time > b.time;
    if (a.seq != b.seq) return a.seq > b.seq;
    return a.compressed < b.compressed;
  });
  return out;
}

base::Result<void> RotateFile::Clean() {
  std::vector<Backup> all = ListBackups();
  // A backup whose compression was cut short exists in both forms; count it once and keep the
  // plain one, which is compressed again below.
  std::vector<Backup> backups;
  for (const auto& b : all) {
    if (b.compressed && !backups.empty() && !backups.back().compressed &&
        backups.back().time == b.time && backups.back().seq == b.seq) {
      ::unlink(b.path.c_str());
      continue;
    }
    backups.push_back(b);
  }
  std::vector<base::Error> errors;
  std::vector<Backup> keep;
  base::TimePoint cutoff = Now() - std::chrono::hours(s_.backup_hours);
  for (size_t i = 0; i < backups.size(); ++i) {
    const Backup& b = backups[i];
    bool too_many = s_.backup_num > 0 && i >= static_cast<size_t>(s_.backup_num);
    bool too_old = s_.backup_hours > 0 && b.time < cutoff;
    if (too_many || too_old) {
      if (::unlink(b.path.c_str()) != 0 && errno != ENOENT) {
        errors.push_back(Errno(fmt::format("remove {}", b.path)));
      }
      continue;
    }
    keep.push_back(b);
  }
  if (s_.compress) {
    for (const auto& b : keep) {
      if (b.compressed) continue;
      auto r = GzipFile(b.path, b.path + ".gz");
      if (!r) errors.push_back(r.error());
    }
  }
  if (errors.empty()) return base::Ok();
  return base::Error::Join(errors);
}

base::Result<void> RotateFile::Close() {
  base::Result<void> clean = base::Ok();
  if (s_.clean_on_close) clean = Clean();
  if (fd_ >= 0) {
    int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0) return Errno(fmt::format("close {}", s_.path));
  }
  return clean;
}

base::Result<void> MakePrivateDirs(const std::string& dir) {
  if (dir.empty()) return base::Ok();
  std::error_code ec;
  std::filesystem::path p(dir);
  std::vector<std::filesystem::path> missing;
  for (auto cur = p; !cur.empty() && !std::filesystem::exists(cur, ec); cur = cur.parent_path()) {
    missing.push_back(cur);
    if (cur == cur.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
      return base::Errorf("mkdir {}: {}", it->string(), std::strerror(errno));
    }
  }
  if (!std::filesystem::is_directory(p, ec)) {
    return base::Errorf("mkdir {}: not a directory", dir);
  }
  return base::Ok();
}

base::Result<void> GzipFile(const std::string& src, const std::string& dst) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) return Errno(fmt::format("open {}", src));
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (out < 0) {
    auto err = Errno(fmt::format("create {}", dst));
    ::close(in);
    return err;
  }
  gzFile gz = gzdopen(out, "wb");
  if (gz == nullptr) {
    ::close(out);
    ::close(in);
    ::unlink(dst.c_str());
    return base::Errorf("gzip {}: cannot open stream", dst);
  }
  char buf[64 * 1024];
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    if (n == 0) break;
    if (gzwrite(gz, buf, static_cast<unsigned>(n)) != n) {
      ok = false;
      break;
    }
  }
  ::close(in);
  if (gzclose(gz) != Z_OK) ok = false;
  if (!ok) {
    ::unlink(dst.c_str());
    return base::Errorf("gzip {}: write failed", src);
  }
  if (::unlink(src.c_str()) != 0) return Errno(fmt::format("remove {}", src));
  return base::Ok();
}

}  // namespace oru::foundation::log::internal
