// Small tools and a tool resolver for tests of the cycle engine and the tool runner.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/runtime/ports.h"

#include "agent/runtime/toolrunner.h"

namespace oru::agent::runtime::testing {

// A session port (Base offers appends one by one and in batches) that notes the event types of
// each commit it makes; an append one by one is a commit of one.
template <typename Base>
class CommitRecorder : public Base {
 public:
  using Base::Base;
  base::Result<st::EventEnvelope> AppendDurable(const base::Context& ctx,
                                                const st::SessionID& session,
                                                const st::TurnID& turn, const st::CycleID& cycle,
                                                const st::RequestID& request,
                                                const st::EventType& type,
                                                std::string payload) override {
    auto r = Base::AppendDurable(ctx, session, turn, cycle, request, type, std::move(payload));
    if (r) record({type.String()});
    return r;
  }
  base::Result<std::vector<st::EventEnvelope>> AppendDurableBatch(
      const base::Context& ctx, const st::SessionID& session,
      std::vector<DurableEvent> events) override {
    std::vector<std::string> types;
    for (const auto& e : events) types.push_back(e.type.String());
    auto r = Base::AppendDurableBatch(ctx, session, std::move(events));
    if (r) record(std::move(types));
    return r;
  }
  std::vector<std::vector<std::string>> Commits() {
    std::lock_guard lk(mu_);
    return commits_;
  }

 private:
  void record(std::vector<std::string> types) {
    std::lock_guard lk(mu_);
    commits_.push_back(std::move(types));
  }
  std::mutex mu_;
  std::vector<std::vector<std::string>> commits_;
};

inline st::ToolDefinition ToolDef(std::string name, st::RiskLevel risk = st::kRiskLow,
                                  st::ToolEffectClass effect = st::kToolEffectIdempotentWrite) {
  st::ToolDefinition d;
  d.name = std::move(name);
  d.description = "test tool";
  d.parameters = base::RawJson::Unchecked(R"({"type":"object"})");
  d.source = st::kToolSourceNative;
  d.effect = effect;
  d.idempotency = st::kToolIdempotencyNonIdempotent;
  d.risk = risk;
  return d;
}

inline st::ToolResult TextResult(std::string text, bool is_error = false) {
  st::ToolResult r;
  r.content.push_back(st::NewTextContent(std::move(text)));
  r.is_error = is_error;
  return r;
}

class FuncTool : public st::Tool {
 public:
  using Fn =
      std::function<base::Result<st::ToolResult>(const base::Context&, const st::ToolRequest&)>;
  FuncTool(st::ToolDefinition def, Fn fn) : def_(std::move(def)), fn_(std::move(fn)) {}
  st::ToolDefinition Definition() const override { return def_; }
  base::Result<st::ToolResult> Execute(const base::Context& ctx,
                                       const st::ToolRequest& req) override {
    return fn_(ctx, req);
  }

 private:
  st::ToolDefinition def_;
  Fn fn_;
};

class MapResolver : public ToolResolver {
 public:
  void Add(std::shared_ptr<st::Tool> t) { tools_[t->Definition().name] = std::move(t); }
  std::shared_ptr<st::Tool> Resolve(std::string_view name, const st::CycleSnapshot&) override {
    auto it = tools_.find(std::string(name));
    return it == tools_.end() ? nullptr : it->second;
  }
  std::vector<st::ToolDefinition> Definitions() const {
    std::vector<st::ToolDefinition> out;
    for (const auto& [_, t] : tools_) out.push_back(t->Definition());
    return out;
  }

 private:
  std::map<std::string, std::shared_ptr<st::Tool>> tools_;
};

// Every cycle gets the resolver's tools, one model of the provider "fake" and "on-request"
// approvals.
class FixedCapabilities : public CapabilityManager {
 public:
  explicit FixedCapabilities(std::shared_ptr<MapResolver> tools) : tools_(std::move(tools)) {}
  base::Result<st::CycleSnapshot> CreateCycleSnapshot(const base::Context&,
                                                      const st::TurnSnapshot& turn,
                                                      const st::CycleID& cycle,
                                                      const st::ModelRef&) override {
    st::CycleSnapshot s;
    s.cycle_id = cycle;
    s.turn_id = turn.turn_id;
    s.provider_id = st::ProviderID("fake");
    s.protocol_id = st::ProtocolID("openai-chat-completions");
    s.model.ref = {st::ProviderID("fake"), st::ModelID("gpt-test")};
    s.model.protocol_id = s.protocol_id;
    s.model.context_window = 128000;
    s.model.max_output = 4096;
    s.tools = tools_->Definitions();
    s.execution_policy.approval_policy = st::kApprovalPolicyOnRequest;
    s.working_directory = working_directory;
    s.created_at = std::chrono::time_point_cast<base::Duration>(std::chrono::system_clock::now());
    return s;
  }

  std::string working_directory = "/tmp";

 private:
  std::shared_ptr<MapResolver> tools_;
};

class OneProvider : public ProviderRegistry {
 public:
  explicit OneProvider(std::shared_ptr<st::Provider> p) : p_(std::move(p)) {}
  std::shared_ptr<st::Provider> Get(const st::ProviderID& id) override {
    return id == p_->ID() ? p_ : nullptr;
  }

 private:
  std::shared_ptr<st::Provider> p_;
};

}  // namespace oru::agent::runtime::testing
