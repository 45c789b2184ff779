// SPDX-License-Identifier: ISC
// Z85_encode and Z85_decode against three baselines, on the same buffers in
// the same process, at 64 B, 4 KiB, 1 MiB and 16 MiB: libzmq's
// zmq_z85_encode and zmq_z85_decode (a digit at a time), the fastest plain
// scalar codec written here (z85_scalar.h), and memcpy of the input into a
// new buffer, the limit that memory bandwidth sets. After the table it
// prints how many times faster the library is than each (for memcpy: the
// share of its speed the library reaches), from the median CPU time.
#include "ratio.h"
#include "z85_reference.h"
#include "z85_scalar.h"

#include <tarvpki.h>

#include <benchmark/benchmark.h>
#include <zmq.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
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
constexpr Size sizes[] = {{64, "64 B"}, {4096, "4 KiB"}, {std::size_t{1} << 20, "1 MiB"}, {std::size_t{16} << 20, "16 MiB"}};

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
        // A baseline that computed something else would measure nothing.
        std::unique_ptr<char, decltype(&std::free)> scalar(z85_scalar::encode(s.bytes.data(), size), &std::free);
        std::unique_ptr<unsigned char, decltype(&std::free)> back(z85_scalar::decode(scalar.get()), &std::free);
        if (s.text != scalar.get() || std::memcmp(back.get(), s.bytes.data(), size) != 0) {
            std::fprintf(stderr, "bench_z85: the scalar codec disagrees with the reference\n");
            std::exit(1);
        }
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

// The bandwidth limit: a new buffer holding a copy of the input.
template <bool text>
void copy_memcpy(benchmark::State &state)
{
    const Sample &s = sample(static_cast<std::size_t>(state.range(0)));
    const void *from = text ? static_cast<const void *>(s.text.data()) : s.bytes.data();
    const std::size_t size = text ? s.text.size() : s.bytes.size();
    for (auto _ : state) {
        void *copy = std::malloc(size);
        std::memcpy(copy, from, size);
        benchmark::DoNotOptimize(copy);
        std::free(copy);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void with_sizes(benchmark::internal::Benchmark *b)
{
    for (const Size &size : sizes)
        b->Arg(static_cast<std::int64_t>(size.bytes));
}

}  // namespace

BENCHMARK_TEMPLATE(encode, Z85_encode)->Name("encode/library")->Apply(with_sizes);
BENCHMARK_TEMPLATE(encode, z85_scalar::encode)->Name("encode/scalar")->Apply(with_sizes);
BENCHMARK_TEMPLATE(encode, zmq_encode)->Name("encode/zmq")->Apply(with_sizes);
BENCHMARK_TEMPLATE(copy_memcpy, false)->Name("encode/memcpy")->Apply(with_sizes);
BENCHMARK_TEMPLATE(decode, Z85_decode)->Name("decode/library")->Apply(with_sizes);
BENCHMARK_TEMPLATE(decode, z85_scalar::decode)->Name("decode/scalar")->Apply(with_sizes);
BENCHMARK(decode_zmq)->Name("decode/zmq")->Apply(with_sizes);
BENCHMARK_TEMPLATE(copy_memcpy, true)->Name("decode/memcpy")->Apply(with_sizes);

int main(int argc, char **argv)
{
    bench::RatioReporter reporter;
    if (!bench::run(argc, argv, reporter))
        return 1;
    // Each ratio side by side in short blocks (bench::paired_ratio): the
    // baseline's time over the library's.
    std::printf("\nZ85: how many times faster the library is than each baseline\n");
    for (const bool encoding : {true, false})
        for (const Size &size : sizes) {
            const Sample &s = sample(size.bytes);
            const auto library = [&] {
                if (encoding)
                    std::free(Z85_encode(s.bytes.data(), s.bytes.size()));
                else
                    std::free(Z85_decode(s.text.c_str()));
            };
            const auto scalar = [&] {
                if (encoding)
                    std::free(z85_scalar::encode(s.bytes.data(), s.bytes.size()));
                else
                    std::free(z85_scalar::decode(s.text.c_str()));
            };
            const auto zmq = [&] {
                auto *out = std::malloc(encoding ? s.text.size() + 1 : s.bytes.size());
                if (encoding)
                    benchmark::DoNotOptimize(zmq_z85_encode(static_cast<char *>(out), s.bytes.data(), s.bytes.size()));
                else
                    benchmark::DoNotOptimize(zmq_z85_decode(static_cast<std::uint8_t *>(out), s.text.c_str()));
                std::free(out);
            };
            const auto copy = [&] {
                const std::size_t n = encoding ? s.bytes.size() : s.text.size();
                void *out = std::malloc(n);
                std::memcpy(out, encoding ? static_cast<const void *>(s.bytes.data()) : s.text.data(), n);
                benchmark::DoNotOptimize(out);
                std::free(out);
            };
            const std::string label = std::string("Z85 ") + (encoding ? "encode " : "decode ") + size.name + ": ";
            const bool goal = size.bytes == 4096 || size.bytes == sizes[3].bytes;
            bench::print_ratio(label + "scalar / library", bench::paired_ratio(scalar, library),
                               goal ? "goal >= 1.00" : "");
            bench::print_ratio(label + "zmq / library", bench::paired_ratio(zmq, library));
            bench::print_ratio(label + "memcpy / library (bandwidth)", bench::paired_ratio(copy, library));
        }
    return 0;
}
