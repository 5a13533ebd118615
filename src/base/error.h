// Errors as values: a message chain with wrapping, sentinel identity that survives wrapping,
// typed payloads found through wraps, and joined errors.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace oru::base {

class Error {
 public:
  // A plain error with this message.
  static Error New(std::string message);
  // A sentinel: compare with Is(); keep it in a function-local static or a global.
  static Error Sentinel(std::string message) { return New(std::move(message)); }
  // Several causes in one error (shut-down paths). Empty errors in the list are skipped; the
  // text is the causes' texts joined by newlines.
  static Error Join(const std::vector<Error>& errors);

  // "step: <message>" with this error as the cause.
  [[nodiscard]] Error Wrap(std::string_view step) const;
  // A new error with a caller-built message and this error as the cause.
  [[nodiscard]] Error WrapAs(std::string message) const;
  // The same message with a typed payload attached; As<T>() finds it through later wraps.
  template <typename T>
  [[nodiscard]] Error WithPayload(T payload) const {
    return AttachPayload(std::type_index(typeid(T)), std::make_shared<const T>(std::move(payload)));
  }

  const std::string& Message() const;
  // True when this error, or any cause through wraps and joins, is that sentinel.
  bool Is(const Error& target) const;
  // The first payload of type T along the chain, or null.
  template <typename T>
  const T* As() const {
    return static_cast<const T*>(FindPayload(std::type_index(typeid(T))));
  }
  // The direct causes (one for a wrap, several for a join).
  std::vector<Error> Causes() const;

  bool operator==(const Error& other) const { return node_ == other.node_; }

  struct Node;

 private:
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  Error AttachPayload(std::type_index type, std::shared_ptr<const void> payload) const;
  const void* FindPayload(std::type_index type) const;

  std::shared_ptr<const Node> node_;

  template <typename... Args>
  friend Error Errorf(fmt::format_string<Args...> format, Args&&... args);
  static Error Formatted(std::string message, std::vector<Error> causes);
};

template <typename T>
using Expected = std::expected<T, Error>;

// Result<T> is std::expected<T, Error> that an Error converts to, so `return err;` works.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(Error e) : std::expected<T, Error>(std::unexpect, std::move(e)) {}     // NOLINT
  Result(std::expected<T, Error> e) : std::expected<T, Error>(std::move(e)) {}  // NOLINT
};

// Success of a Result<void>.
inline Result<void> Ok() { return {}; }

namespace detail {
template <typename A>
void CollectCause(std::vector<Error>& out, const A& arg) {
  if constexpr (std::is_same_v<std::decay_t<A>, Error>) out.push_back(arg);
}
}  // namespace detail

// Formats a message; every Error among the arguments becomes a cause, like "%w".
template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  std::vector<Error> causes;
  (detail::CollectCause(causes, args), ...);
  return Error::Formatted(fmt::format(format, std::forward<Args>(args)...), std::move(causes));
}

namespace detail {
// Writes "file:line: ORU_MUST(expr) failed: <error>" to stderr and aborts.
[[noreturn]] void MustFailed(const Error& error, const char* expr, const char* file, int line);
}  // namespace detail

}  // namespace oru::base

template <>
struct fmt::formatter<oru::base::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const oru::base::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};

// Propagates the error of a Result expression; yields its value otherwise.
#define ORU_TRY(expr)                                                                    \
  ({                                                                                     \
    auto&& oru_try_result_ = (expr);                                                     \
    if (!oru_try_result_) return ::oru::base::Error(std::move(oru_try_result_).error()); \
    std::move(oru_try_result_).value();                                                  \
  })

// For a Result that cannot hold an error: yields its value; an error there is a broken
// assumption, written to stderr with where it happened before the program aborts.
#define ORU_MUST(expr)                                                                      \
  ({                                                                                        \
    auto&& oru_must_result_ = (expr);                                                       \
    if (!oru_must_result_) {                                                                \
      ::oru::base::detail::MustFailed(oru_must_result_.error(), #expr, __FILE__, __LINE__); \
    }                                                                                       \
    std::move(oru_must_result_).value();                                                    \
  })
