// The row filters: the plain loops (the converter's only loops before the
// SIMD ones) against each SIMD variant the processor can run, for every
// filter and pixel size, on rows of 18000 bytes (6000 pixels of 8-bit RGB).
// Every variant's output is checked against the plain loops' before anything
// is timed; the speed-ups printed at the end compare times measured in this
// same run.
//
// Run by hand:
//   cmake -S . -B build-bench -DGORV_BENCH=ON -DCMAKE_BUILD_TYPE=Release
//   cmake --build build-bench --target bench_filters && build-bench/bench/bench_filters
//
// A timed iteration reconstructs the row in place, over and over: the loops
// take the same time whatever the bytes, as they have no data-dependent
// branches, so the row is not restored between iterations.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "filters.h"

static const char* const filter_names[5] = {"None", "Sub", "Up", "Average", "Paeth"};
static const char* const kernel_names[4] = {"scalar", "sse2", "ssse3", "sse41"};
static const uint32_t pixel_sizes[] = {1, 2, 3, 4, 6, 8};
constexpr uint32_t row_size = 18000;
static_assert(row_size % 24 == 0, "every pixel size divides the row");

static std::vector<uint8_t> filtered, above;

// The row every case works on, at the same alignment for all, as the
// converter's row buffers are: where a load splits a cache line matters.
alignas(64) static uint8_t timed_row[row_size];

static void run_filter(benchmark::State& state, filter_kernels kernels, int filter, uint32_t bpp)
{
    std::memcpy(timed_row, filtered.data(), row_size);
    for (auto _ : state) {
        unfilter_row_with(kernels, timed_row, above.data(), 0, row_size, bpp, filter);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(row_size));
}

static std::string case_name(int filter, uint32_t bpp)
{
    return std::string(filter_names[filter]) + "/" + std::to_string(bpp);
}

// Keeps the least CPU time per row of each case over the rounds, the one
// least disturbed by a busy machine.
struct ratio_reporter : benchmark::ConsoleReporter {
    std::map<std::string, double> seconds;  // per row, by benchmark name without its round
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
            double t = run.cpu_accumulated_time / double(run.iterations);
            std::string name = run.run_name.function_name;
            name = name.substr(0, name.find('#'));
            auto [it, fresh] = seconds.emplace(name, t);
            if (!fresh && t < it->second) it->second = t;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    std::mt19937 random(2026);
    filtered.resize(row_size);
    above.resize(row_size);
    for (uint8_t& byte : filtered) byte = uint8_t(random());
    for (uint8_t& byte : above) byte = uint8_t(random());

    std::vector<filter_kernels> variants;
    for (int k = kernels_scalar; k <= kernels_sse41; k++)
        if (filter_kernels_supported(filter_kernels(k))) variants.push_back(filter_kernels(k));

    // Every variant must reconstruct every case as the plain loops do, also
    // when the row comes in runs that split pixels, before it is timed.
    for (int filter = 1; filter <= 4; filter++)
        for (uint32_t bpp : pixel_sizes) {
            std::vector<uint8_t> expected = filtered;
            unfilter_row_with(kernels_scalar, expected.data(), above.data(), 0, row_size, bpp, filter);
            for (filter_kernels kernels : variants) {
                std::vector<uint8_t> row = filtered;
                for (uint32_t start = 0; start < row_size; start += 1001)
                    unfilter_row_with(kernels, row.data(), above.data(), start, std::min(start + 1001, row_size),
                                      bpp, filter);
                if (row != expected) {
                    std::fprintf(stderr, "%s loops give wrong rows for %s\n", kernel_names[kernels],
                                 case_name(filter, bpp).c_str());
                    return 1;
                }
            }
        }
    std::printf("every variant's rows checked: %zu variants, %d bytes per row\n", variants.size(), int(row_size));

    // Rounds of every case, one after the other, so that a busy spell of the
    // machine falls on all of them alike.
    for (int round = 1; round <= 3; round++)
        for (int filter = 1; filter <= 4; filter++)
            for (uint32_t bpp : pixel_sizes)
                for (filter_kernels kernels : variants)
                    benchmark::RegisterBenchmark(
                        (case_name(filter, bpp) + "/" + kernel_names[kernels] + "#" + std::to_string(round)).c_str(),
                        run_filter, kernels, filter, bpp)
                        ->Unit(benchmark::kMicrosecond)
                        ->MinTime(0.05);

    ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    std::printf("\n%-12s %12s", "filter/bpp", "scalar MB/s");
    for (size_t v = 1; v < variants.size(); v++) std::printf(" %10s", kernel_names[variants[v]]);
    std::printf("\n");
    for (int filter = 1; filter <= 4; filter++)
        for (uint32_t bpp : pixel_sizes) {
            auto scalar = reporter.seconds.find(case_name(filter, bpp) + "/scalar");
            if (scalar == reporter.seconds.end()) continue;
            std::printf("%-12s %12.0f", case_name(filter, bpp).c_str(), row_size / scalar->second / 1e6);
            for (size_t v = 1; v < variants.size(); v++) {
                auto it = reporter.seconds.find(case_name(filter, bpp) + "/" + kernel_names[variants[v]]);
                if (it == reporter.seconds.end())
                    std::printf(" %10s", "-");
                else
                    std::printf(" %9.2fx", scalar->second / it->second);
            }
            std::printf("\n");
        }
    std::printf("(speed-up of each variant over the plain loops, by CPU time: above 1.00 is faster)\n");
    return 0;
}
