#include "model/provider/platform/platform.h"
#include "model/provider/platform/rows.h"

namespace oru::model::provider::platform {

std::vector<Entry> docCatalog() {
  std::vector<Entry> rows;
  rows.push_back(Row({"jalapeno", "tensorx"}, {}, {}, Flags("", "max_tokens"),
                     "Documented to take the classic max_tokens field only."));
  rows.push_back(Row({"sarvam"}, {}, {"reasoning_content", false}, Flags("", "max_tokens"),
                     "Indic-language models that stream reasoning_content and take max_tokens."));
  {
    Entry e = Row({"lmstudio"}, {}, {}, Flags("", "max_tokens"),
                  "A desktop server on the user's own machine that needs no credential at all.");
    e.auth = AuthScheme("none");
    rows.push_back(std::move(e));
  }
  rows.push_back(Row({"agnes"}, {}, {"reasoning_content", false},
                     Flags("", "max_tokens", "thinking-type"),
                     "Switches thinking with thinking.type and streams reasoning_content."));
  rows.push_back(Row({"kimi-code-plan-cn", "kimi-code-plan-global"}, {},
                     {"reasoning_content", true},
                     Flags("D- E+ R+", "max_completion_tokens", "thinking-type"),
                     "Kimi's coding plans: thinking.type switches reasoning and reasoning_content "
                     "must be replayed on assistant turns."));
  rows.push_back(Row({"tencent-token-plan"}, {}, {"reasoning_content", true}, Flags("R+"),
                     "Requires earlier reasoning_content on replayed assistant turns."));
  rows.push_back(Row({"standardcompute"}, {}, {"reasoning_details", false}, {},
                     "Streams reasoning as reasoning_details in OpenRouter's shape."));
  rows.push_back(Row({"poe"}, {}, {}, Flags("E- X-"),
                     "Bots behind an OpenAI surface that ignore reasoning_effort and refuse "
                     "strict schemas."));
  {
    Entry e = Row({"vispark"}, {}, {}, {},
                  "Takes the bare key in an x-api-key header without the Bearer prefix.");
    e.auth = AuthScheme("x-api-key");
    e.credential = {"x-api-key", false};
    rows.push_back(std::move(e));
  }
  rows.push_back(Row({"salad-cloud", "llmtech"}, {}, {}, Flags("", "", "chat-template-kwargs"),
                     "Self-hosted vLLM servers where thinking can only be switched off through "
                     "chat_template_kwargs."));
  rows.push_back(Row({"cloudflare-workers-ai"}, {}, {}, Flags("S-", "max_tokens"),
                     "Workers AI's OpenAI-compatible endpoint: account-scoped URLs, max_tokens "
                     "and no store flag."));
  rows.push_back(Row({"pioneer"}, {}, {}, {},
                     "Documented as plain OpenAI-compatible; the protocol defaults apply."));
  return rows;
}

}  // namespace oru::model::provider::platform
