// QNDemo: the suite's main job, end to end, on the test peer. It starts QNTestPeer on the loopback
// with its store in the demo's state folder, backs a folder up as one backup set through the
// batch engine (to the server and to a local backup folder), restores it from the server into a
// new folder and compares the restored tree with the source, file by file.
//
//   QNDemo [SRC]      SRC: the folder to back up (default: a sample tree it generates once)
//
// Everything it keeps lies in $XDG_STATE_HOME/quenlar-demo (~/.local/state/quenlar-demo): the
// peer's store, the settings, the catalog cache, the local backup and the last restore, so that a
// second run of the same tree finds its chunks on the server and sends almost nothing. It runs as
// any user; root is not needed. Exit code 0 when every file came back identical, 1 on any
// difference or failure.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "Peer/UPeerProcess.h"
#include "QNCore/UAccount.h"
#include "QNCore/UActiveVyr.h"
#include "QNCore/UBatch.h"
#include "QNCore/UBatchEngine.h"
#include "QNCore/UCatalog.h"
#include "QNCore/UEnvironment.h"
#include "QNCore/UProfile.h"
#include "QNLogHelper/UDiary.h"
#include "QNLogHelper/UQNLogIntf.h"
#include "QNUtils/ULogger.h"

using namespace QNCore;
namespace fs = std::filesystem;

namespace {

constexpr const char* DEMO_USER = "demo";
constexpr const char* DEMO_PASSWORD = "demo-password";
constexpr const char* DEMO_SET = "Demo";

using TClock = std::chrono::steady_clock;

double Seconds(TClock::duration D) { return std::chrono::duration<double>(D).count(); }

std::string Size(double Bytes) {
  const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int unit = 0;
  while (Bytes >= 1024 && unit < 4) {
    Bytes /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", Bytes, units[unit]);
  return text;
}

std::string Rate(double Bytes, double Secs) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MB/s", Secs > 0 ? Bytes / 1e6 / Secs : 0.0);
  return text;
}

// ---- The demo's own folders ------------------------------------------------------------------

fs::path StateFolder() {
  const char* state = std::getenv("XDG_STATE_HOME");
  fs::path base;
  if (state && *state == '/') {
    base = state;
  } else {
    const char* home = std::getenv("HOME");
    if (!home || *home != '/') throw std::runtime_error("neither XDG_STATE_HOME nor HOME is set");
    base = fs::path(home) / ".local" / "state";
  }
  const fs::path folder = base / "quenlar-demo";
  fs::create_directories(folder);
  fs::permissions(folder, fs::perms::owner_all);
  return folder;
}

// Every folder the suite reads or writes (settings, caches, locks, logs) moves below State, so
// that the demo never touches the user's own settings nor needs the machine-wide folders.
void Isolate(const fs::path& State) {
  const std::pair<const char*, const char*> folders[] = {
      {"QUENLAR_MACHINE_DIR", "machine"}, {"QUENLAR_RUN_DIR", "run"},   {"XDG_CONFIG_HOME", "config"},
      {"XDG_DATA_HOME", "data"},          {"XDG_CACHE_HOME", "cache"}, {"XDG_RUNTIME_DIR", "runtime"}};
  for (const auto& [variable, name] : folders) {
    const fs::path folder = State / name;
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_all);
    setenv(variable, folder.c_str(), 1);
  }
  TEnvironment::Reload();
}

// A sample tree of some 40 MiB: text that compresses, random data that does not, and copies of
// earlier files (which the server's deduplication finds), in nested folders. The same tree every
// time: a fixed seed.
void WriteSample(const fs::path& Root) {
  std::mt19937_64 random(20261227);
  const std::string words[] = {"backup ", "restore ", "version ", "chunk ", "server ", "folder ",
                               "catalog ", "session ", "schedule ", "archive "};
  std::vector<std::string> contents;
  for (int i = 0; i < 240; ++i) {
    const fs::path folder = Root / ("folder" + std::to_string(i % 12)) / ("sub" + std::to_string(i % 5));
    fs::create_directories(folder);
    std::string data;
    const int kind = i % 4;
    if (kind == 3 && !contents.empty()) {
      data = contents[random() % contents.size()];
    } else {
      const std::size_t size = 1024 + random() % (kind == 2 ? 1 << 20 : 256 << 10);
      data.reserve(size);
      while (data.size() < size) {
        if (kind == 2)
          data.push_back(static_cast<char>(random()));
        else
          data += words[random() % std::size(words)];
      }
      data.resize(size);
      contents.push_back(data);
    }
    std::ofstream(folder / ("file" + std::to_string(i) + (kind == 2 ? ".bin" : ".txt")), std::ios::binary) << data;
  }
  // One large file, so that the rate means something.
  std::string large(24 << 20, '\0');
  for (char& c : large) c = static_cast<char>(random() % 64 + ' ');
  std::ofstream(Root / "large.dat", std::ios::binary) << large;
}

