// Confinement on Linux: bubblewrap with a new user, pid, mount and (unless the network is open
// to the command) network namespace; a mount view of the profile; seccomp; a pids cgroup.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "platform/sandbox/manager.h"

namespace oru::platform::sandbox {

struct LinuxBackendOptions {
  // The relay program that starts the command inside and forwards the proxy port; found
  // beside the running executable when empty.
  std::string relay;
  std::string bwrap;  // looked up in PATH when empty
  // At most this many processes per command.
  int max_processes = 512;
  // Skip bubblewrap (tests of the fallback).
  bool force_landlock = false;
  // Ends the bubblewrap test early (a run closed before it finished); the verdict is then void.
  base::Context ctx = base::Context::Background();
  // A bubblewrap test passed in the last day with the same programs, kernel, user and user
  // namespace settings is taken from the sandbox state folder instead of run again, and a pass
  // is kept there.
  bool remember = false;
};

// The first backend that works here, or none and why.
struct Detection {
  std::shared_ptr<Backend> backend;
  std::string reason;
};
Detection DetectLinuxBackend(LinuxBackendOptions options = {});

// Detection, then a manager over what it found; a warning is logged when it found nothing.
std::shared_ptr<SandboxManagerImpl> NewDefaultSandboxManager(
    foundation::log::BaseLogger logger, std::shared_ptr<EgressPool> egress = nullptr);

// Whether path is a placeholder this process's sandbox made for a missing deny path and has not
// removed yet: it stands there only while commands run, and is nothing of the user's.
bool IsDenyPlaceholder(const std::string& path);
// Removes at once the placeholders no running command uses, which otherwise linger a moment for
// the next command.
void RemoveIdleDenyPlaceholders();

namespace internal {
// Holds a missing deny path so the command cannot create it: the missing folders above it are
// made, then the path itself (a folder for folder-shaped names, else an empty file 0444).
// Returns whether the path exists afterwards; made gets what was created, deepest first.
bool holdDenyPath(const std::string& path, const std::vector<std::string>& deny_set,
                  std::vector<std::string>* made = nullptr);
// A placeholder as made, told from what replaced it since, even at the same inode number.
struct PlaceholderId {
  uint64_t dev = 0, ino = 0;
  int64_t ctime_ns = 0;
  static PlaceholderId Of(const struct stat& st);
  bool Is(const struct stat& st) const;
};
// Removes the placeholder made at path, if it is still that and unused.
bool removePlaceholder(const std::string& path, const PlaceholderId& made);
bool denyPlaceholderIsDirectory(const std::string& path, const std::vector<std::string>& deny_set);
// The BPF program as a sealed memory file, ready for "--seccomp".
base::Result<int> seccompProgram();
}  // namespace internal

}  // namespace oru::platform::sandbox
