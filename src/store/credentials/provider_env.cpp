#include "store/credentials/provider_env.h"

#include <cstdlib>

#include "base/ascii.h"

namespace oru::store::credentials {

const std::map<std::string, std::string, std::less<>>& ProviderEnvVars() {
  static const auto* const table = new std::map<std::string, std::string, std::less<>>{
      {"bai", "BAI_API_KEY"},
      {"anthropic", "ANTHROPIC_API_KEY"},
      {"ant-ling", "ANT_LING_API_KEY"},
      {"azure-openai-responses", "AZURE_OPENAI_API_KEY"},
      {"azure", "AZURE_OPENAI_API_KEY"},
      {"openai", "OPENAI_API_KEY"},
      {"deepseek", "DEEPSEEK_API_KEY"},
      {"nvidia", "NVIDIA_API_KEY"},
      {"google", "GEMINI_API_KEY"},
      {"gemini", "GEMINI_API_KEY"},
      {"amazon-bedrock", "AWS_BEARER_TOKEN_BEDROCK"},
      {"bedrock", "AWS_BEARER_TOKEN_BEDROCK"},
      {"mistral", "MISTRAL_API_KEY"},
      {"groq", "GROQ_API_KEY"},
      {"cerebras", "CEREBRAS_API_KEY"},
      {"copilot", "COPILOT_GITHUB_TOKEN"},
      {"cohere", "COHERE_API_KEY"},
      {"cloudflare-ai-gateway", "CLOUDFLARE_API_KEY"},
      {"cloudflare-workers-ai", "CLOUDFLARE_API_KEY"},
      {"cloudflare", "CLOUDFLARE_API_KEY"},
      {"xai", "XAI_API_KEY"},
      {"openrouter", "OPENROUTER_API_KEY"},
      {"vercel-ai-gateway", "AI_GATEWAY_API_KEY"},
      {"zai", "ZAI_API_KEY"},
      {"zai-coding-cn", "ZAI_CODING_CN_API_KEY"},
      {"opencode", "OPENCODE_API_KEY"},
      {"opencode-go", "OPENCODE_API_KEY"},
      {"radius", "RADIUS_API_KEY"},
      {"huggingface", "HF_TOKEN"},
      {"perplexity", "PERPLEXITY_API_KEY"},
      {"replicate", "REPLICATE_API_TOKEN"},
      {"siliconflow", "SILICONFLOW_API_KEY"},
      {"google-vertex", "GOOGLE_CLOUD_API_KEY"},
      {"fireworks", "FIREWORKS_API_KEY"},
      {"together", "TOGETHER_API_KEY"},
      {"baseten", "BASETEN_API_KEY"},
      {"kimi-coding", "KIMI_API_KEY"},
      {"kimi", "KIMI_API_KEY"},
      {"minimax", "MINIMAX_API_KEY"},
      {"minimax-cn", "MINIMAX_CN_API_KEY"},
      {"qwen-token-plan", "QWEN_TOKEN_PLAN_API_KEY"},
      {"qwen-token-plan-individual", "QWEN_TOKEN_PLAN_API_KEY"},
      {"qwen-token-plan-cn", "QWEN_TOKEN_PLAN_CN_API_KEY"},
      {"xiaomi", "XIAOMI_API_KEY"},
      {"xiaomi-token-plan-cn", "XIAOMI_TOKEN_PLAN_CN_API_KEY"},
      {"xiaomi-token-plan-ams", "XIAOMI_TOKEN_PLAN_AMS_API_KEY"},
      {"xiaomi-token-plan-sgp", "XIAOMI_TOKEN_PLAN_SGP_API_KEY"},
  };
  return *table;
}

std::string EnvVarFor(std::string_view provider_id, const std::vector<std::string>& candidates) {
  for (const auto& c : candidates) {
    std::string name(base::ascii::TrimSpace(c));
    if (name.empty()) continue;
    const char* v = std::getenv(name.c_str());
    if (v != nullptr && *v != '\0') return name;
  }
  for (const auto& c : candidates) {
    std::string_view name = base::ascii::TrimSpace(c);
    if (!name.empty()) return std::string(name);
  }
  const auto& table = ProviderEnvVars();
  auto it = table.find(provider_id);
  return it == table.end() ? std::string() : it->second;
}

}  // namespace oru::store::credentials
