// The small session view JSON mode hands to its translator.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "wire/piwire/translator.h"

namespace oru::wire::piwire {

class Coordinator : public SessionCoordinator {
 public:
  // projection reads the session's live runtime view; it locks itself.
  explicit Coordinator(std::function<standard::RuntimeProjection()> projection)
      : projection_(std::move(projection)) {}

  standard::RuntimeProjection RuntimeProjection() override;
  void TrackModel(const standard::Model& model) override;
  standard::Model CurrentModel() override;
  bool HasModel();
  void SetStreaming(bool streaming) override;
  void SetCompacting(bool compacting) override;
  bool Compacting();
  void SetCompactionReason(std::string reason);
  // The set reason, or "manual".
  std::string CompactionReason() override;
  std::optional<SessionEntry> ProjectEntry(const standard::EventEnvelope& env) override;

 private:
  std::function<standard::RuntimeProjection()> projection_;
  std::mutex mu_;
  standard::Model model_;
  bool has_model_ = false;
  bool streaming_ = false;
  bool compacting_ = false;
  std::string compaction_reason_;
};

}  // namespace oru::wire::piwire
