// One pass of the scheduler thread over 100 profiles of 20 schedule tasks each (hourly, daily,
// weekly and monthly tasks with several times), every pass 90 s after the previous one, as the
// default CheckDelay makes them. "InMemory" times the timing rules, the job list and the
// working-hours checks alone; "FromStore" also reads every profile from the settings store
// again, as the service does at each pass. Jobs that fall due are dropped as soon as the pass
// starts them, so that the list stays as small as in a service whose jobs run. Counter: jobs,
// the due jobs per pass. "Start" times the start of the loop over the stored profiles.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "Common/TTestFolder.h"
#include "QNCore/UEnvironment.h"
#include "QNCore/UProfile.h"
#include "QNLogHelper/UDiary.h"
#include "QNScheduler/UScheduler.h"
#include "QNUtils/UDateUtils.h"

using namespace QNCore;
using namespace QNScheduler;

namespace {

constexpr int Profiles = 100, TasksPerProfile = 20;
constexpr std::int64_t PassDelay = 90000;

class TListProfiles : public IProfiles {
 public:
  explicit TListProfiles(std::vector<IProfilePtr> List) : FList(std::move(List)) {}
  IProfilePtr FindProfile(std::string_view, std::string_view) const override { return nullptr; }
  IProfilePtr GetDefault() const override { return nullptr; }
  IProfilePtr GetProfiles(int Index) const override {
    return FList.at(static_cast<std::size_t>(Index));
  }
  int GetProfilesCount() const override { return static_cast<int>(FList.size()); }
  IProfilePtr GetProfile(std::string_view Name) const override {
    for (const IProfilePtr& profile : FList)
      if (profile->GetProfileID() == Name) return profile;
    return nullptr;
  }
  IProfilePtr CreateProfile(const std::string&, const std::string&, std::uint16_t) override {
    return nullptr;
  }
  TBatchStatus GetOverallBackupSetsStatus() const override { return TBatchStatus::NONE; }

 private:
  std::vector<IProfilePtr> FList;
};

std::vector<IProfilePtr> MakeProfiles() {
  std::vector<IProfilePtr> list;
  for (int p = 0; p < Profiles; ++p) {
    TProfileValues values;
    values.WindowsID = std::to_string(geteuid());
    values.Username = "user" + std::to_string(p);
    values.Hostname = "backup.example.com";
    values.Port = 9055;
    values.OperatingRangeRestriction = TOperatingRangeRestriction::PauseInWorkedHours;
    auto profile = std::make_shared<TProfile>(values);
    for (int t = 0; t < TasksPerProfile; ++t) {
      const auto type = static_cast<TScheduleTaskType>(1 + t % 4);
      const IScheduleTaskPtr task = profile->AddScheduleTask(type);
      task->SetAction(TScheduleAction::saBackupFull);
      task->SetMinute(static_cast<std::uint16_t>((p + t) % 60));
      for (int h = 0; h < 4; ++h)
        task->AddHour(static_cast<std::uint16_t>((p * 7 + t * 61 + h * 360) % 1440));
      for (int d = 0; d < 7; d += 2) task->SetDaysOfWeek(static_cast<TDayOfWeek>(d), true);
      for (int d = 1; d <= 31; d += 3) task->SetDaysOfMonth(d, true);
    }
    list.push_back(profile);
  }
  return list;
}

TSchedulerServices BenchServices(std::function<IProfilesPtr()> LoadProfiles,
                                 std::shared_ptr<std::int64_t> Now,
                                 std::shared_ptr<std::int64_t> Started) {
  TSchedulerServices services;
  services.Clock = [Now] { return QNUtils::MSecsToDateTime(*Now); };
  services.LoadProfiles = std::move(LoadProfiles);
  services.ReloadSettings = [] {};
  services.StartAgents = [] { return 0; };
  services.StartJob = [Started](TJobList& Jobs, const IJobPtr& Job) {
    ++*Started;
    Jobs.RemoveJob(Job);
    return true;
  };
  services.Jobs.Clock = services.Clock;
  services.Jobs.Random = [](int) { return 0; };
  services.Jobs.CreateDiary = [](const IProfilePtr&) -> QNLogHelper::IAppenderPtr {
    return std::make_shared<QNLogHelper::TNullAppender>();
  };
  return services;
}

void RunPasses(benchmark::State& State, std::function<IProfilesPtr()> LoadProfiles) {
  TEnvironment::LoadFrom([](std::string_view) { return std::string(); });
  auto now = std::make_shared<std::int64_t>(
      QNUtils::DateTimeToMSecs(QNUtils::EncodeDateTime(2024, 4, 1, 0, 0)));
  auto started = std::make_shared<std::int64_t>(0);
  const TSchedulerServices services = BenchServices(std::move(LoadProfiles), now, started);
  TSchedulerThread scheduler(600000, 3, services);
  scheduler.BeginLoop();
  std::int64_t passes = 0;
  for (auto _ : State) {
    *now += PassDelay;
    scheduler.Pass();
    ++passes;
  }
  State.counters["jobs"] =
      benchmark::Counter(static_cast<double>(*started) / static_cast<double>(passes));
}

void BM_SchedulerPass_InMemory(benchmark::State& State) {
  const auto profiles = std::make_shared<TListProfiles>(MakeProfiles());
  RunPasses(State, [profiles] { return profiles; });
}
BENCHMARK(BM_SchedulerPass_InMemory)->Unit(benchmark::kMillisecond);

void BM_SchedulerPass_FromStore(benchmark::State& State) {
  QNTests::TTestFolder folder;
  SetProfileAccounts([] {
    return std::vector<QNPlatform::TAccount>{
        {.Name = "", .Home = "/nonexistent", .Uid = geteuid()}};
  });
  for (const IProfilePtr& profile : MakeProfiles()) profile->Save(false);
  RunPasses(State, [] { return std::make_shared<TProfiles>(TProfileScope::psSystem); });
  SetProfileAccounts({});
}
BENCHMARK(BM_SchedulerPass_FromStore)->Unit(benchmark::kMillisecond);

// The start of the loop over the same store: the profiles read, and the recorded status of every
// task's set read for the restart after a reboot (one read of the store per task).
void BM_SchedulerStart_FromStore(benchmark::State& State) {
  QNTests::TTestFolder folder;
  TEnvironment::LoadFrom([](std::string_view) { return std::string(); });
  SetProfileAccounts([] {
    return std::vector<QNPlatform::TAccount>{
        {.Name = "", .Home = "/nonexistent", .Uid = geteuid()}};
  });
  for (const IProfilePtr& profile : MakeProfiles()) profile->Save(false);
  const TSchedulerServices services =
      BenchServices([] { return std::make_shared<TProfiles>(TProfileScope::psSystem); },
                    std::make_shared<std::int64_t>(0), std::make_shared<std::int64_t>(0));
  for (auto _ : State) {
    TSchedulerThread scheduler(600000, 3, services);
    scheduler.BeginLoop();
  }
  SetProfileAccounts({});
}
BENCHMARK(BM_SchedulerStart_FromStore)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
