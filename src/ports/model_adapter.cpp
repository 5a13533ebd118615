#include "ports/model_adapter.h"

#include <algorithm>

#include "base/ascii.h"
#include "base/clock.h"
#include "base/gofmt.h"
#include "base/utf8.h"
#include "foundation/standard/structured_error.h"

namespace oru::ports {

namespace {

constexpr int64_t kMemoryDefaultMaxTokens = 4096;
constexpr int64_t kMemoryOutputCeiling = 32768;

base::Error SwitchModelError(std::string code, std::string message) {
  return st::NewStructuredError(st::kErrorClassPermanent, std::move(code), std::move(message),
                                st::kRecoverySwitchModel)
      .ToError();
}

}  // namespace

base::Result<std::shared_ptr<ModelAdapter>> ModelAdapter::New(
    std::shared_ptr<model::registry::providers::Registry> reg, st::ModelRef default_model,
    DefaultModelFunc default_model_fn, uint64_t revision) {
  if (!reg) return std::unexpected(base::Errorf("model adapter: provider registry is nil"));
  return std::shared_ptr<ModelAdapter>(new ModelAdapter(std::move(reg), std::move(default_model),
                                                        std::move(default_model_fn), revision));
}

base::Result<model::capability::ResolvedModel> ModelAdapter::Resolve(const base::Context&,
                                                                     const st::ModelRef& ref) {
  auto res = ORU_TRY(
      reg_->Resolver()->ResolveWithFallback(ref.provider_id.String(), ref.model_id.String()));
  if (credential_failure_) ORU_TRY(credential_failure_(res.model.ref.provider_id));
  return model::capability::ResolvedModel{.ref = res.model.ref,
                                          .protocol_id = res.model.protocol_id,
                                          .model = res.model,
                                          .capability_revision = 1,
                                          .fallback = res.fallback};
}

base::Result<st::Model> ModelAdapter::ResolveModel(const base::Context&, const st::ModelRef& ref) {
  if (ref.model_id.Empty()) {
    return std::unexpected(SwitchModelError(
        "provider.model_not_found",
        "no model is selected: choose one with /model (TUI) or the web model picker, set "
        "default_model in ~/.oru/config.yaml, or pass --model provider/model"));
  }
  auto res = ORU_TRY(
      reg_->Resolver()->ResolveWithFallback(ref.provider_id.String(), ref.model_id.String()));
  const st::ProviderID& provider = res.model.ref.provider_id;
  if (!reg_->Get(provider.String())) {
    return std::unexpected(SwitchModelError("provider.unavailable",
                                            "provider is not registered: " + provider.String()));
  }
  return std::move(res.model);
}

base::Result<st::Model> ModelAdapter::DefaultModel(const base::Context& ctx) {
  return ResolveModel(ctx, EffectiveModel());
}

st::ModelRef ModelAdapter::EffectiveModel() {
  return default_model_fn_ ? default_model_fn_() : default_model_;
}

int64_t MemoryOutputCap(int64_t requested, int64_t model_max_output) {
  if (requested < 1) requested = kMemoryDefaultMaxTokens;
  if (model_max_output <= 0) return requested;
  if (requested > kMemoryOutputCeiling) return std::min(requested, model_max_output);
  return std::min(model_max_output, kMemoryOutputCeiling);
}

base::Result<std::shared_ptr<ModelInvoker>> ModelInvoker::New(
    std::shared_ptr<model::registry::providers::Registry> providers, st::ModelRef model) {
  if (!providers) return std::unexpected(base::Errorf("model invoker: provider registry is nil"));
  return std::shared_ptr<ModelInvoker>(new ModelInvoker(std::move(providers), std::move(model)));
}

base::Result<std::string> ModelInvoker::Invoke(const base::Context& ctx, std::string_view system,
                                               std::string_view prompt, int64_t max_tokens) {
  auto provider = providers_->Get(model_.provider_id.String());
  if (!provider) {
    return std::unexpected(base::Errorf("memory model provider {} is not configured",
                                        base::Quote(model_.provider_id.String())));
  }
  auto [model, catalogued] =
      providers_->Catalog()->Get(model_.provider_id.String(), model_.model_id.String());
  if (!catalogued) {
    auto res = providers_->Resolver()->ResolveWithFallback(model_.provider_id.String(),
                                                           model_.model_id.String());
    if (!res) {
      return std::unexpected(
          res.error().Wrap("memory model " + model_.String() + " is not available"));
    }
    model = std::move(res->model);
  }

  const base::TimePoint now = base::RealClock().Now();
  const std::string request_id = "req_mem_" + std::to_string(now.time_since_epoch().count());
  st::ModelRequest req;
  req.request_id = st::RequestID(request_id);
  req.turn_id = st::TurnID("mem-" + request_id);
  req.protocol_id = model.protocol_id;
  req.max_tokens = MemoryOutputCap(max_tokens, model.max_output);
  req.model = std::move(model);
  req.system = {st::NewTextContent(base::ToValidUtf8(system))};
  st::Message msg;
  msg.id = st::MessageID("msg_" + request_id);
  msg.role = st::kRoleUser;
  msg.content = {st::NewTextContent(base::ToValidUtf8(prompt))};
  msg.created_at = now;
  req.messages = {std::move(msg)};
  req.reasoning_effort = st::kReasoningEffortOff;
  req.reasoning = st::ReasoningConfig{};

  auto stream = ORU_TRY(provider->Stream(ctx, req));
  std::string answer, final_text;
  std::optional<base::Error> failure;
  stream->Events([&](const st::ModelEvent& ev, const std::optional<base::Error>& err) {
    if (auto cerr = ctx.Err()) {
      failure = *cerr;
      return false;
    }
    if (err) {
      failure = *err;
      return false;
    }
    if (ev.type == st::kModelEventTextDelta) {
      answer += ev.data.text;
    } else if (ev.type == st::kModelEventComplete && ev.data.message) {
      for (const auto& c : ev.data.message->content) {
        if (c.type == st::kContentText && c.text) final_text += c.text->text;
      }
    }
    return true;
  });
  (void)stream->Close();  // the answer is already read; a close failure changes nothing
  if (failure) return std::unexpected(*failure);
  if (auto cerr = ctx.Err()) return std::unexpected(*cerr);
  std::string_view out = base::ascii::TrimSpace(answer);
  if (out.empty()) out = base::ascii::TrimSpace(final_text);
  return std::string(out);
}

}  // namespace oru::ports
