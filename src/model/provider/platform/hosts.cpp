#include "model/provider/platform/platform.h"
#include "model/provider/platform/rows.h"

namespace oru::model::provider::platform {

std::vector<Entry> hostCatalog() {
  std::vector<Entry> rows;
  rows.push_back(
      Row({"baseten",         "fireworks-ai", "friendli",
           "huggingface",     "upstage",      "ai21",
           "morph",           "databricks",   "snowflake-cortex",
           "infomaniak",      "nebius",       "scaleway",
           "hetzner",         "digitalocean", "wandb",
           "inferx",          "edenai",       "crossmodel",
           "crusoe",          "cortecs",      "bee",
           "berget",          "bothub",       "inceptron",
           "empiriolabs",     "greenpt",      "gmicloud",
           "hpc-ai",          "inco",         "iteracompute",
           "poolside",        "dinference",   "meganova",
           "model-oracle-ai", "neuralwatt",   "openreason",
           "opper",           "orcarouter",   "pareto",
           "regolo-ai",       "routing-run",  "runinfra",
           "vancine",         "xpersona",     "zenifra"},
          {"baseten.co", "fireworks.ai", "friendli.ai", "huggingface.co", "upstage.ai", "ai21.com",
           "morphllm.com", "databricks.com", "snowflakecomputing.com", "infomaniak.com",
           "nebius.com", "scaleway.ai", "wandb.ai", "edenai.run", "do-ai.run", "crusoe.ai",
           "cortecs.ai", "berget.ai"},
          {}, Flags("", "max_tokens"),
          "Hosted inference platforms that serve open-weight and partner models through an "
          "OpenAI-compatible surface and still expect the classic max_tokens field."));
  rows.push_back(Row({"ai21", "morph", "databricks", "snowflake-cortex", "regolo-ai"}, {}, {},
                     Flags("D-"),
                     "Schemas that know only the system, user, assistant and tool roles, so the "
                     "developer role is sent as system."));
  rows.push_back(Row({"upstage", "databricks", "sakana"}, {}, {}, Flags("S-"),
                     "Endpoints that reject the store flag of OpenAI's chat API."));
  rows.push_back(Row({"vultr"}, {"vultrinference.com"}, {"reasoning", false},
                     Flags("D+ E-", "max_completion_tokens", "reasoning-effort"),
                     "Serverless inference on Vultr's cloud that takes max_completion_tokens and a "
                     "nested reasoning.effort instead of the top-level effort field."));
  rows.push_back(Row({"snowflake-cortex"}, {"snowflakecomputing.com"}, {"reasoning", false},
                     Flags("E-", "", "reasoning-effort"),
                     "Cortex inference inside a Snowflake account: account-scoped hosts, "
                     "reasoning in a reasoning field and depth through reasoning.effort."));
  rows.push_back(Row({"edenai"}, {"edenai.run"}, {}, Flags("", "", "thinking-type"),
                     "A unified API over many AI vendors that forwards thinking through a "
                     "thinking.type switch."));
  return rows;
}

}  // namespace oru::model::provider::platform
