// Failures an agent, a front end or a model has to react to: class, dotted code, message and
// recovery action. A StructuredError rides on a base::Error as its typed payload (ToError), so
// it is found again through any later wraps (AsStructured).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "foundation/standard/typed_string.h"

namespace oru::foundation::standard {

using ErrorClass = TypedString<struct ErrorClassTag>;
inline constexpr ErrorClass::Literal kErrorClassTransient{"transient"};
inline constexpr ErrorClass::Literal kErrorClassPermanent{"permanent"};
inline constexpr ErrorClass::Literal kErrorClassConflict{"conflict"};
inline constexpr ErrorClass::Literal kErrorClassCancelled{"cancelled"};
inline constexpr ErrorClass::Literal kErrorClassUnknown{"unknown"};

using RecoveryAction = TypedString<struct RecoveryActionTag>;
inline constexpr RecoveryAction::Literal kRecoveryFail{"fail"};
inline constexpr RecoveryAction::Literal kRecoveryRetry{"retry"};
inline constexpr RecoveryAction::Literal kRecoveryRefreshRetry{"refresh_retry"};
inline constexpr RecoveryAction::Literal kRecoverySwitchModel{"switch_model"};
inline constexpr RecoveryAction::Literal kRecoveryReturnToModel{"return_to_model"};
inline constexpr RecoveryAction::Literal kRecoveryPauseUser{"pause_user"};
inline constexpr RecoveryAction::Literal kRecoveryAbort{"abort"};

// Codes this package itself reports; the full catalogue is behind CanonicalClass.
inline constexpr std::string_view kCodeInvalidContract = "standard.invalid_contract";
inline constexpr std::string_view kCodeCommandConflict = "command.conflict";
inline constexpr std::string_view kCodeCommandRejected = "command.rejected";
inline constexpr std::string_view kCodeGoalStaleRevision = "goal.stale_revision";
inline constexpr std::string_view kCodeGoalInvalidTransition = "goal.invalid_transition";
inline constexpr std::string_view kCodeGoalNotFound = "goal.not_found";
inline constexpr std::string_view kCodeGoalInvalidObjective = "goal.invalid_objective";
inline constexpr std::string_view kCodeGoalInvalidMaxRounds = "goal.invalid_max_rounds";
inline constexpr std::string_view kCodeGoalInvalidBlockReason = "goal.invalid_block_reason";
inline constexpr std::string_view kCodeGoalInvalidEdit = "goal.invalid_edit";

struct StructuredError {
  ErrorClass error_class;
  std::string code;
  std::string message;
  RecoveryAction recovery;
  int64_t retry_after_ms = 0;        // 0: the peer asked for no delay
  std::optional<base::Error> cause;  // in memory only, never serialised

  // "[class] code: message".
  std::string Error() const;
  // The underlying error, or null.
  const base::Error* Unwrap() const { return cause ? &*cause : nullptr; }
  // True for "retry" and "refresh_retry".
  bool IsRetryable() const;
  // A base::Error with the text form as message, the cause (if any) as its cause and this
  // record as payload.
  base::Error ToError() const;

  bool operator==(const StructuredError&) const = default;
};

// Absent errors: empty text, not retryable.
std::string ErrorText(const StructuredError* e);
bool IsRetryable(const StructuredError* e);

// The StructuredError carried anywhere along the chain of err, or null.
const StructuredError* AsStructured(const base::Error& err);

// A new error without cause; an empty recovery becomes DefaultRecoveryAction(class, code).
StructuredError NewStructuredError(ErrorClass error_class, std::string code, std::string message,
                                   RecoveryAction recovery = RecoveryAction());

RecoveryAction DefaultRecoveryAction(const ErrorClass& error_class, std::string_view code);

// The catalogue's class of a code, or nothing when the code is not catalogued.
std::optional<ErrorClass> CanonicalClass(std::string_view code);

// The package's contract error, text "standard.invalid_contract"; every validation of a shared
// record wraps it, so callers test for it with Is().
const base::Error& ErrInvalidContract();

void to_json(nlohmann::json& j, const StructuredError& v);
void from_json(const nlohmann::json& j, StructuredError& v);

}  // namespace oru::foundation::standard
