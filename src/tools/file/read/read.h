// Read: a text file as anchored lines under its snapshot id (with an outline prefix for source
// files), a folder as a bounded listing, images, PDF pages, native media and notebooks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "foundation/standard/tool.h"
#include "tools/context.h"
#include "tools/file/read/syntax.h"
#include "tools/readkit/readkit.h"

namespace oru::tools::file::read {

namespace sd = foundation::standard;

inline constexpr int64_t kMaxFileBytes = 52428800;
inline constexpr int64_t kMaxImageBytes = 10485760;
inline constexpr int64_t kOutlineStructureBytes = 16384;
inline constexpr int kMaxPdfPages = 20;

struct Args {
  std::string file_path;
  int64_t offset = 0;
  int64_t limit = 0;
  std::string pages;
  template <typename V>
  static void Fields(V& v, Args& a) {
    v("file_path", a.file_path, {.description = "Absolute path or path relative to the workspace"});
    v("offset", a.offset, {.description = "First line to read (1-based)", .optional = true});
    v("limit", a.limit, {.description = "Maximum number of lines to read", .optional = true});
    v("pages", a.pages,
      {.description = "PDF pages to read, for example 1-5, 3, or 2,7-9 (maximum 20 pages)",
       .optional = true});
  }
};

class Core {
 public:
  Core(ToolContext tctx, std::shared_ptr<Engine> engine)
      : tctx_(std::move(tctx)), engine_(std::move(engine)) {}
  base::Result<readkit::Result> Read(const base::Context& ctx, std::string_view file_path,
                                     int64_t offset, int64_t limit, std::string_view pages,
                                     const readkit::Call& call) const;

 private:
  base::Result<readkit::Result> readText(const base::Context& ctx, const std::string& trimmed,
                                         const std::string& resolved, std::string_view bytes,
                                         int64_t offset, int64_t limit,
                                         const readkit::Call& call) const;
  void writeOutlinePrefix(const base::Context& ctx, std::string& out, const std::string& trimmed,
                          const std::string& resolved, std::string_view bytes) const;
  base::Result<readkit::Result> readImage(const base::Context& ctx, const std::string& trimmed,
                                          std::string_view bytes, const readkit::Call& call,
                                          const std::string& media_type) const;

  ToolContext tctx_;
  std::shared_ptr<Engine> engine_;
};

class Tool : public sd::Tool, public sd::ModelAwareTool, public Rebindable {
 public:
  Tool(ToolContext tctx, std::shared_ptr<Engine> engine)
      : tctx_(std::move(tctx)), engine_(std::move(engine)) {}
  sd::ToolDefinition Definition() const override;
  sd::ToolDefinition DefinitionForModel(const sd::Model& model) const override;
  base::Result<sd::ToolResult> Execute(const base::Context& ctx,
                                       const sd::ToolRequest& request) override;
  std::shared_ptr<sd::Tool> Rebind(const ToolContext& tctx) const override;

 private:
  ToolContext tctx_;
  std::shared_ptr<Engine> engine_;
};

// The engine may be null: Read then shows no outline prefix.
std::shared_ptr<Tool> New(ToolContext tctx, std::shared_ptr<Engine> engine);

// The bounded listing of a folder: offset entries skipped, at most limit (200 when below 1,
// never above 1000) shown.
base::Result<readkit::Result> readDirectory(const std::string& trimmed, const std::string& path,
                                            int64_t offset, int64_t limit);

struct NotebookRendering {
  std::string text;
  std::vector<sd::Content> images;
};
// Fails only when the bytes are not a notebook.
base::Result<NotebookRendering> renderNotebook(std::string_view bytes, std::string_view trimmed,
                                               int64_t offset, int64_t limit, bool images);

// A new document holding only the selected pages (at most 20).
base::Result<std::string> extractPDFPages(const base::Context& ctx, std::string_view document,
                                          std::string_view pages);

}  // namespace oru::tools::file::read
