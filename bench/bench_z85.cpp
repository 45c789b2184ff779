// Z85_encode and Z85_decode against the plain reference codec, on the same
// buffers in the same process, at a key's size (32 bytes, 40 characters),
// 4 KiB and 16 MiB. After the table it prints how many times faster the
// library is than the reference, from the median CPU time of the repetitions.
#include "z85_reference.h"

#include <tarvpki.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

struct Size {
    std::size_t bytes;
    const char *name;
};
constexpr Size sizes[] = {{32, "32 B"}, {4096, "4 KiB"}, {std::size_t{16} << 20, "16 MiB"}};

struct Sample {
    std::vector<unsigned char> bytes;
    std::string text;
};

// Random bytes of each size and their encoding, made once and shared by both
// codecs.
const Sample &sample(std::size_t size)
{
    static std::map<std::size_t, Sample> samples;
    Sample &s = samples[size];
    if (s.bytes.size() != size) {
        std::mt19937 random(static_cast<std::mt19937::result_type>(size));
        s.bytes.resize(size);
        for (auto &b : s.bytes)
            b = static_cast<unsigned char>(random());
        std::unique_ptr<char, decltype(&std::free)> text(z85_reference::encode(s.bytes.data(), size), &std::free);
        s.text = text.get();
    }
    return s;
}

template <auto Encode>
void encode(benchmark::State &state)
{
    const Sample &s = sample(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        char *text = Encode(s.bytes.data(), s.bytes.size());
        benchmark::DoNotOptimize(text);
        std::free(text);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

template <auto Decode>
void decode(benchmark::State &state)
{
    const Sample &s = sample(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        unsigned char *bytes = Decode(s.text.c_str());
        benchmark::DoNotOptimize(bytes);
        std::free(bytes);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// Prints the table as usual and keeps each benchmark's CPU times per
// iteration, one per repetition.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &run : runs)
            if (run.run_type == Run::RT_Iteration && !run.error_occurred)
                times_[run.run_name.str()].push_back(run.GetAdjustedCPUTime());
        ConsoleReporter::ReportRuns(runs);
    }

    double median(const char *op, const char *codec, std::size_t size)
    {
        char name[64];
        std::snprintf(name, sizeof name, "%s/%s/%zu", op, codec, size);
        std::vector<double> &t = times_[name];
        if (t.empty())
            return 0;
        std::sort(t.begin(), t.end());
        return t[t.size() / 2];
    }

private:
    std::map<std::string, std::vector<double>> times_;
};

void with_sizes(benchmark::internal::Benchmark *b)
{
    for (const Size &size : sizes)
        b->Arg(static_cast<std::int64_t>(size.bytes));
}

}  // namespace

BENCHMARK_TEMPLATE(encode, Z85_encode)->Name("encode/library")->Apply(with_sizes);
BENCHMARK_TEMPLATE(encode, z85_reference::encode)->Name("encode/reference")->Apply(with_sizes);
BENCHMARK_TEMPLATE(decode, Z85_decode)->Name("decode/library")->Apply(with_sizes);
BENCHMARK_TEMPLATE(decode, z85_reference::decode)->Name("decode/reference")->Apply(with_sizes);

int main(int argc, char **argv)
{
    // Five repetitions in random order by default, so that a noisy moment
    // falls on both codecs alike; flags given on the command line win.
    std::vector<char *> args{argv[0], const_cast<char *>("--benchmark_repetitions=5"),
                             const_cast<char *>("--benchmark_enable_random_interleaving=true")};
    args.insert(args.end(), argv + 1, argv + argc);
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data()))
        return 1;

    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    std::printf("\nlibrary speed-up over the reference (median CPU time; sizes in bytes,\n"
                "the text is 5/4 as long, so 32 B is a key's 40 characters):\n");
    for (const char *op : {"encode", "decode"})
        for (const Size &size : sizes) {
            const double library = reporter.median(op, "library", size.bytes);
            const double reference = reporter.median(op, "reference", size.bytes);
            if (library > 0 && reference > 0)
                std::printf("%s %s: %.1fx\n", op, size.name, reference / library);
        }
    return 0;
}
