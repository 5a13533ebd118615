#include "platform/syntax/reporter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace oru::platform::syntax {

namespace {

std::string_view BaseName(std::string_view path) {
  size_t sep = path.find_last_of('/');
  return sep == std::string_view::npos ? path : path.substr(sep + 1);
}

// Nothing when the file is not a regular file of at most kReportMaxBytes.
base::Result<std::optional<std::string>> ReadBounded(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode) || st.st_size > kReportMaxBytes) {
    return std::optional<std::string>();
  }
  // O_NONBLOCK and the regular-file check: a FIFO in the file's place must not hang the write
  // that asked for the note.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return base::Errorf("open {}: {}", path, std::strerror(errno));
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kReportMaxBytes) {
    close(fd);
    return std::optional<std::string>();
  }
  std::string bytes(static_cast<size_t>(kReportMaxBytes) + 1, '\0');
  size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      close(fd);
      return base::Errorf("read {}: {}", path, std::strerror(err));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  // It grew past the bound while being read.
  if (got > static_cast<size_t>(kReportMaxBytes)) return std::optional<std::string>();
  bytes.resize(got);
  return std::optional<std::string>(std::move(bytes));
}

}  // namespace

std::shared_ptr<Reporter> NewReporter(std::shared_ptr<Engine> engine) {
  return std::make_shared<Reporter>(std::move(engine));
}

base::Result<std::string> Reporter::DiagnosticsReport(const base::Context& ctx,
                                                      std::string_view path, std::string_view,
                                                      int64_t limit) const {
  if (!engine_ || !Supports(path)) return std::string();
  std::string p(path);
  auto bytes = ORU_TRY(ReadBounded(p));
  if (!bytes) return std::string();
  std::string reason;
  auto outline = engine_->Outline(ctx, {p, *bytes, true}, &reason);
  if (!outline) return std::string();
  return FormatReport(BaseName(path), outline->diagnostics, limit);
}

std::string FormatReport(std::string_view base_name, const std::vector<Diagnostic>& diagnostics,
                         int64_t limit) {
  if (diagnostics.empty()) return "";
  int64_t n = static_cast<int64_t>(diagnostics.size());
  int64_t shown = limit > 0 && limit < n ? limit : n;
  std::string out = fmt::format("{}: {} syntax problem(s) after the write\n", base_name, n);
  int64_t verified = 0;
  for (int64_t i = 0; i < shown; ++i) {
    const Diagnostic& d = diagnostics[static_cast<size_t>(i)];
    out += fmt::format("  {}:{}  {}: {}\n", d.line, d.column, d.missing ? "missing" : "unexpected",
                       d.message);
    if (!d.suggestion.empty()) out += fmt::format("        fix: {}\n", d.suggestion);
    if (d.fix && d.fix->verified) ++verified;
  }
  if (verified > 0) {
    out += fmt::format("  {} of these have a verified repair; the fix tool applies them\n",
                       verified);
  }
  if (shown < n) out += fmt::format("  … {} more\n", n - shown);
  out += "These are syntax problems found by parsing the file, not the type errors a compiler "
         "would report.";
  return out;
}

}  // namespace oru::platform::syntax
