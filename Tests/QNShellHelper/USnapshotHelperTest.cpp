#include "QNShellHelper/USnapshotHelper.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "QNShellHelper/UVSSVistaHelper.h"
#include "QNUtils/UFormat.h"
#include "QNUtils/UMessages.h"

using namespace QNShellHelper;
using namespace QNPlatform;

namespace {

// What the fake coordinator does and what it was asked.
struct TScenario {
  std::set<std::string> Unsupported;
  std::set<std::string> AddFails;
  std::set<std::string> SnapshottedElsewhere;  // volumes that report snapshots of another set
  int InProgressAnswers = 0;                  // StartSnapshotSet answers "in progress" this often (-1: always)
  HRESULT DoResult = S_OK;
  int PendingPolls = 0;  // -1: pending forever
  HRESULT FinalStatus = VSS_S_ASYNC_FINISHED;
  std::vector<std::string> Calls;
};

class TFakeVSSC final : public TVSSC_Base {
 public:
  explicit TFakeVSSC(TScenario& Scenario) : F(Scenario) {}
  void Connect() override { F.Calls.push_back("Connect"); }
  void Disconnect() override { F.Calls.push_back("Disconnect"); }
  HRESULT StartSnapshotSet(TGUID& SetId) override {
    F.Calls.push_back("StartSnapshotSet");
    if (F.InProgressAnswers != 0) {
      if (F.InProgressAnswers > 0) --F.InProgressAnswers;
      return VSS_E_SNAPSHOT_SET_IN_PROGRESS;
    }
    SetId.D1 = 77;
    return S_OK;
  }
  HRESULT AddToSnapshotSet(const std::string& Volume, TGUID& Id) override {
    F.Calls.push_back("Add " + Volume);
    if (F.AddFails.count(Volume)) return E_UNEXPECTED;
    Id.D1 = static_cast<std::uint32_t>(++FNext);
    FAdded[Id.D1] = Volume;
    return S_OK;
  }
  HRESULT DoSnapshotSet() override {
    F.Calls.push_back("DoSnapshotSet");
    return F.DoResult;
  }
  HRESULT QuerySnapshotStatus(HRESULT& Status) override {
    if (F.PendingPolls != 0) {
      if (F.PendingPolls > 0) --F.PendingPolls;
      Status = VSS_S_ASYNC_PENDING;
    } else {
      Status = F.FinalStatus;
    }
    return S_OK;
  }
  HRESULT GetSnapshotPath(const TGUID& Id, std::string& Path) override {
    const auto found = FAdded.find(Id.D1);
    if (found == FAdded.end()) return E_UNEXPECTED;
    Path = "/snapshots" + found->second;
    return S_OK;
  }
  HRESULT DeleteSnapshots(const TGUID& SetId) override {
    F.Calls.push_back("DeleteSnapshots " + std::to_string(SetId.D1));
    return S_OK;
  }
  HRESULT IsVolumeSupported(const std::string& Volume, bool& Supported) override {
    Supported = !F.Unsupported.count(Volume);
    return S_OK;
  }
  HRESULT IsVolumeSnapshotted(const std::string& Volume, bool& Snapshotted) override {
    Snapshotted = F.SnapshottedElsewhere.count(Volume) > 0;
    for (const auto& [id, volume] : FAdded) Snapshotted = Snapshotted || volume == Volume;
    return S_OK;
  }

 private:
  TScenario& F;
  int FNext = 0;
  std::map<std::uint32_t, std::string> FAdded;
};

TSnapshotTimings Quick() { return {10, 200, 10, 200}; }

std::unique_ptr<TSnapshotHelper> Helper(TScenario& Scenario) {
  return std::make_unique<TSnapshotHelper>([&Scenario] { return std::make_unique<TFakeVSSC>(Scenario); }, true, Quick());
}

int Count(const std::vector<std::string>& Calls, const std::string& Call) {
  return static_cast<int>(std::count(Calls.begin(), Calls.end(), Call));
}

}  // namespace

