// Throughput of frame reassembly on a stream of sensor answers, cut into
// reads of various sizes, with and without line noise between the frames.
#include <benchmark/benchmark.h>

#include <random>

#include "links/SL47xx.Data.Phys.FTDI.h"

namespace {

// Builds 4000 pressure frames, each carrying its index i in the last two payload bytes. With
// noise, five bytes from a fixed-seed generator follow every tenth frame (i = 0, 10, 20, …),
// giving 400 gaps, and each run sees the same stream.
TBytes Stream(bool noisy) {
  std::mt19937 rng(7);
  TBytes stream;
  for (int i = 0; i < 4000; ++i) {
    const TBytes frame = *MakeFrame(cmdPressure, {0, 0, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)});
    stream.insert(stream.end(), frame.begin(), frame.end());
    if (noisy && i % 10 == 0)
      for (int g = 0; g < 5; ++g) stream.push_back(static_cast<uint8_t>(rng()));
  }
  return stream;
}

void BM_Reassembly(benchmark::State& state) {
  const TBytes stream = Stream(state.range(1) != 0);
  const auto chunk = static_cast<size_t>(state.range(0));
  size_t frames = 0;
  for (auto _ : state) {
    TBytes buffer;
    std::vector<TBytes> out;
    out.reserve(4100);
    // The stream is appended to one growing buffer in chunk-sized pieces, and ExtractFrames runs
    // after each piece. The min keeps the last piece inside the stream when its size is not a
    // multiple of chunk.
    for (size_t at = 0; at < stream.size(); at += chunk) {
      buffer.insert(buffer.end(), stream.begin() + static_cast<ptrdiff_t>(at),
                    stream.begin() + static_cast<ptrdiff_t>(std::min(stream.size(), at + chunk)));
      ExtractFrames(buffer, out);
    }
    frames = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
  state.counters["frames"] = static_cast<double>(frames);
}

}  // namespace

// Six runs: reads of 8, 64 or 4096 bytes, each without and with noise.
BENCHMARK(BM_Reassembly)->ArgsProduct({{8, 64, 4096}, {0, 1}})->ArgNames({"chunk", "noise"});
BENCHMARK_MAIN();
