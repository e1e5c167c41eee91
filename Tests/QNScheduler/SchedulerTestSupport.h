// What the scheduler and job suites share: a clock that tests set, a profile list held in
// memory, diaries that record what jobs write, and the job services built on them. Profiles
// belong to the test process's user, whose settings live in the test's temporary folder.
#pragma once

#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Power/UPower.h"
#include "QNCore/BatchTestSupport.h"
#include "QNCore/UEnvironment.h"
#include "QNCore/UProfile.h"
#include "QNScheduler/UJobs.h"
#include "QNUtils/UDateUtils.h"
#include "QNUtils/UMessages.h"
#include "QNUtils/UUtils.h"

namespace QNSchedulerTest {

using namespace QNCore;
using namespace QNScheduler;
using QNUtils::TDateTime;

class TFakeClock {
 public:
  TDateTime Now() const { return QNUtils::MSecsToDateTime(FMs.load()); }
  void Set(TDateTime Value) { FMs = QNUtils::DateTimeToMSecs(Value); }
  void Advance(std::int64_t Milliseconds) { FMs += Milliseconds; }

 private:
  std::atomic<std::int64_t> FMs{
      QNUtils::DateTimeToMSecs(QNUtils::EncodeDateTime(2024, 4, 1, 10, 0))};
};

using QNCoreTest::TDiaryLine;
using TRecordingDiary = QNCoreTest::TRecordingAppender;

inline std::vector<std::string> Messages(const TRecordingDiary& Diary) {
  std::vector<std::string> messages;
  for (const TDiaryLine& line : Diary.Lines()) messages.push_back(line.Message);
  return messages;
}

// The diaries of the jobs, in the order the jobs were made.
class TDiaries {
 public:
  std::function<IAppenderPtr(const IProfilePtr&)> Factory() {
    return [this](const IProfilePtr& Profile) {
      auto diary = std::make_shared<TRecordingDiary>();
      std::lock_guard guard(FLock);
      FDiaries.emplace_back(Profile->GetUsername(), diary);
      return diary;
    };
  }
  // The diary of the latest job of User; a new empty one when there is none.
  std::shared_ptr<TRecordingDiary> Of(const std::string& User) const {
    std::lock_guard guard(FLock);
    for (auto it = FDiaries.rbegin(); it != FDiaries.rend(); ++it)
      if (it->first == User) return it->second;
    return std::make_shared<TRecordingDiary>();
  }
  std::size_t Count() const {
    std::lock_guard guard(FLock);
    return FDiaries.size();
  }

 private:
  mutable std::mutex FLock;
  std::vector<std::pair<std::string, std::shared_ptr<TRecordingDiary>>> FDiaries;
};

class TFakeProfiles : public IProfiles {
 public:
  explicit TFakeProfiles(std::vector<IProfilePtr> Profiles = {}) : FProfiles(std::move(Profiles)) {}
  IProfilePtr FindProfile(std::string_view ProfileID, std::string_view WindowsID) const override {
    for (const IProfilePtr& profile : FProfiles)
      if (QNUtils::SameText(profile->GetProfileID(), ProfileID) &&
          QNUtils::SameText(profile->GetWindowsID(), WindowsID))
        return profile;
    return nullptr;
  }
  IProfilePtr GetDefault() const override { return nullptr; }
  IProfilePtr GetProfiles(int Index) const override {
    return FProfiles.at(static_cast<std::size_t>(Index));
  }
  int GetProfilesCount() const override { return static_cast<int>(FProfiles.size()); }
  IProfilePtr GetProfile(std::string_view ProfileName) const override {
    for (const IProfilePtr& profile : FProfiles)
      if (QNUtils::SameText(profile->GetProfileID(), ProfileName)) return profile;
    return nullptr;
  }
  IProfilePtr CreateProfile(const std::string&, const std::string&, std::uint16_t) override {
    return nullptr;
  }
  TBatchStatus GetOverallBackupSetsStatus() const override {
    TBatchStatus overall = TBatchStatus::NONE;
    for (const IProfilePtr& profile : FProfiles)
      overall = CombineBatchStatus(overall, profile->GetOverallBackupSetsStatus());
    return overall;
  }

 private:
  std::vector<IProfilePtr> FProfiles;
};

// A profile of the test process's user (not saved).
inline std::shared_ptr<TProfile> MakeProfile(const std::string& User, std::uint16_t Port = 9055,
                                             const std::string& Host = "127.0.0.1") {
  TProfileValues values;
  values.WindowsID = std::to_string(geteuid());
  values.Username = User;
  values.Hostname = Host;
  values.Port = Port;
  return std::make_shared<TProfile>(values);
}

inline IScheduleTaskPtr AddTask(TProfile& Profile, TScheduleTaskType Type, std::int64_t SetId,
                                const std::string& SetName, std::vector<std::uint16_t> Times = {},
                                std::uint16_t Minute = 0) {
  IScheduleTaskPtr task = Profile.AddScheduleTask(Type);
  // The set's id and name, as the wizard gives them from the catalog.
  auto& own = dynamic_cast<TScheduleTask&>(*task);
  own = TScheduleTask(SetId, SetName);
  own.SetTaskType(Type);
  own.SetAction(TScheduleAction::saBackupFull);
  own.SetMinute(Minute);
  for (std::uint16_t time : Times) own.AddHour(time);
  return task;
}

// What every scheduler and job test sets up, and puts back at its end: the scheduler's
// messages, the default settings, lists of all users' profiles that read the test user's own
// root only, and a keep-awake that only counts. Made after the test's folder.
class TJobTestSetup {
 public:
  TJobTestSetup() {
    QNUtils::LoadModuleMessages("Scheduler");
    TEnvironment::LoadFrom([](std::string_view) { return std::string(); });
    SetProfileAccounts([] {
      return std::vector<QNPlatform::TAccount>{
          {.Name = "", .Home = "/nonexistent", .Uid = geteuid()}};
    });
    QNPlatform::SetKeepAwake(std::make_shared<QNPlatform::TFakeKeepAwake>());
  }
  ~TJobTestSetup() {
    QNPlatform::SetKeepAwake(nullptr);
    SetProfileAccounts({});
  }
  TJobTestSetup(const TJobTestSetup&) = delete;
  TJobTestSetup& operator=(const TJobTestSetup&) = delete;
};

// Job services on Clock and Diaries: no update ever, a random draw of 1234.
inline TJobServices TestJobServices(TFakeClock& Clock, TDiaries& Diaries) {
  TJobServices services;
  services.Clock = [&Clock] { return Clock.Now(); };
  services.Random = [](int Range) { return 1234 % Range; };
  services.CreateDiary = Diaries.Factory();
  services.UpdateCheck = [](TActiveVyr&) { return false; };
  return services;
}

}  // namespace QNSchedulerTest