TEST(SnapshotHelper, SnapshotsSupportedVolumesAndDeletesTheSetAtTheEnd) {
  TScenario scenario;
  scenario.Unsupported = {"/media/usb/"};
  {
    auto helper = Helper(scenario);
    EXPECT_TRUE(helper->SnapshotDrives({"/", "/home/", "/media/usb/"}));
    EXPECT_TRUE(helper->HasActiveSnapshots());
    std::string shadow;
    EXPECT_TRUE(helper->IsSnapshotActive("/home/", shadow));
    EXPECT_EQ(shadow, "/snapshots/home/");
    EXPECT_TRUE(helper->IsSnapshotActive("/"));
    EXPECT_FALSE(helper->IsSnapshotActive("/media/usb/"));  // left out of the set
    EXPECT_FALSE(helper->FindDriveSnapshot("/media/usb/"));
    EXPECT_FALSE(helper->IsSnapshotActive("/HOME/"));  // exact names
    EXPECT_EQ(Count(scenario.Calls, "Add /media/usb/"), 0);
    EXPECT_EQ(Count(scenario.Calls, "DeleteSnapshots 77"), 0);
  }
  EXPECT_EQ(Count(scenario.Calls, "DeleteSnapshots 77"), 1);
  EXPECT_GE(Count(scenario.Calls, "Disconnect"), 1);
}

TEST(SnapshotHelper, VolumeNotAddedIsNotSnapshotted) {
  TScenario scenario;
  scenario.AddFails = {"/home/"};
  // Another set holds a snapshot of /home: it is not this batch's image.
  scenario.SnapshottedElsewhere = {"/home/"};
  auto helper = Helper(scenario);
  EXPECT_TRUE(helper->SnapshotDrives({"/", "/home/"}));
  EXPECT_TRUE(helper->IsSnapshotActive("/"));
  std::string shadow = "x";
  EXPECT_FALSE(helper->IsSnapshotActive("/home/", shadow));
  EXPECT_EQ(shadow, "");
}

TEST(SnapshotHelper, FailureDeletesTheSetAndRaises) {
  TScenario scenario;
  scenario.DoResult = E_UNEXPECTED;
  auto helper = Helper(scenario);
  try {
    helper->SnapshotDrives({"/"});
    FAIL() << "no error";
  } catch (const ESnapshotError& E) {
    EXPECT_EQ(E.Message(), QNUtils::ResMsgFmt("SnapshotError",
                                              QNUtils::Format("%s failed (0x%.8x)", "DoSnapshotSet",
                                                              static_cast<std::uint32_t>(E_UNEXPECTED)),
                                              static_cast<int>(E_UNEXPECTED)));
  }
  EXPECT_FALSE(helper->HasActiveSnapshots());
  EXPECT_FALSE(helper->IsSnapshotActive("/"));
  EXPECT_EQ(Count(scenario.Calls, "DeleteSnapshots 77"), 1);
  helper.reset();
  EXPECT_EQ(Count(scenario.Calls, "DeleteSnapshots 77"), 1);  // not twice
}

TEST(SnapshotHelper, PendingStatusHasATimeLimit) {
  TScenario scenario;
  scenario.PendingPolls = -1;
  auto helper = Helper(scenario);
  EXPECT_THROW(helper->SnapshotDrives({"/"}), ESnapshotError);
  EXPECT_FALSE(helper->HasActiveSnapshots());
  EXPECT_EQ(Count(scenario.Calls, "DeleteSnapshots 77"), 1);
}

TEST(SnapshotHelper, PendingThenFinished) {
  TScenario scenario;
  scenario.PendingPolls = 3;
  auto helper = Helper(scenario);
  EXPECT_TRUE(helper->SnapshotDrives({"/"}));
  EXPECT_TRUE(helper->IsSnapshotActive("/"));
}

TEST(SnapshotHelper, OtherFinalStatusGivesNoSnapshot) {
  TScenario scenario;
  scenario.FinalStatus = S_OK;
  auto helper = Helper(scenario);
  EXPECT_FALSE(helper->SnapshotDrives({"/"}));
  EXPECT_FALSE(helper->HasActiveSnapshots());
  EXPECT_EQ(Count(scenario.Calls, "DeleteSnapshots 77"), 1);
}

TEST(SnapshotHelper, SetInProgressIsRetriedWithinItsLimit) {
  TScenario scenario;
  scenario.InProgressAnswers = 2;
  auto helper = Helper(scenario);
  EXPECT_TRUE(helper->SnapshotDrives({"/"}));
  EXPECT_EQ(Count(scenario.Calls, "StartSnapshotSet"), 3);

  TScenario busy;
  busy.InProgressAnswers = -1;
  auto other = Helper(busy);
  EXPECT_THROW(other->SnapshotDrives({"/"}), ESnapshotError);
  EXPECT_GE(Count(busy.Calls, "StartSnapshotSet"), 2);
  EXPECT_EQ(Count(busy.Calls, "DoSnapshotSet"), 0);
  other.reset();
  EXPECT_EQ(Count(busy.Calls, "DeleteSnapshots 0"), 0);  // no set was opened
}

