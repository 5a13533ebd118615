// One record with five attributes through the logger's redaction to its log file.
#include <stdlib.h>

#include <filesystem>

#include <benchmark/benchmark.h>

#include "foundation/log/logger.h"

namespace {

using namespace oru::foundation::log;

void BM_LogRecordToFile(benchmark::State& state) {
  char tmpl[] = "/tmp/oru-bench-log-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  auto redactor = std::make_shared<MemoryRedactor>();
  for (const char* s : {"sk-live-0123456789abcdef", "ghp_abcdefghijklmnop", "xoxb-123-456-789",
                        "AKIAABCDEFGHIJKLMNOP", "tvly-0123456789"}) {
    redactor->RegisterSecret(s);
  }
  FileConfig file;
  file.Enabled = true;
  file.Path = dir + "/bench.log";
  file.RotateDaily = true;
  file.Compress = true;
  file.MaxSize = kDefaultMaxLogSize;
  file.MaxBackups = 30;
  auto logger = NewLogger(Level::kInfo, "json", nullptr, &file, redactor);
  if (!logger) {
    state.SkipWithError(logger.error().Message().c_str());
    return;
  }
  BaseLogger l = (*logger)->With(Component("tools"));
  for (auto _ : state) {
    l.Info("tool call finished", String("tool", "read_file"), Int("bytes", 18234),
           Duration("took", std::chrono::microseconds(15320)),
           String("path", "/work/project/src/main.cpp"), Bool("ok", true));
  }
  (void)(*logger)->Close();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_LogRecordToFile);
BENCHMARK(BM_LogRecordToFile)->Threads(4);

}  // namespace
