// Turns one ordinary function into a complete tool: definition with a schema generated from the
// argument record, strict argument decoding, result envelope and spilling of large output.
// Included by tool .cpp files only (it pulls in the full JSON library).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "foundation/standard/tool.h"
#include "tools/arguments.h"
#include "tools/context.h"
#include "tools/envelope.h"

namespace oru::tools {

struct FunctionMeta {
  sd::ToolID id;
  std::string name;
  std::string description;
  sd::ToolEffectClass effect;       // empty: "read_only"
  sd::ToolEffects effects;          // 0: from effect
  sd::ToolIdempotency idempotency;  // empty: from effect
  sd::OutputPolicy output;
  sd::RiskLevel risk;                     // empty: "low"
  sd::ToolConcurrencyPolicy concurrency;  // empty: "parallel"
  std::function<sd::RiskLevel(const base::RawJson&)> risk_for_call;
};

namespace function_detail {

sd::ToolDefinition Definition(const FunctionMeta& meta, std::string schema);

struct Output {
  std::string text;
  std::string media_type;
  std::map<std::string, std::string> metadata;
};

using Clock = tools::Clock;

sd::ToolResult ErrorResult(const sd::ToolRequest& request, Clock::time_point start,
                           std::string text);
// Step 3: the per-call copy of the context with the session's artifact store.
base::Result<ToolContext> CallContext(const base::Context& ctx, const ToolContext& tctx,
                                      const sd::ToolRequest& request);
// Steps 6 to 9: the envelope, spilled when above the inline limit and a store is at hand.
base::Result<sd::ToolResult> Finish(const base::Context& ctx, const FunctionMeta& meta,
                                    const ToolContext& call_tctx, const sd::ToolRequest& request,
                                    Clock::time_point start, Output output);

}  // namespace function_detail

template <typename Args, typename R>
class FunctionTool : public sd::Tool, public sd::CallRiskTool, public Rebindable {
 public:
  using Fn = std::function<base::Result<R>(const base::Context&, const sd::ToolRequest&,
                                           const ToolContext&, const Args&)>;

  FunctionTool(FunctionMeta meta, ToolContext tctx, Fn fn)
      : meta_(std::move(meta)), tctx_(std::move(tctx)), fn_(std::move(fn)) {}

  sd::ToolDefinition Definition() const override {
    return function_detail::Definition(meta_, GenerateSchemaJSON<Args>());
  }

  base::Result<sd::ToolResult> Execute(const base::Context& ctx,
                                       const sd::ToolRequest& request) override {
    auto start = function_detail::Clock::now();
    auto args = DecodeArguments<Args>(request.arguments.Bytes());
    if (!args) {
      return function_detail::ErrorResult(request, start,
                                          "Invalid arguments JSON: " + args.error().Message());
    }
    ToolContext call_tctx = ORU_TRY(function_detail::CallContext(ctx, tctx_, request));
    auto value = fn_(ctx, request, call_tctx, *args);
    if (!value) {
      return function_detail::ErrorResult(request, start, "Tool error: " + value.error().Message());
    }
    function_detail::Output out;
    if constexpr (std::is_base_of_v<TextResult, R>) {
      out.text = value->ResultText();
      out.metadata = value->ResultMetadata();
      out.media_type = "text/plain";
    } else {
      auto text = base::DumpJson(nlohmann::json(*value));
      out.text = text ? *text : "";
      out.media_type = "application/json";
    }
    return function_detail::Finish(ctx, meta_, call_tctx, request, start, std::move(out));
  }

  sd::RiskLevel RiskForCall(const sd::ToolCallContent& call) const override {
    return meta_.risk_for_call ? meta_.risk_for_call(call.arguments) : sd::RiskLevel{};
  }

  std::shared_ptr<sd::Tool> Rebind(const ToolContext& tctx) const override {
    return std::make_shared<FunctionTool>(meta_, tctx, fn_);
  }

 private:
  FunctionMeta meta_;
  ToolContext tctx_;
  Fn fn_;
};

template <typename Args, typename R>
std::shared_ptr<sd::Tool> RegisterFunctionRequest(FunctionMeta meta, ToolContext tctx,
                                                  typename FunctionTool<Args, R>::Fn fn) {
  return std::make_shared<FunctionTool<Args, R>>(std::move(meta), std::move(tctx), std::move(fn));
}

}  // namespace oru::tools
