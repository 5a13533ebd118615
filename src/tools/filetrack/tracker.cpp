#include "tools/filetrack/tracker.h"

namespace oru::tools::filetrack {

namespace {
std::string Key(const foundation::standard::SessionID& session, std::string_view path) {
  std::string key = session.String();
  key += '\0';
  key += path;
  return key;
}
}  // namespace

void Tracker::Record(const foundation::standard::SessionID& session, std::string_view path,
                     std::string_view revision) {
  if (session.Empty() || path.empty() || revision.empty()) return;
  std::string key = Key(session, path);
  std::lock_guard lock(mu_);
  if (entries_.size() >= static_cast<size_t>(kMaxEntries) && !entries_.contains(key)) {
    evictOldestLocked();
  }
  entries_[key] = Entry{std::string(revision), base::Now(), next_order_++};
}

void Tracker::evictOldestLocked() {
  auto oldest = entries_.end();
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (oldest == entries_.end() || it->second.seen < oldest->second.seen ||
        (it->second.seen == oldest->second.seen && it->second.order < oldest->second.order)) {
      oldest = it;
    }
  }
  if (oldest != entries_.end()) entries_.erase(oldest);
}

std::optional<std::string> Tracker::Revision(const foundation::standard::SessionID& session,
                                             std::string_view path) const {
  if (session.Empty() || path.empty()) return std::nullopt;
  std::lock_guard lock(mu_);
  auto it = entries_.find(Key(session, path));
  if (it == entries_.end()) return std::nullopt;
  return it->second.revision;
}

size_t Tracker::Size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace oru::tools::filetrack
