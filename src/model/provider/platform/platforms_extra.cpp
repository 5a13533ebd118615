#include "model/provider/platform/platform.h"
#include "model/provider/platform/rows.h"

namespace oru::model::provider::platform {

std::vector<Entry> dialectCatalog() {
  std::vector<Entry> rows;
  {
    Entry e = Row({"minimax", "minimax-cn", "minimax-coding-plan", "minimax-cn-coding-plan"},
                  {"minimax.io", "minimaxi.com"}, {"thinking", true},
                  Flags("D- S- E-", "", "output-config-effort"),
                  "Anthropic-shaped endpoints with bearer keys: thinking blocks that must be "
                  "replayed, and an output_config effort in place of a thinking budget.");
    e.auth = kAuthBearer;
    rows.push_back(std::move(e));
  }
  {
    Entry e =
        Row({"thinkingmachines"}, {}, {"thinking", false}, Flags("L-", "", "output-config-effort"),
            "An Anthropic-shaped API keyed by x-api-key that sets depth with "
            "output_config.effort and offers no long cache retention.");
    e.auth = AuthScheme("x-api-key");
    rows.push_back(std::move(e));
  }
  {
    Entry e = Row({"cloudflare-ai-gateway"}, {"gateway.ai.cloudflare.com"}, {}, {},
                  "Account- and gateway-scoped URL where the credential rides "
                  "cf-aig-authorization so the Authorization pair stays free for the upstream "
                  "model key.");
    e.auth = kAuthBearer;
    e.credential = {"cf-aig-authorization", true};
    rows.push_back(std::move(e));
  }
  {
    Entry e = Row({"github-copilot"}, {"githubcopilot.com"}, {}, {},
                  "Signed-in Copilot seats behind an API that refuses requests unless they carry "
                  "the editor integration, editor and plugin version headers.");
    e.headers = {Header("Copilot-Integration-Id", "vscode-chat"),
                 Header("Editor-Version", "vscode/1.99.3"),
                 Header("Editor-Plugin-Version", "copilot-chat/0.26.7"),
                 Header("User-Agent", "GitHubCopilotChat/0.26.7")};
    rows.push_back(std::move(e));
  }
  rows.push_back(Row({"sap-ai-core", "gitlab", "watsonx"}, {}, {}, {},
                     "Enterprise platforms whose deployments and tokens come from their own "
                     "administration; the generic protocol defaults apply unchanged."));
  {
    Entry e = Row({"google-vertex-anthropic"}, {}, {"thinking", true}, Flags("D- S- E-"),
                  "Claude models served from a Google Cloud project: bearer tokens from Google "
                  "credentials and the API version in the body, so no anthropic-version header.");
    e.auth = kAuthBearer;
    e.replace_headers = true;
    rows.push_back(std::move(e));
  }
  {
    Entry e = Row({"meta"}, {}, {"thinking", true}, Flags("D- S- E- G-", "max_tokens"),
                  "Llama API with thinking blocks that are replayed without signatures and a "
                  "plain max_tokens limit.");
    e.auth = kAuthBearer;
    rows.push_back(std::move(e));
  }
  rows.push_back(Row({"groq"}, {"groq.com"}, {"reasoning", false}, Flags("D- S-"),
                     "LPU-served models at very high token rates; reasoning streams in a "
                     "reasoning field and the developer role is not accepted."));
  rows.push_back(Row({"cerebras"}, {"cerebras.ai"}, {"reasoning", false},
                     Flags("D+ S-", "max_completion_tokens"),
                     "Wafer-scale inference with an OpenAI surface that takes the developer role "
                     "and max_completion_tokens but no store flag."));
  {
    Entry e = Row({"cohere"}, {"cohere.ai"}, {}, Flags("D+ S-", "max_tokens"),
                  "A deliberately narrower parameter set than OpenAI's — store, metadata and "
                  "logit_bias are documented as unsupported — and a reasoning_effort that "
                  "accepts only none or high.");
    e.compat.thinking_level_map = {{"minimal", "none"}, {"low", "none"},   {"medium", "none"},
                                   {"high", "high"},    {"xhigh", "high"}, {"max", "high"}};
    rows.push_back(std::move(e));
  }
  rows.push_back(Row({"mistral"}, {"mistral.ai"}, {}, Flags("D-", "max_tokens"),
                     "Mistral's own API: max_tokens, no developer role, and tool-call ids that "
                     "must be nine alphanumeric characters."));
  rows.push_back(Row({"deepinfra"}, {"deepinfra.com"}, {"reasoning_content", false},
                     Flags("D- S- U-", "max_tokens"),
                     "Per-token open-weight hosting whose streams carry no usage on request, so "
                     "stream_options must not be sent."));
  rows.push_back(Row({"perplexity"}, {"perplexity.ai"}, {"reasoning_content", false},
                     Flags("D+", "max_tokens"),
                     "Search-grounded Sonar models that answer with citations and stream their "
                     "reasoning in reasoning_content."));
  return rows;
}

}  // namespace oru::model::provider::platform
