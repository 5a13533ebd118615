// Model resolution for the runtime and the capability manager, and the one model call of
// long-term memory, over the provider registry and its model catalogue.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "agent/runtime/ports.h"
#include "model/capability/capability.h"
#include "model/registry/providers/registry.h"

namespace oru::ports {

namespace st = foundation::standard;

class ModelAdapter : public agent::runtime::ModelCatalog,
                     public model::capability::ModelPort,
                     public model::capability::ConfigView {
 public:
  using DefaultModelFunc = std::function<st::ModelRef()>;
  using CredentialCheck = std::function<base::Result<void>(const st::ProviderID&)>;

  // default_model_fn, when set, wins over default_model so that a changed default applies
  // without a restart.
  static base::Result<std::shared_ptr<ModelAdapter>> New(
      std::shared_ptr<model::registry::providers::Registry> reg, st::ModelRef default_model,
      DefaultModelFunc default_model_fn, uint64_t revision);

  // Called once during start-up, before any other use.
  void SetCredentialFailure(CredentialCheck check) { credential_failure_ = std::move(check); }

  base::Result<model::capability::ResolvedModel> Resolve(const base::Context& ctx,
                                                         const st::ModelRef& ref) override;
  base::Result<st::Model> ResolveModel(const base::Context& ctx, const st::ModelRef& ref) override;
  base::Result<st::Model> DefaultModel(const base::Context& ctx) override;
  st::ModelRef EffectiveModel() override;
  uint64_t Revision() override { return revision_; }

 private:
  ModelAdapter(std::shared_ptr<model::registry::providers::Registry> reg, st::ModelRef def,
               DefaultModelFunc fn, uint64_t revision)
      : reg_(std::move(reg)),
        default_model_(std::move(def)),
        default_model_fn_(std::move(fn)),
        revision_(revision) {}

  std::shared_ptr<model::registry::providers::Registry> reg_;
  st::ModelRef default_model_;
  DefaultModelFunc default_model_fn_;
  uint64_t revision_;
  CredentialCheck credential_failure_;
};

// Memory's model call: one system and one user text in, the whole answer as text out.
class ModelInvoker {
 public:
  static base::Result<std::shared_ptr<ModelInvoker>> New(
      std::shared_ptr<model::registry::providers::Registry> providers, st::ModelRef model);

  base::Result<std::string> Invoke(const base::Context& ctx, std::string_view system,
                                   std::string_view prompt, int64_t max_tokens);

 private:
  ModelInvoker(std::shared_ptr<model::registry::providers::Registry> p, st::ModelRef m)
      : providers_(std::move(p)), model_(std::move(m)) {}

  std::shared_ptr<model::registry::providers::Registry> providers_;
  st::ModelRef model_;
};

// The output cap of a memory call: a small request is raised to the model's own limit, up to
// 32768; a larger one is held to the model's limit. A model without a limit keeps the request.
int64_t MemoryOutputCap(int64_t requested, int64_t model_max_output);

}  // namespace oru::ports
