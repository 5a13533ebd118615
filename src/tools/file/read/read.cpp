#include "tools/file/read/read.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <functional>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/gofmt.h"
#include "base/utf8.h"
#include "foundation/orupath/path.h"
#include "tools/arguments.h"
#include "tools/file/read/fileio.h"
#include "tools/filetrack/tracker.h"
#include "tools/imaging/imaging.h"
#include "tools/media/media.h"
#include "tools/modelcap/modelcap.h"
#include "tools/read_errors.h"
#include "tools/resource/resource.h"

namespace oru::tools::file::read {

namespace orupath = foundation::orupath;

namespace {

constexpr std::string_view kDescriptionHead =
    "Reads a file from the local filesystem. `file_path` is absolute or relative to the "
    "workspace. Use `offset` and `limit` for large files. ";
constexpr std::string_view kPdfSentence = " Select PDF pages with `pages` (maximum 20).";
constexpr std::string_view kNotebookSentence = " `.ipynb` notebooks render by cell.";
constexpr std::string_view kTextType = "text/plain; charset=utf-8";
constexpr int kMaxPrefixDiagnostics = 5;
constexpr int kMaxPrefixSymbols = 80;

// "%d#%08X | "
void AppendAnchor(std::string& out, int64_t line, uint32_t hash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  char buf[40];
  char* p = std::to_chars(buf, buf + 20, line).ptr;
  *p++ = '#';
  for (int shift = 28; shift >= 0; shift -= 4) *p++ = kHex[(hash >> shift) & 15];
  *p++ = ' ';
  *p++ = '|';
  *p++ = ' ';
  out.append(buf, p);
}

bool HasNotebookExtension(std::string_view path) {
  size_t sep = path.find_last_of("/\\");
  size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || (sep != std::string_view::npos && dot < sep)) return false;
  std::string ext = base::ascii::Lower(path.substr(dot));
  return ext == ".ipynb";
}

}  // namespace

std::shared_ptr<Tool> New(ToolContext tctx, std::shared_ptr<Engine> engine) {
  return std::make_shared<Tool>(std::move(tctx), std::move(engine));
}

std::shared_ptr<sd::Tool> Tool::Rebind(const ToolContext& tctx) const {
  return std::make_shared<Tool>(tctx, engine_);
}

sd::ToolDefinition Tool::Definition() const {
  sd::ToolDefinition d;
  d.id = sd::ToolID("Read");
  d.name = "Read";
  d.description = std::string(kDescriptionHead) +
                  "The tool returns media files natively when the active model accepts their "
                  "modality." +
                  std::string(kPdfSentence) + std::string(kNotebookSentence);
  d.parameters = base::RawJson::Unchecked(GenerateSchemaJSON<Args>());
  d.source = sd::kToolSourceNative;
  d.effect = sd::kToolEffectReadOnly;
  d.effects = sd::ToolEffectRead;
  d.idempotency = sd::kToolIdempotencyPure;
  d.output.inline_limit = tctx_.artifact_inline_limit;
  d.risk = sd::kRiskLow;
  d.concurrency = sd::kConcurrencyParallel;
  return d;
}

sd::ToolDefinition Tool::DefinitionForModel(const sd::Model& model) const {
  sd::ToolDefinition d = Definition();
  modelcap::Set set = modelcap::FromModel(model);
  d.description = std::string(kDescriptionHead) + set.Description();
  if (set.Supports(modelcap::kPDF)) d.description += kPdfSentence;
  d.description += kNotebookSentence;
  return d;
}

base::Result<sd::ToolResult> Tool::Execute(const base::Context& ctx,
                                           const sd::ToolRequest& request) {
  auto start = readkit::Clock::now();
  const std::string& raw = request.arguments.Bytes();
  if (auto aliases = RejectAliases(raw, {"uri", "path"}); !aliases) {
    return readkit::Failure(start, aliases.error(), request);
  }
  auto args = DecodeArguments<Args>(raw);
  if (!args) {
    return readkit::Failure(start, base::Errorf("invalid arguments JSON: {}", args.error()),
                            request);
  }
  readkit::Call call = readkit::CallFor(ctx, tctx_, request);
  auto result =
      Core(tctx_, engine_).Read(ctx, args->file_path, args->offset, args->limit, args->pages, call);
  if (!result) return readkit::Failure(start, result.error(), request);
  std::string page_with = fmt::format("Read({{file_path: {}, offset: <n>, limit: <n>}})",
                                      base::Quote(args->file_path));
  return readkit::Complete(ctx, tctx_, request, start, *result, false, page_with);
}

