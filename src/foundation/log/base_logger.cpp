#include "foundation/log/base_logger.h"

#include <atomic>

#include "foundation/log/redact.h"

namespace oru::foundation::log {

const base::Context& BaseLogger::Background() {
  static const base::Context ctx = base::Context::Background();
  return ctx;
}

void BaseLogger::Emit(const base::Context& ctx, Level level, std::string_view msg,
                      std::vector<Attr> attrs) const {
  Record r;
  r.time = base::Now();
  r.level = level;
  r.message.assign(msg);
  r.attrs = std::move(attrs);
  // Sink failures never fail the caller; the sinks report what they can.
  (void)handler_->Handle(ctx, std::move(r));
}

BaseLogger BaseLogger::WithAttrs(std::vector<Attr> attrs) const {
  if (!handler_ || attrs.empty()) return *this;
  return BaseLogger(handler_->WithAttrs(std::move(attrs)), redactor_);
}

BaseLogger BaseLogger::WithGroup(std::string_view name) const {
  if (!handler_ || name.empty()) return *this;
  return BaseLogger(handler_->WithGroup(name), redactor_);
}

namespace {

std::atomic<std::shared_ptr<const BaseLogger>>& DefaultSlot() {
  static std::atomic<std::shared_ptr<const BaseLogger>> slot{[] {
    auto redactor = PatternRedactor();
    auto text = NewTextHandler(StderrWriter(), HandlerOptions{});
    return std::make_shared<const BaseLogger>(
        std::make_shared<RedactingHandler>(std::move(text), redactor), redactor);
  }()};
  return slot;
}

}  // namespace

BaseLogger Default() { return *DefaultSlot().load(); }

void SetDefault(BaseLogger logger) {
  if (logger.Empty()) return;
  DefaultSlot().store(std::make_shared<const BaseLogger>(std::move(logger)));
}

}  // namespace oru::foundation::log
