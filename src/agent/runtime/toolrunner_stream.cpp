#include "agent/runtime/internal/toolrunner_batch.h"

namespace oru::agent::runtime {

namespace {

// Calls are authorised and started as they arrive; Finish answers the rest.
class streamBatch : public StreamingToolBatch {
 public:
  streamBatch(std::shared_ptr<batchRun> b, base::Canceler cancel)
      : b_(std::move(b)), cancel_(std::move(cancel)) {}
  ~streamBatch() override { cancel_(); }

  void Abort() override {
    aborted_ = true;
    cancel_();
  }
  void Submit(const std::string& id, const std::string& name, const base::RawJson& arguments,
              int index) override {
    if (aborted_ || halted_ || err_) return;
    int i = b_->add(id, name, arguments, index);
    auto halt = b_->authorize(i);
    if (!halt) {
      err_ = halt.error();
      return;
    }
    if (*halt) {
      halted_ = true;
      return;
    }
    auto ids = b_->authorizedIndices();
    if (!ids.empty() && ids.back() == i) b_->launch(i);
  }
  base::Result<ToolBatchOutcome> Finish(const std::vector<st::ToolCallContent>& calls,
                                        const std::string& notRunText) override {
    if (err_) {
      cancel_();
      (void)b_->finish({}, "");
      return *err_;
    }
    return b_->finish(calls, notRunText);
  }

 private:
  std::shared_ptr<batchRun> b_;
  base::Canceler cancel_;
  bool aborted_ = false;
  bool halted_ = false;
  std::optional<base::Error> err_;
};

}  // namespace

std::unique_ptr<StreamingToolBatch> ToolRunnerImpl::BeginStreamBatch(
    const base::Context& ctx, const st::RequestID& request, const st::TurnSnapshot& turn,
    const st::CycleSnapshot& cycle) {
  if (opts_.hooks && opts_.hooks->Configured()) return nullptr;
  auto [runCtx, cancel] = base::WithCancel(ctx);
  auto b = std::make_shared<batchRun>(shared_from_this(), ctx, runCtx, request, turn, cycle);
  return std::make_unique<streamBatch>(std::move(b), cancel);
}

}  // namespace oru::agent::runtime
