#include "foundation/config/secret_value.h"

#include <cstring>
#include <utility>

namespace oru::foundation::config {

SecretValue::SecretValue(std::string_view bytes) : size_(bytes.size()) {
  if (size_ == 0) return;
  data_ = std::make_unique<char[]>(size_);
  std::memcpy(data_.get(), bytes.data(), size_);
}

SecretValue::SecretValue(SecretValue&& other) noexcept
    : data_(std::move(other.data_)), size_(std::exchange(other.size_, 0)) {}

SecretValue& SecretValue::operator=(SecretValue&& other) noexcept {
  if (this != &other) {
    Destroy();
    data_ = std::move(other.data_);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

std::string SecretValue::Bytes() const {
  if (!data_) return {};
  return std::string(data_.get(), size_);
}

void SecretValue::Destroy() {
  if (data_) explicit_bzero(data_.get(), size_);
  data_.reset();
  size_ = 0;
}

}  // namespace oru::foundation::config
