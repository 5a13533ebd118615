// The scheduler, browser control and desktop control as the facade reaches them. None of them
// runs in this program yet; the application answers null until their packages bind them.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "store/database/schedule_repository.h"

namespace oru::ui::controlplane {

// The set members change the schedule.
struct ScheduleUpdate {
  std::optional<bool> enabled;
};

class ScheduleService {
 public:
  virtual ~ScheduleService() = default;
  // Its store's schedules: deleted ones left out, newest first.
  virtual base::Result<std::vector<store::database::Schedule>> List(
      const base::Context& ctx, const store::database::Filter& filter) = 0;
  // Starts a manual run in the background; the queued run.
  virtual base::Result<store::database::Run> RunNow(const base::Context& ctx,
                                                    const std::string& id) = 0;
  virtual base::Result<void> Update(const base::Context& ctx, const std::string& id,
                                    const ScheduleUpdate& update) = 0;
  virtual base::Result<void> Delete(const base::Context& ctx, const std::string& id) = 0;
  // The trigger in words.
  virtual std::string DescribeTrigger(const store::database::Trigger& trigger) = 0;
};

struct BrowserStatus {
  std::string state;  // "connected", "waiting_for_extension", "error" or "disabled"
  std::string endpoint;
  std::string browser_kind;
  std::string profile;
  int tabs = 0;
  int attached_tabs = 0;
  std::string last_error;
};

struct BrowserTab {
  std::string id;
  std::string title;
  std::string url;
};

class BrowserSession {
 public:
  virtual ~BrowserSession() = default;
  virtual base::Result<std::vector<BrowserTab>> Tabs(const base::Context& ctx) = 0;
};

class BrowserManager {
 public:
  virtual ~BrowserManager() = default;
  // The relay's status; the state reads "disabled" when browser control is switched off.
  virtual BrowserStatus Status() = 0;
  // The owner's session, created on first use.
  virtual base::Result<std::shared_ptr<BrowserSession>> SessionFor(const std::string& owner) = 0;
};

class BrowserRelayBackend {
 public:
  virtual ~BrowserRelayBackend() = default;
  // A new pairing secret; the extension connection is dropped and reconnects.
  virtual void RegeneratePairing() = 0;
};

struct ComputerStatus {
  bool enabled = false;
  std::string helper_status;
  std::string platform;
  std::string backend;
  std::string accessibility;
  std::string screen_capture;
  std::string keyboard;
  std::string pointer;
  std::string background_input;
  std::string vision;
  std::string desktop;
  std::string display_server;
  std::vector<std::string> degraded;
  std::string permission_detail;
  std::string last_error;
};

class ComputerManager {
 public:
  virtual ~ComputerManager() = default;
  virtual ComputerStatus Status() = 0;
  // Element references and frames of every session become invalid.
  virtual base::Result<void> RestartHelper(const base::Context& ctx) = 0;
};

}  // namespace oru::ui::controlplane
