// The program's structured logger: records pass the context stage, the redacting stage and a
// fan-out to the main sink (JSON or text lines on a file, standard error or a writer) and to
// sinks attached later. The level can change while the program runs.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "foundation/log/base_logger.h"
#include "foundation/log/handler.h"
#include "foundation/log/redact.h"
#include "foundation/log/rotating_file.h"

namespace oru::foundation::log {

// Hands each record to a primary handler and to further handlers attached at any time. The
// list of further handlers is replaced whole on every change, so Handle never waits for Add.
class FanoutHandler : public Handler {
 public:
  FanoutHandler(std::shared_ptr<Handler> primary, std::vector<std::shared_ptr<Handler>> extras);

  void Add(std::shared_ptr<Handler> handler);

  bool Enabled(const base::Context& ctx, Level level) const override;
  // Errors of all sinks are joined.
  base::Result<void> Handle(const base::Context& ctx, Record record) override;
  std::shared_ptr<Handler> WithAttrs(std::vector<Attr> attrs) override;
  std::shared_ptr<Handler> WithGroup(std::string_view name) override;

 private:
  using List = std::vector<std::shared_ptr<Handler>>;
  std::shared_ptr<Handler> primary_;
  // The current list; earlier lists stay alive in lists_ for readers still walking them.
  std::atomic<const List*> extras_;
  std::mutex mu_;  // serialises Add
  std::vector<std::unique_ptr<const List>> lists_;
};

template <typename... H>
std::shared_ptr<FanoutHandler> NewFanoutHandler(std::shared_ptr<Handler> primary, H... further) {
  return std::make_shared<FanoutHandler>(std::move(primary),
                                         std::vector<std::shared_ptr<Handler>>{further...});
}

// Keeps records below the shared level away from the handler it guards.
class levelGate : public Handler {
 public:
  levelGate(std::shared_ptr<const LevelVar> level, std::shared_ptr<Handler> next)
      : level_(std::move(level)), next_(std::move(next)) {}

  bool Enabled(const base::Context& ctx, Level level) const override;
  base::Result<void> Handle(const base::Context& ctx, Record record) override {
    return next_->Handle(ctx, std::move(record));
  }
  std::shared_ptr<Handler> WithAttrs(std::vector<Attr> attrs) override {
    return std::make_shared<levelGate>(level_, next_->WithAttrs(std::move(attrs)));
  }
  std::shared_ptr<Handler> WithGroup(std::string_view name) override {
    return std::make_shared<levelGate>(level_, next_->WithGroup(name));
  }

 private:
  std::shared_ptr<const LevelVar> level_;
  std::shared_ptr<Handler> next_;
};

// The main handler's attribute replacement: an attribute keyed exactly "level" at any depth is
// written as the level's name when it holds a level, and otherwise moves to "level_value", so
// that no caller's attribute hides the record's level.
std::optional<Attr> canonicalLevelAttr(std::span<const std::string> groups, const Attr& attr);

// The attribute that names a record's origin; bound with With.
inline Attr Component(std::string name) { return String("component", std::move(name)); }

class Logger : public BaseLogger {
 public:
  Logger(BaseLogger base, std::shared_ptr<FanoutHandler> fanout,
         std::shared_ptr<log::LevelVar> level, std::function<base::Result<void>()> close_fn);
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Adds a sink below the redacting stage; it never sees records below the logger's level.
  void AttachHandler(std::shared_ptr<log::Handler> handler);
  void SetLevel(log::Level level);
  log::Level Level() const;
  std::shared_ptr<log::LevelVar> LevelVar() const { return level_var_; }
  // Releases the file sink once; later calls do nothing.
  base::Result<void> Close();

 private:
  std::shared_ptr<FanoutHandler> fanout_;
  std::shared_ptr<log::LevelVar> level_var_;
  std::function<base::Result<void>()> close_fn_;
  std::once_flag close_once_;
  std::atomic<bool> closed_{false};
};

// Builds the logger. format: "json", "text" or empty (json). writer: the sink when given (not
// closed by the logger); else the rotating file of file when enabled; else standard error.
// redactor: absent means the credential patterns alone, so no chain skips redaction.
base::Result<std::shared_ptr<Logger>> NewLogger(Level level, std::string_view format,
                                                std::shared_ptr<Writer> writer,
                                                const FileConfig* file,
                                                std::shared_ptr<const Redactor> redactor);

}  // namespace oru::foundation::log
