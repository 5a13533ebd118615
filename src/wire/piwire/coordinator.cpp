#include "wire/piwire/coordinator.h"

namespace oru::wire::piwire {

standard::RuntimeProjection Coordinator::RuntimeProjection() {
  return projection_ ? projection_() : standard::RuntimeProjection{};
}

void Coordinator::TrackModel(const standard::Model& model) {
  std::lock_guard lk(mu_);
  model_ = model;
  has_model_ = !model.ref.model_id.Empty();
}

standard::Model Coordinator::CurrentModel() {
  std::lock_guard lk(mu_);
  return model_;
}

bool Coordinator::HasModel() {
  std::lock_guard lk(mu_);
  return has_model_;
}

void Coordinator::SetStreaming(bool streaming) {
  std::lock_guard lk(mu_);
  streaming_ = streaming;
}

void Coordinator::SetCompacting(bool compacting) {
  std::lock_guard lk(mu_);
  compacting_ = compacting;
}

bool Coordinator::Compacting() {
  std::lock_guard lk(mu_);
  return compacting_;
}

void Coordinator::SetCompactionReason(std::string reason) {
  std::lock_guard lk(mu_);
  compaction_reason_ = std::move(reason);
}

std::string Coordinator::CompactionReason() {
  std::lock_guard lk(mu_);
  return compaction_reason_.empty() ? "manual" : compaction_reason_;
}

std::optional<SessionEntry> Coordinator::ProjectEntry(const standard::EventEnvelope& env) {
  return EntryFromOruEvent(env);
}

}  // namespace oru::wire::piwire
