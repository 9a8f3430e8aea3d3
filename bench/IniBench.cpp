// Reading and writing Settings.cfg grows linearly with its size: a file that grew to a
// megabyte must not hold up the start of the program.
#include <benchmark/benchmark.h>

#include <string>

#include "platform/IniFile.h"

namespace {

std::string Text(int64_t keys) {
  std::string text = "[Section]\n";
  for (int64_t i = 0; i < keys; ++i) text += "Key" + std::to_string(i) + "=Value " + std::to_string(i) + "\n";
  return text;
}

void ParseSettings(benchmark::State& state) {
  const std::string text = Text(state.range(0));
  for (auto _ : state) {
    platform::IniFile ini;
    ini.Parse(text);
    benchmark::DoNotOptimize(ini.Read("Section", "Key0"));
  }
  state.SetComplexityN(state.range(0));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(ParseSettings)->RangeMultiplier(4)->Range(1 << 8, 1 << 16)->Complexity(benchmark::oN);

void WriteAndSaveSettings(benchmark::State& state) {
  platform::IniFile ini;
  ini.Parse(Text(state.range(0)));
  for (auto _ : state) {
    ini.Write("Section", "Key1", "changed");  // a setter, then the whole file rewritten
    benchmark::DoNotOptimize(ini.Serialize("\n"));
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(WriteAndSaveSettings)->RangeMultiplier(4)->Range(1 << 8, 1 << 16)->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
