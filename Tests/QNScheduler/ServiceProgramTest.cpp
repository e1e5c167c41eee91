// The program QNScheduler run as the service manager runs it: in the foreground, every folder in
// the test's temporary folder, the readiness notice on a socket of the test. Shown: the refused
// install switches, the notice once the server listens, the stop by SIGTERM and by SIGINT, a
// server that cannot listen, and a whole scheduled backup on the peer program.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Common/TTestFolder.h"
#include "Peer/UPeerProcess.h"
#include "Peer/UPeerStore.h"
#include "Platform/IPC/UIPCSocket.h"
#include "Platform/Process/UChildProcess.h"
#include "QNCore/UAccount.h"
#include "QNCore/UActiveVyr.h"
#include "QNCore/UCatalog.h"
#include "QNCore/UEnvironment.h"
#include "QNLogHelper/UDiaryData.h"
#include "QNLogHelper/UDiaryRes.h"
#include "QNScheduler/USchedulerConsts.h"
#include "QNScheduler/UService.h"
#include "QNTray/UIPC.Client.h"
#include "QNUtils/UDateUtils.h"
#include "QNUtils/UMessages.h"
#include "QNUtils/UUtils.h"
#include "SchedulerTestSupport.h"
#include "ServiceTestSupport.h"

using namespace QNSchedulerTest;
using namespace QNServiceTest;
using QNUtils::ResMsg;
using QNUtils::TRootKey;

