// SPDX-License-Identifier: ISC
// Z85_encode and Z85_decode against two baselines, on the same buffers in the
// same process, at a key's size (32 bytes, 40 characters), 4 KiB and 16 MiB:
// the plain reference codec and libzmq's zmq_z85_encode and zmq_z85_decode.
// After the table it prints how many times faster the library is than each,
// from the median CPU time of the repetitions.
#include "ratio.h"
#include "z85_reference.h"

#include <tarvpki.h>

#include <benchmark/benchmark.h>
#include <zmq.h>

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

// libzmq's codec writes into the caller's buffer: its baselines allocate the
// result with malloc as the library does, so that both pay for one
// allocation. The decoder's size comes from the sample, not from a strlen of
// our own, since zmq_z85_decode measures the text itself.
char *zmq_encode(const unsigned char *data, std::size_t size)
{
    auto *text = static_cast<char *>(std::malloc(size / 4 * 5 + 1));
    if (text != nullptr && zmq_z85_encode(text, data, size) == nullptr) {
        std::free(text);
        return nullptr;
    }
    return text;
}

void decode_zmq(benchmark::State &state)
{
    const Sample &s = sample(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto *bytes = static_cast<std::uint8_t *>(std::malloc(s.bytes.size()));
        benchmark::DoNotOptimize(zmq_z85_decode(bytes, s.text.c_str()));
        std::free(bytes);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void with_sizes(benchmark::internal::Benchmark *b)
{
    for (const Size &size : sizes)
        b->Arg(static_cast<std::int64_t>(size.bytes));
}

// The goals against libzmq at 4 KiB and 16 MiB. Decoding must stay at least
// as fast as before the codec read and wrote pairs of digits: its figures
// then, the lowest of three bench/run runs on the benchmark machine (x86-64).
std::string goal(const std::string &op, std::size_t bytes)
{
    if (bytes < 4096)
        return "";
    if (op == "encode")
        return "goal >= 3.00";
    return bytes == 4096 ? "goal >= 4.59 (as before)" : "goal >= 4.35 (as before)";
}

}  // namespace

BENCHMARK_TEMPLATE(encode, Z85_encode)->Name("encode/library")->Apply(with_sizes);
BENCHMARK_TEMPLATE(encode, z85_reference::encode)->Name("encode/reference")->Apply(with_sizes);
BENCHMARK_TEMPLATE(encode, zmq_encode)->Name("encode/zmq")->Apply(with_sizes);
BENCHMARK_TEMPLATE(decode, Z85_decode)->Name("decode/library")->Apply(with_sizes);
BENCHMARK_TEMPLATE(decode, z85_reference::decode)->Name("decode/reference")->Apply(with_sizes);
BENCHMARK(decode_zmq)->Name("decode/zmq")->Apply(with_sizes);

int main(int argc, char **argv)
{
    bench::RatioReporter reporter;
    if (!bench::run(argc, argv, reporter))
        return 1;
    // Sizes in bytes; the text is 5/4 as long, so 32 B is a key's 40 characters.
    std::printf("\nZ85: how many times faster the library is than each baseline (median CPU time)\n");
    for (const std::string op : {"encode", "decode"})
        for (const Size &size : sizes)
            for (const std::string baseline : {"reference", "zmq"}) {
                const std::string at = "/" + std::to_string(size.bytes);
                bench::print_ratio("Z85 " + op + " " + size.name + ": " + baseline + " / library",
                                   reporter.ratio(op + "/" + baseline + at, op + "/library" + at, bench::Clock::cpu),
                                   baseline == "zmq" ? goal(op, size.bytes) : "");
            }
    return 0;
}
