// Our SHA-1, SHA-256 and base64 against OpenSSL's on the same buffers; prints the speed ratios.
#include "bench/RatioReporter.h"
#include "foundation/encrypt/Base64.h"
#include "foundation/encrypt/Sha1.h"
#include "foundation/encrypt/Sha2.h"
#include "foundation/encrypt/ShaBlocks.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using Encrypt::detail::ShaPath;

// The fixed seed 42 makes every benchmark and every run hash the same bytes; each 64-bit output
// keeps only its low byte.
std::string randomBytes(std::size_t size)
{
    std::mt19937_64 generator(42);
    std::string bytes(size, '\0');
    for (char& c : bytes)
        c = static_cast<char>(generator());
    return bytes;
}

// Runs a benchmark body on one SHA block implementation and restores the chosen one afterwards.
class OnShaPath {
public:
    // The active path is read before switching, so the destructor can put it back and the next
    // benchmark starts on the path that was active before this one.
    explicit OnShaPath(ShaPath path) : m_before(Encrypt::detail::activeShaPath())
    {
        Encrypt::detail::selectShaPath(path);
    }
    ~OnShaPath() { Encrypt::detail::selectShaPath(m_before); }

private:
    ShaPath m_before;
};

void sha1Ours(benchmark::State& state, ShaPath path)
{
    const OnShaPath on(path);
    // The buffer is built before the loop, so only hashing is timed; range(0) is its size, SMALL
    // or LARGE.
    const std::string data = randomBytes(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        Encrypt::sha1 digest(data);
        // Handing the first digest byte to DoNotOptimize keeps the compiler from dropping the hash
        // as unused.
        benchmark::DoNotOptimize(digest.rawValue()[0]);
    }
    // Iterations times buffer size gives the throughput column, e.g. 1,000 iterations of 16,384
    // bytes count as 16,384,000 bytes.
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void sha256Ours(benchmark::State& state, ShaPath path)
{
    const OnShaPath on(path);
    const std::string data = randomBytes(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(Encrypt::sha256(data));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The algorithm is chosen by name ("SHA1" or "SHA256"); the digest and its context are fetched
// once, so each iteration times only init, update and final.
void digestOpenssl(benchmark::State& state, const char* name)
{
    const std::string data = randomBytes(static_cast<std::size_t>(state.range(0)));
    const std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> md(EVP_MD_fetch(nullptr, name, nullptr), EVP_MD_free);
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int outSize = 0;
    for (auto _ : state) {
        // Initialising again on each pass resets the context, so each digest covers the buffer
        // exactly once.
        EVP_DigestInit_ex(ctx.get(), md.get(), nullptr);
        EVP_DigestUpdate(ctx.get(), data.data(), data.size());
        EVP_DigestFinal_ex(ctx.get(), out, &outSize);
        benchmark::DoNotOptimize(out[0]);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void base64EncodeOurs(benchmark::State& state)
{
    const std::string data = randomBytes(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(base64::encode(data.data(), data.size()));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void base64EncodeOpenssl(benchmark::State& state)
{
    const std::string data = randomBytes(static_cast<std::size_t>(state.range(0)));
    // Four characters per started 3-byte group, plus one for the terminating NUL that
    // EVP_EncodeBlock writes: 16,384 bytes give 5,462 groups, 21,848 characters, 21,849 bytes.
    std::vector<unsigned char> out((data.size() + 2) / 3 * 4 + 1);
    for (auto _ : state) {
        benchmark::DoNotOptimize(EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char*>(data.data()),
                                                 static_cast<int>(data.size())));
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// Decoding is measured by the bytes it produces, so the sizes match the encoding benchmarks.
void base64DecodeOurs(benchmark::State& state)
{
    // The text is encoded once, outside the timed loop; the byte count uses the raw size range(0),
    // so decode throughput compares directly with encode.
    const std::string text = base64::encode(randomBytes(static_cast<std::size_t>(state.range(0))).data(),
                                            static_cast<std::size_t>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(base64::decode(text.data(), text.size()));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void base64DecodeOpenssl(benchmark::State& state)
{
    const std::string text = base64::encode(randomBytes(static_cast<std::size_t>(state.range(0))).data(),
                                            static_cast<std::size_t>(state.range(0)));
    // This leaves room for three bytes per four input characters, the most EVP_DecodeBlock can
    // write.
    std::vector<unsigned char> out(text.size() / 4 * 3);
    for (auto _ : state) {
        benchmark::DoNotOptimize(EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                                 static_cast<int>(text.size())));
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// Every benchmark runs at both sizes, so its name gains "/16384" or "/1048576".
constexpr std::int64_t SMALL = 16 * 1024, LARGE = 1024 * 1024;

// Names of the form "<what>/<who>" let RatioReporter pair "Sha1/Ours/16384" with
// "Sha1/OpenSSL/16384"; Portable is paired the same way.
BENCHMARK_CAPTURE(sha1Ours, Ours, ShaPath::ShaExtensions)->Name("Sha1/Ours")->Arg(SMALL)->Arg(LARGE);
BENCHMARK_CAPTURE(sha1Ours, Portable, ShaPath::Portable)->Name("Sha1/Portable")->Arg(SMALL)->Arg(LARGE);
BENCHMARK_CAPTURE(digestOpenssl, Sha1, "SHA1")->Name("Sha1/OpenSSL")->Arg(SMALL)->Arg(LARGE);
BENCHMARK_CAPTURE(sha256Ours, Ours, ShaPath::ShaExtensions)->Name("Sha256/Ours")->Arg(SMALL)->Arg(LARGE);
BENCHMARK_CAPTURE(sha256Ours, Portable, ShaPath::Portable)->Name("Sha256/Portable")->Arg(SMALL)->Arg(LARGE);
BENCHMARK_CAPTURE(digestOpenssl, Sha256, "SHA256")->Name("Sha256/OpenSSL")->Arg(SMALL)->Arg(LARGE);
BENCHMARK(base64EncodeOurs)->Name("Base64Encode/Ours")->Arg(SMALL)->Arg(LARGE);
BENCHMARK(base64EncodeOpenssl)->Name("Base64Encode/OpenSSL")->Arg(SMALL)->Arg(LARGE);
BENCHMARK(base64DecodeOurs)->Name("Base64Decode/Ours")->Arg(SMALL)->Arg(LARGE);
BENCHMARK(base64DecodeOpenssl)->Name("Base64Decode/OpenSSL")->Arg(SMALL)->Arg(LARGE);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    // The note prints before any table, after Initialize has consumed the benchmark flags.
    if (!Encrypt::detail::cpuHasShaExtensions())
        std::printf("This CPU has no SHA extensions: \"Ours\" runs the portable SHA code.\n");
    // With OpenSSL as the peer, each ratio is OpenSSL's time over ours, so above 1 means ours is
    // faster.
    RatioReporter reporter("OpenSSL");
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // The reporter only collects times while the runs go on, so the ratios can be printed only
    // after RunSpecifiedBenchmarks returns.
    reporter.printRatios();
    benchmark::Shutdown();
    return 0;
}
