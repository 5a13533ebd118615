// The context stage: adds the identifiers of the current unit of work (session, turn, cycle,
// request, tool call, command; provider, protocol, model) to every record.
#pragma once

#include <memory>

#include "base/context.h"
#include "foundation/log/handler.h"
#include "foundation/standard/ids.h"
#include "foundation/standard/model_ref.h"

namespace oru::foundation::log {

struct TraceInfo {
  standard::SessionID SessionID;
  standard::TurnID TurnID;
  standard::CycleID CycleID;
  standard::RequestID RequestID;
  standard::ToolExecutionID ToolExecutionID;
  standard::CommandID CommandID;
  standard::ProviderID ProviderID;
  standard::ProtocolID ProtocolID;
  standard::ModelRef Model;
};

// The TraceInfo stored in ctx, or an empty one.
TraceInfo TraceFromContext(const base::Context& ctx);
// A context whose records carry these identifiers.
base::Context ContextWithTrace(const base::Context& parent, TraceInfo info);

class TraceHandler : public Handler {
 public:
  explicit TraceHandler(std::shared_ptr<Handler> next) : next_(std::move(next)) {}

  bool Enabled(const base::Context& ctx, Level level) const override {
    return next_->Enabled(ctx, level);
  }
  base::Result<void> Handle(const base::Context& ctx, Record record) override;
  std::shared_ptr<Handler> WithAttrs(std::vector<Attr> attrs) override {
    return std::make_shared<TraceHandler>(next_->WithAttrs(std::move(attrs)));
  }
  std::shared_ptr<Handler> WithGroup(std::string_view name) override {
    return std::make_shared<TraceHandler>(next_->WithGroup(name));
  }

 private:
  std::shared_ptr<Handler> next_;
};

}  // namespace oru::foundation::log
