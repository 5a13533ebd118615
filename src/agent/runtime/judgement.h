// The outside judges a plugin may install into the runtime: one replaceable holder per judge,
// read at each use and swapped without locks.
#pragma once

#include <atomic>
#include <memory>

#include "foundation/standard/hooks.h"

namespace oru::agent::runtime {

namespace st = foundation::standard;

// A judge behind an atomically replaced reference; a reader sees the old judge or the new one,
// and keeps what it fetched for as long as it holds it.
template <typename Judge>
class judgeHolder {
 public:
  void Set(std::shared_ptr<Judge> judge) { judge_.store(std::move(judge)); }
  std::shared_ptr<Judge> Get() const { return judge_.load(); }

 private:
  std::atomic<std::shared_ptr<Judge>> judge_;
};

struct judgement {
  judgeHolder<st::ContentGuard> guard;
  judgeHolder<st::ProgressScorer> progress;
  judgeHolder<st::ToolRanker> tools;
  judgeHolder<st::UIControlRanker> uiControls;
  judgeHolder<st::BlockerClassifier> blocker;
  judgeHolder<st::FinalResponseClassifier> finalReply;
  judgeHolder<st::AnswerVerifier> answer;
  judgeHolder<st::ApprovalClassifier> approval;
};

}  // namespace oru::agent::runtime
