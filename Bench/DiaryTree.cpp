// The diary viewer's load of 100,000 events: the grouping walk alone, and the whole reload job
// that runs behind the wait window (the diary file read under its lock, the events copied, the
// tree built). Events come in sessions of ten, 500 sessions interleaved, one a minute.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Platform/Files/UFolders.h"
#include "QNLog/FMain.h"
#include "QNLog/UDiaryTree.h"
#include "QNLogHelper/UDiary.h"
#include "QNLogHelper/UDiaryData.h"
#include "QNLogHelper/UDiaryRes.h"

namespace {

constexpr int EVENTS = 100000;

std::vector<QNLogHelper::TDiaryEvent> Events() {
  std::vector<QNLogHelper::TDiaryEvent> events(EVENTS);
  for (int i = 0; i < EVENTS; ++i) {
    events[i].Id = i;
    events[i].Session = i / 10 % 500;
    events[i].Severity = i % 97 == 0 ? QNLogHelper::SEVERITY_ERROR : QNLogHelper::SEVERITY_INFORMATION;
    events[i].Time = QNUtils::TDateTime(46000 + i / 1440.0);
    events[i].Source = "Scheduler";
    events[i].User = "bob";
    events[i].Message = "Backup of the set Documents: file " + std::to_string(i) + " sent";
  }
  return events;
}

void BM_DiaryTreeWalk(benchmark::State& State) {
  const auto events = Events();
  for (auto _ : State) {
    QNLog::TDiaryTree tree(events, 604800000, 86400000);
    benchmark::DoNotOptimize(tree.Roots().size());
  }
  State.SetItemsProcessed(State.iterations() * EVENTS);
}
BENCHMARK(BM_DiaryTreeWalk)->Unit(benchmark::kMillisecond);

void BM_ReloadTask(benchmark::State& State) {
  std::string folder = QNPlatform::TempDir() + "/quenlar-bench-XXXXXX";
  if (!mkdtemp(folder.data())) {
    State.SkipWithError("no temporary folder");
    return;
  }
  setenv("QUENLAR_RUN_DIR", folder.c_str(), 1);
  QNLogHelper::TDiarySettings settings;
  settings.File = folder + "/Diary/Diary.dat";
  QNLogHelper::SetDiarySettings(settings);
  {
    QNLogHelper::TDiaryData data(settings.File);
    data.Events() = Events();
    data.Save();
  }
  {
    const QNLogHelper::IDiaryPtr diary = QNLogHelper::TLogFactory().CreateDiary("LogViewer");
    QNLog::TReloadTask task(*diary);
    for (auto _ : State) {
      task.Run();
      benchmark::DoNotOptimize(task.TakeTree());
    }
  }
  State.SetItemsProcessed(State.iterations() * EVENTS);
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}
BENCHMARK(BM_ReloadTask)->Unit(benchmark::kMillisecond);

}  // namespace
