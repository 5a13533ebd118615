#include "model/provider/platform/platform.h"
#include "model/provider/platform/rows.h"

namespace oru::model::provider::platform {

std::vector<Entry> protocolCatalog() {
  std::vector<Entry> rows;
  {
    Entry e;
    e.protocols = {standard::ProtocolID("anthropic-messages")};
    e.auth = AuthScheme("x-api-key");
    e.headers = {Header("anthropic-version", "2023-06-01")};
    e.reasoning = {"thinking", false};
    e.compat = Flags("D- S- E- U+ L+", "max_tokens", "anthropic-thinking");
    e.compat.cache_control_format = "anthropic";
    e.uniqueness =
        "Messages API: x-api-key auth, a pinned anthropic-version header, typed content blocks, "
        "prompt caching via cache_control, and reasoning delivered as a thinking block rather "
        "than a body flag.";
    rows.push_back(std::move(e));
  }
  {
    Entry e;
    e.protocols = {standard::ProtocolID("google-generative-ai")};
    e.auth = AuthScheme("x-goog-api-key");
    e.reasoning = {"thought", false};
    e.compat = Flags("D- S- E-", "generationConfig.maxOutputTokens", "google-thinking-budget");
    e.uniqueness =
        "Gemini API: the key rides x-goog-api-key, output limits and thinking budgets live in "
        "generationConfig, and reasoning comes back as parts flagged as thoughts.";
    rows.push_back(std::move(e));
  }
  {
    Entry e;
    e.protocols = {standard::ProtocolID("google-vertex")};
    e.auth = AuthScheme("signed");
    e.reasoning = {"thought", false};
    e.compat = Flags("D- S- E-", "generationConfig.maxOutputTokens", "google-thinking-budget");
    e.uniqueness =
        "Vertex AI: Gemini's request shape behind a Google Cloud project and region, called "
        "with an OAuth access token from application-default credentials instead of a key.";
    rows.push_back(std::move(e));
  }
  {
    Entry e;
    e.protocols = {standard::ProtocolID("bedrock-converse")};
    e.auth = AuthScheme("signed");
    e.compat = Flags("D- S- E-", "inferenceConfig.maxTokens");
    e.uniqueness =
        "Bedrock Converse: one request shape for every hosted model family, requests signed "
        "with AWS credentials, and limits set in inferenceConfig.";
    rows.push_back(std::move(e));
  }
  {
    Entry e;
    e.protocols = {standard::ProtocolID("openai-responses")};
    e.auth = kAuthBearer;
    e.reasoning = {"reasoning", false};
    e.compat = Flags("D+ S+ E+ X+ L+", "max_output_tokens");
    e.uniqueness =
        "Responses API: typed input and output items, encrypted reasoning carried between "
        "turns, strict function schemas and max_output_tokens in place of max_tokens.";
    rows.push_back(std::move(e));
  }
  return rows;
}

}  // namespace oru::model::provider::platform
