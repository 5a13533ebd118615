// Handlers that create, switch and copy sessions, rebinding the server each time.
#include "base/ascii.h"
#include "base/json.h"
#include "wire/piwire/mappers.h"
#include "wire/rpc/internal/request.h"
#include "wire/rpc/server.h"

namespace oru::wire::rpc {
namespace {

piwire::Response Failure(const Command& cmd, std::string error) {
  return piwire::ErrorResponse(cmd.id, cmd.type, std::move(error));
}

piwire::Response NotCancelled(const Command& cmd, piwire::Object data = piwire::Object::object()) {
  data["cancelled"] = false;
  return piwire::SuccessResponseData(cmd.id, cmd.type, data);
}

using internal::RequestText;

}  // namespace

base::Result<std::string> ResolveSessionID(std::string_view path) {
  std::string text(base::ascii::TrimSpace(path));
  if (text.empty()) return base::Error::New("Session path is required");
  constexpr std::string_view kEvents = "events.jsonl";
  if (text.ends_with(kEvents)) {
    text.resize(text.size() - kEvents.size());
    while (!text.empty() && (text.back() == '/' || text.back() == '\\')) text.pop_back();
    if (auto sep = text.find_last_of("/\\"); sep != std::string::npos) text.erase(0, sep + 1);
  }
  if (auto sep = text.find_last_of('\\'); sep != std::string::npos) text.erase(0, sep + 1);
  if (!text.starts_with("ses_")) return base::Errorf("Session not found: {}", path);
  return text;
}

base::Result<standard::SessionID> Server::NewSessionWithParent(const base::Context& ctx,
                                                               const std::string& title,
                                                               const std::string& parent) {
  auto session = app_.CreateSession(ctx, title, parent);
  if (!session) return session.error();
  if (auto bound = app_.BindLaunchWorkspace(session->id); !bound) return bound.error();
  if (auto rebound = Rebind(*session); !rebound) return rebound.error();
  return session->id;
}

std::optional<piwire::Response> Server::HandleNewSession(const base::Context& ctx,
                                                         const Command& cmd) {
  std::string parent = RequestText(cmd.raw, "parentSession", false).value_or("");
  auto created = NewSessionWithParent(ctx, "", parent);
  if (!created) return Failure(cmd, created.error().Message());
  return NotCancelled(cmd);
}

std::optional<piwire::Response> Server::HandleSwitchSession(const base::Context& ctx,
                                                            const Command& cmd) {
  auto path = RequestText(cmd.raw, "sessionPath", true);
  if (!path) return Failure(cmd, path.error().Message());
  auto id = ResolveSessionID(*path);
  if (!id) return Failure(cmd, id.error().Message());
  auto opened = app_.OpenSession(ctx, standard::SessionID(*id));
  if (!opened) return Failure(cmd, "Failed to load session: " + *path);
  if (auto rebound = Rebind(*opened); !rebound) return Failure(cmd, rebound.error().Message());
  return NotCancelled(cmd);
}

std::optional<piwire::Response> Server::HandleFork(const base::Context& ctx, const Command& cmd) {
  auto entry = RequestText(cmd.raw, "entryId", true);
  if (!entry) return Failure(cmd, entry.error().Message());
  auto view = Current();
  if (!view) return Failure(cmd, "no active session");
  auto state = view->Source().State();
  auto node = state.nodes.find(standard::NodeID(*entry));
  if (node == state.nodes.end()) return Failure(cmd, "Entry not found: " + *entry);
  std::string text;
  if (node->second.message && node->second.message->role == standard::kRoleUser) {
    text = piwire::NodeText(node->second.message->content);
  }
  auto copy = app_.CloneSession(ctx, view->ID(), node->first);
  if (!copy) return Failure(cmd, copy.error().Message());
  if (auto rebound = Rebind(*copy); !rebound) return Failure(cmd, rebound.error().Message());
  return NotCancelled(cmd, {{"text", text}});
}

std::optional<piwire::Response> Server::HandleClone(const base::Context& ctx, const Command& cmd) {
  auto view = Current();
  if (!view) return Failure(cmd, "no active session");
  auto head = view->Source().ActiveBranch().head;
  if (head.Empty()) return Failure(cmd, "Cannot clone session: no current entry selected");
  auto copy = app_.CloneSession(ctx, view->ID(), head);
  if (!copy) return Failure(cmd, copy.error().Message());
  if (auto rebound = Rebind(*copy); !rebound) return Failure(cmd, rebound.error().Message());
  return NotCancelled(cmd);
}

}  // namespace oru::wire::rpc
