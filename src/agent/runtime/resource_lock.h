// Resource locks of running tool calls, shared by the tool runners of all sessions of one
// runtime: one file, browser tab or tool at a time, and "exclusive" calls alone.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "foundation/standard/message.h"
#include "foundation/standard/tool.h"

namespace oru::agent::runtime {

// A reader-writer lock whose waiting writer holds back readers that come after it (glibc's
// shared mutexes prefer readers, so a steady stream of readers would starve an exclusive call).
// Waits end with the context.
class writerPreferringLock {
 public:
  base::Result<void> lockShared(const base::Context& ctx);
  void unlockShared();
  base::Result<void> lock(const base::Context& ctx);
  void unlock();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int readers_ = 0;
  int waitingWriters_ = 0;
  bool writer_ = false;
};

class ResourceLockCoordinator {
 public:
  using Release = std::function<void()>;
  // The release function must be called exactly once; on error nothing is held.
  base::Result<Release> Acquire(const base::Context& ctx, const std::string& key,
                                const foundation::standard::ToolDefinition& def);
  size_t ResourceCount();

 private:
  struct resourceLock {
    std::mutex mu;
    std::condition_variable cv;
    bool held = false;
    int refs = 0;
  };
  void dropRef(const std::string& key);

  std::mutex mu_;
  writerPreferringLock workspace_;
  std::map<std::string, std::shared_ptr<resourceLock>> resourceKeys_;
};

std::string extractResourceKey(const foundation::standard::ToolCallContent& call,
                               const foundation::standard::ToolDefinition& def,
                               const std::string& workingDirectory);

}  // namespace oru::agent::runtime
