// File tools: Read of a 1 MiB source file, and an edit of one line in a 10,000-line file
// (the edit includes the atomic, flushed replacement of the file; /1 runs it in memory).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "tools/editfile/editfile.h"
#include "tools/file/read/read.h"
#include "tools/resource/resource.h"

namespace {

using namespace oru;
namespace sd = oru::foundation::standard;
namespace fs = std::filesystem;

// Both benchmarks call a tool's Execute directly, in a Folder of their own and with a path check
// that grants everything, so permission decisions add next to nothing to the time. Files and
// requests are prepared before the loop. The read repeats one request on an unchanged file, while
// the edit alternates between two requests, each of which fits only the content the other leaves
// behind. The Folder is declared before the tool, so it is deleted after the tool is gone.
class AllowAll : public tools::PathAccess {
 public:
  base::Result<void> CanRead(std::string_view, const sd::PermissionProfile&,
                             const sd::TemporaryPermissionGrant&) override {
    return base::Ok();
  }
  base::Result<void> CanWrite(std::string_view, const sd::PermissionProfile&,
                              const sd::TemporaryPermissionGrant&) override {
    return base::Ok();
  }
};

struct Folder {
  fs::path path;
  explicit Folder(fs::path base = fs::temp_directory_path()) {
    // mkdtemp writes the final name into this buffer, so it needs a modifiable string.
    std::string tmpl = (base / "oru-bench-XXXXXX").string();
    path = mkdtemp(tmpl.data());
  }
  ~Folder() { fs::remove_all(path); }
};

// Only the work folder and the path check are set; all other fields keep their defaults.
tools::ToolContext Context(const Folder& dir) {
  tools::ToolContext tctx;
  tctx.work_dir = dir.path.string();
  tctx.path_access = std::make_shared<AllowAll>();
  return tctx;
}

void BM_ReadSource1MiB(benchmark::State& state) {
  Folder dir;
  std::string src;
  // The size is tested before each line is added, so the text ends with the line that reaches
  // 1,048,576 bytes.
  for (int i = 0; src.size() < (1 << 20); ++i) {
    src += fmt::format("  int value_{0} = compute({0}, \"text of line {0}\");  // note {0}\n", i);
  }
  // The temporary stream closes at the end of this statement, so the whole file is written before
  // the tool opens it.
  std::ofstream(dir.path / "big.cc", std::ios::binary) << src;
  auto tool = tools::file::read::New(Context(dir), nullptr);
  sd::ToolRequest req;
  req.arguments = base::RawJson::Unchecked(R"({"file_path":"big.cc"})");
  auto ctx = base::Context::Background();
  for (auto _ : state) {
    auto r = tool->Execute(ctx, req);
    if (!r || r->is_error) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(r);
  }
  // Throughput is based on the size of the file, not on the length of the tool's answer.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(src.size()));
}
BENCHMARK(BM_ReadSource1MiB)->Unit(benchmark::kMillisecond);

// Argument 1: in memory (/dev/shm), which leaves out the disk flushes of the atomic write.
void BM_EditLineOf10000(benchmark::State& state) {
  // Checked before the Folder is made, since mkdtemp needs an existing parent.
  if (state.range(0) == 1 && !fs::is_directory("/dev/shm")) {
    state.SkipWithError("no /dev/shm");
    return;
  }
  Folder dir(state.range(0) == 1 ? fs::path("/dev/shm") : fs::temp_directory_path());
  std::string head, tail;
  for (int i = 1; i < 5000; ++i) head += fmt::format("    line {} of the file = {};\n", i, i * 7);
  for (int i = 5001; i <= 10000; ++i) tail += fmt::format("    line {} of the file = {};\n", i, i * 7);
  std::string line[2] = {"    the edited line A;", "    the edited line B;"};
  std::string content[2] = {head + line[0] + "\n" + tail, head + line[1] + "\n" + tail};
  std::string args[2];
  for (int s = 0; s < 2; ++s) {
    std::string anchor = tools::resource::Anchor(5000, line[s]).String();
    args[s] = nlohmann::json({{"path", "f.txt"},
                              {"snapshot", tools::resource::Snapshot("", content[s]).id},
                              {"edits", {{{"start", anchor}, {"end", anchor}, {"replacement", line[1 - s]}}}}})
                  .dump();
  }
  std::ofstream(dir.path / "f.txt", std::ios::binary) << content[0];
  auto tool = tools::editfile::New(Context(dir));
  sd::ToolRequest req;
  auto ctx = base::Context::Background();
  // Tracks which content is on disk. It starts at 0 because content[0] was just written, and it
  // flips after each edit so that the next snapshot matches the file.
  int s = 0;
  for (auto _ : state) {
    req.arguments = base::RawJson::Unchecked(args[s]);
    auto r = tool->Execute(ctx, req);
    if (!r || r->is_error) state.SkipWithError("edit failed");
    s = 1 - s;
  }
}
BENCHMARK(BM_EditLineOf10000)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
