#include "model/provider/platform/platform.h"
#include "model/provider/platform/rows.h"

namespace oru::model::provider::platform {

std::vector<Entry> modelCatalog() {
  std::vector<Entry> rows;
  {
    Entry e;
    e.model_families = {"deepseek"};
    e.reasoning = {"reasoning_content", true};
    e.compat = Flags("D- S- E- R+", "max_tokens", "thinking-type");
    e.uniqueness =
        "DeepSeek models stream reasoning_content, switch thinking with a thinking.type object "
        "and expect earlier reasoning to be sent back on replayed assistant turns.";
    rows.push_back(std::move(e));
  }
  {
    Entry e;
    e.model_families = {"kimi", "mimo"};
    e.compat = Flags("G-");
    e.uniqueness =
        "Kimi and MiMo models accept replayed thinking without the signature that Anthropic "
        "endpoints demand.";
    rows.push_back(std::move(e));
  }
  {
    Entry e;
    e.model_families = {"qwen"};
    e.reasoning = {"reasoning_content", false};
    e.compat = Flags("D- S- E-", "max_tokens", "enable-thinking");
    e.uniqueness =
        "Qwen models toggle thinking with a flat enable_thinking flag and stream reasoning in "
        "reasoning_content wherever they are hosted.";
    rows.push_back(std::move(e));
  }
  return rows;
}

}  // namespace oru::model::provider::platform
