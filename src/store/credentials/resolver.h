// Resolution of secret references: one resolver per source and the AggregateResolver that
// dispatches on the source. Every Resolve reads the source anew; nothing is cached and nothing
// is logged.
#pragma once

#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "foundation/standard/policy.h"
#include "store/credentials/keyring.h"
#include "store/credentials/sandbox.h"
#include "store/credentials/secret_ref.h"
#include "store/credentials/secret_value.h"

namespace oru::store::credentials {

// Limits of the sources.
inline constexpr size_t kMaxSecretFileBytes = 65536;
inline constexpr size_t kMaxCommandOutputBytes = 65536;
inline constexpr base::Duration kCommandTimeout = std::chrono::seconds(5);

class EnvResolver {
 public:
  base::Result<SecretValue> Resolve(const SecretRef& ref) const;
};

class FileResolver {
 public:
  base::Result<SecretValue> Resolve(const SecretRef& ref) const;
  // Writes the value and one "\n", 0600, in a folder created 0700.
  base::Result<void> Set(const SecretRef& ref, std::string_view value) const;
  base::Result<void> Delete(const SecretRef& ref) const;
};

class CommandResolver {
 public:
  // Runs commands through manager under the fixed unconfined full-access policy.
  explicit CommandResolver(std::shared_ptr<SandboxManager> manager);

  base::Result<SecretValue> Resolve(const base::Context& ctx, const SecretRef& ref) const;

 private:
  std::shared_ptr<SandboxManager> manager_;
  foundation::standard::ExecutionPolicySnapshot policy_;
};

// A command resolver over a bare sandbox manager of its own.
CommandResolver NewCommandResolver();

class AggregateResolver final : public SecretResolver, public SecretWriter {
 public:
  AggregateResolver(EnvResolver env, KeyringResolver keyring, CommandResolver command,
                    FileResolver file);

  // Every operation validates the reference first and returns that error unchanged.
  base::Result<SecretValue> Resolve(const base::Context& ctx, const SecretRef& ref) override;
  // Only the file and key ring sources are writable.
  base::Result<void> Set(const SecretRef& ref, std::string_view value) const override;
  base::Result<void> Delete(const SecretRef& ref) const;

 private:
  EnvResolver env_;
  KeyringResolver keyring_;
  CommandResolver command_;
  FileResolver file_;
};

AggregateResolver NewDefaultResolver();

}  // namespace oru::store::credentials
