// A resolved secret. Its text form is always "[REDACTED]", so printing or logging one never shows
// the secret; the bytes are wiped when the value is destroyed.
#pragma once

#include <cstddef>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace oru::store::credentials {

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

}  // namespace oru::store::credentials

template <>
struct fmt::formatter<oru::store::credentials::SecretValue> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const oru::store::credentials::SecretValue&, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format("[REDACTED]", ctx);
  }
};
