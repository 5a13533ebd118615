#include "store/credentials/resolver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/ascii.h"
#include "foundation/fsstore/fsstore.h"
#include "foundation/orupath/orupath.h"
#include "foundation/orupath/path.h"

namespace oru::store::credentials {
namespace {

namespace standard = foundation::standard;

base::Error PathError(std::string_view op, const std::string& path, int err) {
  return base::Error::New(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

bool IsBlank(std::string_view s) {
  return s.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos;
}

// Keeps at most limit bytes plus one, so that an oversized output is noticed without being
// held whole.
class CappedBuffer {
 public:
  explicit CappedBuffer(size_t limit) : limit_(limit) {}
  ~CappedBuffer() { explicit_bzero(data_.data(), data_.size()); }
  void Write(std::string_view chunk) {
    size_t room = limit_ + 1 - std::min(data_.size(), limit_ + 1);
    data_.append(chunk.substr(0, room));
  }
  bool Exceeded() const { return data_.size() > limit_; }
  std::string_view View() const { return data_; }

 private:
  size_t limit_;
  std::string data_;
};

standard::ExecutionPolicySnapshot FullAccessPolicy() {
  standard::ExecutionPolicySnapshot p;
  p.permission_profile.id = standard::kPermissionProfileDangerFullAccess;
  p.permission_profile.enforcement = standard::kSandboxEnforcementDisabled;
  p.permission_profile.filesystem.unrestricted = true;
  p.permission_profile.network.access = standard::kNetworkAccessUnrestricted;
  p.approval_policy = standard::kApprovalPolicyNever;
  p.policy_revision = 0;
  return p;
}

// The secret file's path with "~" expanded; Validate refuses relative paths, and so does this
// for callers that skip it.
base::Result<std::string> SecretFilePath(const SecretRef& ref) {
  ORU_TRY(ref.Validate());
  return foundation::orupath::ExpandHome(ref.Path);
}

base::Error ReadOnly(const SecretRef& ref) {
  return base::Error::New(fmt::format("credentials: source {} is read-only", ref.Source.String()));
}

}  // namespace

base::Result<SecretValue> EnvResolver::Resolve(const SecretRef& ref) const {
  const char* v = std::getenv(ref.Key.c_str());
  if (v == nullptr || IsBlank(v)) {
    return base::Error::New(
        fmt::format("credentials: environment variable {} not set or empty", ref.Key));
  }
  return SecretValue(base::ascii::TrimTrailingLineEnds(v));
}

base::Result<SecretValue> FileResolver::Resolve(const SecretRef& ref) const {
  const std::string path = ORU_TRY(SecretFilePath(ref));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return base::Errorf("credentials: failed to stat secret file {}: {}", path,
                        PathError("stat", path, errno));
  }
  auto not_regular = [&] {
    return base::Error::New(fmt::format("credentials: secret path {} is not a regular file", path));
  };
  auto too_big = [&] {
    return base::Error::New(
        fmt::format("credentials: secret file {} exceeds {} bytes", path, kMaxSecretFileBytes));
  };
  if (!S_ISREG(st.st_mode)) return not_regular();
  if (static_cast<uint64_t>(st.st_size) > kMaxSecretFileBytes) return too_big();

  // Non-blocking, and checked again once open: the path may have been swapped for a pipe or a
  // bigger file since the stat.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    return base::Errorf("credentials: failed to read secret file {}: {}", path,
                        PathError("open", path, errno));
  }
  struct stat fst {};
  if (::fstat(fd, &fst) != 0 || !S_ISREG(fst.st_mode)) {
    ::close(fd);
    return not_regular();
  }
  CappedBuffer content(kMaxSecretFileBytes);
  char buf[8192];
  while (!content.Exceeded()) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      explicit_bzero(buf, sizeof buf);
      ::close(fd);
      return base::Errorf("credentials: failed to read secret file {}: {}", path,
                          PathError("read", path, err));
    }
    if (n == 0) break;
    content.Write(std::string_view(buf, static_cast<size_t>(n)));
  }
  explicit_bzero(buf, sizeof buf);
  ::close(fd);
  if (content.Exceeded()) return too_big();
  return SecretValue(base::ascii::TrimTrailingLineEnds(content.View()));
}

