#include "model/registry/providers/probe.h"

#include <fmt/format.h>

#include <array>
#include <cctype>
#include <chrono>

#include "base/ascii.h"
#include "base/utf8.h"

namespace oru::model::registry::providers {

namespace {

constexpr std::string_view kDefaultPrompt = "Reply with exactly 1 word: OK";

bool ContainsAny(std::string_view s, std::initializer_list<std::string_view> parts) {
  for (auto p : parts) {
    if (s.find(p) != std::string_view::npos) return true;
  }
  return false;
}

// Lower is cheaper; names that promise a small model pull the score down.
double Score(const standard::Model& m) {
  const std::string id = base::ascii::Lower(m.ref.model_id.String());
  double score = 0;
  if (m.cost_rates) {
    score =
        m.cost_rates->input_cost_per_million_tokens + m.cost_rates->output_cost_per_million_tokens;
  }
  if (ContainsAny(id, {"haiku", "flash", "mini"})) {
    score -= 1000;
  } else if (ContainsAny(id, {"turbo", "lite", "small"})) {
    score -= 500;
  } else if (ContainsAny(id, {"7b", "8b", "3b"})) {
    score -= 300;
  }
  if (ContainsAny(id, {"preview", "exp"})) score += 10;
  const std::string& provider = m.ref.provider_id.String();
  if (provider == "nvidia" && ContainsAny(id, {"llama-3.2-11b"})) score -= 5000;
  if (provider == "bai" && ContainsAny(id, {"glm-5.3-flash", "glm-5-3-flash"})) score -= 5000;
  return score;
}

}  // namespace

base::Result<standard::Model> SelectProbeModel(const Catalog* catalog,
                                               std::string_view provider_id) {
  if (catalog == nullptr) return base::Error::New("catalog is nil");
  std::vector<standard::Model> models = catalog->ByProvider(provider_id);
  if (models.empty()) return base::Errorf("no models found for provider {}", provider_id);
  const standard::Model* best = nullptr;
  double best_score = 0;
  for (const auto& m : models) {
    const std::string id = base::ascii::Lower(m.ref.model_id.String());
    if (!m.capabilities.streaming ||
        ContainsAny(id, {"embed", "rerank", "audio", "whisper", "tts", "flux", "diffusion",
                         "dall-e", "moderation"})) {
      continue;
    }
    const double score = Score(m);
    if (best == nullptr || score < best_score) {
      best = &m;
      best_score = score;
    }
  }
  return best ? *best : models.front();
}

ProbeResult ProbeProvider(const base::Context& ctx, standard::Provider* provider,
                          std::string_view prompt, const standard::Model& model,
                          base::Clock& clock) {
  ProbeResult result;
  if (provider == nullptr) {
    result.error = base::Error::New("provider is nil");
    return result;
  }
  result.provider_id = provider->ID();
  result.model_ref = model.ref;
  result.model_name = model.display_name;

  standard::ModelRequest req;
  const auto now_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock.Now().time_since_epoch()).count();
  req.request_id = standard::RequestID(fmt::format("probe-{}", now_ns));
  req.model = model;
  standard::Message msg;
  msg.id = standard::MessageID("msg-probe-1");
  msg.role = standard::kRoleUser;
  msg.content.push_back(
      standard::NewTextContent(base::ToValidUtf8(prompt.empty() ? kDefaultPrompt : prompt)));
  req.messages.push_back(std::move(msg));
  req.max_tokens = 64;

  const base::TimePoint start = clock.Now();
  auto stream = provider->Stream(ctx, req);
  if (!stream) {
    result.duration = clock.Now() - start;
    result.error = stream.error();
    return result;
  }
  std::optional<base::TimePoint> first;
  std::string reply, reasoning;
  std::optional<base::Error> failure;
  (*stream)->Events([&](const standard::ModelEvent& ev, const std::optional<base::Error>& err) {
    if (err) {
      failure = *err;
      return false;
    }
    if (ev.type == standard::kModelEventTextDelta) {
      if (!first) first = clock.Now();
      reply += ev.data.text;
    } else if (ev.type == standard::kModelEventReasoningDelta) {
      if (!first) first = clock.Now();
      result.has_thinking = true;
      reasoning += ev.data.text;
    } else if (ev.type == standard::kModelEventUsage && ev.data.usage) {
      result.output_tokens = ev.data.usage->output_tokens;
      if (ev.data.usage->cost) result.cost = ev.data.usage->cost->total_cost;
    }
    return true;
  });
  const base::TimePoint end = clock.Now();
  (void)(*stream)->Close();
  result.duration = end - start;
  if (failure) {
    result.error = std::move(failure);
    return result;
  }
  result.ttft = first ? *first - start : result.duration;
  result.reply = base::ascii::TrimSpace(reply);
  result.reasoning = base::ascii::TrimSpace(reasoning);
  if (result.output_tokens > 0 && first && end > *first) {
    result.speed = static_cast<double>(result.output_tokens) /
                   std::chrono::duration<double>(end - *first).count();
  }
  return result;
}

}  // namespace oru::model::registry::providers
