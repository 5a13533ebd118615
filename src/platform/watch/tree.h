// Follows every file of a folder tree on inotify: each folder is watched (new ones as they
// appear, skipped ones never), and the paths of files created, written, moved or removed are
// collected until the owner takes them.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace oru::platform::watch {

class Tree {
 public:
  // skip(path) says whether the folder at that path (relative to root) is left out; root itself
  // never is.
  static base::Result<std::unique_ptr<Tree>> New(std::string root,
                                                 std::function<bool(std::string_view)> skip);
  ~Tree();
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  // Waits until there is something to take, the timeout passes, ctx ends or Wake is called.
  // True when changes are waiting.
  bool Wait(const base::Context& ctx, base::Duration timeout);
  // Reads what the kernel has queued without waiting and hands over the changed files' paths,
  // relative to the root, sorted. *overflowed is set when events were lost and only a full
  // rescan can tell what changed.
  std::vector<std::string> Take(bool* overflowed);
  // Whether changes are queued or collected and not yet taken.
  bool Pending();
  void Wake();
  const std::string& Root() const { return root_; }

 private:
  Tree(std::string root, std::function<bool(std::string_view)> skip, int fd, int wake);
  void addTreeLocked(const std::string& dir);
  void readLocked();

  std::string root_;
  std::function<bool(std::string_view)> skip_;
  int fd_;
  int wake_;
  std::mutex mu_;
  std::map<int, std::string> dirs_;  // watch descriptor -> folder relative to the root
  std::set<std::string> changed_;
  bool overflowed_ = false;
};

}  // namespace oru::platform::watch
