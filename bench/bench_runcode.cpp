// run_code: a trivial program end to end (fresh global, console and tools objects, value
// encoding) on a warm interpreter thread.
#include <benchmark/benchmark.h>

#include "tools/code/runcode/runcode.h"

namespace {

using namespace oru;
namespace sd = oru::foundation::standard;
namespace rc = oru::tools::code::runcode;

class PassThrough : public rc::NestedCallAuthorizer {
 public:
  base::Result<sd::ToolResult> Run(const base::Context& ctx, sd::Tool& tool,
                                   const sd::ToolDefinition&,
                                   const sd::ToolRequest& request) override {
    return tool.Execute(ctx, request);
  }
};

void BM_RunCodeTrivial(benchmark::State& state) {
  auto caller = *rc::RegistryCaller::New(tools::NewRegistry(), std::make_shared<PassThrough>());
  auto tool = rc::NewTool(tools::ToolContext{}, caller);
  sd::ToolRequest req;
  req.name = "run_code";
  req.arguments =
      base::RawJson::Unchecked(R"J({"code":"const a = [1, 2, 3]; a.map(x => x * 2)"})J");
  auto ctx = base::Context::Background();
  (void)tool->Execute(ctx, req);  // starts the interpreter thread
  for (auto _ : state) {
    auto r = tool->Execute(ctx, req);
    if (!r || r->is_error) state.SkipWithError("run failed");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_RunCodeTrivial)->Unit(benchmark::kMicrosecond);

}  // namespace
