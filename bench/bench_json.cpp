// Strict parsing and canonicalisation of a ~1 MiB document shaped like an event log: nested
// records, arrays, strings with escapes and non-ASCII text, integers and fractions.
#include <benchmark/benchmark.h>

#include <string>

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace {

using oru::base::Json;

std::string BuildDocument(size_t target_bytes) {
  static constexpr const char* kTexts[] = {
      R"(Refactor the parser so it \"streams\" tokens.\nThen run the tests.)",
      "Grüße aus München: ½ kg Äpfel für 3,50 €",
      "日本語のテキストと絵文字 \xF0\x9F\x98\x80 を含む行",
      R"(path C:\\work\\src\\main.cpp\tline 42)",
      "plain ascii sentence of moderate length, with commas, and numbers 12345",
  };
  std::string out = "{\"version\":1,\"generator\":\"bench\",\"events\":[";
  for (size_t i = 0; out.size() < target_bytes; ++i) {
    if (i > 0) out += ',';
    const std::string n = std::to_string(i);
    out += "{\"v\":1,\"id\":\"evt_" + n + "\",\"session_id\":\"ses_0123456789abcdef\",";
    out += "\"type\":\"assistant_message\",\"durability\":\"durable\",";
    out +=
        "\"ts\":\"2024-05-01T12:34:56." + std::to_string(100000000 + i * 7919 % 900000000) + "Z\",";
    out += "\"seq\":" + n + ",\"payload\":{\"text\":\"" + kTexts[i % 5] + "\",";
    out += "\"usage\":{\"input_tokens\":" + std::to_string(1000 + i * 37 % 5000) +
           ",\"output_tokens\":" + std::to_string(i * 13 % 900) +
           ",\"cost\":" + std::to_string(0.000123 * double(i % 97)) + ",\"ratio\":-1.5e-3},";
    out += "\"tags\":[\"alpha\",\"beta\",\"\\u00e9t\\u00e9\"],\"flags\":[true,false,null],";
    out += "\"matrix\":[[1,2,3],[4.25,5.5,6.75],[-7,8e10,9E-5]],";
    out += "\"meta\":{\"z\":{\"y\":{\"x\":\"deep\"}},\"a\":[],\"m\":{}}}}";
  }
  out += "]}";
  return out;
}

const std::string& Document() {
  static const std::string doc = BuildDocument(1 << 20);
  return doc;
}

void Bytes(benchmark::State& state) {
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(Document().size()));
}

void BM_ValidateJsonStrict(benchmark::State& state) {
  const std::string& doc = Document();
  for (auto _ : state) {
    auto r = oru::base::ValidateJsonStrict(doc);
    if (!r) state.SkipWithError(r.error().Message().c_str());
    benchmark::DoNotOptimize(r);
  }
  Bytes(state);
}
BENCHMARK(BM_ValidateJsonStrict);

void BM_ParseJsonStrict(benchmark::State& state) {
  const std::string& doc = Document();
  for (auto _ : state) {
    auto r = oru::base::ParseJsonStrict(doc);
    if (!r) state.SkipWithError(r.error().Message().c_str());
    benchmark::DoNotOptimize(r);
  }
  Bytes(state);
}
BENCHMARK(BM_ParseJsonStrict);

void BM_ParseJsonTolerant(benchmark::State& state) {
  const std::string& doc = Document();
  for (auto _ : state) {
    auto r = oru::base::ParseJson(doc);
    benchmark::DoNotOptimize(r);
  }
  Bytes(state);
}
BENCHMARK(BM_ParseJsonTolerant);

// Reference point: nlohmann's own parser, which checks neither duplicates nor depth.
void BM_NlohmannParse(benchmark::State& state) {
  const std::string& doc = Document();
  for (auto _ : state) {
    Json j = Json::parse(doc);
    benchmark::DoNotOptimize(j);
  }
  Bytes(state);
}
BENCHMARK(BM_NlohmannParse);

void BM_CanonicalJson(benchmark::State& state) {
  const Json value = *oru::base::ParseJsonStrict(Document());
  for (auto _ : state) {
    auto r = oru::base::CanonicalJson(value);
    if (!r) state.SkipWithError(r.error().Message().c_str());
    benchmark::DoNotOptimize(r);
  }
  Bytes(state);
}
BENCHMARK(BM_CanonicalJson);

void BM_CanonicalJsonText(benchmark::State& state) {
  const std::string& doc = Document();
  for (auto _ : state) {
    auto r = oru::base::CanonicalJsonText(doc);
    if (!r) state.SkipWithError(r.error().Message().c_str());
    benchmark::DoNotOptimize(r);
  }
  Bytes(state);
}
BENCHMARK(BM_CanonicalJsonText);

// Reference point: nlohmann's compact dump of the same value.
void BM_NlohmannDump(benchmark::State& state) {
  const Json value = Json::parse(Document());
  for (auto _ : state) {
    std::string s = value.dump();
    benchmark::DoNotOptimize(s);
  }
  Bytes(state);
}
BENCHMARK(BM_NlohmannDump);

}  // namespace