fs::path SampleTree(const fs::path& State) {
  const fs::path root = State / "sample";
  const fs::path done = State / "sample.done";
  if (!fs::exists(done)) {
    fs::remove_all(root);
    WriteSample(root);
    std::ofstream(done) << "complete\n";
  }
  return root;
}

// ---- What the server stored -------------------------------------------------------------------

// Bytes of the peer's store folder: its growth over a backup is what the server had to keep of it
// (new chunks, compressed, plus the catalog's journal), so a run of an unchanged tree adds little.
std::int64_t FolderBytes(const fs::path& Folder) {
  std::int64_t bytes = 0;
  std::error_code error;
  for (const auto& entry : fs::recursive_directory_iterator(Folder, error))
    if (entry.is_regular_file(error)) bytes += static_cast<std::int64_t>(entry.file_size(error));
  return bytes;
}

// ---- One batch with its progress line ---------------------------------------------------------

// What one part of a batch (the local folder's or the server's) handled.
struct TTally {
  int Files = 0;
  std::int64_t Bytes = 0;
};

struct TRunFigures {
  TTally Local;   // copies made in (or brought back from) the local backup folder
  TTally Server;  // files sent to (or restored from) the server
  double Secs = 0;
  TBatchStatus Status = TBatchStatus::NONE;
  int Errors = 0;
  int Warnings = 0;
};

// Tallies the files and bytes of each part from the batch's progress events, and redraws one
// line at most five times a second. The local part announces no action count (-1), which tells
// the two parts apart, and no new file: its files change with the current file's name.
class TProgressLine {
 public:
  explicit TProgressLine(std::string Title)
      : FTitle(std::move(Title)), FStart(TClock::now()), FTerminal(isatty(STDOUT_FILENO) == 1) {}

  void Event(TBatchProgressCauseSet Causes, const IBatchState& State) {
    std::lock_guard guard(FLock);
    const bool local = State.GetActionCount() < 0;
    const bool newFile = local ? Causes.Contains(TBatchProgressCause::FILE_PROGRESS) && State.GetCurrentFile() != FCurrentName
                               : Causes.Contains(TBatchProgressCause::FILE_NEW);
    if (newFile) {
      CloseFile();
      FCurrentName = State.GetCurrentFile();
      const TBatchEvent event = State.GetLastBatchEvent();
      if (event == TBatchEvent::Backuping || event == TBatchEvent::Restoring || event == TBatchEvent::CopyTo)
        FCurrent = local ? &FFigures.Local : &FFigures.Server;
    }
    if (Causes.Contains(TBatchProgressCause::FILE_PROGRESS))
      FCurrentSize = std::max<std::int64_t>(FCurrentSize, State.GetFileSize());
    const auto now = TClock::now();
    // A terminal gets one line redrawn five times a second; a file or pipe a line every 2 s.
    const auto every = FTerminal ? std::chrono::milliseconds(200) : std::chrono::milliseconds(2000);
    if (now - FDrawn < every) return;
    FDrawn = now;
    Draw(now);
  }

  TRunFigures Finish() {
    std::lock_guard guard(FLock);
    CloseFile();
    if (FTerminal) std::cout << "\n";
    FFigures.Secs = Seconds(TClock::now() - FStart);
    return FFigures;
  }

 private:
  // A folder of the local part reports no size: only what has bytes or a server action is a file.
  void CloseFile() {
    if (FCurrent && (FCurrentSize > 0 || FCurrent == &FFigures.Server)) {
      ++FCurrent->Files;
      FCurrent->Bytes += FCurrentSize;
    }
    FCurrent = nullptr;
    FCurrentSize = 0;
  }

  void Draw(TClock::time_point Now) const {
    const double secs = Seconds(Now - FStart);
    const std::int64_t bytes = FFigures.Local.Bytes + FFigures.Server.Bytes + FCurrentSize;
    // The file in progress counts once it is done.
    std::cout << (FTerminal ? "\r" : "") << FTitle << ": " << FFigures.Local.Files + FFigures.Server.Files
              << " files, " << Size(static_cast<double>(bytes)) << ", " << Rate(static_cast<double>(bytes), secs)
              << (FTerminal ? "      " : "\n") << std::flush;
  }

  std::mutex FLock;
  std::string FTitle;
  TClock::time_point FStart;
  const bool FTerminal;
  TClock::time_point FDrawn{};
  TRunFigures FFigures;
  TTally* FCurrent = nullptr;
  std::string FCurrentName;
  std::int64_t FCurrentSize = 0;
};

