#include "platform/sandbox/ledger.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/gofmt.h"
#include "foundation/fsstore/fsstore.h"
#include "foundation/log/base_logger.h"
#include "foundation/log/value.h"
#include "foundation/orupath/path.h"

namespace oru::platform::sandbox {

namespace orupath = foundation::orupath;

std::string SandboxStateDir() {
  if (const char* h = std::getenv("ORU_HOME"); h != nullptr && *h != '\0') {
    return orupath::Join(h, "sandbox");
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return orupath::Join(home, ".oru", "sandbox");
  }
  return "";
}

GrantLedger::GrantLedger(std::string path) : path_(std::move(path)) {
  std::ifstream in(path_);
  if (!in) return;
  try {
    auto j = nlohmann::json::parse(in);
    for (const auto& r : j) {
      GrantRecord g;
      g.paths = r.at("paths").get<std::vector<std::string>>();
      g.holder_pid = r.at("holder_pid").get<int64_t>();
      auto t = base::ParseRFC3339(r.at("stamped_at").get<std::string>());
      if (!t) throw std::runtime_error("time");
      g.stamped = *t;
      g.kind = r.at("kind").get<std::string>();
      records_.push_back(std::move(g));
    }
  } catch (...) {
    records_.clear();  // a malformed ledger starts empty and is replaced at the next save
  }
}

GrantLedger::~GrantLedger() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (writer_.joinable()) writer_.join();
}

void GrantLedger::Record(const std::string& kind, std::vector<std::string> paths,
                         int64_t holder_pid) {
  std::lock_guard lock(mu_);
  records_.push_back({std::move(paths), holder_pid, base::Now(), kind});
  changedLocked();
}

void GrantLedger::Reclaim(int64_t holder_pid) {
  std::lock_guard lock(mu_);
  std::erase_if(records_, [&](const GrantRecord& r) { return r.holder_pid == holder_pid; });
  changedLocked();
}

std::vector<GrantRecord> GrantLedger::Records() const {
  std::lock_guard lock(mu_);
  return records_;
}

void GrantLedger::Flush() {
  std::unique_lock lock(mu_);
  const uint64_t wanted = changed_;
  cv_.wait(lock, [&] { return written_ >= wanted; });
}

void GrantLedger::changedLocked() {
  ++changed_;
  if (!writer_.joinable()) writer_ = std::thread([this] { writeLoop(); });
  cv_.notify_all();
}

// Writes the records as they are when it wakes: changes made meanwhile are taken together.
void GrantLedger::writeLoop() {
  std::unique_lock lock(mu_);
  while (true) {
    cv_.wait(lock, [&] { return stop_ || written_ < changed_; });
    if (written_ >= changed_) return;
    const uint64_t taking = changed_;
    nlohmann::ordered_json arr = nlohmann::ordered_json::array();
    for (const auto& r : records_) {
      nlohmann::ordered_json o;
      o["paths"] = r.paths;
      o["holder_pid"] = r.holder_pid;
      o["stamped_at"] = base::FormatRFC3339Nano(r.stamped);
      o["kind"] = r.kind;
      arr.push_back(std::move(o));
    }
    lock.unlock();
    save(arr.dump(2));
    lock.lock();
    written_ = taking;
    cv_.notify_all();
  }
}

namespace {

// Replaced whole, never left half written, but not flushed to the disk: the placeholders it
// names are not either, so a crash of the machine loses both alike.
base::Result<void> ReplaceFile(const std::string& path, const std::string& text) {
  auto temp = ORU_TRY(foundation::fsstore::CreateTempInDir(path, 0600));
  for (size_t done = 0; done < text.size();) {
    ssize_t n = ::write(temp.Fd(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = errno;
      ::unlink(temp.Path().c_str());
      return base::Errorf("write {}: {}", temp.Path(), std::strerror(err));
    }
    done += static_cast<size_t>(n);
  }
  if (auto closed = temp.Close(); !closed) {
    ::unlink(temp.Path().c_str());
    return closed.error();
  }
  if (::rename(temp.Path().c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.Path().c_str());
    return base::Errorf("rename {}: {}", path, std::strerror(err));
  }
  return {};
}

}  // namespace

void GrantLedger::save(const std::string& text) {
  auto saved = foundation::fsstore::MkdirAll(orupath::Dir(path_), 0700);
  if (saved) saved = ReplaceFile(path_, text);
  // The grants still hold in memory; only a later session would miss them.
  if (!saved) {
    foundation::log::Default().Warn("sandbox grant ledger not saved",
                                    foundation::log::String("path", path_),
                                    foundation::log::String("error", saved.error().Message()));
  }
}

std::shared_ptr<GrantLedger> GrantLedgerForSession() {
  // Never destroyed: the sandbox's removal thread may still reach it while the process exits.
  static auto* mu = new std::mutex;
  static auto* ledger = new std::shared_ptr<GrantLedger>;
  std::lock_guard lock(*mu);
  std::string dir = SandboxStateDir();
  if (dir.empty()) return nullptr;
  std::string path = orupath::Join(dir, "sandbox-grants.json");
  // One ledger per state folder: a changed ORU_HOME (tests) gets its own.
  if (!*ledger || (*ledger)->Path() != path) *ledger = std::make_shared<GrantLedger>(path);
  return *ledger;
}

}  // namespace oru::platform::sandbox
