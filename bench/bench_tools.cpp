// Tool framework: ToolSearch over many deferred tools, and image preparation of a camera-sized
// JPEG.
#include <benchmark/benchmark.h>
#include <png.h>

#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tools/imaging/imaging.h"
#include "tools/search/toolsearch/toolsearch.h"

namespace {

using namespace oru;
namespace sd = oru::foundation::standard;

class ManyTools : public tools::toolsearch::Source {
 public:
  ManyTools() {
    for (int i = 0; i < 500; ++i) {
      sd::ToolDefinition d;
      d.name = fmt::format("mcp__server{}__tool_{}_{}", i % 17, i, i % 3 ? "fetch" : "send");
      d.description = fmt::format(
          "Tool number {} that works with remote records, pages and messages of service {}.", i,
          i % 17);
      d.parameters = base::RawJson::Unchecked(
          R"({"type":"object","properties":{"id":{"type":"string"}},"required":["id"]})");
      defs.push_back(std::move(d));
    }
  }
  void Activate(const sd::SessionID&, const std::vector<std::string>&) override {}
  std::vector<sd::ToolDefinition> DeferredDefinitions() override { return defs; }
  std::vector<sd::ToolDefinition> defs;
};

void BM_ToolSearch500(benchmark::State& state) {
  tools::toolsearch::Tool tool(std::make_shared<ManyTools>());
  sd::ToolRequest req;
  req.session_id = sd::SessionID("s");
  req.arguments = base::RawJson::Unchecked(R"({"query":"fetch remote messages","max_results":10})");
  auto ctx = base::Context::Background();
  for (auto _ : state) {
    auto r = tool.Execute(ctx, req);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ToolSearch500)->Unit(benchmark::kMicrosecond);

std::string CameraJpeg() {
  const int w = 4000, h = 3000;
  std::vector<uint8_t> px(static_cast<size_t>(w) * h * 3);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &px[(static_cast<size_t>(y) * w + x) * 3];
      p[0] = static_cast<uint8_t>(128 + 100 * std::sin(x * 0.01));
      p[1] = static_cast<uint8_t>(128 + 100 * std::cos(y * 0.013));
      p[2] = static_cast<uint8_t>((x ^ y) & 0xff);
    }
  }
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  img.width = w;
  img.height = h;
  img.format = PNG_FORMAT_RGB;
  png_alloc_size_t size = 0;
  png_image_write_to_memory(&img, nullptr, &size, 0, px.data(), 0, nullptr);
  std::string png(size, '\0');
  png_image_write_to_memory(&img, png.data(), &size, 0, px.data(), 0, nullptr);
  png.resize(size);
  return tools::imaging::Process(png, "image/jpeg", false)->data;
}

void BM_ProcessJpeg4000x3000(benchmark::State& state) {
  static const std::string jpeg = CameraJpeg();
  for (auto _ : state) {
    auto r = tools::imaging::Process(jpeg, "image/jpeg", true);
    if (!r) state.SkipWithError(r.error().Message().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.counters["input_bytes"] = static_cast<double>(jpeg.size());
}
BENCHMARK(BM_ProcessJpeg4000x3000)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// The steps of the above, to see where the time goes.
void BM_DecodeJpeg4000x3000(benchmark::State& state) {
  static const std::string jpeg = CameraJpeg();
  for (auto _ : state) benchmark::DoNotOptimize(tools::imaging::Decode(jpeg));
}
BENCHMARK(BM_DecodeJpeg4000x3000)->Unit(benchmark::kMillisecond);

void BM_Bilinear4000x3000(benchmark::State& state) {
  static const tools::imaging::Image img = *tools::imaging::Decode(CameraJpeg());
  for (auto _ : state) benchmark::DoNotOptimize(tools::imaging::Bilinear(img, 2000, 1500));
}
BENCHMARK(BM_Bilinear4000x3000)->Unit(benchmark::kMillisecond);

}  // namespace
