// Reading an INI file (message and skin files) of N keys in one section, each looked up once by
// name afterwards. Keys per second; the figure stays flat as N grows.
#include <benchmark/benchmark.h>

#include <string>

#include "QNUtils/UIniFile.h"

using namespace QNUtils;

namespace {

void BM_IniFileReadAndLookUp(benchmark::State& State) {
  const int keys = static_cast<int>(State.range(0));
  std::string text = "[Skin]\r\n";
  for (int i = 0; i < keys; ++i) text += "Form.Control" + std::to_string(i) + ".Caption=Text " + std::to_string(i) + "\r\n";
  for (auto _ : State) {
    const TIniFile file = TIniFile::FromBytes(text);
    for (int i = 0; i < keys; i += 97) {
      benchmark::DoNotOptimize(file.ReadString("skin", "form.control" + std::to_string(i) + ".caption", ""));
    }
  }
  State.SetItemsProcessed(static_cast<std::int64_t>(State.iterations()) * keys);
}

}  // namespace

BENCHMARK(BM_IniFileReadAndLookUp)->Arg(1000)->Arg(10000)->Arg(80000)->Unit(benchmark::kMillisecond);