// Prints the batch's warnings and errors as they come (the diary's lines of severity 30000 and up).
class TProblemPrinter final : public QNLogHelper::IAppender {
 public:
  void Append(QNLogHelper::TSeverity Severity, const std::string& Message, std::int32_t, bool) override {
    if (Severity < QNLogHelper::SEVERITY_WARNING) return;
    std::cout << (FTerminalLine ? "\n" : "") << (Severity >= QNLogHelper::SEVERITY_ERROR ? "  error: " : "  warning: ")
              << Message << "\n";
  }
  void Flush() override {}
  void StartSession() override {}
  void CloseSession() override {}

 private:
  // On a terminal the progress line has no end of line yet.
  const bool FTerminalLine = isatty(STDOUT_FILENO) == 1;
};

TRunFigures RunBatch(TActiveVyr& Session, TBackupSet& Set, const std::string& Title, TBatchMode Mode,
                     TBackupTarget Target, const std::string& TargetDir) {
  auto context = std::make_shared<TBacthObserver>();
  context->GetAppender()->RegisterAppender(std::make_shared<TProblemPrinter>());
  TProgressLine line(Title);
  context->SetOnBatchProgress([&line](void*, TBatchProgressCauseSet Causes, const std::shared_ptr<IBatchState>& State) {
    line.Event(Causes, *State);
  });
  TEngineHelper engine(&Session, context);
  engine.SetMode(Mode);
  engine.SetBackupSet(&Set);
  engine.SetBackupTarget(Target);
  engine.SetTargetDir(TargetDir);
  engine.ExecuteLocalAndRemote();
  TRunFigures figures = line.Finish();
  const auto state = context->GetBatchState();
  figures.Status = state->GetStatus();
  figures.Errors = state->GetErrorCount();
  figures.Warnings = state->GetWarningCount();
  context->Clear();
  return figures;
}

// ---- Comparison ---------------------------------------------------------------------------------

bool SameContent(const fs::path& A, const fs::path& B) {
  std::ifstream a(A, std::ios::binary), b(B, std::ios::binary);
  if (!a || !b) return false;
  std::vector<char> bufferA(1 << 20), bufferB(1 << 20);
  for (;;) {
    a.read(bufferA.data(), static_cast<std::streamsize>(bufferA.size()));
    b.read(bufferB.data(), static_cast<std::streamsize>(bufferB.size()));
    if (a.gcount() != b.gcount()) return false;
    if (std::memcmp(bufferA.data(), bufferB.data(), static_cast<std::size_t>(a.gcount())) != 0) return false;
    if (a.gcount() == 0 || !a) return !b || b.peek() == EOF;
  }
}

// Every regular file below Source must be below Restored with the same bytes; Restored must hold
// no file that Source lacks. The differences are printed; their count is returned.
int CompareTrees(const fs::path& Source, const fs::path& Restored, int& Files) {
  int differences = 0;
  Files = 0;
  const auto options = fs::directory_options::skip_permission_denied;
  for (auto it = fs::recursive_directory_iterator(Source, options); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_symlink()) {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file()) continue;
    ++Files;
    const fs::path relative = fs::relative(it->path(), Source);
    const fs::path copy = Restored / relative;
    if (!fs::is_regular_file(copy)) {
      std::cout << "  missing:   " << relative.string() << "\n";
      ++differences;
    } else if (!SameContent(it->path(), copy)) {
      std::cout << "  different: " << relative.string() << "\n";
      ++differences;
    }
  }
  if (fs::exists(Restored))
    for (const auto& entry : fs::recursive_directory_iterator(Restored))
      if (entry.is_regular_file() && !fs::exists(Source / fs::relative(entry.path(), Restored))) {
        std::cout << "  extra:     " << fs::relative(entry.path(), Restored).string() << "\n";
        ++differences;
      }
  return differences;
}

// ---- The backup set ------------------------------------------------------------------------------

TBackupSet& DemoSet(TCatalog& Catalog, const fs::path& Source) {
  TBackupSet* set = Catalog.GetBackupSet(std::string(DEMO_SET));
  if (set && !set->Deleted()) {
    for (int i = 0; i < set->Get_EntriesCount(); ++i) {
      const TBackupSetEntry& entry = *set->Get_Entries(i);
      if (!entry.Deleted() && entry.Entry().Get_Path() == Source.string()) return *set;
    }
    set->Delete();  // an earlier run of another source folder
  }
  TDirectory* folder = Catalog.AddDirectory(Source.string());
  set = Catalog.CreateBackupSet(DEMO_SET);
  set->SetBackupTarget(TBackupTarget::LocalAndRemote);
  set->SetLocalBackupMode(TLocalBackupMode::Version);
  set->Save();
  set->AddEntry(*folder, false);
  return *set;
}