base::Result<readkit::Result> Core::Read(const base::Context& ctx, std::string_view file_path,
                                         int64_t offset, int64_t limit, std::string_view pages,
                                         const readkit::Call& call) const {
  std::string trimmed(base::utf8::TrimSpace(file_path));
  if (trimmed.empty()) {
    return base::Errorf("{}: file_path is required", ErrInvalidReadArguments());
  }
  if (trimmed.find("://") != std::string::npos) {
    return base::Errorf("{}: file_path must be a filesystem path, not a URI",
                        ErrInvalidReadArguments());
  }
  ToolContext tctx = tctx_.InWorkspace(call.workspace);
  std::string resolved = ORU_TRY(tctx.ResolveReadPath(ctx, trimmed));
  struct stat st {};
  if (stat(resolved.c_str(), &st) != 0) {
    return base::Errorf("{}: {}: {}", ErrResourceNotFound(), trimmed,
                        PathError("stat", resolved, errno));
  }
  if (S_ISDIR(st.st_mode)) return readDirectory(trimmed, resolved, offset, limit);
  if (st.st_size > kMaxFileBytes) {
    return base::Errorf("{}: file size {} exceeds limit {}", ErrResourceTooLarge(),
                        static_cast<int64_t>(st.st_size), kMaxFileBytes);
  }
  auto data = ReadRegularFile(resolved, kMaxFileBytes);
  if (!data) return base::Errorf("read file resource: {}", data.error());
  std::string_view bytes = data->bytes;

  if (std::string image = imaging::Detect(bytes); !image.empty()) {
    return Core(tctx, engine_).readImage(ctx, trimmed, bytes, call, image);
  }
  if (auto kind = media::Classify(resolved, "", bytes)) {
    std::string cut;
    if (kind->kind == "pdf" && !base::utf8::TrimSpace(pages).empty()) {
      auto extracted = extractPDFPages(ctx, bytes, pages);
      if (!extracted) return base::Errorf("{}: {}", ErrInvalidReadArguments(), extracted.error());
      cut = std::move(*extracted);
      bytes = cut;
    }
    return media::ReadNative(ctx, trimmed, orupath::Base(resolved), bytes, tctx, call, kind->kind,
                             kind->media_type, std::nullopt);
  }
  if (HasNotebookExtension(resolved)) {
    if (auto nb = renderNotebook(bytes, trimmed, offset, limit,
                                 call.capabilities.Supports(modelcap::kImage))) {
      readkit::Result r;
      r.source = trimmed;
      r.kind = "text";
      r.mime_type = kTextType;
      r.content.push_back(sd::NewTextContent(base::ToValidUtf8(tctx.RedactString(nb->text))));
      for (auto& image : nb->images) r.content.push_back(std::move(image));
      r.metadata.size = static_cast<int64_t>(bytes.size());
      r.offset = offset;
      r.eof = limit < 1;
      return r;
    }
  }
  return Core(tctx, engine_).readText(ctx, trimmed, resolved, bytes, offset, limit, call);
}

base::Result<readkit::Result> Core::readText(const base::Context& ctx, const std::string& trimmed,
                                             const std::string& resolved, std::string_view bytes,
                                             int64_t offset, int64_t limit,
                                             const readkit::Call& call) const {
  std::string snapshot = resource::Snapshot(resolved, bytes).id;
  readkit::Result r;
  r.source = trimmed;
  r.kind = "text";
  r.mime_type = kTextType;
  r.metadata.size = static_cast<int64_t>(bytes.size());
  bool tracked = tctx_.file_tracker && !call.session_id.Empty();
  if (tracked && offset < 1 && limit < 1 &&
      tctx_.file_tracker->Revision(call.session_id, resolved) == snapshot) {
    r.content.push_back(sd::NewTextContent(base::ToValidUtf8(
        fmt::format("{}\nsnapshot: {}\nFile unchanged since last read. The earlier result in this "
                    "conversation is still current; pass offset=1 to read it again.",
                    trimmed, snapshot))));
    r.offset = 0;
    r.eof = true;
    return r;
  }
  if (tracked) tctx_.file_tracker->Record(call.session_id, resolved, snapshot);

  // Lines as SplitLines cuts them, walked in place: only the lines shown are hashed.
  int64_t n = static_cast<int64_t>(std::count(bytes.begin(), bytes.end(), '\n'));
  if (bytes.empty() || bytes.back() != '\n') ++n;
  int64_t first = offset < 2 ? 0 : std::min(offset - 1, n);
  int64_t end = (limit > 0 && first + limit < n) ? first + limit : n;

  std::string out;
  out.reserve(bytes.size() + static_cast<size_t>(end - first) * 18 + 128);
  out += trimmed;
  out += "\nsnapshot: ";
  out += snapshot;
  out += '\n';
  if (bytes.empty()) out += "(empty file: 0 bytes)\n";
  if (offset <= 1 && limit < 1) writeOutlinePrefix(ctx, out, trimmed, resolved, bytes);
  size_t at = 0;
  for (int64_t i = 0; i < first; ++i) at = bytes.find('\n', at) + 1;
  for (int64_t i = first; i < end; ++i) {
    size_t nl = bytes.find('\n', at);
    size_t stop = nl == std::string_view::npos ? bytes.size() : nl;
    std::string_view text = bytes.substr(at, (stop > at && nl != std::string_view::npos &&
                                              bytes[stop - 1] == '\r')
                                                 ? stop - 1 - at
                                                 : stop - at);
    AppendAnchor(out, i + 1, resource::Anchor(static_cast<int>(i + 1), text).hash);
    out += text;
    out += '\n';
    at = stop + 1;
  }
  if (!out.empty() && out.back() == '\n') out.pop_back();
  if (tctx_.redactor) out = tctx_.redactor->RedactString(out);
  if (!base::ValidUtf8(out)) out = base::ToValidUtf8(out);
  r.content.push_back(sd::NewTextContent(std::move(out)));
  r.offset = first;
  r.eof = end == n;
  return r;
}

