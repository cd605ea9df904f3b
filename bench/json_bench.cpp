// Parse and write our JSON workloads with json:: and with the libraries it could stand on:
// jansson, nlohmann's own tree and, when built with CVZ_BOOST_JSON_INCLUDE, Boost.JSON. Prints
// the time of each relative to jansson's and the heap each parsed tree holds.
#include "bench/RatioReporter.h"
#include "foundation/json/Json.h"

#include <benchmark/benchmark.h>
#include <jansson.h>
#include <malloc.h>
#include <nlohmann/json.hpp>
#ifdef CVZ_BENCH_BOOST_JSON
#include <boost/json/src.hpp>
#endif

#include <cstdio>
#include <map>
#include <sstream>
#include <string>

namespace {

std::string hex40(std::size_t n)
{
    char digits[41];
    std::snprintf(digits, sizeof digits, "%040zx", n * 2654435761u);
    return digits;
}

// A configuration of 1 MiB: the usual keys, and a long list of ignored extensions.
std::string configuration()
{
    std::string text = R"({"AccountId":"acct-0042","SpoolerId":17,"KeyId":3,"IpcPort":4000,"RescanSecs":30,)"
                       R"("PublicKey":"-----BEGIN PUBLIC KEY-----\nMIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEA\n)"
                       R"(-----END PUBLIC KEY-----\n","SrvURL":"https://upload.example.test/api/",)"
                       R"("IncomingDir":"/var/lib/Corvane/Incoming","IpcForceIP4":true,"IgnoredExts":[)";
    for (std::size_t i = 0; text.size() < (1u << 20) - 16; ++i)
        text += (i ? ",\"" : "\"") + std::string("ext") + std::to_string(i) + "\"";
    return text + "]}";
}

// A drop of 10,000 files, as a client sends it.
std::string dropOfFiles()
{
    std::string text = R"({"cmd":"drop","folder":"/home/user/Documents","files":[)";
    for (int i = 0; i < 10'000; ++i)
        text +=
            (i ? ",\"" : "\"") + std::string("/home/user/Documents/scans/2026/invoice-") + std::to_string(i) + ".pdf\"";
    return text + "]}";
}

// As many values as a peer's text may hold (65,536), in the shape of a list of uploads.
std::string maximalRequest()
{
    std::string text = R"({"cmd":"recent","items":[)";
    for (int i = 0; i < 21'800; ++i)
        text += (i ? "," : "") + std::string(R"({"name":"report-)") + std::to_string(i) + R"(.pdf","size":)" +
                std::to_string(1000 + i) + "}";
    return text + "]}";
}

// A server's reply of 16 MiB: the files of a session with their sizes and digests.
std::string serverReply()
{
    std::string text = R"({"jsonrpc":"2.0","id":7,"result":{"session":"s-1","files":[)";
    for (std::size_t i = 0; text.size() < (16u << 20) - 200; ++i)
        text += (i ? "," : "") + std::string(R"({"name":"Outgoing/batch-)") + std::to_string(i) + R"(.zip","size":)" +
                std::to_string(123'456 + i) + R"(,"sha1":")" + hex40(i) + R"(","state":"done"})";
    return text + "]}}";
}

const std::string& workload(std::int64_t which)
{
    static const std::string texts[] = {configuration(), dropOfFiles(), maximalRequest(), serverReply()};
    return texts[which];
}

std::size_t heapInUse() { return mallinfo2().uordblks; }

// Runs parse-and-write of the workload; the heap the parsed tree holds is reported once.
template <class Parse, class Write> void measure(benchmark::State& state, Parse parse, Write write)
{
    const std::string& text = workload(state.range(0));
    {
        const std::size_t before = heapInUse();
        auto tree = parse(text);
        state.counters["tree_MiB"] = static_cast<double>(heapInUse() - before) / (1 << 20);
    }
    for (auto _ : state) {
        auto tree = parse(text);
        benchmark::DoNotOptimize(write(tree).size());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

void ours(benchmark::State& state)
{
    measure(
        state, [](const std::string& text) { return json::strToObject(text); },
        [](const json::Object& o) {
            std::ostringstream out;
            out << o;
            return out.str();
        });
}

void jansson(benchmark::State& state)
{
    struct Release {
        void operator()(json_t* v) const { json_decref(v); }
    };
    struct Free {
        void operator()(char* text) const { std::free(text); }
    };
    measure(
        state,
        [](const std::string& text) {
            return std::unique_ptr<json_t, Release>(json_loadb(text.data(), text.size(), 0, nullptr));
        },
        [](const std::unique_ptr<json_t, Release>& v) {
            return std::string(std::unique_ptr<char, Free>(json_dumps(v.get(), JSON_COMPACT)).get());
        });
}

void nlohmannTree(benchmark::State& state)
{
    measure(
        state, [](const std::string& text) { return nlohmann::ordered_json::parse(text); },
        [](const nlohmann::ordered_json& v) { return v.dump(); });
}

#ifdef CVZ_BENCH_BOOST_JSON
void boostJson(benchmark::State& state)
{
    measure(
        state, [](const std::string& text) { return boost::json::parse(text); },
        [](const boost::json::value& v) { return boost::json::serialize(v); });
}
#endif

// The workloads by number: their names in the benchmark's.
void workloads(benchmark::internal::Benchmark* b)
{
    b->ArgName("config1M=0/drop10k=1/maxreq=2/reply16M=3");
    for (int which = 0; which < 4; ++which)
        b->Arg(which);
    b->Unit(benchmark::kMillisecond);
}

BENCHMARK(jansson)->Name("Json/jansson")->Apply(workloads);
BENCHMARK(ours)->Name("Json/Ours")->Apply(workloads);
BENCHMARK(nlohmannTree)->Name("Json/nlohmann")->Apply(workloads);
#ifdef CVZ_BENCH_BOOST_JSON
BENCHMARK(boostJson)->Name("Json/Boost.JSON")->Apply(workloads);
#endif

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter("jansson");
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatios();
    benchmark::Shutdown();
    return 0;
}
