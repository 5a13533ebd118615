// Handlers: the stages a record passes on its way to a sink. The JSON and text handlers format
// one line per record onto a Writer.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "foundation/log/value.h"

namespace oru::foundation::log {

class Handler : public std::enable_shared_from_this<Handler> {
 public:
  virtual ~Handler() = default;
  virtual bool Enabled(const base::Context& ctx, Level level) const = 0;
  // The record is the handler's own copy.
  virtual base::Result<void> Handle(const base::Context& ctx, Record record) = 0;
  // A handler whose records carry these attributes first (itself for none).
  virtual std::shared_ptr<Handler> WithAttrs(std::vector<Attr> attrs) = 0;
  // A handler that puts the attributes of later calls and records inside this group (itself for
  // an empty name).
  virtual std::shared_ptr<Handler> WithGroup(std::string_view name) = 0;
};

// Where the formatted lines go.
class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of data; the count written and an error.
  virtual base::Result<size_t> Write(std::string_view data) = 0;
};

// A writer over a file descriptor it does not own.
class FdWriter : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  base::Result<size_t> Write(std::string_view data) override;

 private:
  int fd_;
};

// The process's standard error.
std::shared_ptr<Writer> StderrWriter();

// A level read and written atomically, shared by the handlers that follow it.
class LevelVar {
 public:
  explicit LevelVar(Level level = Level::kInfo) : level_(static_cast<int>(level)) {}
  Level Get() const { return static_cast<Level>(level_.load(std::memory_order_relaxed)); }
  void Set(Level level) { level_.store(static_cast<int>(level), std::memory_order_relaxed); }

 private:
  std::atomic<int> level_;
};

// Rewrites an attribute before it is written; nothing means "unchanged". groups are the open
// groups, outermost first. Applied to the built-in "time", "level" and "msg" attributes too, and
// to the members of groups rather than the groups themselves.
using ReplaceAttrFunc =
    std::function<std::optional<Attr>(std::span<const std::string> groups, const Attr& attr)>;

struct HandlerOptions {
  // Records below this level are not written; absent means info.
  std::shared_ptr<const LevelVar> level;
  ReplaceAttrFunc replace_attr;
  // When not empty, replace_attr sees only attributes with one of these keys (it would leave
  // the others unchanged anyway), which saves a call per attribute.
  std::vector<std::string> replace_keys;
};

// One JSON object per line: "time" (RFC 3339 with milliseconds and the zone offset), "level",
// "msg", then the attributes; groups become nested objects.
std::shared_ptr<Handler> NewJSONHandler(std::shared_ptr<Writer> writer, HandlerOptions options);
// key=value pairs on one line; groups become dotted key prefixes; values with blanks, quotes,
// '=' or control characters are quoted.
std::shared_ptr<Handler> NewTextHandler(std::shared_ptr<Writer> writer, HandlerOptions options);

}  // namespace oru::foundation::log
