// Decoding the status file, which the launcher does every 50 ms while it
// waits. The tree-building nlohmann::json parse is the reference: the cost
// the streaming decoder avoids.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <string>

#include "status_report.hpp"

namespace {

const std::string kSmall = R"({"ready":true})";

// About 64 KiB of members the launcher does not know, of every JSON kind,
// nested, with "ready" last so that all of it is read.
std::string largeReport()
{
    std::string text = "{";
    for (int i = 0; text.size() < 64 * 1024 - 64; ++i) {
        text += "\"member" + std::to_string(i) + "\":";
        switch (i % 4) {
        case 0: text += "\"some text with \\\"escapes\\\" and \\u00e9 in it\","; break;
        case 1: text += "[1,2.5,-3e4,true,false,null],"; break;
        case 2: text += "{\"nested\":{\"deeper\":[{\"a\":1},{\"b\":\"x\"}]}},"; break;
        default: text += "12345678901234,"; break;
        }
    }
    text += "\"ready\":true}";
    return text;
}

const std::string kLarge = largeReport();

void decode(benchmark::State& state, const std::string& text)
{
    for (auto _ : state) {
        auto status = tavrin::decodeStartupStatus(text);
        benchmark::DoNotOptimize(status);
        if (!status || !status->Ready)
            state.SkipWithError("the report did not decode as ready");
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(text.size()));
}

void parseTree(benchmark::State& state, const std::string& text)
{
    for (auto _ : state) {
        auto tree = nlohmann::json::parse(text);
        bool ready = tree.value("ready", false);
        benchmark::DoNotOptimize(ready);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(text.size()));
}

void BM_DecodeSmall(benchmark::State& state)
{
    decode(state, kSmall);
}
void BM_DecodeLarge64KiB(benchmark::State& state)
{
    decode(state, kLarge);
}
void BM_ReferenceTreeParseSmall(benchmark::State& state)
{
    parseTree(state, kSmall);
}
void BM_ReferenceTreeParseLarge64KiB(benchmark::State& state)
{
    parseTree(state, kLarge);
}

BENCHMARK(BM_DecodeSmall);
BENCHMARK(BM_ReferenceTreeParseSmall);
BENCHMARK(BM_DecodeLarge64KiB);
BENCHMARK(BM_ReferenceTreeParseLarge64KiB);

} // namespace

BENCHMARK_MAIN();
