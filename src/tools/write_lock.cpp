#include "tools/write_lock.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include <fmt/format.h>

#include "base/crypto.h"
#include "foundation/fsstore/fsstore.h"
#include "foundation/orupath/path.h"

namespace oru::tools {

namespace fsstore = foundation::fsstore;
namespace orupath = foundation::orupath;

base::Result<std::string> writeLockDir() {
  std::string tmp = std::filesystem::temp_directory_path().string();
  std::string dir = orupath::Join(tmp, fmt::format("oru-write-locks-{}", geteuid()));
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::Errorf("create write lock folder {}: {}", dir, std::strerror(errno));
  }
  // A shared temporary folder lets anyone create the name first: trust it only when it is a
  // real folder of ours that nobody else can enter.
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0) {
    return base::Errorf("write lock folder {}: {}", dir, std::strerror(errno));
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
    return base::Errorf("write lock folder {} is not a private folder of this user", dir);
  }
  return dir;
}

std::string writeLockName(std::string_view path) {
  return base::Sha256Hex(fsstore::ResolveExisting(path)) + ".lock";
}

base::Result<ReleaseFunc> LockWriteTarget(const base::Context& ctx, std::string_view path) {
  std::string dir = ORU_TRY(writeLockDir());
  std::shared_ptr<fsstore::FileLock> lock =
      ORU_TRY(fsstore::AcquireLock(ctx, orupath::Join(dir, writeLockName(path))));
  // Closing the descriptor releases the lock even when close reports an error.
  return ReleaseFunc([lock] { (void)lock->Close(); });
}

}  // namespace oru::tools
