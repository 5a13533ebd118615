#include "wire/rpc/dialogs.h"

#include "base/ascii.h"
#include "base/crypto.h"

namespace oru::wire::rpc {

base::Result<UIResponse> ParseExtensionUIResponse(const base::Json& line) {
  UIResponse r;
  try {
    if (auto it = line.find("id"); it != line.end() && !it->is_null()) {
      r.id = it->get<std::string>();
    }
    if (auto it = line.find("value"); it != line.end() && !it->is_null()) {
      r.resolution.value = it->get<std::string>();
    }
    if (auto it = line.find("confirmed"); it != line.end() && !it->is_null()) {
      r.resolution.confirmed = it->get<bool>();
    }
    if (auto it = line.find("cancelled"); it != line.end() && !it->is_null()) {
      r.resolution.cancelled = it->get<bool>();
    }
  } catch (const nlohmann::json::exception& e) {
    return base::Errorf("json: {}", e.what());
  }
  if (r.id.empty()) return base::Error::New("missing id");
  return r;
}

UIResolution UIHub::Dialog(const base::Context& ctx, piwire::ExtensionUIRequest request) {
  request.id = base::NewUUIDv4();
  auto slot = std::make_shared<base::Channel<UIResolution>>(1);
  {
    std::lock_guard lk(mu_);
    pending_[request.id] = slot;
  }
  std::string id = request.id;
  emit_(std::move(request));
  auto answer = slot->Receive(ctx);
  {
    std::lock_guard lk(mu_);
    pending_.erase(id);
  }
  if (!answer) return UIResolution{.cancelled = true};
  return *answer;
}

bool UIHub::Deliver(const UIResponse& response) {
  std::shared_ptr<base::Channel<UIResolution>> slot;
  {
    std::lock_guard lk(mu_);
    auto it = pending_.find(response.id);
    if (it == pending_.end()) return false;
    slot = it->second;
    pending_.erase(it);
  }
  UIResolution resolution = response.resolution;
  return slot->TrySend(std::move(resolution));
}

bool UIHub::Confirm(const base::Context& ctx, std::string title, std::string message) {
  auto r =
      Dialog(ctx, {.method = "confirm", .title = std::move(title), .message = std::move(message)});
  return r.confirmed.value_or(false);
}

std::optional<std::string> UIHub::Select(const base::Context& ctx, std::string title,
                                         std::vector<std::string> options) {
  auto r = Dialog(ctx, {.method = "select", .title = std::move(title), .options = options});
  if (r.cancelled || !r.value) return std::nullopt;
  for (const auto& o : options) {
    if (o == *r.value) return r.value;
  }
  return std::nullopt;
}

std::optional<std::string> UIHub::Input(const base::Context& ctx, std::string title,
                                        std::string placeholder) {
  auto r = Dialog(
      ctx, {.method = "input", .title = std::move(title), .placeholder = std::move(placeholder)});
  if (r.cancelled || !r.value) return std::nullopt;
  return r.value;
}

std::string AskDialogTitle(std::string_view question, std::string_view header, bool has_options,
                           bool multi_select) {
  std::string q(base::ascii::TrimSpace(question));
  std::string h(base::ascii::TrimSpace(header));
  std::string title = h.empty() ? q : q.empty() ? h : h + ": " + q;
  if (multi_select && has_options) title += " (select one or more, comma-separated)";
  return title;
}

std::pair<std::vector<std::string>, std::string> SplitMultiSelect(
    std::string_view typed, const std::vector<std::string>& labels) {
  std::vector<bool> chosen(labels.size(), false);
  std::string custom;
  size_t start = 0;
  while (start <= typed.size()) {
    size_t comma = typed.find(',', start);
    if (comma == std::string_view::npos) comma = typed.size();
    std::string_view piece = base::ascii::TrimSpace(typed.substr(start, comma - start));
    start = comma + 1;
    if (piece.empty()) continue;
    bool label = false;
    for (size_t i = 0; i < labels.size(); ++i) {
      if (labels[i] == piece) {
        chosen[i] = true;
        label = true;
      }
    }
    if (!label) {
      if (!custom.empty()) custom += ", ";
      custom += piece;
    }
  }
  std::vector<std::string> selected;
  for (size_t i = 0; i < labels.size(); ++i) {
    if (chosen[i]) selected.push_back(labels[i]);
  }
  return {selected, custom};
}

namespace {

std::optional<standard::AskAnswer> AskQuestion(const base::Context& ctx, UIHub& hub,
                                               const standard::AskQuestion& q) {
  std::vector<std::string> labels;
  for (const auto& o : q.options) labels.push_back(o.label);
  std::string title = AskDialogTitle(q.question, q.header, !labels.empty(), q.multi_select);
  standard::AskAnswer answer{.id = q.id};
  if (labels.empty()) {
    auto typed = hub.Input(ctx, title, "");
    if (!typed) return std::nullopt;
    answer.custom = std::string(base::ascii::TrimSpace(*typed));
  } else if (q.multi_select) {
    std::string placeholder;
    for (const auto& l : labels) placeholder += (placeholder.empty() ? "" : ", ") + l;
    auto typed = hub.Input(ctx, title, placeholder);
    if (!typed) return std::nullopt;
    std::tie(answer.selected, answer.custom) = SplitMultiSelect(*typed, labels);
  } else {
    auto chosen = hub.Select(ctx, title, labels);
    if (!chosen) return std::nullopt;
    answer.selected = {*chosen};
  }
  return answer;
}

}  // namespace

standard::ApprovalResponse ApprovalResponseFor(const base::Context& ctx, UIHub& hub,
                                               const standard::ApprovalRequest& request) {
  standard::ApprovalResponse response{.approval_id = request.id,
                                      .tool_call_id = request.tool_call_id,
                                      .arguments_hash = request.arguments_hash,
                                      .decision = standard::kApprovalReject,
                                      .resolved_at = base::Now()};
  if (request.action == standard::kApprovalActionAskUser || !request.questions.empty()) {
    if (request.questions.empty()) return response;
    std::vector<standard::AskAnswer> answers;
    for (const auto& q : request.questions) {
      auto answer = AskQuestion(ctx, hub, q);
      if (!answer) return response;
      answers.push_back(std::move(*answer));
    }
    response.decision = standard::kApprovalAllow;
    response.scope = standard::kApprovalScopeOnce;
    response.answers = std::move(answers);
    return response;
  }
  std::string title =
      request.tool_name.empty() ? "Allow tool?" : "Allow " + request.tool_name + "?";
  if (hub.Confirm(ctx, title, request.description)) response.decision = standard::kApprovalAllow;
  return response;
}

}  // namespace oru::wire::rpc
