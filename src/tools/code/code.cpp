#include "tools/code/code.h"

#include "base/utf8.h"
#include "tools/arguments.h"

namespace oru::tools::code {

sd::ToolDefinition ReadOnlyDefinition(std::string_view name, std::string_view description,
                                      std::string parameters_schema, int64_t inline_limit) {
  sd::ToolDefinition d;
  d.id = sd::ToolID(std::string(name));
  d.name = std::string(name);
  d.description = std::string(description);
  d.parameters = base::RawJson::Unchecked(std::move(parameters_schema));
  d.source = sd::kToolSourceNative;
  d.defer = true;
  d.effect = sd::kToolEffectReadOnly;
  d.effects = sd::ToolEffectRead;
  d.idempotency = sd::kToolIdempotencyPure;
  d.output.inline_limit = inline_limit;
  d.risk = sd::kRiskLow;
  d.concurrency = sd::kConcurrencyParallel;
  return d;
}

base::Result<void> CheckCall(const ToolContext& tctx, std::string_view raw_arguments) {
  if (!tctx.code_enabled) {
    return base::Error::New(
        "the code surface is unavailable in this workspace (not a Git working tree)");
  }
  return RejectAliases(raw_arguments, {"uri"});
}

readkit::Result TextResult(std::string source, std::string text, int64_t size) {
  if (!text.empty() && text.back() == '\n') text.pop_back();
  readkit::Result r;
  r.source = std::move(source);
  r.kind = "text";
  r.mime_type = "text/plain; charset=utf-8";
  r.content.push_back(sd::NewTextContent(base::ToValidUtf8(text)));
  r.metadata.size = size;
  r.eof = true;
  return r;
}

}  // namespace oru::tools::code
