#include "agent/runtime/resource_lock.h"

#include <climits>
#include <cstdlib>
#include <filesystem>

#include "agent/runtime/rules.h"

namespace oru::agent::runtime {

namespace st = foundation::standard;

base::Result<void> writerPreferringLock::lockShared(const base::Context& ctx) {
  if (ctx.Done()) return *ctx.Err();
  // Declared before the lock, so it is stopped after the lock is given back.
  auto reg = ctx.OnCancel([this] {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return (!writer_ && waitingWriters_ == 0) || ctx.Done(); });
  if (writer_ || waitingWriters_ > 0) return *ctx.Err();
  readers_++;
  return base::Ok();
}

void writerPreferringLock::unlockShared() {
  std::lock_guard lk(mu_);
  readers_--;
  cv_.notify_all();
}

base::Result<void> writerPreferringLock::lock(const base::Context& ctx) {
  if (ctx.Done()) return *ctx.Err();
  auto reg = ctx.OnCancel([this] {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  waitingWriters_++;
  cv_.wait(lk, [&] { return (!writer_ && readers_ == 0) || ctx.Done(); });
  waitingWriters_--;
  if (writer_ || readers_ > 0) {
    cv_.notify_all();  // readers held back by this writer may go on
    return *ctx.Err();
  }
  writer_ = true;
  return base::Ok();
}

void writerPreferringLock::unlock() {
  std::lock_guard lk(mu_);
  writer_ = false;
  cv_.notify_all();
}

void ResourceLockCoordinator::dropRef(const std::string& key) {
  std::lock_guard lk(mu_);
  auto it = resourceKeys_.find(key);
  if (it != resourceKeys_.end() && --it->second->refs == 0) resourceKeys_.erase(it);
}

base::Result<ResourceLockCoordinator::Release> ResourceLockCoordinator::Acquire(
    const base::Context& ctx, const std::string& key, const st::ToolDefinition& def) {
  const auto& c = def.concurrency;
  if (c == st::kConcurrencyDetached) return Release([] {});
  if (c == st::kConcurrencyExclusive) {
    ORU_TRY(workspace_.lock(ctx));
    return Release([this] { workspace_.unlock(); });
  }
  ORU_TRY(workspace_.lockShared(ctx));
  if (c != st::kConcurrencyResourceLocked) return Release([this] { workspace_.unlockShared(); });
  std::shared_ptr<resourceLock> rl;
  {
    std::lock_guard lk(mu_);
    auto& slot = resourceKeys_[key];
    if (!slot) slot = std::make_shared<resourceLock>();
    slot->refs++;
    rl = slot;
  }
  bool got = false;
  if (!ctx.Done()) {
    auto reg = ctx.OnCancel([rl] {
      std::lock_guard lk(rl->mu);
      rl->cv.notify_all();
    });
    std::unique_lock lk(rl->mu);
    rl->cv.wait(lk, [&] { return !rl->held || ctx.Done(); });
    if (!rl->held) {
      rl->held = true;
      got = true;
    }
  }
  if (!got) {
    dropRef(key);
    workspace_.unlockShared();
    return *ctx.Err();
  }
  return Release([this, rl, key] {
    {
      std::lock_guard lk(rl->mu);
      rl->held = false;
      rl->cv.notify_all();
    }
    dropRef(key);
    workspace_.unlockShared();
  });
}

size_t ResourceLockCoordinator::ResourceCount() {
  std::lock_guard lk(mu_);
  return resourceKeys_.size();
}

std::string extractResourceKey(const st::ToolCallContent& call, const st::ToolDefinition& def,
                               const std::string& wd) {
  std::string fallback = "tool:" + call.name;
  if (def.concurrency != st::kConcurrencyResourceLocked) return fallback;
  auto texts = argumentTexts(call.arguments, {"file_path", "path", "tab"});
  const std::string& file_path = texts[0];
  const std::string& path = texts[1];
  const std::string& tab = texts[2];
  std::string p = file_path.empty() ? path : file_path;
  if (!p.empty()) {
    namespace fs = std::filesystem;
    fs::path joined(p);
    if (!joined.is_absolute() && !wd.empty()) joined = fs::path(wd) / joined;
    std::error_code ec;
    fs::path abs = fs::absolute(joined, ec);
    std::string clean = (ec ? joined : abs).lexically_normal().string();
    // Links resolved, so two names of one file share one lock.
    char buf[PATH_MAX];
    if (::realpath(clean.c_str(), buf)) clean = buf;
    return "file:" + clean;
  }
  if (!tab.empty()) return "browser_tab:" + tab;
  return fallback;
}

}  // namespace oru::agent::runtime
