#include "QNUtils/UQNFileAppender.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "Platform/Files/UFolders.h"
#include "QNUtils/UFormat.h"
#include "QNUtils/UTextCodec.h"
#include "QNUtils/UUtils.h"

namespace QNUtils {
namespace {

using QNPlatform::TLogItem;
using QNPlatform::TLogLevel;

[[noreturn]] void RaiseFileError(const std::string& What, const std::string& FileName, int ErrorCode) {
  throw EInOutError(What + " \"" + FileName + "\": " + SysErrorMessage(ErrorCode));
}

std::int64_t LocalDay(TDateTime Time) {
  const std::int64_t ms = DateTimeToMSecs(Time);
  return (ms >= 0 ? ms : ms - (MSecsPerDay - 1)) / MSecsPerDay;
}

TDateTime LocalTimeOf(std::int64_t UnixMSecs) { return UTCToLocal(UnixMSecsToDateTime(UnixMSecs)); }

std::string ProgramBaseName() {
  const std::string name = QNPlatform::NameOf(ModuleFileName());
  const std::size_t dot = name.rfind('.');
  return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

}  // namespace

const char* LogLevelName(TLogLevel Level) {
  static const char* const names[] = {"DEBUG", "INFO", "WARNING", "ERROR", "FATAL"};
  return names[static_cast<int>(Level)];
}

TQNFileAppender::TQNFileAppender(int aMaxBackupFileCount, int aMaxFileSizeInKiloByte, std::string aLogsFolder,
                                 TFileAppenderOptions aFileAppenderOptions, std::string aLogFileNameFormat,
                                 std::string aLogFormat, TLogEncoding aEncoding)
    : fLogsFolder(std::move(aLogsFolder)),
      fLogFileNameFormat(std::move(aLogFileNameFormat)),
      fLogFormat(std::move(aLogFormat)),
      fMaxBackupFileCount(aMaxBackupFileCount),
      fMaxFileSizeInKiloByte(aMaxFileSizeInKiloByte),
      fFileAppenderOptions(std::move(aFileAppenderOptions)),
      fEncoding(aEncoding),
      FModuleName(ProgramBaseName()),
      FClock([] { return Now(); }) {
  fLogsFolder = QNPlatform::WithoutTrailingSlash(fLogsFolder.empty() ? ModuleBaseDir() : fLogsFolder);
}

TQNFileAppender::~TQNFileAppender() { CloseWriter(); }

std::string TQNFileAppender::TimeText(TDateTime Time) {
  TFormatSettings settings;
  settings.DateSeparator = '-';
  settings.TimeSeparator = ':';
  return FormatDateTime("YYYY-MM-DD HH:NN:SS:ZZZ", Time, settings);
}

void TQNFileAppender::Setup() { OpenLogsFolder(); }

void TQNFileAppender::TearDown() { CloseWriter(); }

QNPlatform::TFileDescriptor TQNFileAppender::OpenLogsFolder() const {
  QNPlatform::TFolderRules rules;
  rules.Mode = 0755;  // never writable by others, whatever the umask
  rules.NoFollow = true;
  QNPlatform::TFileDescriptor folder;
  try {
    folder.Reset(QNPlatform::OpenFolder(fLogsFolder, rules).Release());
  } catch (const EOSError& E) {
    RaiseFileError("Cannot create the folder", fLogsFolder, E.ErrorCode());
  }
  try {
    QNPlatform::CheckPrivateFolder(folder.Get(), fLogsFolder);
  } catch (const EOSError& E) {
    throw EInOutError("Cannot log: " + E.Message());
  }
  return QNPlatform::TFileDescriptor(folder.Release());
}

std::string TQNFileAppender::LogFileName(std::string_view Tag, int Index) const {
  std::string module = FModuleName;
  if (fFileAppenderOptions.count(TFileAppenderOption::IncludePID)) {
    module += Format("_pid_%6.6d", static_cast<int>(getpid()));
  }
  return Format(fLogFileNameFormat, module, Index, Tag);
}

std::string TQNFileAppender::GetLogFileName(std::string_view Tag, int Index) const {
  return fLogsFolder + "/" + LogFileName(Tag, Index);
}

bool TQNFileAppender::WriterIsCurrent() const {
  struct stat open {}, named {};
  return fstat(fWriter, &open) == 0 && lstat(GetLogFileName("", 0).c_str(), &named) == 0 &&
         open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

void TQNFileAppender::WriteLog(const TLogItem& aLogItem) {
  // Another instance of the program may have rotated the file: this descriptor then writes into
  // an older generation, which it would rotate a second time. The new current file is taken.
  if (fWriter >= 0 && !WriterIsCurrent()) CloseWriter();
  if (fWriter < 0) NewWriter();
  if (LocalDay(FClock()) - LocalDay(fLogAge) >= 2) RotateLog();
  const std::int64_t unixMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(aLogItem.TimeStamp.time_since_epoch()).count();
  InternalWriteLog(Format(fLogFormat, TimeText(LocalTimeOf(unixMs)), static_cast<int>(aLogItem.ThreadId),
                          LogLevelName(aLogItem.Level), aLogItem.Message, aLogItem.Tag));
  struct stat info {};
  if (fstat(fWriter, &info) == 0 && info.st_size > static_cast<off_t>(fMaxFileSizeInKiloByte) * 1024) RotateLog();
}

void TQNFileAppender::RotateLog() {
  if (fWriter >= 0) {
    InternalWriteLog("#[ROTATE LOG " + TimeText(FClock()) + "]");
    CloseWriter();
  }
  // From here on a failure leaves the writer closed: the next line opens the current file again.
  // The generations are named relative to the folder as it was checked.
  const QNPlatform::TFileDescriptor folder = OpenLogsFolder();
  const std::string oldest = LogFileName("", fMaxBackupFileCount);
  if (unlinkat(folder.Get(), oldest.c_str(), 0) != 0 && errno != ENOENT) {
    RaiseFileError("Cannot delete", GetLogFileName("", fMaxBackupFileCount), errno);
  }
  for (int n = fMaxBackupFileCount - 1; n >= 1; --n) {
    struct stat info {};
    if (fstatat(folder.Get(), LogFileName("", n).c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
      RetryMove(folder.Get(), n, n + 1);
    }
  }
  RetryMove(folder.Get(), 0, 1);
  CreateWriter(folder.Get(), LogFileName("", 0));
  InternalWriteLog("#[START LOG " + TimeText(FClock()) + "]");
}

void TQNFileAppender::RetryMove(int Folder, int Source, int Target) const {
  // A rename on Linux does not meet the sharing violations the retries were made for; only
  // the transient errors are tried again.
  const std::string source = LogFileName("", Source), target = LogFileName("", Target);
  for (int attempt = 1;; ++attempt) {
    if (renameat(Folder, source.c_str(), Folder, target.c_str()) == 0) return;
    const int error = errno;
    const bool transient = error == EBUSY || error == EINTR || error == EAGAIN;
    if (!transient || attempt == 5) {
      throw ELoggerProException(Format("Cannot rename %s to %s", GetLogFileName("", Source), GetLogFileName("", Target)) +
                                ": " + SysErrorMessage(error));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void TQNFileAppender::NewWriter() {
  // The folder is opened and checked again for every file: it may have gone since the last one
  // (cleaned up while the program runs), and is then made again rather than every later line lost.
  const QNPlatform::TFileDescriptor folder = OpenLogsFolder();
  CreateWriter(folder.Get(), LogFileName("", 0));
}

void TQNFileAppender::CreateWriter(int Folder, const std::string& Name) {
  CloseWriter();
  struct stat info {};
  const bool existed = fstatat(Folder, Name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
  // Open errors here (a missing or unwritable folder) do not pass with time, so there are no
  // retries: the line is lost at once and the next line tries again. A link in the file's place
  // is refused: it would lead the lines elsewhere.
  int fd;
  do {
    fd = openat(Folder, Name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) RaiseFileError("Cannot open the log file", fLogsFolder + "/" + Name, errno);
  fWriter = fd;
  fLogAge = existed ? LocalTimeOf(static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1'000'000)
                    : FClock();
}

void TQNFileAppender::CloseWriter() {
  if (fWriter >= 0) close(fWriter);
  fWriter = -1;
}

void TQNFileAppender::InternalWriteLog(std::string_view Text) {
  std::string line = fEncoding == TLogEncoding::Ansi ? Utf8ToAnsi(Text) : std::string(Text);
  line += "\r\n";
  // One write per line: with O_APPEND the kernel places it whole at the end of the file, even
  // when another process appends to the same file.
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t written = write(fWriter, line.data() + done, line.size() - done);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      const int error = written < 0 ? errno : EIO;
      const std::string name = GetLogFileName("", 0);
      CloseWriter();
      RaiseFileError("Cannot write the log file", name, error);
    }
    done += static_cast<std::size_t>(written);
  }
}

}  // namespace QNUtils
