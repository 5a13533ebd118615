#include "foundation/log/panic.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "base/gofmt.h"
#include "foundation/log/internal/rotate_file.h"
#include "foundation/log/redact.h"
#include "foundation/log/symbolize.h"
#include "foundation/orupath/orupath.h"

namespace oru::foundation::log {

namespace {

constexpr int kMaxCrashFiles = 3;

std::atomic<int64_t> g_panic_count{0};
std::atomic<int> g_crash_files{0};

void ReleaseSlot() {
  int cur = g_crash_files.load();
  while (cur > 0 && !g_crash_files.compare_exchange_weak(cur, cur - 1)) {
  }
}

const Redactor& CrashRedactor(const BaseLogger& logger) {
  if (logger.GetRedactor()) return *logger.GetRedactor();
  return *PatternRedactor();
}

}  // namespace

namespace internal {

PanicInfo DescribePanic(std::exception_ptr value) {
  if (!value) return {"<nil>", "<nil>"};
  try {
    std::rethrow_exception(value);
  } catch (const std::exception& e) {
    return {e.what(), Demangle(typeid(e).name())};
  } catch (const base::Error& e) {
    return {e.Message(), "oru::base::Error"};
  } catch (const std::string& s) {
    return {s, "std::string"};
  } catch (const char* s) {
    return {s ? s : "<nil>", "const char*"};
  } catch (...) {
    const std::type_info* t = abi::__cxa_current_exception_type();
    std::string type = t ? Demangle(t->name()) : "unknown";
    return {"exception of type " + type, type};
  }
}

std::string sanitizeCrashComponent(std::string_view name) {
  constexpr size_t kMax = 64;
  std::string out;
  for (size_t i = 0; i < name.size() && out.size() < kMax;) {
    auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x80) {
      bool keep = std::isalnum(c) || c == '-' || c == '_' || c == '.';
      out += keep ? static_cast<char>(c) : '-';
      ++i;
      continue;
    }
    // A non-ASCII character counts as one, whatever its length in bytes.
    size_t len = (c >= 0xF0) ? 4 : (c >= 0xE0) ? 3 : (c >= 0xC0) ? 2 : 1;
    out += '-';
    i += len;
  }
  if (out.empty()) return "unknown";
  return out;
}

std::string CaptureStack(int skip) {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  std::string out;
  for (int i = skip; i < n; ++i) {
    auto pc = reinterpret_cast<uintptr_t>(frames[i]);
    if (auto sym = Symbolize(pc)) {
      fmt::format_to(std::back_inserter(out), "#{} {:#x} {}+{:#x}\n\t{}\n", i - skip, pc, sym->name,
                     sym->offset, sym->module);
    } else {
      Dl_info info{};
      bool found = ::dladdr(frames[i], &info) != 0 && info.dli_fname != nullptr;
      fmt::format_to(std::back_inserter(out), "#{} {:#x} ??\n\t{}\n", i - skip, pc,
                     found ? info.dli_fname : "??");
    }
  }
  return out;
}

void ResetPanicCounters() {
  g_panic_count.store(0);
  g_crash_files.store(0);
}

base::Result<std::optional<std::string>> writeCrashReport(std::string_view component,
                                                          int64_t number, const PanicInfo& info,
                                                          std::string_view stack) {
  int cur = g_crash_files.load();
  do {
    if (cur >= kMaxCrashFiles) return std::optional<std::string>();
  } while (!g_crash_files.compare_exchange_weak(cur, cur + 1));

  std::string dir = orupath::OruHomePath("crashes");
  if (auto r = MakePrivateDirs(dir); !r) {
    ReleaseSlot();
    return r.error();
  }
  base::TimePoint now = base::Now();
  auto ms = std::chrono::floor<std::chrono::milliseconds>(now).time_since_epoch().count();
  time_t sec = static_cast<time_t>(ms / 1000);
  struct tm tm {};
  gmtime_r(&sec, &tm);
  std::string name =
      fmt::format("crash-{:04d}{:02d}{:02d}-{:02d}{:02d}{:02d}.{:03d}-{}-{}.log", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<int>(ms % 1000), sanitizeCrashComponent(component), number);
  std::string content = fmt::format(
      "timestamp: {}\npid: {}\ncomponent: {}\npanic: {}\npanic_type: {}\n\n{}",
      base::FormatRFC3339Nano(now, 0), ::getpid(), component, info.value, info.type, stack);
  std::string path = orupath::Join(dir, name);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    auto err = base::Errorf("open {}: {}", path, std::strerror(errno));
    ReleaseSlot();
    return err;
  }
  ::fchmod(fd, 0600);
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto err = base::Errorf("write {}: {}", path, std::strerror(errno));
      ::close(fd);
      ReleaseSlot();
      return err;
    }
    done += static_cast<size_t>(n);
  }
  // The process may be on its way down: the report must reach the disk.
  (void)::fsync(fd);
  if (::close(fd) != 0) {
    auto err = base::Errorf("close {}: {}", path, std::strerror(errno));
    ReleaseSlot();
    return err;
  }
  return std::optional<std::string>(path);
}

}  // namespace internal

void ReportPanic(const BaseLogger& given, std::string_view component,
                 std::exception_ptr value) noexcept {
  try {
    BaseLogger logger = given.Empty() ? Default() : given;
    std::string stack = internal::CaptureStack(1);
    int64_t number = g_panic_count.fetch_add(1) + 1;
    std::string name = component.empty() ? "unknown" : std::string(component);
    internal::PanicInfo info = internal::DescribePanic(value);

    // The crash file sits beside the log and gets the same redaction as every sink.
    const Redactor& redactor = CrashRedactor(logger);
    internal::PanicInfo redacted{redactor.RedactString(info.value), info.type};
    std::string redacted_stack = redactor.RedactString(stack);

    std::vector<Attr> attrs;
    attrs.push_back(String("component", name));
    attrs.push_back(String("panic.value", info.value));
    attrs.push_back(String("panic.type", info.type));
    attrs.push_back(Int64("panic.count", number));
    auto file = internal::writeCrashReport(name, number, redacted, redacted_stack);
    if (!file) {
      attrs.push_back(String("crash.file", "unavailable: " + file.error().Message()));
    } else if (file->has_value()) {
      attrs.push_back(String("crash.file", **file));
    }
    attrs.push_back(String("panic.stack", stack));
    logger.LogAttrs(base::Context::Background(), Level::kError,
                    "recovered panic in detached thread", std::move(attrs));
  } catch (...) {
    // Reporting must never throw out of a task's last line of defence.
  }
}

void RecoverPanic(const BaseLogger& logger, std::string_view component) noexcept {
  std::exception_ptr current = std::current_exception();
  if (!current) return;
  ReportPanic(logger, component, current);
}

}  // namespace oru::foundation::log
