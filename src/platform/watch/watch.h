// Follows the configuration, MCP, skill, custom-model and prompt files of the running
// application on inotify and calls one handler per source once its changes have been quiet for
// a short delay. Folders are watched, never single files, so that saves through a companion
// file and a rename are seen; a missing folder is watched from its nearest existing ancestor.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "foundation/log/base_logger.h"

namespace oru::platform::watch {

enum class TargetKind : uint8_t {
  kConfig = 0,
  kMCP = 1,
  kSkill = 2,
  kCustomModel = 3,
  kPrompt = 4,
  kWorkspaceConfig = 5,
};
std::string ToString(TargetKind kind);

struct Event {
  TargetKind kind;
  std::string path;
  bool operator==(const Event&) const = default;
};
using EventHandler = std::function<void(const Event&)>;

// One call per key, delay after its last event, with the last event.
class Debouncer {
 public:
  Debouncer(base::Clock& clock, base::Duration delay, std::function<void(const Event&)> dispatch);
  ~Debouncer();
  void Add(const std::string& key, Event event);
  void Stop();

 private:
  base::Clock& clock_;
  base::Duration delay_;
  std::function<void(const Event&)> dispatch_;
  std::mutex mu_;
  std::map<std::string, std::unique_ptr<base::Timer>> timers_;
  std::map<std::string, Event> pending_;
  bool closed_ = false;
};

// path is a save companion of target: same folder, and the same name ignoring case, or a name
// that (one leading dot removed, lower-cased) begins or ends with the target's.
bool isAtomicTempFor(const std::string& path, const std::string& target);

class Watcher {
 public:
  // A delay of zero or less is 200 ms; the real clock when none is given.
  static base::Result<std::unique_ptr<Watcher>> New(foundation::log::BaseLogger logger,
                                                    base::Duration delay,
                                                    base::Clock* clock = nullptr);
  ~Watcher();

  void RegisterHandler(TargetKind kind, EventHandler handler);
  void AddConfig(const std::string& path);
  void SetWorkspaceConfigs(const std::vector<std::string>& paths);
  void AddWorkspaceConfig(const std::string& path);
  void SetMCP(const std::vector<std::string>& paths);
  void SetSkills(const std::vector<std::string>& roots);
  void AddSkillRoot(const std::string& root);
  void AddCustomModels(const std::string& dir);
  void AddPrompts(const std::vector<std::string>& dirs);
  void Start(const base::Context& ctx);
  void Stop();
  std::vector<std::string> WatchedDirs();

 private:
  Watcher(foundation::log::BaseLogger logger, base::Duration delay, base::Clock& clock, int fd,
          int wake);

  struct Raw {
    std::string path;
    bool create = false, write = false, remove = false, rename = false, chmod = false;
  };

  bool addDir(const std::string& dir);
  bool addDirLocked(const std::string& dir);
  void addSkillRoot(const std::string& root);
  void rearmPendingDirs();
  void dispatchForDirectory(const std::string& dir);
  void onDirectoryCreated(const std::string& dir);
  void handleRawEvent(const Raw& ev);
  void dispatchEvent(const Event& ev);
  void eventLoop();

  foundation::log::BaseLogger logger_;
  int fd_;
  int wake_;
  Debouncer debouncer_;

  std::shared_mutex mu_;
  std::set<std::string> watched_dirs_;
  std::set<std::string> pending_dirs_;
  std::map<int, std::string> wd_dirs_;
  std::string config_path_;
  std::vector<std::string> workspace_config_paths_;
  std::vector<std::string> mcp_paths_;
  std::vector<std::string> skill_roots_;
  std::vector<std::string> custom_dirs_;
  std::vector<std::string> prompt_dirs_;
  std::map<TargetKind, EventHandler> handlers_;
  bool started_ = false;
  bool closed_ = false;
  std::thread loop_;
  base::CancelRegistration ctx_reg_;
};

}  // namespace oru::platform::watch
