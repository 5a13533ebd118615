#include "model/provider/platform/platform.h"
#include "model/provider/platform/rows.h"

namespace oru::model::provider::platform {

namespace {
// Where the router sends people who want to know what is calling it.
constexpr std::string_view kProductSite = "https://oru.dev";
}  // namespace

std::vector<Entry> platformCatalog() {
  std::vector<Entry> rows;
  rows.push_back(Row({"deepseek"}, {"deepseek.com"}, {"reasoning_content", true},
                     Flags("D- S- E- R+", "max_tokens", "thinking-type"),
                     "First-party DeepSeek API: thinking is a thinking.type switch rather than an "
                     "effort, reasoning streams in reasoning_content and must be replayed on "
                     "assistant turns that called tools."));
  rows.push_back(Row({"opencode", "opencode-go"}, {"opencode.ai"}, {"reasoning_content", true},
                     Flags("D- S- E- R+", "max_tokens"),
                     "A curated gateway in front of several labs that identifies its client and "
                     "session in headers and wants reasoning replayed on assistant turns."));
  rows.push_back(
      Row({"siliconflow", "siliconflow-cn"}, {"siliconflow.com", "siliconflow.cn"},
          {"reasoning_content", false}, Flags("D- S- E-", "max_tokens", "enable-thinking"),
          "Open-weight model host with a global and a China endpoint; thinking is a flat "
          "enable_thinking flag and only the four classic roles are accepted."));
  rows.push_back(Row(
      {"zai", "zai-coding-plan", "zhipuai", "zhipuai-coding-plan"}, {"z.ai", "bigmodel.cn"},
      {"reasoning_content", false}, Flags("D- S- E- X- G-", "max_tokens", "thinking-type-clear"),
      "GLM models: thinking.type switches reasoning and clear_thinking keeps earlier "
      "reasoning out of the context; strict tool schemas are refused."));
  rows.push_back(Row({"alibaba", "alibaba-cn", "alibaba-coding-plan", "alibaba-coding-plan-cn",
                      "alibaba-token-plan", "alibaba-token-plan-cn"},
                     {"aliyuncs.com"}, {"reasoning_content", false},
                     Flags("D- S- E- G-", "max_tokens", "enable-thinking"),
                     "Model Studio's compatible mode: Qwen's enable_thinking flag, reasoning in "
                     "reasoning_content, and no developer role or store flag."));
  rows.push_back(Row({"togetherai"}, {"together.xyz", "together.ai"}, {},
                     Flags("D- S- E-", "max_tokens", "reasoning-enabled"),
                     "Serverless open-weight inference where hybrid models switch thinking with "
                     "reasoning.enabled instead of an effort level."));
  rows.push_back(Row({"novita-ai"}, {"novita.ai"}, {"reasoning_content", false},
                     Flags("D- S- E-", "max_tokens", "enable-thinking"),
                     "Open-weight model host that follows Qwen's enable_thinking convention and "
                     "streams reasoning in reasoning_content."));
  {
    Entry e = Row({"openrouter"}, {"openrouter.ai"}, {"reasoning", false},
                  Flags("D- S-", "", "reasoning-effort"),
                  "A router over hundreds of upstream providers with a unified reasoning object "
                  "(reasoning.effort) and app attribution through referer and title headers.");
    e.headers = {Header("HTTP-Referer", std::string(kProductSite)),
                 Header("X-OpenRouter-Title", "oru"),
                 Header("X-OpenRouter-Categories", "cli-agent")};
    rows.push_back(std::move(e));
  }
  rows.push_back(Row({"tempr", "fastrouter", "llmgateway", "llmgateway-providers"},
                     {"tempr.ai", "fastrouter.ai", "llmgateway.io", "llmgateway.ai"},
                     {"reasoning_details", false}, Flags("D- S- E-", "", "reasoning-effort"),
                     "Routers modelled on OpenRouter's wire format: reasoning arrives as "
                     "reasoning_details and depth is set with reasoning.effort."));
  rows.push_back(Row({"venice"}, {"venice.ai"}, {"reasoning_details", true},
                     Flags("D+ S- E- R+", "max_tokens", "reasoning-effort"),
                     "Privacy-focused inference that keeps no prompts, streams reasoning_details "
                     "and wants it back on replayed assistant turns."));
  rows.push_back(Row({"ollama-cloud"}, {"ollama.com"}, {},
                     Flags("S- E-", "max_tokens", "reasoning-effort"),
                     "Hosted Ollama: the local runtime's OpenAI surface in the cloud, without a "
                     "store flag and with reasoning set through reasoning.effort."));
  rows.push_back(Row({"pendra"}, {"pendra.ai"}, {"reasoning_content", false},
                     Flags("S-", "max_tokens"),
                     "A worker-pool mesh whose stream carries an injected usage chunk with an "
                     "empty choices array and SSE keep-alive comments, both of which crash a "
                     "naive OpenAI stream parser."));
  rows.push_back(Row({"ant-ling"}, {}, {}, Flags("D- S-", "", "reasoning-effort"),
                     "Ant Group's Ling and Ring models behind an OpenAI-shaped API that takes "
                     "reasoning.effort and knows no developer role."));
  {
    Entry e = Row({"nvidia"}, {"api.nvidia.com"}, {}, Flags("D- S- E- X-", "max_tokens"),
                  "NIM endpoints for hosted models; calls are attributed for billing with an "
                  "invoke-origin header and strict schemas are refused.");
    e.headers = {Header("X-BILLING-INVOKE-ORIGIN", "oru")};
    rows.push_back(std::move(e));
  }
  rows.push_back(Row({"chutes", "bai"}, {"chutes.ai"}, {}, Flags("D- S-", "max_tokens"),
                     "Decentralised serverless inference whose miners serve open-weight models "
                     "behind a plain OpenAI surface without developer role or store."));
  {
    Entry e = Row({"xai"}, {"x.ai"}, {"reasoning_content", true}, Flags("R+"),
                  "Grok API: a conversation id header keeps requests on a warm cache, and "
                  "reasoning_content must be replayed on assistant turns.");
    e.session_header = "x-grok-conv-id";
    rows.push_back(std::move(e));
  }
  {
    Entry e = Row({"azure", "azure-cognitive-services"}, {}, {}, Flags("D+"),
                  "Deployments rather than model names in the path, an api-version query "
                  "parameter and the key in an api-key header sent by the Azure client itself.");
    e.auth = AuthScheme("api-key");
    rows.push_back(std::move(e));
  }
  return rows;
}

}  // namespace oru::model::provider::platform
