// The state behind the jobs panel, the task modal, the session tree and the artifact viewer,
// and the texts of those modals.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "foundation/standard/ids.h"
#include "foundation/standard/process_state.h"
#include "foundation/standard/session.h"
#include "ui/tui/memory_jobs.h"
#include "ui/tui/ui_styles.h"

namespace oru::ui::tui {

namespace standard = foundation::standard;

struct JobsModel {
  int selected_idx = 0;  // -1 when focusing found no job
  std::optional<JobDetail> detail;  // while loading it holds only the id
  std::optional<base::Error> detail_err;
  std::string detail_err_id;
  bool detail_loading = false;
  std::string notice;
  bool focused = false;
  bool expanded = false;
  standard::Time fetched_at = base::ZeroTime();
};

struct SessionTreeModel {
  standard::SessionTreeView view;
  bool loading = false;
  std::optional<base::Error> err;
  std::string action;  // "fork", or empty to rewind
  int selected_idx = 0;
};

struct ArtifactModel {
  standard::ArtifactID id;
  int64_t offset = 0;
  std::string data;
  bool loading = false;
  std::optional<base::Error> err;
};

struct SessionTreeMsg {
  std::string action;
  std::optional<standard::SessionTreeView> view;
  std::optional<base::Error> err;
};

struct ArtifactMsg {
  standard::ArtifactID id;
  int64_t offset = 0;
  std::string data;
  std::optional<base::Error> err;
};

inline constexpr int64_t kArtifactSliceLimit = 65536;

// The task modal's two texts; the jobs text starts at the line numbered by the task text's
// newlines.
struct TaskModalText {
  std::string task;
  std::string jobs;
};
TaskModalText TaskModalParts(const standard::RuntimeProjection& p, const JobsModel& j, int width,
                             const UiStyles& st, standard::Time now);
std::string RenderBackgroundJobs(const std::vector<standard::ProcessState>& live,
                                 const JobsModel& j, int width, const UiStyles& st,
                                 standard::Time now);
std::string RenderJobDetail(const std::vector<standard::ProcessState>& live, const JobsModel& j,
                            int width, const UiStyles& st, standard::Time now);
std::string SessionTreeBody(const SessionTreeModel& t, const standard::BranchID& current,
                            int width);
std::string ArtifactBody(const ArtifactModel& a, int width, const UiStyles& st);

}  // namespace oru::ui::tui