namespace {

void WriteSymbols(const std::vector<Symbol>& symbols, int depth, int& printed, std::string& out) {
  for (const auto& s : symbols) {
    if (printed >= kMaxPrefixSymbols) return;
    out += fmt::format("{}{:>5}  {:<9} {}\n", std::string(static_cast<size_t>(depth) * 2, ' '),
                       s.start_line, s.kind, s.name);
    ++printed;
    WriteSymbols(s.children, depth + 1, printed, out);
  }
}

}  // namespace

void Core::writeOutlinePrefix(const base::Context& ctx, std::string& out,
                              const std::string& trimmed, const std::string& resolved,
                              std::string_view bytes) const {
  if (!engine_ || LanguageOf(resolved).empty() ||
      static_cast<int64_t>(bytes.size()) > kParseBound) {
    return;
  }
  std::string reason;
  auto outline = engine_->Outline(ctx, {resolved, bytes, true}, &reason);
  if (!outline) return;
  if (!outline->diagnostics.empty()) {
    out += "\n[syntax problems in this file, found while reading it]\n";
    int shown = 0;
    for (const auto& d : outline->diagnostics) {
      if (shown == kMaxPrefixDiagnostics) break;
      out += fmt::format("  {}:{}  {}: {}\n", d.line, d.column, d.missing ? "missing" : "unexpected",
                         d.message);
      if (!d.suggestion.empty()) out += fmt::format("        fix: {}\n", d.suggestion);
      ++shown;
    }
    int more = static_cast<int>(outline->diagnostics.size()) - shown;
    if (more > 0) out += fmt::format("  … {} more\n", more);
  }
  if (static_cast<int64_t>(bytes.size()) >= kOutlineStructureBytes && !outline->symbols.empty()) {
    out += fmt::format(
        "\n[structure of this file, not its content — {} bytes total; read a range with "
        "offset/limit to see a part]\n",
        bytes.size());
    int printed = 0;
    WriteSymbols(outline->symbols, 0, printed, out);
    int count = outline->Count();
    if (count > printed) {
      out += fmt::format("  … {} more declaration(s); Outline({{file_path: {}}}) lists them all\n",
                         count - printed, base::Quote(trimmed));
    }
    out += "[content follows]\n\n";
  }
}

base::Result<readkit::Result> readDirectory(const std::string& trimmed, const std::string& path,
                                            int64_t offset, int64_t limit) {
  DIR* dir = opendir(path.c_str());
  if (!dir) return PathError("open", path, errno);
  struct Entry {
    std::string name;
    bool folder = false;
  };
  std::vector<Entry> entries;
  errno = 0;
  while (dirent* e = readdir(dir)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool folder = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      folder = fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    entries.push_back({std::string(name), folder});
  }
  int err = errno;
  closedir(dir);
  if (err != 0) return PathError("readdirent", path, err);
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });
  int64_t n = static_cast<int64_t>(entries.size());
  int64_t first = offset > 0 ? std::min(offset, n) : 0;
  int64_t page = limit < 1 ? 200 : std::min<int64_t>(limit, 1000);
  int64_t end = std::min(first + page, n);
  std::string out = trimmed + "\n";
  for (int64_t i = first; i < end; ++i) {
    out += entries[static_cast<size_t>(i)].name;
    if (entries[static_cast<size_t>(i)].folder) out += '/';
    out += '\n';
  }
  if (end < n) out += fmt::format("[bounded directory listing: {} more entries]", n - end);
  if (!out.empty() && out.back() == '\n') out.pop_back();
  readkit::Result r;
  r.source = trimmed;
  r.kind = "directory";
  r.content.push_back(sd::NewTextContent(base::ToValidUtf8(out)));
  r.metadata.size = n;
  r.offset = first;
  r.eof = end == n;
  return r;
}

}  // namespace oru::tools::file::read
