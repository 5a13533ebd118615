// The outside judges a plugin may install into the runtime: one replaceable holder per judge,
// read at each use and swapped while readers go on.
#pragma once

#include <memory>
#include <mutex>

#include "foundation/standard/hooks.h"

namespace oru::agent::runtime {

namespace st = foundation::standard;

// A judge behind a replaceable reference; a reader sees the old judge or the new one, and keeps
// what it fetched for as long as it holds it. A mutex, not std::atomic<std::shared_ptr>: this
// libstdc++ ends a load with a relaxed unlock, so a load and the next store race.
template <typename Judge>
class judgeHolder {
 public:
  void Set(std::shared_ptr<Judge> judge) {
    std::unique_lock lk(mu_);
    judge_.swap(judge);
    lk.unlock();  // the old judge goes after the lock is free
  }
  std::shared_ptr<Judge> Get() const {
    std::lock_guard lk(mu_);
    return judge_;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<Judge> judge_;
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
