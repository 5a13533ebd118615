/*
 * Answers what a session has edited before, by path or by text in the changed lines. Execute
 * cleans the arguments into a query, passes it to the reader and joins the described changes into
 * one text. The reader is an interface, so the tool runs over the stored sessions or over a
 * substitute, and a rebound tool shares it with the old one.
 */
#include "tools/code/history/history.h"

#include <fmt/format.h>

#include "base/utf8.h"
#include "tools/arguments.h"
#include "tools/readkit/readkit.h"

namespace oru::tools::code::history {

base::Result<std::vector<ch::Change>> StoreReader::History(const base::Context& ctx,
                                                           const sd::SessionID& session,
                                                           const ch::Query& query) {
  // Without a history the answer is an empty list, not an error, so the tool reports that no edits
  // match.
  if (!history_) return std::vector<ch::Change>{};
  return history_->History(ctx, session, query);
}

std::shared_ptr<Tool> New(ToolContext tctx, std::shared_ptr<Reader> reader) {
  return std::make_shared<Tool>(std::move(tctx), std::move(reader));
}

std::shared_ptr<Tool> NewOverSessions(ToolContext tctx,
                                      std::shared_ptr<store::session::Manager> sessions) {
  return New(std::move(tctx), std::make_shared<StoreReader>(
                                  std::make_shared<ch::CodeHistory>(std::move(sessions))));
}

std::shared_ptr<sd::Tool> Tool::Rebind(const ToolContext& tctx) const {
  return std::make_shared<Tool>(tctx, reader_);
}

sd::ToolDefinition Tool::Definition() const {
  auto d = readkit::ReadOnlyDefinition(
      "CodeHistory",
      "Reads this session's recorded edit history for a file path or symbol. Each round shows "
      "the user request that drove it and the exact removed/added lines. Only successful "
      "edit-tool calls are recorded. Use it to answer \"what did we try before\" or \"which "
      "version was kept\".",
      GenerateSchemaJSON<Args>(), tctx_);
  d.defer = true;
  return d;
}

base::Result<sd::ToolResult> Tool::Execute(const base::Context& ctx,
                                           const sd::ToolRequest& request) {
  // Taken first, so that failures and the completed result are measured from the same moment.
  auto start = readkit::Clock::now();
  auto fail = [&](const base::Error& err) { return readkit::Failure(start, err, request); };
  // The listed names are refused by name, even beside a valid path.
  auto args = DecodeReadArguments<Args>(request.arguments.Bytes(), {"query", "file", "filepath"});
  if (!args) return fail(args.error());
  ch::Query q;
  // Trimming comes before the emptiness check, so a path of blanks counts as not given.
  q.path = std::string(base::utf8::TrimSpace(args->path));
  q.symbol = std::string(base::utf8::TrimSpace(args->symbol));
  if (q.path.empty() && q.symbol.empty()) return fail(RequiredArg("path or symbol"));
  // Below 1 means the default and the top is capped: -3 gives 20, 5 stays 5, 250 gives 100.
  q.limit = args->limit < 1 ? kDefaultLimit : std::min(args->limit, kMaxLimit);
  // Checked after the arguments, so a bad call is told about its arguments even when there is no
  // reader.
  if (!reader_) return fail(base::Error::New("session edit history is unavailable"));
  auto changes = reader_->History(ctx, request.session_id, q);
  if (!changes) return fail(changes.error());
  // The path names the source when both are given; a symbol alone is labelled, as in
  // "symbol:parseArgs".
  std::string source = q.path.empty() ? "symbol:" + q.symbol : q.path;
  std::string text;
  for (const auto& c : *changes) {
    if (!text.empty()) text += "\n\n";
    text += ch::Describe(c);
  }
  // Finding nothing is a successful result with its own text.
  if (changes->empty()) text = fmt::format("No recorded edits match {} in this session.", source);
  readkit::Result r;
  r.source = source;
  r.mime_type = "text/plain";
  // Recorded lines can hold bytes that are not UTF-8; they are replaced before the text leaves the
  // tool.
  r.content.push_back(sd::NewTextContent(base::ToValidUtf8(text)));
  return readkit::Complete(ctx, tctx_, request, start, r, false, "");
}

}  // namespace oru::tools::code::history
