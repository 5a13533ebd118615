// Asking the user through the durable approval channel: a question is an approval request of
// action "ask_user", its answer the matching resolution.
#pragma once

#include <memory>

#include "ports/session_adapter.h"
#include "ports/session_gates.h"
#include "tools/context.h"

namespace oru::ports {

class AskPorts : public tools::Asker {
 public:
  explicit AskPorts(std::shared_ptr<SessionAdapter> sessions) : sessions_(std::move(sessions)) {}

  base::Result<tools::AskResult> Ask(const base::Context& ctx,
                                     const tools::AskRequest& request) override;
  base::Result<std::vector<tools::AskQuestionStatus>> QuestionStatus(
      const base::Context& ctx, const st::SessionID& session,
      std::string_view question_id) override;
  // Drops the session's gate once its subagent is released.
  void Forget(const st::SessionID& session);

 private:
  base::Result<void> openPrompt(const base::Context& ctx, const st::SessionID& session);
  void expirePrompt(const st::ApprovalRequest& request);

  std::shared_ptr<SessionAdapter> sessions_;
  SessionGates gates_;
};

// The description of a question request: the first question, headed when it has a header, and
// the count of the others.
std::string DescribeQuestions(const std::vector<st::AskQuestion>& questions);

}  // namespace oru::ports
