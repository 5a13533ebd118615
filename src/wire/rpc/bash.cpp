#include "wire/rpc/bash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/utf8.h"
#include "platform/sandbox/exec_policy.h"

namespace oru::wire::rpc {
namespace {

bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Collects a run's output and streams it; a character split between two pieces is held back
// until its end arrives, so every chunk is whole text.
class Collector {
 public:
  Collector(const base::Context& ctx, std::function<void(const piwire::Event&)> emit,
            std::string id)
      : ctx_(ctx), emit_(std::move(emit)), id_(std::move(id)) {}

  void Write(std::string_view piece) {
    std::string chunk;
    {
      std::lock_guard lk(mu_);
      if (ctx_.Done()) return;
      text_.append(piece);
      carry_.append(piece);
      size_t n = CompletePrefix(carry_);
      chunk = carry_.substr(0, n);
      carry_.erase(0, n);
      // Emitted under the lock so chunks keep the order of the pieces.
      if (!chunk.empty()) emit_(piwire::BashExecutionUpdateEvent{id_, std::move(chunk)});
    }
  }
  std::string Text() {
    std::lock_guard lk(mu_);
    return text_;
  }

 private:
  base::Context ctx_;
  std::function<void(const piwire::Event&)> emit_;
  std::string id_;
  std::mutex mu_;
  std::string text_;
  std::string carry_;
};

}  // namespace

size_t CompletePrefix(std::string_view text) {
  size_t n = text.size();
  // Walk back over at most three continuation bytes to the lead byte of the last character.
  size_t i = n;
  int back = 0;
  while (i > 0 && back < 4 && IsContinuation(static_cast<unsigned char>(text[i - 1]))) {
    --i;
    ++back;
  }
  if (i == 0) return n;
  unsigned char lead = static_cast<unsigned char>(text[i - 1]);
  size_t want = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  size_t have = n - (i - 1);
  if (want > 1 && have < want && lead < 0xF8) return i - 1;
  return n;
}

std::string OutputTail(std::string_view output, size_t limit) {
  if (output.size() <= limit) return std::string(output);
  size_t start = output.size() - limit;
  while (start < output.size() && IsContinuation(static_cast<unsigned char>(output[start]))) {
    ++start;
  }
  std::string_view tail = output.substr(start);
  if (auto nl = tail.find('\n'); nl != std::string_view::npos) tail.remove_prefix(nl + 1);
  return std::string(tail);
}

std::pair<std::string, std::vector<std::string>> DirectShell() {
  if (::access("/bin/bash", X_OK) == 0) return {"/bin/bash", {"-c"}};
  return {"/bin/sh", {"-c"}};
}

BashRunner::BashRunner(BashEnvironment env, std::function<void(const piwire::Event&)> emit)
    : env_(std::move(env)), emit_(std::move(emit)) {}

BashRunner::~BashRunner() {
  if (!spill_dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(spill_dir_, ec);
  }
}

uint64_t BashRunner::Register(base::Canceler cancel) {
  std::lock_guard lk(mu_);
  runs_[++next_] = std::move(cancel);
  return next_;
}

void BashRunner::Release(uint64_t run) {
  std::lock_guard lk(mu_);
  runs_.erase(run);
}

void BashRunner::Abort() {
  std::vector<base::Canceler> cancels;
  {
    std::lock_guard lk(mu_);
    for (const auto& [run, cancel] : runs_) cancels.push_back(cancel);
  }
  for (const auto& cancel : cancels) cancel();
}

base::Result<std::string> BashRunner::SpillFullOutput(std::string_view text) {
  std::string dir;
  {
    std::lock_guard lk(mu_);
    if (spill_dir_.empty()) {
      const char* tmp = std::getenv("TMPDIR");
      std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/oru-rpc-XXXXXX";
      if (::mkdtemp(pattern.data()) == nullptr) {
        return base::Errorf("create spill folder: {}", std::strerror(errno));
      }
      spill_dir_ = pattern;
    }
    dir = spill_dir_;
  }
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  std::string path = fmt::format("{}/oru-bash-{}.log", dir, ns);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::Errorf("open {}: {}", path, std::strerror(errno));
  piwire::FdOutput out(fd);
  auto written = out.WriteAll(text);
  if (::close(fd) != 0 && written)
    written = base::Errorf("close {}: {}", path, std::strerror(errno));
  if (!written) {
    ::unlink(path.c_str());
    return written.error();
  }
  return path;
}

base::Result<BashOutcome> BashRunner::Run(const base::Context& ctx, BashRecorder* recorder,
                                          const std::string& chunk_id,
                                          const std::string& command_line,
                                          bool exclude_from_context) {
  if (base::ascii::TrimSpace(command_line).empty()) return base::Error::New("command is required");
  auto [run_ctx, cancel] = base::WithCancel(ctx);
  uint64_t run = Register(cancel);
  struct Leave {
    BashRunner* self;
    uint64_t run;
    base::Canceler cancel;
    ~Leave() {
      self->Release(run);
      cancel();
    }
  } leave{this, run, cancel};

  Collector collector(run_ctx, emit_, chunk_id);
  auto [shell, args] = DirectShell();
  std::string dir = env_.working_directory ? env_.working_directory() : "";
  base::Duration timeout = env_.timeout ? env_.timeout() : base::Duration{0};
  if (timeout <= base::Duration{0}) timeout = kBashDefaultTimeout;
  if (env_.sandbox == nullptr) return base::Error::New("exec service is unavailable");
  standard::ExecutionPolicySnapshot policy =
      env_.policy_for_path ? env_.policy_for_path(dir) : standard::ExecutionPolicySnapshot{};

  standard::ExecRequest request;
  request.Command = shell;
  request.Args = args;
  request.Args.push_back(command_line);
  request.Dir = dir;
  request.Stdout = [&collector](std::string_view p) { collector.Write(p); };
  request.Stderr = request.Stdout;
  request.Timeout = timeout;
  request.Risk = standard::RiskLevel("high");
  request.Effect = standard::ToolEffectClass("unknown");
  request.Requested = platform::sandbox::ShellRequestedPermissions(command_line);
  standard::ExecResult result;
  auto ran = env_.sandbox->Run(run_ctx, std::move(request), policy, result);

  BashOutcome out;
  out.cancelled = run_ctx.Done();
  std::string text = collector.Text();
  if (!out.cancelled) out.exit_code = result.ExitCode;
  if (!ran && !out.cancelled && text.empty()) text = ran.error().Message();
  if (text.size() > kBashOutputLimit) {
    if (auto path = SpillFullOutput(text)) out.full_output_path = *path;
    text = OutputTail(text, kBashOutputLimit);
    out.truncated = true;
  }
  out.output = base::ToValidUtf8(text);
  if (!exclude_from_context && recorder != nullptr) {
    piwire::BashExecutionMeta meta{.exit_code = out.exit_code,
                                   .command = command_line,
                                   .full_output_path = out.full_output_path,
                                   .cancelled = out.cancelled,
                                   .truncated = out.truncated};
    (void)recorder->RecordBash(meta, out.output);  // "rpc bash context record failed"
  }
  return out;
}

}  // namespace oru::wire::rpc
