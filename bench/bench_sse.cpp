// SSE parsing throughput on a realistic model stream: ~10 MiB of small text deltas, fed in
// chunks of 4 to 16 KiB as a socket would hand them over.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/sse.h"

namespace {

using oru::base::Result;
using oru::base::SseEvent;
using oru::base::SseParser;

constexpr size_t kStreamBytes = 10u << 20;

// Chat-completions style chunks, then Messages style events with an event line, in turns.
std::string MakeStream(bool crlf) {
  static const char* const kWords[] = {"The",  " quick", " brown", " fox", " jumps", " over",
                                       " the", " lazy",  " dog",   ".",    "\\n",    " Here",
                                       "'s",   " the",   " code",  ":",    " `fn",   " main()",
                                       "`",    " and",   " more"};
  const std::string eol = crlf ? "\r\n" : "\n";
  std::string out;
  out.reserve(kStreamBytes + 4096);
  uint64_t i = 0;
  while (out.size() < kStreamBytes) {
    const char* w = kWords[i % (sizeof kWords / sizeof kWords[0])];
    if ((i / 512) % 2 == 0) {
      out +=
          "data: "
          "{\"id\":\"chatcmpl-9x2Yk7\",\"object\":\"chat.completion.chunk\",\"created\":1718000000,"
          "\"model\":\"gpt-4o-2024-08-06\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"";
      out += w;
      out += "\"},\"logprobs\":null,\"finish_reason\":null}]}" + eol + eol;
    } else {
      out += "event: content_block_delta" + eol;
      out +=
          "data: "
          "{\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\","
          "\"text\":\"";
      out += w;
      out += "\"}}" + eol + eol;
    }
    if (i % 200 == 0) out += ": keep-alive" + eol;
    ++i;
  }
  out += "data: [DONE]" + eol + eol;
  return out;
}

// Chunk sizes from 4 to 16 KiB, the same sequence on every run.
std::vector<size_t> ChunkSizes(size_t total) {
  std::vector<size_t> sizes;
  uint64_t x = 88172645463325252ull;
  for (size_t sum = 0; sum < total;) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    size_t n = 4096 + x % (12 * 1024 + 1);
    sizes.push_back(n);
    sum += n;
  }
  return sizes;
}

void Parse(benchmark::State& state, bool crlf) {
  const std::string stream = MakeStream(crlf);
  const std::vector<size_t> sizes = ChunkSizes(stream.size());
  size_t events = 0;
  size_t data_bytes = 0;
  for (auto _ : state) {
    SseParser parser([&](SseEvent e) -> Result<void> {
      ++events;
      data_bytes += e.data.size();
      return {};
    });
    size_t pos = 0;
    for (size_t n : sizes) {
      if (pos >= stream.size()) break;
      if (!parser.Feed(std::string_view(stream).substr(pos, n))) state.SkipWithError("feed failed");
      pos += n;
    }
    if (!parser.Finish()) state.SkipWithError("stream torn");
    benchmark::DoNotOptimize(data_bytes);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
  state.counters["events"] =
      benchmark::Counter(static_cast<double>(events) / static_cast<double>(state.iterations()));
}

void BM_SseParseLf(benchmark::State& state) { Parse(state, false); }
void BM_SseParseCrlf(benchmark::State& state) { Parse(state, true); }

BENCHMARK(BM_SseParseLf)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SseParseCrlf)->Unit(benchmark::kMillisecond);

}  // namespace
