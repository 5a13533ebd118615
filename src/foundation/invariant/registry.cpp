#include "foundation/invariant/registry.h"

#include <algorithm>

#include "base/gofmt.h"

namespace oru::foundation::invariant {

base::Error ViolationError(const Violation& v) {
  return v.err
      .WrapAs(fmt::format("invariant violated by {}: {}: {}", base::Quote(v.package), v.check,
                          v.err.Message()))
      .WithPayload(v);
}

Registry::Registry() : checks_(std::make_shared<const std::vector<Check>>()) {}

base::Result<void> Registry::Register(std::string_view package, std::string_view name,
                                      CheckFunc run) {
  std::string key = fmt::format("{}/{}", package, name);
  if (package.empty() || name.empty()) {
    return base::Errorf("invariant: check {} needs both a package and a name", base::Quote(key));
  }
  if (!run) return base::Errorf("invariant: check {} has no run function", base::Quote(key));

  std::lock_guard lock(mu_);
  if (keys_.contains(key)) {
    return base::Errorf("invariant: check {} is already registered", base::Quote(key));
  }
  auto next = std::make_shared<std::vector<Check>>(*checks_.load());
  next->push_back(Check{std::string(package), std::string(name), std::move(run)});
  checks_.store(std::move(next));
  keys_.insert(std::move(key));
  return base::Ok();
}

base::Result<void> Registry::Observe(const base::Context& ctx,
                                     const standard::EventEnvelope& event) const {
  auto checks = checks_.load();
  std::vector<base::Error> violations;
  for (const auto& check : *checks) {
    auto ok = check.run(ctx, event);
    if (!ok) violations.push_back(ViolationError({check.package, check.name, ok.error()}));
  }
  if (violations.empty()) return base::Ok();
  return base::Error::Join(violations);
}

std::vector<std::string> Registry::Checks() const {
  auto checks = checks_.load();
  std::vector<std::string> keys;
  keys.reserve(checks->size());
  for (const auto& check : *checks) keys.push_back(check.package + "/" + check.name);
  std::sort(keys.begin(), keys.end());
  return keys;
}

base::Result<void> Register(Registry* registry, std::string_view package, std::string_view name,
                            CheckFunc run) {
  if (registry == nullptr) {
    return base::Error::New("invariant: cannot register a check on a nil registry");
  }
  return registry->Register(package, name, std::move(run));
}

base::Result<void> Observe(const Registry* registry, const base::Context& ctx,
                           const standard::EventEnvelope& event) {
  if (registry == nullptr) return base::Ok();
  return registry->Observe(ctx, event);
}

}  // namespace oru::foundation::invariant
