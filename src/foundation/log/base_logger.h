// The front of a handler chain: level methods that build records, With and WithGroup, and the
// process-wide default logger.
#pragma once

#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "foundation/log/handler.h"
#include "foundation/log/value.h"

namespace oru::foundation::log {

class Redactor;

class BaseLogger {
 public:
  // An empty logger: writes nowhere. Operations that take a logger treat it as absent.
  BaseLogger() = default;
  explicit BaseLogger(std::shared_ptr<log::Handler> handler,
                      std::shared_ptr<const Redactor> redactor = nullptr)
      : handler_(std::move(handler)), redactor_(std::move(redactor)) {}

  bool Empty() const { return handler_ == nullptr; }
  const std::shared_ptr<log::Handler>& Handler() const { return handler_; }
  // The redactor of the chain, when the logger was built with one; crash reports written
  // beside the log use it.
  const std::shared_ptr<const Redactor>& GetRedactor() const { return redactor_; }

  bool Enabled(const base::Context& ctx, Level level) const {
    return handler_ && handler_->Enabled(ctx, level);
  }

  template <typename... A>
  void Debug(std::string_view msg, A&&... attrs) const {
    Log(Background(), Level::kDebug, msg, std::forward<A>(attrs)...);
  }
  template <typename... A>
  void Info(std::string_view msg, A&&... attrs) const {
    Log(Background(), Level::kInfo, msg, std::forward<A>(attrs)...);
  }
  template <typename... A>
  void Warn(std::string_view msg, A&&... attrs) const {
    Log(Background(), Level::kWarn, msg, std::forward<A>(attrs)...);
  }
  template <typename... A>
  void Error(std::string_view msg, A&&... attrs) const {
    Log(Background(), Level::kError, msg, std::forward<A>(attrs)...);
  }
  template <typename... A>
  void DebugContext(const base::Context& ctx, std::string_view msg, A&&... attrs) const {
    Log(ctx, Level::kDebug, msg, std::forward<A>(attrs)...);
  }
  template <typename... A>
  void InfoContext(const base::Context& ctx, std::string_view msg, A&&... attrs) const {
    Log(ctx, Level::kInfo, msg, std::forward<A>(attrs)...);
  }
  template <typename... A>
  void WarnContext(const base::Context& ctx, std::string_view msg, A&&... attrs) const {
    Log(ctx, Level::kWarn, msg, std::forward<A>(attrs)...);
  }
  template <typename... A>
  void ErrorContext(const base::Context& ctx, std::string_view msg, A&&... attrs) const {
    Log(ctx, Level::kError, msg, std::forward<A>(attrs)...);
  }

  template <typename... A>
  void Log(const base::Context& ctx, Level level, std::string_view msg, A&&... attrs) const {
    if (!Enabled(ctx, level)) return;
    std::vector<Attr> list;
    list.reserve(sizeof...(A));
    (list.emplace_back(std::forward<A>(attrs)), ...);
    Emit(ctx, level, msg, std::move(list));
  }
  void LogAttrs(const base::Context& ctx, Level level, std::string_view msg,
                std::vector<Attr> attrs) const {
    if (!Enabled(ctx, level)) return;
    Emit(ctx, level, msg, std::move(attrs));
  }

  template <typename... A>
  BaseLogger With(A&&... attrs) const {
    std::vector<Attr> list;
    list.reserve(sizeof...(A));
    (list.emplace_back(std::forward<A>(attrs)), ...);
    return WithAttrs(std::move(list));
  }
  BaseLogger WithAttrs(std::vector<Attr> attrs) const;
  BaseLogger WithGroup(std::string_view name) const;

 private:
  static const base::Context& Background();
  // Builds the record (time now) and hands it to the handler; errors of sinks are dropped.
  void Emit(const base::Context& ctx, Level level, std::string_view msg,
            std::vector<Attr> attrs) const;

  std::shared_ptr<log::Handler> handler_;
  std::shared_ptr<const Redactor> redactor_;
};

// The process-wide default logger: until SetDefault, a text sink on standard error at info
// level whose records pass redaction.
BaseLogger Default();
void SetDefault(BaseLogger logger);

}  // namespace oru::foundation::log
