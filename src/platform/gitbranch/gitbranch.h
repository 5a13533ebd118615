// The current branch and commit of a working tree, read from HEAD, loose references and
// packed-refs without starting git, and branch switches followed on inotify.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/channel.h"
#include "foundation/log/base_logger.h"

namespace oru::platform::gitbranch {

// The branch of the working tree holding dir; empty on a detached HEAD or outside a repository.
std::string BranchName(const std::string& dir);
bool IsRepository(const std::string& dir);
// The commit HEAD points at, or empty.
std::string HeadCommit(const std::string& dir);

namespace internal {
std::string gitDir(const std::string& dir);
std::string packedRef(const std::string& git_dir, const std::string& ref);
bool isHexObjectName(const std::string& s);
}  // namespace internal

class Watcher {
 public:
  ~Watcher();
  const std::string& GitDir() const { return git_dir_; }
  std::string Branch();
  // New branch names; room for one, the newest wins. Closed by Close.
  base::Channel<std::string>& Updates() { return updates_; }
  void Close();

 private:
  friend std::unique_ptr<Watcher> NewWatcher(const std::string&, foundation::log::BaseLogger);
  Watcher(std::string git_dir, foundation::log::BaseLogger logger, int fd, int wake);
  void addDir(const std::string& dir);
  void loop();
  void refresh();

  std::string git_dir_;
  foundation::log::BaseLogger logger_;
  int fd_;
  int wake_;
  base::Channel<std::string> updates_{1};
  std::once_flag close_once_;
  std::mutex mu_;
  std::string branch_;
  std::map<int, std::string> wd_dirs_;
  std::thread thread_;
};

// A started watcher on the working tree holding dir; null outside a repository or when
// notifications are not available.
std::unique_ptr<Watcher> NewWatcher(const std::string& dir,
                                    foundation::log::BaseLogger logger = {});

}  // namespace oru::platform::gitbranch
