// An optional value kept on the heap and shared between copies until one of them is changed
// (copy on write). It reads like std::optional, costs one pointer when empty, and a copy costs
// a reference count instead of a deep copy, so large immutable records (message texts, tool
// outputs) are held once however many states, trees and views hold them.
//
// Non-const access (operator->, operator*, value(), emplace) first makes the value this
// object's own, so changing a copy never changes the original. Do not keep a reference taken
// through non-const access across a copy of the same object: the copy shares what it points at.
#pragma once

#include <atomic>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace oru::base {

template <typename T>
class Cow {
 public:
  using value_type = T;

  Cow() noexcept = default;
  Cow(std::nullopt_t) noexcept {}                         // NOLINT: reads like optional
  Cow(const T& value) : rep_(new Rep{1, value}) {}        // NOLINT
  Cow(T&& value) : rep_(new Rep{1, std::move(value)}) {}  // NOLINT
  Cow(const std::optional<T>& value) {                    // NOLINT
    if (value) rep_ = new Rep{1, *value};
  }
  Cow(std::optional<T>&& value) {  // NOLINT
    if (value) rep_ = new Rep{1, std::move(*value)};
  }
  Cow(const Cow& other) noexcept : rep_(other.rep_) {
    if (rep_) rep_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  Cow(Cow&& other) noexcept : rep_(std::exchange(other.rep_, nullptr)) {}
  ~Cow() { Release(); }

  Cow& operator=(const Cow& other) noexcept {
    if (other.rep_) other.rep_->refs.fetch_add(1, std::memory_order_relaxed);
    Release();
    rep_ = other.rep_;
    return *this;
  }
  Cow& operator=(Cow&& other) noexcept {
    if (this != &other) {
      Release();
      rep_ = std::exchange(other.rep_, nullptr);
    }
    return *this;
  }
  Cow& operator=(std::nullopt_t) noexcept {
    reset();
    return *this;
  }
  Cow& operator=(const T& value) { return *this = Cow(value); }
  Cow& operator=(T&& value) { return *this = Cow(std::move(value)); }

  bool has_value() const noexcept { return rep_ != nullptr; }
  explicit operator bool() const noexcept { return rep_ != nullptr; }

  const T& operator*() const& noexcept { return rep_->value; }
  T& operator*() & { return Own(); }
  const T* operator->() const noexcept { return &rep_->value; }
  T* operator->() { return &Own(); }
  const T& value() const& {
    if (!rep_) throw std::bad_optional_access();
    return rep_->value;
  }
  T& value() & {
    if (!rep_) throw std::bad_optional_access();
    return Own();
  }
  template <typename U>
  T value_or(U&& fallback) const& {
    return rep_ ? rep_->value : static_cast<T>(std::forward<U>(fallback));
  }

  template <typename... Args>
  T& emplace(Args&&... args) {
    Release();
    rep_ = new Rep{1, T(std::forward<Args>(args)...)};
    return rep_->value;
  }
  void reset() noexcept {
    Release();
    rep_ = nullptr;
  }

  // The value as an independent optional.
  std::optional<T> ToOptional() const {
    return rep_ ? std::optional<T>(rep_->value) : std::nullopt;
  }

  friend bool operator==(const Cow& a, const Cow& b) {
    if (a.rep_ == b.rep_) return true;
    if (!a.rep_ || !b.rep_) return false;
    return a.rep_->value == b.rep_->value;
  }
  friend bool operator==(const Cow& a, std::nullopt_t) noexcept { return !a.rep_; }

 private:
  struct Rep {
    std::atomic<long> refs;
    T value;
  };

  void Release() noexcept {
    if (rep_ && rep_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete rep_;
  }
  // The value, made this object's own first when another copy shares it.
  T& Own() {
    if (rep_->refs.load(std::memory_order_acquire) != 1) {
      Rep* own = new Rep{1, rep_->value};
      Release();
      rep_ = own;
    }
    return rep_->value;
  }

  Rep* rep_ = nullptr;
};

}  // namespace oru::base
