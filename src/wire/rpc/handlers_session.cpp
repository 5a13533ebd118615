// Handlers that read and name the bound session.
#include "base/ascii.h"
#include "base/json.h"
#include "foundation/standard/session_stats.h"
#include "wire/piwire/mappers.h"
#include "wire/rpc/internal/request.h"
#include "wire/rpc/server.h"

namespace oru::wire::rpc {
namespace {

piwire::Response Failure(const Command& cmd, std::string error) {
  return piwire::ErrorResponse(cmd.id, cmd.type, std::move(error));
}

template <typename T>
piwire::Object List(const std::vector<T>& items) {
  piwire::Object a = piwire::Object::array();
  for (const auto& item : items) {
    piwire::Object j;
    to_json(j, item);
    a.push_back(std::move(j));
  }
  return a;
}

piwire::Object Nullable(const std::optional<std::string>& text) {
  return text ? piwire::Object(*text) : piwire::Object();
}

using internal::RequestText;

}  // namespace

std::optional<piwire::Response> Server::HandleGetForkMessages(const base::Context&,
                                                              const Command& cmd) {
  auto view = Current();
  if (!view) return Failure(cmd, "no active session");
  return piwire::SuccessResponseData(cmd.id, cmd.type, {{"messages", List(view->ForkMessages())}});
}

std::optional<piwire::Response> Server::HandleGetEntries(const base::Context&, const Command& cmd) {
  // Lenient: a "since" of the wrong type reads as no "since".
  std::string since = RequestText(cmd.raw, "since", false).value_or("");
  auto view = Current();
  if (!view) return Failure(cmd, "no active session");
  auto entries = view->EntriesFor(since);
  if (!entries) return Failure(cmd, entries.error().Message());
  piwire::Object data = piwire::Object::object();
  data["entries"] = List(entries->entries);
  data["leafId"] = Nullable(entries->leaf_id);
  return piwire::SuccessResponseData(cmd.id, cmd.type, data);
}

std::optional<piwire::Response> Server::HandleGetTree(const base::Context&, const Command& cmd) {
  auto view = Current();
  if (!view) return Failure(cmd, "no active session");
  auto tree = view->EntryTree();
  piwire::Object data = piwire::Object::object();
  data["tree"] = List(tree.roots);
  data["leafId"] = Nullable(tree.leaf_id);
  return piwire::SuccessResponseData(cmd.id, cmd.type, data);
}

std::optional<piwire::Response> Server::HandleGetMessages(const base::Context&,
                                                          const Command& cmd) {
  auto view = Current();
  if (!view) return Failure(cmd, "no active session");
  return piwire::SuccessResponseData(cmd.id, cmd.type, {{"messages", List(view->Messages())}});
}

std::optional<piwire::Response> Server::HandleGetLastAssistantText(const base::Context&,
                                                                   const Command& cmd) {
  auto view = Current();
  if (!view) return Failure(cmd, "no active session");
  return piwire::SuccessResponseData(cmd.id, cmd.type,
                                     {{"text", Nullable(view->LastAssistantText())}});
}

std::optional<piwire::Response> Server::HandleExportHTML(const base::Context&, const Command& cmd) {
  std::string path = RequestText(cmd.raw, "outputPath", false).value_or("");
  auto view = Current();
  if (!view) return Failure(cmd, "no active session");
  auto written = app_.ExportSessionHTML(view->ID(), path);
  if (!written) return Failure(cmd, written.error().Message());
  return piwire::SuccessResponseData(cmd.id, cmd.type, {{"path", *written}});
}

std::optional<piwire::Response> Server::HandleGetSessionStats(const base::Context&,
                                                              const Command& cmd) {
  auto view = Current();
  if (!view) return Failure(cmd, "no active session");
  auto [model, has_model] = view->CurrentModelSnapshot();
  auto state = view->Source().State();
  std::vector<standard::Node> nodes;
  for (const auto& [id, node] : state.nodes) nodes.push_back(node);
  std::optional<int64_t> estimate;
  if (has_model && model.context_window > 0 && !standard::CompactedAfterLastUsage(state)) {
    int64_t tokens = 0;
    for (const auto& node : view->VisibleChain()) {
      if (node.message) tokens += app_.EstimateContents(node.message->content);
    }
    estimate = tokens;
  }
  auto stats = standard::ComputeSessionStats(view->ID(), nodes, state.compactions,
                                             has_model ? &model : nullptr, estimate);
  piwire::Object data;
  to_json(data, piwire::MapSessionStats("oru.db", stats));
  return piwire::SuccessResponseData(cmd.id, cmd.type, data);
}

std::optional<piwire::Response> Server::HandleSetSessionName(const base::Context& ctx,
                                                             const Command& cmd) {
  auto name = RequestText(cmd.raw, "name");
  if (!name) return Failure(cmd, name.error().Message());
  std::string trimmed(base::ascii::TrimSpace(*name));
  if (trimmed.empty()) return Failure(cmd, "Session name cannot be empty");
  auto view = Current();
  if (!view) return Failure(cmd, "no active session");
  if (auto renamed = view->Source().Rename(ctx, trimmed); !renamed) {
    return Failure(cmd, renamed.error().Message());
  }
  return piwire::Response{.id = cmd.id, .command = cmd.type, .success = true};
}

}  // namespace oru::wire::rpc
