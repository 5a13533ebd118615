// Dialogs opened on the client, and approvals answered through them.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "foundation/standard/approval.h"
#include "wire/piwire/wire.h"

namespace oru::wire::rpc {

namespace standard = foundation::standard;

struct UIResolution {
  std::optional<std::string> value;
  std::optional<bool> confirmed;
  bool cancelled = false;
};

struct UIResponse {
  std::string id;
  UIResolution resolution;
};
// Reads a client's answer line; "missing id" when it names no dialog.
base::Result<UIResponse> ParseExtensionUIResponse(const base::Json& line);

// The dialogs written to the client and not yet answered.
class UIHub {
 public:
  explicit UIHub(std::function<void(const piwire::Event&)> emit) : emit_(std::move(emit)) {}

  // Writes the request (a fresh id is set) and waits for its answer or the end of ctx.
  UIResolution Dialog(const base::Context& ctx, piwire::ExtensionUIRequest request);
  // Hands an answer to its dialog; false when no dialog of that id is open.
  bool Deliver(const UIResponse& response);

  bool Confirm(const base::Context& ctx, std::string title, std::string message);
  std::optional<std::string> Select(const base::Context& ctx, std::string title,
                                    std::vector<std::string> options);
  std::optional<std::string> Input(const base::Context& ctx, std::string title,
                                   std::string placeholder);

 private:
  std::function<void(const piwire::Event&)> emit_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<base::Channel<UIResolution>>> pending_;
};

std::string AskDialogTitle(std::string_view question, std::string_view header, bool has_options,
                           bool multi_select);
// The typed labels in option order, and the rest of the text.
std::pair<std::vector<std::string>, std::string> SplitMultiSelect(
    std::string_view typed, const std::vector<std::string>& labels);
// Asks the client about one approval request; "reject" unless a person allowed it.
standard::ApprovalResponse ApprovalResponseFor(const base::Context& ctx, UIHub& hub,
                                               const standard::ApprovalRequest& request);

}  // namespace oru::wire::rpc
