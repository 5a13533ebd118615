// Redaction: no secret reaches a sink. Attributes under credential-like keys lose their value;
// the message and text values lose registered secrets and common credential patterns.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/log/handler.h"

namespace oru::foundation::log {

inline constexpr std::string_view kRedacted = "[REDACTED]";

class Redactor {
 public:
  virtual ~Redactor() = default;
  virtual std::string RedactString(std::string_view text) const = 0;
};

// True when the key names a credential ("Authorization", "X-Api-Key", "db_password"); token
// counts ("input_tokens") are not.
bool IsSensitiveKey(std::string_view key);

class MemoryRedactor : public Redactor {
 public:
  // The registered values, longest first, with the bytes they and the credential patterns'
  // key words begin with, so that a text is checked in one pass.
  struct SecretList {
    std::vector<std::string> values;
    std::array<uint8_t, 256> first{};
  };
  using Secrets = std::shared_ptr<const SecretList>;

  MemoryRedactor();
  // Adds a value (trimmed) to remove from all later texts; values under 4 bytes are ignored.
  void RegisterSecret(std::string_view value);
  std::string RedactString(std::string_view text) const override;

  // The registered values at this moment, longest first; one record is redacted against one
  // snapshot.
  Secrets Snapshot() const;
  // RedactString on a snapshot, rewriting text only where something matched.
  static void RedactInPlace(const SecretList& secrets, std::string& text);

 private:
  mutable std::shared_mutex mu_;
  // Longest first, so that a secret holding a shorter one goes whole. Replaced on every change,
  // so a redaction holds the lock only to take the current list.
  Secrets secrets_;
};

// Applies only the credential patterns; what a chain built without a redactor still uses.
std::shared_ptr<const Redactor> PatternRedactor();

class RedactingHandler : public Handler {
 public:
  // A null redactor still hides values under sensitive keys, in maps too.
  RedactingHandler(std::shared_ptr<Handler> next, std::shared_ptr<const Redactor> redactor);

  bool Enabled(const base::Context& ctx, Level level) const override {
    return next_->Enabled(ctx, level);
  }
  base::Result<void> Handle(const base::Context& ctx, Record record) override;
  std::shared_ptr<Handler> WithAttrs(std::vector<Attr> attrs) override;
  std::shared_ptr<Handler> WithGroup(std::string_view name) override;

 private:
  std::shared_ptr<Handler> next_;
  std::shared_ptr<const Redactor> redactor_;
  const MemoryRedactor* memory_;  // redactor_ when it is one: redacts in place
};

// The attribute as the redacting stage passes it on.
Attr RedactAttr(const Redactor* redactor, Attr attr);

}  // namespace oru::foundation::log