namespace {

const std::chrono::seconds LONG_WAIT(120);

// QNScheduler, beside the test program, with the notice socket of a service manager.
class TServiceProcess {
 public:
  // Starts it with the caller's environment and NOTIFY_SOCKET pointing at Folder.
  explicit TServiceProcess(const std::string& Folder) {
    const std::string path = Folder + "/notify";
    FNotify = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (bind(FNotify, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return;
    setenv("NOTIFY_SOCKET", path.c_str(), 1);
    FPid = QNPlatform::SpawnProgram({QNUtils::ModuleBaseDir() + "QNScheduler"});
    unsetenv("NOTIFY_SOCKET");
  }
  ~TServiceProcess() {
    if (FPid > 0 && !FExit) {
      kill(FPid, SIGKILL);
      Wait();
    }
    if (FNotify >= 0) close(FNotify);
  }
  TServiceProcess(const TServiceProcess&) = delete;
  TServiceProcess& operator=(const TServiceProcess&) = delete;

  bool Started() const { return FPid > 0; }
  // The first notice, waited for; none when the program ended first or stayed silent.
  std::optional<std::string> Notice() {
    const auto deadline = std::chrono::steady_clock::now() + LONG_WAIT;
    while (std::chrono::steady_clock::now() < deadline && !Ended()) {
      pollfd entry{FNotify, POLLIN, 0};
      if (poll(&entry, 1, 100) == 1) {
        char text[256];
        const ssize_t got = recv(FNotify, text, sizeof text, 0);
        if (got >= 0) return std::string(text, static_cast<std::size_t>(got));
      }
    }
    return std::nullopt;
  }
  // Signal, then the exit code once it ends (-1 when a signal ended it; none when it did not end
  // within LONG_WAIT).
  std::optional<int> Stop(int Signal) {
    kill(FPid, Signal);
    return Wait();
  }
  std::optional<int> Wait() {
    Eventually([this] { return Ended(); }, LONG_WAIT);
    return FExit;
  }

 private:
  bool Ended() {
    if (FExit) return true;
    int status = 0;
    if (waitpid(FPid, &status, WNOHANG) != FPid) return false;
    FExit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return true;
  }

  int FNotify = -1;
  pid_t FPid = -1;
  std::optional<int> FExit;
};

class ServiceProgramTest : public ::testing::Test {
 protected:
  ServiceProgramTest() {
    QNUtils::LoadModuleMessages("Scheduler");
    // The program must not start tray agents in the sessions of the machine.
    QNUtils::RegWriteString(TRootKey::LocalMachine, QNCore::TEnvironment::GetAdvancedKey(),
                            "StartAgentWithScheduler", "0");
  }
  // The program's technical log, as far as written.
  std::string ProgramLog() const {
    std::error_code ignored;
    for (const auto& entry :
         std::filesystem::recursive_directory_iterator(FFolder.Folder("XDG_DATA_HOME"), ignored)) {
      if (entry.path().filename() == "QNScheduler.00.log")
        return QNTests::ReadFile(entry.path().string());
    }
    return "";
  }

  QNTests::TTestFolder FFolder;
};

std::size_t Occurrences(const std::string& Text, const std::string& Part) {
  std::size_t count = 0;
  for (std::size_t at = Text.find(Part); at != std::string::npos; at = Text.find(Part, at + 1))
    ++count;
  return count;
}

}  // namespace

TEST_F(ServiceProgramTest, TheProgramRefusesToInstallOrRemoveItself) {
  for (const char* param : {"/INSTALL", "/UNINSTALL"}) {
    std::string output;
    EXPECT_EQ(QNPlatform::RunProgram({QNUtils::ModuleBaseDir() + "QNScheduler", param}, output),
              QNScheduler::EXIT_REFUSED)
        << param;
    EXPECT_EQ(output, ResMsg("Scheduler.Service.AbortInstall") + "\n") << param;
  }
  EXPECT_FALSE(std::filesystem::exists(QNPlatform::IPCSocketFolder()));
}

TEST_F(ServiceProgramTest, TheProgramIsReadyOnceItListensAndEndsOnAStopSignal) {
  std::size_t runs = 0;
  for (const int signal : {SIGTERM, SIGINT}) {
    TServiceProcess service(FFolder.Path());
    ASSERT_TRUE(service.Started());
    EXPECT_EQ(service.Notice(), "READY=1");
    QNTray::TShedulerIPCClient client;
    EXPECT_NE(StatusOf(client), QNScheduler::TSchedulerStatus::schsUnknown);
    EXPECT_EQ(service.Stop(signal), QNScheduler::EXIT_STOPPED) << signal;
    EXPECT_EQ(Occurrences(ProgramLog(), "TQNSchedulerService: stopped."), ++runs) << signal;
    std::filesystem::remove(FFolder.Path() + "/notify");
  }
}

// Mended: a service whose server could not listen was reported as started.
TEST_F(ServiceProgramTest, AProgramWhoseServerCannotListenEndsWithAFailure) {
  const std::string folder = QNPlatform::IPCSocketFolder();
  std::filesystem::create_directories(folder);
  ASSERT_EQ(chmod(folder.c_str(), 0777), 0);  // a folder that others may write is refused
  TServiceProcess service(FFolder.Path());
  ASSERT_TRUE(service.Started());
  EXPECT_EQ(service.Notice(), std::nullopt);
  EXPECT_EQ(service.Wait(), QNScheduler::EXIT_FAILED);
}

TEST_F(ServiceProgramTest, TheServiceRunsAScheduledBackupOnThePeer) {
  const std::string content = "scheduled content\n";
  const std::string source = FFolder / "source";
  QNTests::WriteFile(source + "/a.txt", content);
  const std::string accounts = FFolder.Write("accounts", "alice plain:password\n");
  const std::string store = FFolder / "store";
  QNTestPeer::TPeerProcess peer({"--accounts", accounts, "--store", store});
  ASSERT_TRUE(peer.Started());

  // The set, made as the client makes it.
  std::int64_t setId = 0;
  {
    QNCore::TActiveVyr session;
    session.Connect("127.0.0.1", peer.Port(), false, QNCore::TProxyMode::pmNoProxy, "", 0, "", "");
    QNCore::TCatalog& catalog = session.Login("alice", "password").GetCatalog();
    QNCore::TDirectory* folder = catalog.AddDirectory(source);
    QNCore::TBackupSet* set = catalog.CreateBackupSet("Docs");
    set->SetBackupTarget(QNCore::TBackupTarget::RemoteOnly);
    set->Save();
    set->AddEntry(*folder, false);
    setId = set->Id();
    session.Disconnect();
  }
  // A daily task at the next whole minute that comes after the program's start.
  const QNUtils::TDateTimeParts now = QNUtils::DecodeDateTime(QNUtils::Now());
  const int minute = (now.Hour * 60 + now.Minute + (now.Second < 45 ? 1 : 2)) % 1440;
  auto profile = MakeProfile("alice", peer.Port());
  profile->SetPassword("password");
  profile->SetSavePassword(true);
  profile->SetOpenFileMode(QNShellHelper::TOpenFileMode::ofmSystem);
  AddTask(*profile, TScheduleTaskType::sttDaily, setId, "Docs",
          {static_cast<std::uint16_t>(minute)});
  profile->Save(false);
  QNUtils::RegWriteInteger(TRootKey::LocalMachine, QNScheduler::SCHEDULER_KEY, "CheckDelay", 1000);
  const std::string diary = FFolder / "diary/Diary.dat";
  QNUtils::RegWriteString(TRootKey::LocalMachine, QNLogHelper::DIARY_KEY, "File", diary);
  QNUtils::RegWriteInteger(TRootKey::LocalMachine, QNLogHelper::DIARY_KEY, "AutoFlush", 1000);

  TServiceProcess service(FFolder.Path());
  ASSERT_TRUE(service.Started());
  ASSERT_EQ(service.Notice(), "READY=1");
  QNTray::TShedulerIPCClient client;
  const std::string completed = ResMsg("Scheduler.CompletedSuccess");
  std::vector<QNLogHelper::TDiaryEvent> events;
  int answered = 0;
  // The task falls due within two minutes; the backup of one small file follows at once.
  const bool done = [&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(4);
    while (std::chrono::steady_clock::now() < deadline) {
      if (StatusOf(client) != QNScheduler::TSchedulerStatus::schsUnknown) ++answered;
      QNLogHelper::TDiaryData data(diary);
      try {
        data.Load();
      } catch (const std::exception&) {
        // Read while being replaced: the next look sees it whole.
      }
      events = data.Events();
      for (const auto& event : events)
        if (event.Message == completed) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    return false;
  }();
  ASSERT_TRUE(done) << ProgramLog();
  EXPECT_GT(answered, 0);
  EXPECT_EQ(service.Stop(SIGTERM), QNScheduler::EXIT_STOPPED);

  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().Message, ResMsg("Scheduler.Begin") + " (Docs)");
  EXPECT_EQ(events.back().Message, completed);
  for (const auto& event : events) EXPECT_EQ(event.Source, "alice") << event.Message;

  // What the peer kept: the file's one version.
  EXPECT_EQ(peer.Terminate(), 0);
  QNCore::TKLXXMLLibrary library(QNUtils::ModuleBaseDir() + "quenlar.lib.xml");
  QNTestPeer::TPeerKLXServer server(library);
  QNTestPeer::TPeerStore kept(server, {{"alice", "5F4DCC3B5AA765D61D8327DEB882CF99", 0, "ok", ""}},
                              store);
  const std::vector<QNTestPeer::TPeerVersion> versions = kept.Versions();
  ASSERT_EQ(versions.size(), 1u);
  EXPECT_EQ(versions[0].Size, static_cast<std::int64_t>(content.size()));
}