void PrintTally(const char* Name, const TTally& Tally) {
  std::cout << "    " << Name << Tally.Files << " files, " << Size(static_cast<double>(Tally.Bytes)) << "\n";
}

void PrintRun(const char* Name, const TRunFigures& Run) {
  const double bytes = static_cast<double>(Run.Local.Bytes + Run.Server.Bytes);
  std::cout << "  " << Name << ": " << std::fixed << std::setprecision(1) << Run.Secs << " s, "
            << Rate(bytes, Run.Secs) << ", status "
            << TBatchStatusHelper::ToString(Run.Status) << ", " << Run.Errors << " errors, " << Run.Warnings
            << " warnings\n";
}

int Run(int Count, char** Arguments) {
  if (Count > 2) throw std::invalid_argument("usage: QNDemo [SRC]");
  const fs::path state = StateFolder();
  Isolate(state);
  fs::path source = Count == 2 ? fs::path(Arguments[1]) : SampleTree(state);
  source = fs::canonical(source);
  if (!fs::is_directory(source)) throw std::invalid_argument(source.string() + " is not a folder");

  const fs::path accounts = state / "accounts";
  std::ofstream(accounts) << DEMO_USER << " plain:" << DEMO_PASSWORD << "\n";
  fs::permissions(accounts, fs::perms::owner_read | fs::perms::owner_write);
  QNTestPeer::TPeerProcess peer({"--accounts", accounts.string(), "--store", (state / "store").string()});
  if (!peer.Started()) throw std::runtime_error("the test peer QNTestPeer did not start");
  std::cout << "Quenlar demo: " << source.string() << "\n  server: QNTestPeer on 127.0.0.1:" << peer.Port()
            << ", store " << (state / "store").string() << "\n";

  TActiveVyr session;
  session.Connect("127.0.0.1", peer.Port(), false, TProxyMode::pmNoProxy, "", 0, "", "");
  TAccount& account = session.Login(DEMO_USER, DEMO_PASSWORD);
  // The demo reads the files as they are: a snapshot needs a configured tool.
  account.GetProfile()->SetOpenFileMode(QNShellHelper::TOpenFileMode::ofmSystem);
  fs::create_directories(state / "local-backup");
  account.GetProfile()->SetLocalBackupPath((state / "local-backup").string());
  TBackupSet& set = DemoSet(account.GetCatalog(), source);

  const std::int64_t storedBefore = FolderBytes(state / "store");
  const TRunFigures backup =
      RunBatch(session, set, "backup", {TBatchModeElt::bmBackup}, TBackupTarget::Default, "");
  const std::int64_t stored = FolderBytes(state / "store") - storedBefore;

  const fs::path restored = state / "restore";
  fs::remove_all(restored);
  fs::create_directories(restored);
  // Every file from the server, even those the source still holds unchanged (which a restore to
  // another folder would otherwise copy from the source).
  const TRunFigures restore = RunBatch(session, set, "restore",
                                       {TBatchModeElt::bmRestore, TBatchModeElt::bmRestoreTo, TBatchModeElt::bmNoCheckDateTime},
                                       TBackupTarget::RemoteOnly, restored.string());
  session.Logout();
  peer.Terminate();

  int files = 0;
  const int differences = CompareTrees(source, restored / source.filename(), files);
  std::cout << "Summary\n";
  PrintRun("backup", backup);
  PrintTally("to the server:       ", backup.Server);
  PrintTally("to the local folder: ", backup.Local);
  std::cout << "    new on the server:   " << Size(static_cast<double>(stored));
  if (backup.Server.Bytes > 0)
    std::cout << " for " << Size(static_cast<double>(backup.Server.Bytes)) << " read ("
              << std::clamp<std::int64_t>(100 - stored * 100 / backup.Server.Bytes, 0, 100)
              << "% saved by deduplication and compression)";
  std::cout << "\n";
  PrintRun("restore", restore);
  PrintTally("from the server:     ", restore.Server);
  std::cout << "  compared: " << files << " files, " << differences << " differences\n"
            << "  local backup: " << (state / "local-backup").string() << "\n";
  const bool ok = differences == 0 && backup.Errors == 0 && restore.Errors == 0 && restore.Server.Files == files;
  std::cout << (ok ? "OK: every file came back identical.\n" : "FAILED.\n");
  return ok ? 0 : 1;
}

}  // namespace

int main(int Count, char** Arguments) {
  try {
    return Run(Count, Arguments);
  } catch (const std::exception& E) {
    std::cerr << "\nQNDemo: " << E.what() << "\n";
    return 1;
  }
}
