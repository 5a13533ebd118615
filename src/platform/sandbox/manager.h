// The one door through which child processes start: judged by the execution policy, given the
// egress proxy and a minimal environment, confined by the platform backend (or run with the
// policy alone when none is available), audited, with the refusals of the run shown to the
// model beside its output.
#pragma once

#include <atomic>
#include <map>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "foundation/log/base_logger.h"
#include "foundation/standard/sandbox.h"
#include "platform/sandbox/exec_policy.h"
#include "platform/sandbox/process.h"
#include "platform/sandbox/violations.h"

namespace oru::platform::sandbox {

// The loopback proxy that serves one command's network policy.
struct ProxyEndpoint {
  int port = 0;  // 0: no proxy serves this policy
  std::string token;
  // The proxy's Unix socket, reached from inside a network namespace through the relay.
  std::string unix_socket;
  std::string trust_bundle;
};

// The per-policy proxies; the egress package supplies the real pool.
class EgressPool {
 public:
  virtual ~EgressPool() = default;
  virtual base::Result<ProxyEndpoint> Ensure(const ExecutionPolicySnapshot& policy) = 0;
  // The credential handling of a child's variables: the changed map and the names to withhold.
  virtual std::pair<std::map<std::string, std::string>, std::vector<std::string>>
  ApplyCredentialEnvironment(std::map<std::string, std::string> env, bool /*proxied*/) {
    return {std::move(env), {}};
  }
  virtual void Close() = 0;
  // Variables configured "mask" although no inject host could ever get them back.
  virtual std::vector<std::string> MaskedWithoutInjectHosts() const { return {}; }
};

// Proxy and trust variables for a child (the proxy URL carries the token as password).
std::map<std::string, std::string> ProxyEnvironmentVariables(int port,
                                                             const std::string& trust_bundle,
                                                             const std::string& token);

// Confines commands on this machine.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual SandboxType Type() const = 0;
  // What the confinement is made with (programs, kernel features), to tell a probe's verdict
  // still holds; empty when that cannot be told.
  virtual std::string Fingerprint() const { return ""; }
  // dry: only say what would run; nothing is created on disk.
  virtual base::Result<PreparedCommand> Prepare(const ExecRequest& req,
                                                const ExecutionPolicySnapshot& policy,
                                                const ProxyEndpoint& proxy, bool dry) = 0;
};

struct ManagerOptions {
  foundation::log::BaseLogger logger = foundation::log::Default();
  // Absent: detection found none; commands under managed enforcement run policy-only.
  std::shared_ptr<Backend> backend;
  // Why there is no backend, when there is none.
  std::string unavailable_reason;
  // Detection still under way: its backend (or why there is none) is taken when first needed,
  // in place of backend and unavailable_reason.
  std::function<std::pair<std::shared_ptr<Backend>, std::string>()> detect;
  std::shared_ptr<EgressPool> egress;
  // Desktop helpers (open a URL, the clipboard) keep the display variables.
  bool host_integration = false;
};

struct ProbeCheck {
  std::string name;
  std::string status;  // "pass", "fail" or "skip"
  std::string detail;
};

struct ProbeReport {
  std::vector<ProbeCheck> checks;
  std::vector<std::string> residual;  // ways around the sandbox that remain here
  bool Passed() const;
};

struct PreflightWarning {
  std::string check;
  std::string warning;
};

struct PreflightReport {
  SandboxType backend;
  base::TimePoint checked;
  std::vector<PreflightWarning> warnings;
};

class SandboxManagerImpl final : public foundation::standard::SandboxManager,
                                 public std::enable_shared_from_this<SandboxManagerImpl> {
 public:
  // Judges, prepares and creates the process; the caller starts it.
  base::Result<std::shared_ptr<Process>> Spawn(const base::Context& ctx, ExecRequest req,
                                               const ExecutionPolicySnapshot& policy);
  base::Result<void> Run(const base::Context& ctx, ExecRequest req,
                         const ExecutionPolicySnapshot& policy, ExecResult& result) override;
  base::Result<void> Close();
  // The backend a command would get; a dry preparation that leaves nothing behind.
  base::Result<SandboxType> Type(const ExecutionPolicySnapshot& policy);
  void MarkUnavailable(const std::string& reason);
  std::optional<std::string> UnavailableReason() const;
  ViolationStore& Violations() { return violations_; }
  std::string ViolationFragmentSince(base::TimePoint t) const;

  // Real commands through the whole spawn path: writes in every write root must work, writes
  // under a denied root, reads of a read-denied root and a connection to a loopback listener of
  // the host must fail.
  ProbeReport BuildProbeReport(const base::Context& ctx, const ExecutionPolicySnapshot& policy);
  // Fails on the first failed check. A pass is remembered in the data folder for a day, for the
  // same policy and the same backend, and not probed again meanwhile.
  base::Result<void> Probe(const base::Context& ctx, const ExecutionPolicySnapshot& policy);
  PreflightReport Preflight(const base::Context& ctx, const ExecutionPolicySnapshot& policy);
  std::vector<PreflightWarning> Warnings() const;

 private:
  friend class Process;
  friend std::shared_ptr<SandboxManagerImpl> NewSandboxManager(ManagerOptions options);
  explicit SandboxManagerImpl(ManagerOptions options);
  void forget(const Process* p);
  void audit(const ExecutionPolicySnapshot& policy, const SandboxType& type, const std::string& cwd,
             const Decision& decision, const RequestedPermissions& requested, int exit_code,
             base::Duration duration, bool timeout) const;

  // The backend, once detection has answered; null when there is none.
  const std::shared_ptr<Backend>& backend() const;

  ManagerOptions options_;
  mutable std::once_flag detected_;
  ExecPolicy policy_;
  std::mutex mu_;
  std::set<std::shared_ptr<Process>> processes_;
  ViolationStore violations_{256};
  mutable std::atomic<std::shared_ptr<const std::string>> unavailable_;
  std::atomic<bool> degraded_notice_{false};
  // The last answers of Type: the settings ask again and again for the same few policies.
  std::mutex type_mu_;
  std::vector<std::pair<ExecutionPolicySnapshot, SandboxType>> types_;
};

std::shared_ptr<SandboxManagerImpl> NewSandboxManager(ManagerOptions options);

// Runs a desktop helper (opening a URL, the clipboard) unconfined, with a 10 s limit.
base::Result<void> RunHostIntegration(const base::Context& ctx, const std::string& program,
                                      std::vector<std::string> args, std::string stdin_data);
base::Result<std::string> RunHostIntegrationOutput(const base::Context& ctx,
                                                   const std::string& program,
                                                   std::vector<std::string> args);

namespace internal {
// The first write root named "oru-sandbox-*", or empty.
std::string policyPrivateTemp(const ExecutionPolicySnapshot& policy);
// Checks that passed in the last day, by key, in the sandbox state folder beside the probes.
bool passedRecently(const std::string& key);
void rememberPassed(const std::string& key);
}  // namespace internal

}  // namespace oru::platform::sandbox
