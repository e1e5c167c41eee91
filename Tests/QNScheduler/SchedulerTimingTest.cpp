// The scheduler's timing rules as functions of instants: when a task falls due in a window,
// when a working-hours boundary is crossed, and when a profile lets the machine shut down.
// Calendar: 2024-04-01 is a Monday; April has 30 days.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "QNScheduler/UScheduler.h"

using namespace QNCore;
using namespace QNScheduler;
using QNUtils::EncodeDateTime;
using QNUtils::TDateTime;

namespace {

TDateTime At(int Day, int Hour, int Minute, int Second = 0, int MilliSecond = 0, int Month = 4) {
  return EncodeDateTime(2024, Month, Day, Hour, Minute, Second, MilliSecond);
}

std::shared_ptr<TScheduleTask> Task(TScheduleTaskType Type, std::vector<std::uint16_t> Times = {}) {
  auto task = std::make_shared<TScheduleTask>(1, "Documents");
  task->SetTaskType(Type);
  for (std::uint16_t time : Times) task->AddHour(time);
  return task;
}

std::shared_ptr<TScheduleTask> Hourly(std::uint16_t Minute) {
  auto task = Task(TScheduleTaskType::sttHourly);
  task->SetMinute(Minute);
  return task;
}

std::shared_ptr<TScheduleTask> Weekly(std::uint16_t Time, std::vector<TDayOfWeek> Days) {
  auto task = Task(TScheduleTaskType::sttWeekly, {Time});
  for (TDayOfWeek day : Days) task->SetDaysOfWeek(day, true);
  return task;
}

std::shared_ptr<TScheduleTask> Monthly(std::uint16_t Time, std::vector<int> Days) {
  auto task = Task(TScheduleTaskType::sttMonthly, {Time});
  for (int day : Days) task->SetDaysOfMonth(day, true);
  return task;
}

constexpr std::uint16_t HM(int Hour, int Minute) {
  return static_cast<std::uint16_t>(Hour * 60 + Minute);
}

struct TDueRow {
  const char* Name;
  std::function<std::shared_ptr<TScheduleTask>()> Make;
  TDateTime From, To;
  bool Due;
};

}  // namespace

