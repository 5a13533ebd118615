// Secrets in the operating system's key ring: the Secret Service on the session bus. Every call
// runs on a thread of its own and is abandoned after 3 seconds; without a reachable Secret
// Service the key ring is switched off and every operation says so at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "store/credentials/secret_ref.h"
#include "store/credentials/secret_value.h"

namespace oru::store::credentials {

// "secret not found in keyring"
const base::Error& ErrKeyringNotFound();
// "the OS keyring is not used on Linux": no Secret Service is reachable.
const base::Error& ErrKeyringUnused();

// One key ring. Operations may block; callers bound them with the key ring time limit.
class KeyringBackend {
 public:
  virtual ~KeyringBackend() = default;
  // ErrKeyringNotFound when there is no entry.
  virtual base::Result<SecretValue> Get(const std::string& service, const std::string& account) = 0;
  virtual base::Result<void> Set(const std::string& service, const std::string& account,
                                 std::string_view value) = 0;
  // ErrKeyringNotFound when there is no entry.
  virtual base::Result<void> Delete(const std::string& service, const std::string& account) = 0;
};

// The Secret Service through libsecret: entries keyed by the attributes "service" and
// "account", stored in the default collection. Fails with ErrKeyringUnused when the session bus
// has no Secret Service.
std::shared_ptr<KeyringBackend> NewSecretServiceKeyring();

class KeyringResolver {
 public:
  // The Secret Service.
  KeyringResolver();
  explicit KeyringResolver(std::shared_ptr<KeyringBackend> backend);

  base::Result<SecretValue> Resolve(const SecretRef& ref) const;
  // Stores the value unchanged (no line end added).
  base::Result<void> Set(const SecretRef& ref, std::string_view value) const;
  base::Result<void> Delete(const SecretRef& ref) const;

 private:
  std::shared_ptr<KeyringBackend> backend_;
};

// Whether the OS key ring answers: a read of the probe entry succeeds or finds nothing.
bool KeyringAvailable();

namespace internal {
bool keyringAvailableWith(const std::shared_ptr<KeyringBackend>& backend);
}  // namespace internal

}  // namespace oru::store::credentials
