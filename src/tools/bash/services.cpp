/*
 * Adapts the platform's process, terminal and sandbox managers to the service interfaces that the
 * tools call. Calls are forwarded to a manager held by shared pointer, and the adapters keep no
 * other state. Their work is translation: requests are copied or moved into the platform's types,
 * and outcomes that carry an error field become a base::Result. Terminals get a second layer,
 * since those handed out by the manager are wrapped in handles of their own.
 */
#include "tools/bash/services.h"

namespace oru::tools::bash {

namespace {

namespace process = platform::process;
namespace terminal = platform::terminal;

// Shares ownership of the manager, so it lives at least as long as this port. Ids arrive as views
// and are turned into strings for the manager's calls.
class processPort final : public ProcessService {
 public:
  explicit processPort(std::shared_ptr<process::Manager> m) : m_(std::move(m)) {}

  // Moves the request over field by field, so a field added to StartRequest reaches the manager
  // only if it is also copied here. The by-value parameter is what makes the moves possible
  // without touching the caller's object.
  base::Result<sd::ProcessState> Start(const base::Context& ctx, StartRequest r) override {
    process::StartRequest req;
    req.session_id = std::move(r.session_id);
    req.turn_id = std::move(r.turn_id);
    req.command = std::move(r.command);
    req.cwd = std::move(r.cwd);
    req.policy = std::move(r.policy);
    req.requested = std::move(r.requested);
    req.foreground = r.foreground;
    req.shell = std::move(r.shell);
    req.shell_args = std::move(r.shell_args);
    req.live_stdout = std::move(r.live_stdout);
    req.live_stderr = std::move(r.live_stderr);
    auto out = m_->Start(ctx, std::move(req));
    // The manager reports failure inside its outcome; testing that first means a state is returned
    // only for a start without an error.
    if (out.error) return *out.error;
    return out.state;
  }
  bool Wait(const base::Context& ctx, const sd::SessionID& session, std::string_view id) override {
    return m_->Wait(ctx, session, std::string(id));
  }
  base::Result<Output> Read(const sd::SessionID& session, std::string_view id, int64_t offset,
                            int64_t limit) override {
    // A failed read returns from here with the manager's error, so the Output below is built only
    // from a good result.
    auto r = ORU_TRY(m_->Read(session, std::string(id), offset, limit));
    return Output{std::move(r.bytes), std::move(r.state)};
  }
  base::Result<void> Handoff(const sd::SessionID& session, std::string_view id) override {
    return m_->Handoff(session, std::string(id));
  }
  base::Result<void> ArmSettlement(const sd::SessionID& session, std::string_view id) override {
    return m_->ArmSettlement(session, std::string(id));
  }
  base::Result<void> DisarmSettlement(const sd::SessionID& session, std::string_view id) override {
    return m_->DisarmSettlement(session, std::string(id));
  }
  // Gives back the state together with the transition made by the call, or just the error when the
  // outcome holds one.
  base::Result<Change> Terminate(const base::Context& ctx, const sd::SessionID& session,
                                 std::string_view id) override {
    auto out = m_->Terminate(ctx, session, std::string(id));
    if (out.error) return *out.error;
    return Change{std::move(out.state), std::move(out.transition)};
  }

 private:
  std::shared_ptr<process::Manager> m_;
};

// Presents one platform terminal through the tool interface. It shares ownership, so a handle
// still held by a caller keeps the terminal object alive. Several handles may refer to the same
// terminal, because wrap makes a new one for every lookup; handles should be compared by ID, not
// by pointer.
class terminalHandle final : public AgentTerminal {
 public:
  explicit terminalHandle(std::shared_ptr<terminal::Terminal> t) : t_(std::move(t)) {}
  std::string ID() const override { return t_->ID(); }
  base::Result<void> Send(std::string_view text, bool enter) override {
    return t_->Send(text, enter);
  }
  base::Result<void> SendKeys(const std::vector<std::string>& names) override {
    return t_->SendKeys(names);
  }
  std::pair<std::string, bool> Read() override { return t_->Read(); }
  WaitResult WaitFor(const base::Context& ctx, const std::string& pattern,
                     base::Duration timeout) override {
    auto w = t_->WaitFor(ctx, pattern, timeout);
    // Rebuilds the result in the interface's own type; text and error are moved out of the local
    // `w`, which is not used again.
    return {std::move(w.text), w.matched, std::move(w.error)};
  }
  std::string Describe() override { return t_->Describe(); }

