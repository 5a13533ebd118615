#include "model/provider/platform/platform.h"
#include "model/provider/platform/rows.h"

namespace oru::model::provider::platform {

std::vector<Entry> chinaCatalog() {
  std::vector<Entry> rows;
  rows.push_back(Row({"moonshotai", "moonshotai-cn"}, {"moonshot.ai", "moonshot.cn"},
                     {"reasoning_content", true},
                     Flags("D- S- E- R+ G-", "max_completion_tokens", "thinking-type"),
                     "Kimi models: thinking.type switches reasoning, reasoning_content must be "
                     "replayed with tool calls, and replayed thinking needs no signature."));
  rows.push_back(
      Row({"xiaomi", "xiaomi-token-plan-ams", "xiaomi-token-plan-cn", "xiaomi-token-plan-sgp"},
          {"xiaomimimo.com"}, {"reasoning_content", true},
          Flags("D+ E- R+", "max_completion_tokens", "thinking-type"),
          "MiMo models with regional token plans; thinking is a thinking.type switch "
          "and earlier reasoning must accompany replayed assistant turns."));
  rows.push_back(Row({"stepfun", "stepfun-ai", "stepfun-step-plan", "stepfun-ai-step-plan"},
                     {"stepfun.com", "stepfun.ai"}, {}, Flags("D- S- E+", "max_tokens"),
                     "Step models on a China and a global endpoint that accept reasoning_effort "
                     "but neither the developer role nor store."));
  rows.push_back(Row({"tencent-tokenhub"}, {"tencentmaas.com"}, {"reasoning_content", true},
                     Flags("D- S- E- R+ G-", "max_completion_tokens", "thinking-type"),
                     "Tencent's model hub: thinking.type switches reasoning and reasoning_content "
                     "is replayed on assistant turns."));
  rows.push_back(Row({"volcengine", "volcengine-coding-plan"}, {"volces.com"},
                     {"reasoning_content", true},
                     Flags("E+ R+", "max_tokens", "thinking-type-auto"),
                     "Volcano Engine Ark: thinking.type also knows an auto mode, and the effort "
                     "field is accepted beside it."));
  rows.push_back(Row({"sensenova"}, {"sensenova.cn"}, {},
                     Flags("D- E+", "max_tokens", "thinking-string"),
                     "SenseNova switches thinking with a plain text value of the thinking member "
                     "rather than an object."));
  rows.push_back(Row({"longcat", "iflowcn", "bailing", "qiniu-ai"},
                     {"longcat.chat", "iflow.cn", "tbox.cn", "qnaigc.com"},
                     {"reasoning_content", false}, Flags("D-", "max_tokens"),
                     "China-based model services with an OpenAI surface that streams "
                     "reasoning_content and knows no developer role."));
  rows.push_back(Row({"scnet-token-plan"}, {"scnet.cn"}, {},
                     Flags("D- S- E-", "max_tokens", "enable-thinking"),
                     "A national supercomputing network's token plan that follows Qwen's "
                     "enable_thinking flag."));
  rows.push_back(Row({"nano-gpt", "submodel", "scx-ai", "hyper"},
                     {"nano-gpt.com", "submodel.ai", "scx.ai", "hyperbolic.xyz"},
                     {"reasoning_content", false}, Flags("", "max_tokens"),
                     "Pay-per-prompt aggregators that pass reasoning_content through and expect "
                     "the classic max_tokens field."));
  rows.push_back(Row({"umans-ai", "umans-ai-coding-plan"}, {"umans.ai"}, {},
                     Flags("S- E+", "max_completion_tokens"),
                     "A coding plan service that takes max_completion_tokens and reasoning_effort "
                     "but refuses the store flag."));
  return rows;
}

}  // namespace oru::model::provider::platform