base::Result<void> FileResolver::Set(const SecretRef& ref, std::string_view value) const {
  const std::string path = ORU_TRY(SecretFilePath(ref));
  std::string dir = foundation::orupath::Dir(path);
  if (auto made = foundation::fsstore::MkdirAll(dir, 0700); !made) {
    return base::Errorf("credentials: failed to create secret directory {}: {}", dir, made.error());
  }
  std::string data(value);
  data.push_back('\n');
  auto written = foundation::fsstore::WriteFileAtomic(path, data, 0600);
  explicit_bzero(data.data(), data.size());
  return written;
}

base::Result<void> FileResolver::Delete(const SecretRef& ref) const {
  const std::string path = ORU_TRY(SecretFilePath(ref));
  if (::unlink(path.c_str()) != 0) {
    return base::Errorf("credentials: failed to delete secret file {}: {}", path,
                        PathError("remove", path, errno));
  }
  return base::Ok();
}

CommandResolver::CommandResolver(std::shared_ptr<SandboxManager> manager)
    : manager_(std::move(manager)), policy_(FullAccessPolicy()) {}

base::Result<SecretValue> CommandResolver::Resolve(const base::Context& ctx,
                                                   const SecretRef& ref) const {
  if (!manager_) return base::Error::New("credentials: command resolver has no sandbox manager");
  CappedBuffer out(kMaxCommandOutputBytes);
  ExecRequest req;
  req.Command = ref.Command;
  req.Args = ref.Args;
  req.Stdout = [&out](std::string_view chunk) { out.Write(chunk); };
  req.Timeout = kCommandTimeout;
  req.Risk = standard::kRiskHigh;
  req.Effect = standard::kToolEffectReadOnly;
  ExecResult result;
  auto ran = manager_->Run(ctx, std::move(req), policy_, result);
  explicit_bzero(result.Stdout.data(), result.Stdout.size());
  if (!ran) {
    return base::Errorf("credentials: command {} failed: {}", ref.Command, ran.error());
  }
  if (out.Exceeded()) {
    return base::Error::New(
        fmt::format("credentials: command output exceeded {} bytes limit", kMaxCommandOutputBytes));
  }
  return SecretValue(base::ascii::TrimTrailingLineEnds(out.View()));
}

CommandResolver NewCommandResolver() { return CommandResolver(NewBareSandboxManager()); }

AggregateResolver::AggregateResolver(EnvResolver env, KeyringResolver keyring,
                                     CommandResolver command, FileResolver file)
    : env_(env), keyring_(std::move(keyring)), command_(std::move(command)), file_(file) {}

base::Result<SecretValue> AggregateResolver::Resolve(const base::Context& ctx,
                                                     const SecretRef& ref) {
  ORU_TRY(ref.Validate());
  if (ref.Source == kSourceEnv) return env_.Resolve(ref);
  if (ref.Source == kSourceFile) return file_.Resolve(ref);
  if (ref.Source == kSourceCommand) return command_.Resolve(ctx, ref);
  return keyring_.Resolve(ref);
}

base::Result<void> AggregateResolver::Set(const SecretRef& ref, std::string_view value) const {
  ORU_TRY(ref.Validate());
  if (ref.Source == kSourceFile) return file_.Set(ref, value);
  if (ref.Source == kSourceKeyring) return keyring_.Set(ref, value);
  return ReadOnly(ref);
}

base::Result<void> AggregateResolver::Delete(const SecretRef& ref) const {
  ORU_TRY(ref.Validate());
  if (ref.Source == kSourceFile) return file_.Delete(ref);
  if (ref.Source == kSourceKeyring) return keyring_.Delete(ref);
  return ReadOnly(ref);
}

AggregateResolver NewDefaultResolver() {
  return AggregateResolver(EnvResolver{}, KeyringResolver{}, NewCommandResolver(), FileResolver{});
}

}  // namespace oru::store::credentials
