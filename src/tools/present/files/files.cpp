#include "tools/present/files/files.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <set>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/gofmt.h"
#include "foundation/orupath/path.h"
#include "tools/arguments.h"
#include "tools/writekit/writekit.h"

namespace oru::tools::present::files {

namespace orupath = foundation::orupath;

std::shared_ptr<Tool> New(ToolContext tctx) { return std::make_shared<Tool>(std::move(tctx)); }

std::shared_ptr<sd::Tool> Tool::Rebind(const ToolContext& tctx) const {
  return std::make_shared<Tool>(tctx);
}

sd::ToolDefinition Tool::Definition() const {
  return writekit::DeferredStateWriterDefinition(
      "PresentFiles",
      "Declares the files this turn delivers to the user. The user opens them from a card "
      "instead of hunting through the transcript. Paths must already exist.",
      GenerateSchemaJSON<Args>());
}

base::Result<void> Writer::check(const base::Context& ctx,
                                 const std::vector<sd::Deliverable>& items) const {
  for (const auto& item : items) {
    // A file the session may not read is not handed to the user either; refused before it is
    // looked at, so its existence is not told.
    if (auto readable = tctx_.ResolveReadPath(ctx, item.path); !readable) {
      return base::Errorf("cannot present {}: {}", item.path, readable.error());
    }
    std::string path = orupath::IsAbs(item.path) || tctx_.work_dir.empty()
                           ? item.path
                           : orupath::Join(tctx_.work_dir, item.path);
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
      auto err = base::Error::New(fmt::format("stat {}: {}", path, std::strerror(errno)));
      return base::Errorf(
          "cannot present {}: {}. Check the path, create the file if needed, and retry", item.path,
          err);
    }
    if (!S_ISREG(st.st_mode)) {
      return base::Errorf("cannot present {}: not a regular file", item.path);
    }
  }
  return base::Ok();
}

base::Result<std::string> Writer::Present(const base::Context& ctx, const sd::SessionID& session,
                                          const sd::TurnID& turn,
                                          const std::vector<sd::Deliverable>& items) const {
  if (!tctx_.deliverables) {
    return base::Error::New("the deliverable list is unavailable: this session cannot own one");
  }
  if (items.size() > kMaxFiles) {
    return base::Errorf("at most {} files can be presented per call, got {}", kMaxFiles,
                        items.size());
  }
  std::set<std::string, std::less<>> seen;
  for (const auto& item : items) {
    std::string_view path = base::ascii::TrimSpace(item.path);
    if (path.empty()) return base::Error::New("every presented file needs a path");
    if (!seen.emplace(path).second) return base::Errorf("duplicate file {}", base::Quote(path));
  }
  ORU_TRY(check(ctx, items));
  ORU_TRY(tctx_.deliverables->PresentDeliverables(ctx, session, turn, items));
  std::string text = fmt::format("Presented {} file(s) to the user:", items.size());
  for (const auto& item : items) {
    text += "\n" + item.path;
    if (!item.description.empty()) text += " — " + item.description;
  }
  return text;
}

base::Result<sd::ToolResult> Tool::Execute(const base::Context& ctx,
                                           const sd::ToolRequest& request) {
  auto start = readkit::Clock::now();
  auto fail = [&](const base::Error& err) { return writekit::Failure(start, err, tctx_, request); };
  const std::string& raw = request.arguments.Bytes();
  if (auto aliases = RejectAliases(raw, {"uri", "path"}); !aliases) return fail(aliases.error());
  auto args = raw.empty() ? base::Result<Args>(base::Error::New("unexpected end of JSON input"))
                          : DecodeArguments<Args>(raw);
  if (!args) return fail(base::Errorf("invalid arguments JSON: {}", args.error()));
  if (args->files.empty()) return fail(RequiredArg("files"));
  std::vector<sd::Deliverable> items;
  for (const auto& f : args->files) {
    std::string path(base::ascii::TrimSpace(f.path));
    if (path.empty()) return fail(RequiredArg("path"));
    items.push_back({path, std::string(base::ascii::TrimSpace(f.description))});
  }
  auto text = Writer(tctx_).Present(ctx, request.session_id, request.turn_id, items);
  if (!text) return fail(text.error());
  return writekit::Complete(start, tctx_, request, *text, std::nullopt, std::nullopt);
}

}  // namespace oru::tools::present::files
