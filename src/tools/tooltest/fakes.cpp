#include "tools/tooltest/fakes.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tools/filetrack/tracker.h"
#include "tools/resource/resource.h"

namespace oru::tools::tooltest_fakes {

ToolContext WorkspaceContext(const std::string& dir) {
  ToolContext tctx;
  tctx.work_dir = dir;
  tctx.path_access = std::make_shared<RootsAccess>();
  tctx.file_tracker = std::make_shared<filetrack::Tracker>();
  return tctx;
}

void PutFile(const std::string& path, std::string_view bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string GetFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void MarkRead(const ToolContext& tctx, const sd::SessionID& session, const std::string& path) {
  tctx.file_tracker->Record(session, path, resource::Snapshot(path, GetFile(path)).id);
}

}  // namespace oru::tools::tooltest_fakes
