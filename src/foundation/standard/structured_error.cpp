#include "foundation/standard/structured_error.h"

#include <string_view>
#include <unordered_map>

#include "foundation/standard/json_util.h"

namespace oru::foundation::standard {
namespace {

using Catalogue = std::unordered_map<std::string_view, ErrorClass::Literal>;

// Built once on first use and never changed, so it is read without locking.
const Catalogue& CodeCatalogue() {
  static const Catalogue catalogue = [] {
    Catalogue c;
    for (std::string_view code :
         {"provider.rate_limited", "provider.timeout", "provider.unavailable",
          "provider.network_error", "provider.stream_closed", "provider.partial_stream",
          "tool.timeout", "process.timeout", "process.cancelled"}) {
      c.insert_or_assign(code, kErrorClassTransient);
    }
    for (std::string_view code : {"tool.cas_conflict", "command.conflict", "goal.stale_revision",
                                  "goal.invalid_transition"}) {
      c.insert_or_assign(code, kErrorClassConflict);
    }
    for (std::string_view code : {"process.working_directory",
                                  "goal.not_found",
                                  "goal.invalid_objective",
                                  "goal.invalid_max_rounds",
                                  "goal.invalid_block_reason",
                                  "goal.invalid_edit",
                                  "provider.unauthorized",
                                  "provider.bad_request",
                                  "provider.reasoning_incompatible",
                                  "provider.credential_unavailable",
                                  "provider.model_not_found",
                                  "provider.model_ambiguous",
                                  "provider.content_filter",
                                  "provider.quota_exceeded",
                                  "provider.unsupported_capability",
                                  "tool.not_found",
                                  "tool.invalid_arguments",
                                  "tool.permission_denied",
                                  "tool.panicked",
                                  "tool.execution_uncertain",
                                  "session.corrupt",
                                  "session.not_found",
                                  "session.locked",
                                  "session.migration_failed",
                                  "session.branch_not_found",
                                  "session.node_not_found",
                                  "context.overflow",
                                  "context.compaction_failed",
                                  "context.compaction_skipped",
                                  "memory.embedding_failed",
                                  "memory.dimension_mismatch",
                                  "mcp.tool_not_found",
                                  "mcp.protocol_error",
                                  "standard.invalid_contract",
                                  "security.permission_denied",
                                  "security.approval_required",
                                  "security.approval_rejected",
                                  "sandbox.unavailable",
                                  "sandbox.setup_failed",
                                  "sandbox.violation",
                                  "skill.resource_root_not_found",
                                  "skill.materialize_failed",
                                  "skill.resource_path_escape",
                                  "skill.revision_mismatch"}) {
      c.insert_or_assign(code, kErrorClassPermanent);
    }
    return c;
  }();
  return catalogue;
}

}  // namespace

std::string StructuredError::Error() const {
  return "[" + error_class.String() + "] " + code + ": " + message;
}

bool StructuredError::IsRetryable() const {
  return recovery == kRecoveryRetry || recovery == kRecoveryRefreshRetry;
}

base::Error StructuredError::ToError() const {
  base::Error e = cause ? cause->WrapAs(Error()) : base::Error::New(Error());
  return e.WithPayload(*this);
}

std::string ErrorText(const StructuredError* e) { return e ? e->Error() : std::string(); }

bool IsRetryable(const StructuredError* e) { return e != nullptr && e->IsRetryable(); }

const StructuredError* AsStructured(const base::Error& err) { return err.As<StructuredError>(); }

StructuredError NewStructuredError(ErrorClass error_class, std::string code, std::string message,
                                   RecoveryAction recovery) {
  if (recovery.Empty()) recovery = DefaultRecoveryAction(error_class, code);
  return StructuredError{.error_class = std::move(error_class),
                         .code = std::move(code),
                         .message = std::move(message),
                         .recovery = std::move(recovery)};
}

RecoveryAction DefaultRecoveryAction(const ErrorClass& error_class, std::string_view code) {
  if (error_class == kErrorClassConflict) return kRecoveryRefreshRetry;
  if (error_class == kErrorClassCancelled) return kRecoveryAbort;
  if (error_class == kErrorClassTransient) return kRecoveryRetry;
  if (error_class == kErrorClassPermanent &&
      (code == "provider.unauthorized" || code == "provider.quota_exceeded")) {
    return kRecoveryPauseUser;
  }
  return kRecoveryFail;
}

std::optional<ErrorClass> CanonicalClass(std::string_view code) {
  const auto& catalogue = CodeCatalogue();
  auto it = catalogue.find(code);
  if (it == catalogue.end()) return std::nullopt;
  return ErrorClass(it->second);
}

const base::Error& ErrInvalidContract() {
  static const base::Error err = base::Error::Sentinel(std::string(kCodeInvalidContract));
  return err;
}

using jsonutil::Get;
using jsonutil::Json;

void to_json(Json& j, const StructuredError& v) {
  j = Json{
      {"class", v.error_class}, {"code", v.code}, {"message", v.message}, {"recovery", v.recovery}};
  if (v.retry_after_ms != 0) j["retry_after_ms"] = v.retry_after_ms;
}

void from_json(const Json& j, StructuredError& v) {
  jsonutil::RequireObject(j, "StructuredError");
  Get(j, "class", v.error_class);
  Get(j, "code", v.code);
  Get(j, "message", v.message);
  Get(j, "recovery", v.recovery);
  Get(j, "retry_after_ms", v.retry_after_ms);
}

}  // namespace oru::foundation::standard
