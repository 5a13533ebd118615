// A job's captured output: each stream keeps its beginning and its end within a byte limit and
// counts what it drops between them.
#pragma once

#include <cstdint>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace oru::platform::process {

class LockedBuffer {
 public:
  // limit bytes in all, half for the head and the rest for the tail; below 2 counts as 2.
  explicit LockedBuffer(int64_t limit);
  void Write(std::string_view chunk);
  // The head, the marker where bytes were dropped, and the tail.
  std::string Bytes() const;

 private:
  mutable std::shared_mutex mu_;
  size_t head_cap_;
  size_t tail_cap_;
  std::string head_;
  std::string tail_;
  uint64_t written_ = 0;
};

// Standard output, then the standard-error header and standard error when there is any.
std::string JoinOutput(const std::string& out, const std::string& err);

}  // namespace oru::platform::process