TEST(SnapshotHelper, NothingAskedOrNothingSupported) {
  TScenario scenario;
  scenario.Unsupported = {"/"};
  auto helper = Helper(scenario);
  EXPECT_TRUE(helper->SnapshotDrives({}));
  // Asked for, but nothing could be snapshotted: no success.
  EXPECT_FALSE(helper->SnapshotDrives({"/"}));
  EXPECT_FALSE(helper->HasActiveSnapshots());
  EXPECT_EQ(Count(scenario.Calls, "DoSnapshotSet"), 0);
}

TEST(SnapshotHelper, NoServiceHere) {
  const TSnapshotToolConfig none;
  EXPECT_FALSE(IsVSSAvailable(none));
  TSnapshotHelper helper(none);
  EXPECT_FALSE(helper.IsDriveSupported("/"));
  EXPECT_FALSE(helper.SnapshotDrives({"/"}));
  EXPECT_FALSE(helper.HasActiveSnapshots());
  TVSSC_VISTA service(CreateNoSnapshotBackEnd());
  EXPECT_THROW(service.Connect(), EVSSError);
}

TEST(SnapshotHelper, SubstituteDrive) {
  EXPECT_EQ(SubstituteDrive("/home/u/a.txt", "/home/", "/snap/1/"), "/snap/1/u/a.txt");
  EXPECT_EQ(SubstituteDrive("/d/a/b.txt", "/", "/snap/2/"), "/snap/2/d/a/b.txt");
  EXPECT_EQ(SubstituteDrive("/other/a.txt", "/home/", "/snap/1/"), "/other/a.txt");
  // The root itself, written without its "/".
  EXPECT_EQ(SubstituteDrive("/home", "/home/", "/snap/1/"), "/snap/1/");
  EXPECT_EQ(SubstituteDrive("/hom", "/home/", "/snap/1/"), "/hom");
  EXPECT_EQ(SubstituteDrive("/homes", "/home/", "/snap/1/"), "/homes");
}

namespace {

// An in-process service that records its calls.
class TFakeService final : public TSnapshotBackEnd {
 public:
  explicit TFakeService(std::vector<std::string>& Calls) : FCalls(Calls) {}
  bool IsAvailable() const override { return true; }
  HRESULT Initialize() override { return Log("Initialize", S_OK); }
  HRESULT StartSnapshotSet(TGUID& SetId) override {
    SetId.D1 = 5;
    return Log("StartSnapshotSet", S_OK);
  }
  HRESULT AddToSnapshotSet(const std::string& Volume, TGUID& Id) override {
    Id.D1 = 9;
    return Log("Add " + Volume, S_OK);
  }
  HRESULT IsVolumeSupported(const std::string&, bool& Supported) override {
    Supported = true;
    return S_OK;
  }
  HRESULT DoSnapshotSet() override { return Log("DoSnapshotSet", S_OK); }
  HRESULT QuerySnapshotStatus(HRESULT& Status) override {
    Status = VSS_S_ASYNC_FINISHED;
    return S_OK;
  }
  HRESULT GetSnapshotDevice(const TGUID&, std::string& Device) override {
    Device = "/run/snapshots/9";
    return S_OK;
  }
  HRESULT IsVolumeSnapshotted(const std::string&, bool& Snapshotted) override {
    Snapshotted = true;
    return S_OK;
  }
  HRESULT BackupComplete() override { return Log("BackupComplete", E_UNEXPECTED); }
  HRESULT DeleteSnapshots(const TGUID& SetId) override { return Log("DeleteSnapshots " + std::to_string(SetId.D1), S_OK); }

 private:
  HRESULT Log(const std::string& Call, HRESULT Result) {
    FCalls.push_back(Call);
    return Result;
  }
  std::vector<std::string>& FCalls;
};

}  // namespace

TEST(SnapshotHelper, InProcessServiceBackEnd) {
  std::vector<std::string> calls;
  {
    TSnapshotHelper helper([&calls] { return std::make_unique<TVSSC_VISTA>(std::make_unique<TFakeService>(calls)); },
                           true, Quick());
    EXPECT_TRUE(helper.SnapshotDrives({"/data/"}));
    std::string shadow;
    EXPECT_TRUE(helper.IsSnapshotActive("/data/", shadow));
    EXPECT_EQ(shadow, "/run/snapshots/9/");
  }
  // The failed completion is logged and the set is still deleted.
  EXPECT_EQ(calls, (std::vector<std::string>{"Initialize", "StartSnapshotSet", "Add /data/", "DoSnapshotSet",
                                             "BackupComplete", "DeleteSnapshots 5"}));
}
