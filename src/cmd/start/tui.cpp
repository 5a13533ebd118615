/*
 * Settles which session the terminal UI shows and runs the UI on it. StartTUI opens the requested
 * or latest session, or creates one, then starts the plugins, selects the branch and checks the
 * workspace before the UI gets control. The service view, the control-plane port and the facade
 * are locals of StartTUI, so the UI may use them only until that call returns.
 */
#include "cmd/start/tui.h"

#include <fmt/format.h>

#include "app/controlplane_port.h"
#include "base/ascii.h"
#include "ui/controlplane/facade.h"
#include "ui/tui/app.h"
#include "ui/tui/services.h"

namespace oru::cmd::start {

namespace {

// The terminal UI's view of the built application.
class appServices : public ui::tui::AppServices {
 public:
  // Borrows the application, which must outlive this object. The accessors dereference Runtime
  // without a check; StartTUI has returned an error before this point if it is null.
  explicit appServices(app::App& a) : a_(a) {}
  standard::CommandService& Commands() override { return a_.Runtime->Commands(); }
  standard::QueryService& Queries() override { return a_.Runtime->Queries(); }
  standard::EventSubscriber& Events() override { return a_.Runtime->Events(); }
  std::string TempDir() override { return a_.PrivateTemp; }
  standard::CodeGraphStatus CodeGraphStatus() override { return a_.CodeGraphStatus(); }

 private:
  app::App& a_;
};

// The session a reference names: the exact id, else the newest session whose id begins with it
// or whose title equals it ignoring case; the reference itself when nothing matches.
std::string resolveSessionReference(const base::Context& ctx, store::session::Manager& sessions,
                                    const std::string& ref) {
  // The exact id is tried before the list, so a session titled like another session's id cannot
  // take its place. A failed lookup counts as no match.
  auto exists = sessions.SessionExists(ctx, standard::SessionID(ref));
  if (exists && *exists) return ref;
  auto listed = sessions.ListSessions(ctx);
  if (!listed) return ref;
  // The first hit wins, so "newest" rests on the order ListSessions returns. Id prefix and title
  // are tested together for each session: a newer title match beats an older prefix match. An
  // empty reference would match the first entry, so callers pass a non-empty one.
  for (const auto& s : *listed) {
    if (s.id.String().starts_with(ref) || base::ascii::EqualFold(s.title, ref)) {
      return s.id.String();
    }
  }
  return ref;
}

}  // namespace

base::Result<void> StartTUI(const base::Context& ctx, App& start, const TUIRequest& request) {
  app::App& a = start.Application();
  if (!a.Sessions || !a.Runtime) return base::Error::New("the application has no agent runtime");
  std::string ref = request.Session;
  // An explicit session takes precedence over --continue. If the list is empty or cannot be read,
  // ref stays empty and a new session is created below.
  if (ref.empty() && request.Continue) {
    if (auto listed = a.Sessions->ListSessions(ctx); listed && !listed->empty()) {
      ref = listed->front().id.String();
    }
  }
  store::session::HandlePtr handle;
  if (!ref.empty()) {
    ref = resolveSessionReference(ctx, *a.Sessions, ref);
    auto opened = a.Sessions->OpenSessionContext(ctx, standard::SessionID(ref));
    if (!opened) return base::Errorf("open session failed: {}", opened.error());
    handle = *opened;
  } else {
    auto created = a.Sessions->CreateSession(ctx, "Oru Session");
    if (!created) return base::Errorf("create session failed: {}", created.error());
    handle = *created;
    // Only a new session is bound here. An existing one keeps its binding, which
    // CheckSessionWorkspace compares further down.
    if (auto bound = a.BindLaunchWorkspace(handle->ID()); !bound) {
      return base::Errorf("bind session to workspace: {}", bound.error());
    }
  }
  const standard::SessionID session = handle->ID();
  auto stop_plugins = start.startPlugins(ctx, session);
  // Stops the plugins on every return from here on, including a failed branch or workspace check.
  // The function must not be empty, since calling an empty one would throw out of the destructor.
  struct Stop {
    std::function<void()> fn;
    ~Stop() { fn(); }
  } stop{stop_plugins};
  ORU_TRY(selectSessionBranch(ctx, handle.get(), request.Branch));
  ORU_TRY(a.CheckSessionWorkspace(session));
  appServices services(a);
  auto port = app::NewControlPlaneApp(a);
  // The facade works on a raw pointer, so port is declared first and destroyed after it.
  ui::controlplane::Facade facade(port.get());
  ui::tui::StartOptions options;
  options.session = session;
  options.settings = &facade;
  options.drafts = &facade;
  options.browser = &facade;
  if (port->ScheduleManager()) options.schedules = &facade;
  // The picker opens only when --resume comes without --session; a session is open behind it
  // either way.
  options.open_session_picker = request.Resume && request.Session.empty();
  return ui::tui::StartTUI(ctx, services, options);
}

}  // namespace oru::cmd::start