 private:
  std::shared_ptr<terminal::Terminal> t_;
};

// Passes null through instead of wrapping it, so a caller can test the result of Get for a missing
// terminal. A handle around null would pass that test and then dereference null on first use.
std::shared_ptr<AgentTerminal> wrap(std::shared_ptr<terminal::Terminal> t) {
  if (!t) return nullptr;
  return std::make_shared<terminalHandle>(std::move(t));
}

class terminalPort final : public TerminalService {
 public:
  explicit terminalPort(std::shared_ptr<terminal::Manager> m) : m_(std::move(m)) {}
  std::vector<std::shared_ptr<AgentTerminal>> List(const sd::SessionID& session) override {
    std::vector<std::shared_ptr<AgentTerminal>> out;
    // The list is iterated by reference so that the pointers can be moved into their handles.
    for (auto& t : m_->List(session)) out.push_back(wrap(std::move(t)));
    return out;
  }
  std::shared_ptr<AgentTerminal> Get(const sd::SessionID& session, const std::string& id) override {
    return wrap(m_->Get(session, id));
  }
  base::Result<void> Kill(const sd::SessionID& session, const std::string& id) override {
    return m_->Kill(session, id);
  }
  // The spec is const and therefore copied, not moved. As with process requests, a new
  // TerminalStart field has to be added to this list to take effect. An error from the manager is
  // returned before any handle is made.
  base::Result<std::shared_ptr<AgentTerminal>> Start(const base::Context& ctx,
                                                     const TerminalStart& s) override {
    terminal::Config c;
    c.session = s.session;
    c.command = s.command;
    c.cwd = s.cwd;
    c.policy = s.policy;
    c.shell = s.shell;
    c.shell_args = s.shell_args;
    c.title = s.title;
    return wrap(ORU_TRY(m_->Start(ctx, c)));
  }

 private:
  std::shared_ptr<terminal::Manager> m_;
};

// The exec side of the ports. The outcome travels on two paths: the returned Result tells success
// from failure, while `result` is filled through the reference, which lets a caller look at output
// even after a failed run.
class sandboxPort final : public SandboxService {
 public:
  explicit sandboxPort(std::shared_ptr<platform::sandbox::SandboxManagerImpl> m)
      : m_(std::move(m)) {}
  base::Result<void> Run(const base::Context& ctx, sd::ExecRequest request,
                         const sd::ExecutionPolicySnapshot& policy,
                         sd::ExecResult& result) override {
    return m_->Run(ctx, std::move(request), policy, result);
  }
  std::string ViolationFragmentSince(base::TimePoint t) const override {
    return m_->ViolationFragmentSince(t);
  }

 private:
  std::shared_ptr<platform::sandbox::SandboxManagerImpl> m_;
};

}  // namespace

// The three factories return interface pointers, since the adapter classes are private to this
// translation unit. The manager is not checked here and must not be null, because the port
// dereferences it on every call.
std::shared_ptr<ProcessService> NewProcessService(std::shared_ptr<process::Manager> manager) {
  return std::make_shared<processPort>(std::move(manager));
}
std::shared_ptr<TerminalService> NewTerminalService(std::shared_ptr<terminal::Manager> manager) {
  return std::make_shared<terminalPort>(std::move(manager));
}
std::shared_ptr<SandboxService> NewSandboxService(
    std::shared_ptr<platform::sandbox::SandboxManagerImpl> manager) {
  return std::make_shared<sandboxPort>(std::move(manager));
}

}  // namespace oru::tools::bash