TEST(SchedulerTimingTest, TasksFallDueInTheWindowThatHoldsTheirOccurrence) {
  using enum TScheduleTaskType;
  using enum TDayOfWeek;
  const std::vector<TDueRow> rows = {
      {"hourly 30 in the window holding 10:30", [] { return Hourly(30); }, At(1, 10, 29, 10),
       At(1, 10, 30, 40), true},
      {"hourly 30 not in the next", [] { return Hourly(30); }, At(1, 10, 30, 40), At(1, 10, 32, 10),
       false},
      {"hourly 0 through the next hour", [] { return Hourly(0); }, At(1, 10, 59, 10),
       At(1, 11, 0, 40), true},
      {"hourly: the end is excluded", [] { return Hourly(30); }, At(1, 10, 29, 0), At(1, 10, 30, 0),
       false},
      {"hourly: the start is included", [] { return Hourly(30); }, At(1, 10, 30, 0),
       At(1, 10, 31, 0), true},
      {"hourly over three hours (whole hours, not hour of day)", [] { return Hourly(30); },
       At(1, 10, 40), At(1, 13, 20), true},
      {"hourly over 24 hours exactly", [] { return Hourly(30); }, At(1, 10, 40), At(2, 10, 40),
       true},
      {"daily 00:15 on the second date", [] { return Task(sttDaily, {HM(0, 15)}); },
       At(1, 23, 59, 30), At(2, 0, 16, 10), true},
      {"daily: the second of two times",
       [] {
         return Task(sttDaily, {HM(8, 0), HM(12, 0)});
       },
       At(1, 11, 59), At(1, 12, 1), true},
      {"daily over 24 hours exactly (same hour of day)", [] { return Task(sttDaily, {HM(10, 0)}); },
       At(1, 10, 0, 30), At(2, 10, 0, 30), true},
      {"daily over a month (same day of the month)", [] { return Task(sttDaily, {HM(10, 0)}); },
       At(1, 10, 0, 30), At(1, 10, 0, 30, 0, 5), true},
      {"daily not yet", [] { return Task(sttDaily, {HM(10, 0)}); }, At(1, 10, 0, 30), At(2, 9, 59),
       false},
      {"weekly Monday 23:50 in Monday 23:49 .. Tuesday 00:01",
       [] { return Weekly(HM(23, 50), {dowMonday}); }, At(1, 23, 49), At(2, 0, 1), true},
      {"weekly Tuesday 23:50 in Monday 23:49 .. Tuesday 00:01",
       [] { return Weekly(HM(23, 50), {dowTuesday}); }, At(1, 23, 49), At(2, 0, 1), false},
      {"weekly Sunday on its day", [] { return Weekly(HM(9, 0), {dowSunday}); }, At(7, 8, 59),
       At(7, 9, 1), true},
      {"a three-day pause over a weekly task's Wednesday",
       [] { return Weekly(HM(12, 0), {dowWednesday}); }, At(1, 10, 0), At(4, 10, 0), true},
      {"a pause that ends before the weekly time", [] { return Weekly(HM(12, 0), {dowWednesday}); },
       At(1, 10, 0), At(3, 11, 0), false},
      {"monthly day 31 in April", [] { return Monthly(HM(10, 0), {31}); }, At(1, 0, 0),
       At(1, 0, 0, 0, 0, 5), false},
      {"monthly day 31 in March", [] { return Monthly(HM(10, 0), {31}); }, At(31, 9, 59, 0, 0, 3),
       At(31, 10, 1, 0, 0, 3), true},
      {"monthly day 15 over a window of days", [] { return Monthly(HM(10, 0), {15}); },
       At(10, 0, 0), At(20, 0, 0), true},
      {"none is never due", [] { return Task(sttNone, {HM(10, 0)}); }, At(1, 0, 0), At(9, 0, 0),
       false},
      {"an empty window", [] { return Hourly(30); }, At(1, 10, 30), At(1, 10, 30), false},
      {"a reversed window", [] { return Hourly(30); }, At(1, 11, 0), At(1, 10, 0), false},
  };
  for (const TDueRow& row : rows) {
    EXPECT_EQ(IsTaskDue(*row.Make(), row.From, row.To), row.Due) << row.Name;
  }
}

// Mended: the occurrence took from's milliseconds, so that windows whose bounds carry
// different milliseconds could both hold "10:30".
TEST(SchedulerTimingTest, EveryOccurrenceFallsInExactlyOneWindowOfConsecutivePasses) {
  const std::vector<std::shared_ptr<TScheduleTask>> tasks = {
      Hourly(30), Task(TScheduleTaskType::sttDaily, {HM(10, 30), HM(23, 59)}),
      Weekly(HM(10, 30), {TDayOfWeek::dowMonday, TDayOfWeek::dowTuesday})};
  const std::vector<int> expected = {48, 4, 2};  // two days
  struct TPasses {
    const char* Name;
    std::function<int(int)> MilliSecond;  // of pass n
  };
  const std::vector<TPasses> passes = {
      {"at hh:mm:00.500", [](int) { return 500; }},
      {"milliseconds that change from pass to pass", [](int N) { return (N * 373) % 1000; }},
  };
  for (const TPasses& pass : passes) {
    std::vector<int> fired(tasks.size(), 0);
    TDateTime from = At(1, 0, 0, 0, pass.MilliSecond(0));
    for (int n = 1; n <= 2 * 1440; ++n) {
      const TDateTime to = QNUtils::MSecsToDateTime(QNUtils::DateTimeToMSecs(At(1, 0, 0)) +
                                                    n * 60000LL + pass.MilliSecond(n));
      for (std::size_t t = 0; t < tasks.size(); ++t) fired[t] += IsTaskDue(*tasks[t], from, to);
      from = to;
    }
    EXPECT_EQ(fired, expected) << pass.Name;
  }
}

