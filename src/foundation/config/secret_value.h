// A resolved secret. Its text form is always "[REDACTED]", so printing or logging one never shows
// the secret; the bytes are wiped when the value is destroyed.
#pragma once

#include <cstddef>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/error.h"
#include "foundation/config/secret_ref.h"

namespace oru::base {
class Context;
}  // namespace oru::base

namespace oru::foundation::config {

class SecretValue {
 public:
  // An absent value.
  SecretValue() = default;
  explicit SecretValue(std::string_view bytes);
  SecretValue(SecretValue&& other) noexcept;
  SecretValue& operator=(SecretValue&& other) noexcept;
  SecretValue(const SecretValue&) = delete;
  SecretValue& operator=(const SecretValue&) = delete;
  ~SecretValue() { Destroy(); }

  // Always "[REDACTED]".
  std::string String() const { return "[REDACTED]"; }
  // A fresh copy of the secret; empty when the value is absent, empty or destroyed.
  std::string Bytes() const;
  // Overwrites the buffer with zero bytes and drops it; later calls do nothing.
  void Destroy();

 private:
  std::unique_ptr<char[]> data_;
  size_t size_ = 0;
};

inline std::ostream& operator<<(std::ostream& os, const SecretValue& v) { return os << v.String(); }

// What the configuration is handed to read secrets.
class SecretResolver {
 public:
  virtual ~SecretResolver() = default;
  virtual base::Result<SecretValue> Resolve(const base::Context& ctx, const SecretRef& ref) = 0;
};

// What the configuration writer is handed to keep a key under its reference.
class SecretWriter {
 public:
  virtual ~SecretWriter() = default;
  virtual base::Result<void> Set(const SecretRef& ref, std::string_view value) const = 0;
};

}  // namespace oru::foundation::config

template <>
struct fmt::formatter<oru::foundation::config::SecretValue> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const oru::foundation::config::SecretValue&, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format("[REDACTED]", ctx);
  }
};
