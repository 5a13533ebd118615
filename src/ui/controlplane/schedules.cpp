// The schedules menu's services: the scheduler's schedules as menu rows, and its three actions.
#include <ctime>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/clock.h"
#include "base/utf8.h"
#include "ui/controlplane/facade.h"
#include "ui/controlplane/menu_texts.h"

namespace oru::ui::controlplane {

namespace db = store::database;

namespace {

constexpr int64_t kScheduleListLimit = 200;
constexpr size_t kPromptLimit = 160;

base::Error SchedulingUnavailable() { return base::Error::New("scheduling is unavailable"); }

// "Mar 7 09:05" in the local zone; month names fixed, whatever the locale.
std::string DateText(base::TimePoint t) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The cast brings the time point to the system clock's own duration, which to_time_t requires.
  const std::time_t tt = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(t));
  std::tm tm{};
  // localtime_r fills the caller's buffer, so concurrent calls don't share a result as they could
  // with localtime.
  localtime_r(&tt, &tm);
  return fmt::format("{} {} {:02}:{:02}", kMonths[tm.tm_mon % 12], tm.tm_mday, tm.tm_hour,
                     tm.tm_min);
}

// Units are truncated, not rounded: 59 minutes 50 seconds reads "59m" and 90 minutes reads "1h".
// Hours run up to 48, so 47 hours stays "47h" while 50 hours becomes 50 / 24, "2d".
std::string Remaining(base::Duration d) {
  using namespace std::chrono;
  if (d < minutes(1)) return "under a minute";
  if (d < hours(1)) return fmt::format("{}m", duration_cast<minutes>(d).count());
  if (d < hours(48)) return fmt::format("{}h", duration_cast<hours>(d).count());
  return fmt::format("{}d", duration_cast<hours>(d).count() / 24);
}

std::string NextLabel(const std::optional<base::TimePoint>& next, base::TimePoint now) {
  if (!next) return "not scheduled";
  const std::string date = DateText(*next);
  // A time that is due or past gets the bare date, so Remaining sees only positive spans.
  if (*next <= now) return date;
  return fmt::format("in {} ({})", Remaining(*next - now), date);
}

// Any mode other than "session" reads as a new session. A session id is shortened to its first 8
// bytes, so "0123456789ab" gives "session 01234567"; a blank id still says that the session
// exists.
std::string TargetLabel(const db::Target& t) {
  if (t.Mode != "session") return "new session";
  const std::string_view id = base::ascii::TrimSpace(t.SessionID);
  if (id.empty()) return "existing session";
  return "session " + std::string(id.substr(0, std::min<size_t>(id.size(), 8)));
}

// Joins the prompt's fields with single spaces so that a prompt of several lines fits one menu
// row. The limit counts characters, not bytes.
std::string PromptLabel(std::string_view prompt) {
  std::string out;
  for (auto f : base::utf8::Fields(prompt)) {
    if (!out.empty()) out += ' ';
    out += f;
  }
  if (base::RuneCount(out) <= kPromptLimit) return out;
  // Steps over 159 characters to find the byte offset of the cut; with the ellipsis the label is
  // exactly 160 characters long.
  size_t i = 0;
  for (size_t k = 0; k < kPromptLimit - 1; ++k) {
    size_t w = 1;
    base::DecodeRune(out, i, &w);
    // Moving at least one byte keeps the loop advancing whatever width the decoder reports.
    i += std::max<size_t>(w, 1);
  }
  return out.substr(0, i) + "…";
}

}  // namespace

// Depends only on its arguments: the caller supplies both the trigger text and the current time,
// so one instant can serve a whole list.
tui::ScheduleMenuItem ScheduleMenuItemOf(const db::Schedule& s, std::string when,
                                         base::TimePoint now) {
  tui::ScheduleMenuItem item;
  item.id = s.ID;
  item.name = std::string(base::utf8::TrimSpace(s.Name));
  if (item.name.empty()) item.name = "Untitled schedule";
  item.when = std::move(when);
  item.next = NextLabel(s.NextRunAt, now);
  item.state = s.Enabled ? "active" : "paused";
  // An enabled schedule whose last status is "failed" reads "active · last failed"; one without a
  // last status shows just the first word.
  if (!s.LastStatus.empty()) item.state += " · last " + s.LastStatus;
  item.target = TargetLabel(s.Target);
  item.prompt = PromptLabel(s.Prompt);
  item.enabled = s.Enabled;
  return item;
}

base::Result<std::vector<tui::ScheduleMenuItem>> Facade::Schedules(const base::Context& ctx) {
  auto svc = app_ ? app_->ScheduleManager() : nullptr;
  if (!svc) return SchedulingUnavailable();
  db::Filter filter;
  // Paused schedules must be listed too, or the menu would offer no row from which to resume them.
  filter.IncludeDisabled = true;
  filter.Limit = kScheduleListLimit;
  auto listed = ORU_TRY(svc->List(ctx, filter));
  // Read once, so that all rows measure their remaining time from the same moment.
  const base::TimePoint now = base::RealClock().Now();
  std::vector<tui::ScheduleMenuItem> out;
  out.reserve(listed.size());
  for (const auto& s : listed) out.push_back(ScheduleMenuItemOf(s, svc->DescribeTrigger(s.Trigger), now));
  return out;
}

base::Result<std::string> Facade::RunScheduleNow(const base::Context& ctx, const std::string& id) {
  auto svc = app_ ? app_->ScheduleManager() : nullptr;
  if (!svc) return SchedulingUnavailable();
  auto run = ORU_TRY(svc->RunNow(ctx, id));
  // The run has only been queued at this point; its outcome is not known here.
  return fmt::format("Run {} queued", run.ID);
}

base::Result<std::string> Facade::SetScheduleEnabled(const base::Context& ctx,
                                                     const std::string& id, bool enabled) {
  auto svc = app_ ? app_->ScheduleManager() : nullptr;
  if (!svc) return SchedulingUnavailable();
  // Only the enabled member is set, and a failed update returns its error before either success
  // message is built.
  ORU_TRY(svc->Update(ctx, id, ScheduleUpdate{.enabled = enabled}));
  return std::string(enabled ? "Schedule resumed" : "Schedule paused");
}

base::Result<void> Facade::DeleteSchedule(const base::Context& ctx, const std::string& id) {
  auto svc = app_ ? app_->ScheduleManager() : nullptr;
  if (!svc) return SchedulingUnavailable();
  return svc->Delete(ctx, id);
}

}  // namespace oru::ui::controlplane