TEST(SchedulerTimingTest, ABrokenTaskIsNeverDueAndSaysWhy) {
  struct TRow {
    const char* Name;
    std::shared_ptr<TScheduleTask> Task;
    std::string Defect;
  };
  auto unknown = Task(static_cast<TScheduleTaskType>(9), {HM(10, 0)});
  const std::vector<TRow> rows = {
      {"unknown type", unknown, "unknown task type 9"},
      {"minute 75", Hourly(75), "minute 75 of the hour"},
      {"time past 1439", Task(TScheduleTaskType::sttDaily, {HM(10, 0), 1440}),
       "time of day 1440 (minutes)"},
  };
  for (const TRow& row : rows) {
    EXPECT_EQ(TaskDefect(*row.Task).value_or("<sound>"), row.Defect) << row.Name;
    EXPECT_FALSE(IsTaskDue(*row.Task, At(1, 0, 0), At(20, 0, 0))) << row.Name;
  }
  EXPECT_FALSE(TaskDefect(*Hourly(59)));
  EXPECT_FALSE(TaskDefect(*Task(TScheduleTaskType::sttNone)));
  EXPECT_FALSE(TaskDefect(*Task(TScheduleTaskType::sttDaily, {1439})));
}

TEST(SchedulerTimingTest, WorkingHourBoundariesAreCrossedOnceWhateverTheWindow) {
  const TDateTime nine{9 / 24.0}, lateNight{(23 * 3600 + 59 * 60 + 30) / 86400.0};
  struct TRow {
    const char* Name;
    TDateTime Boundary, From, To;
    bool Crossed;
  };
  const std::vector<TRow> rows = {
      {"09:00 in the window holding it", nine, At(1, 8, 59, 10), At(1, 9, 0, 40), true},
      {"09:00 not in the next one", nine, At(1, 9, 0, 40), At(1, 9, 2, 10), false},
      {"23:59:30 across midnight", lateNight, At(1, 23, 59, 10), At(2, 0, 0, 40), true},
      {"09:00 on the second date", nine, At(1, 20, 0), At(2, 9, 30), true},
      {"a window of three days", nine, At(1, 10, 0), At(4, 8, 0), true},
      {"an empty window", nine, At(1, 9, 0), At(1, 9, 0), false},
  };
  for (const TRow& row : rows)
    EXPECT_EQ(IsTimeOfDayCrossed(row.Boundary, row.From, row.To), row.Crossed) << row.Name;
}

TEST(SchedulerTimingTest,
     AProfileLetsTheMachineShutDownOutsideWorkingHoursWithNothingDueBeforeThem) {
  const auto profile = [](std::vector<std::shared_ptr<TScheduleTask>> Tasks) {
    TProfileValues values;
    values.Username = "alice";
    values.Hostname = "h";
    values.Port = 1;
    values.WorkingHourFrom = TDateTime(9 / 24.0);
    values.WorkingHourTo = TDateTime(17 / 24.0);
    values.ShutdownAfterBackup = true;
    auto result = std::make_shared<TProfile>(values);
    for (const auto& task : Tasks) {
      auto added = result->AddScheduleTask(task->GetTaskType());
      added->SetMinute(task->GetMinute());
      for (int i = 0; i < task->GetHoursCount(); ++i) added->AddHour(task->GetHours(i));
    }
    return result;
  };
  struct TRow {
    const char* Name;
    std::vector<std::shared_ptr<TScheduleTask>> Tasks;
    TDateTime Now;
    bool Allowed;
  };
  const std::vector<TRow> rows = {
      {"20:00, a task at 20:30",
       {Task(TScheduleTaskType::sttDaily, {HM(20, 30)})},
       At(1, 20, 0),
       false},
      {"20:00, a task at 02:00 the next day",
       {Task(TScheduleTaskType::sttDaily, {HM(2, 0)})},
       At(1, 20, 0),
       false},
      {"20:00, a task at 10:00 only",
       {Task(TScheduleTaskType::sttDaily, {HM(10, 0)})},
       At(1, 20, 0),
       true},
      {"06:00, a task at 08:59",
       {Task(TScheduleTaskType::sttDaily, {HM(8, 59)})},
       At(1, 6, 0),
       false},
      {"06:00, a task at 09:00",
       {Task(TScheduleTaskType::sttDaily, {HM(9, 0)})},
       At(1, 6, 0),
       true},
      {"12:00, inside the working hours", {}, At(1, 12, 0), false},
      {"17:00, the end of the working hours", {}, At(1, 17, 0), true},
  };
  for (const TRow& row : rows)
    EXPECT_EQ(ProfileAllowsShutdown(*profile(row.Tasks), row.Now), row.Allowed) << row.Name;
}
