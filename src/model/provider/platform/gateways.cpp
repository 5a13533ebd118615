#include "model/provider/platform/platform.h"
#include "model/provider/platform/rows.h"

namespace oru::model::provider::platform {

std::vector<Entry> gatewayCatalog() {
  std::vector<Entry> rows;
  rows.push_back(
      Row({"302ai",
           "abacus",
           "abliteration-ai",
           "aki-io",
           "ambient",
           "anyapi",
           "arcee",
           "auriko",
           "above",
           "agentrouter",
           "cloudferro-sherlock",
           "coralbricks",
           "daoxe",
           "engy",
           "evroc",
           "gmicloud",
           "helicone",
           "impossibl",
           "inference",
           "kenari",
           "kilo",
           "lilac",
           "llama",
           "llmtech",
           "llmtr",
           "lucidquery",
           "nearai",
           "neon",
           "orcarouter",
           "qiniu",
           "requesty",
           "the-grid-ai",
           "tinfoil",
           "trustedrouter",
           "wafer.ai",
           "wallaby",
           "zenmux"},
          {"302.ai",          "abacus.ai",       "abliteration.ai",   "aki.io",
           "ambient.xyz",     "anyapi.ai",       "arcee.ai",          "auriko.ai",
           "agentrouter.org", "cloudferro.com",  "coralbricks.ai",    "engy.ai",
           "evroc.com",       "gmi-serving.com", "helicone.ai",       "inference.net",
           "kenari.ai",       "kilocode.ai",     "llama.com",         "lucidquery.com",
           "near.ai",         "orcarouter.ai",   "qnaigc.com",        "requesty.ai",
           "thegrid.ai",      "tinfoil.sh",      "trustedrouter.com", "wafer.ai",
           "wallaby.ai",      "zenmux.ai"},
          {}, Flags("", "max_tokens"),
          "OpenAI-shaped gateways and resellers that relay to many upstream models and expect the "
          "classic max_tokens field."));
  rows.push_back(Row({"aki-io", "anyapi", "arcee", "cloudferro-sherlock", "evroc", "fastrouter",
                      "jiekou", "kenari", "klokintegration", "lilac", "llmtr", "lucidquery", "neon",
                      "neuralwatt", "wallaby"},
                     {}, {}, Flags("D-"),
                     "Gateways whose schemas know only the system, user, assistant and tool "
                     "roles."));
  rows.push_back(Row({"arcee", "llmtr"}, {}, {"reasoning_content", true}, Flags("R+"),
                     "A replayed assistant turn is only accepted when the reasoning that produced "
                     "it is sent back in the same message."));
  return rows;
}

}  // namespace oru::model::provider::platform
