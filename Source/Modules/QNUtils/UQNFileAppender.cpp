#include "QNUtils/UQNFileAppender.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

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

// Creates Dir and its missing parents; an existing folder is no error.
void ForceFolder(const std::string& Dir) {
  if (Dir.empty()) return;
  struct stat info {};
  if (stat(Dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return;
  const std::size_t slash = Dir.find_last_of('/', Dir.size() > 1 ? Dir.size() - 2 : 0);
  if (slash != std::string::npos && slash > 0) ForceFolder(Dir.substr(0, slash));
  if (mkdir(Dir.c_str(), 0755) != 0 && errno != EEXIST) RaiseFileError("Cannot create the folder", Dir, errno);
}

std::int64_t LocalDay(TDateTime Time) {
  const std::int64_t ms = DateTimeToMSecs(Time);
  return (ms >= 0 ? ms : ms - (MSecsPerDay - 1)) / MSecsPerDay;
}

TDateTime LocalTimeOf(std::int64_t UnixMSecs) { return UTCToLocal(UnixMSecsToDateTime(UnixMSecs)); }

std::string ProgramBaseName() {
  std::string name = ModuleFileName();
  name = name.substr(name.rfind('/') + 1);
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
  if (fLogsFolder.empty()) fLogsFolder = ModuleBaseDir();
  while (fLogsFolder.size() > 1 && fLogsFolder.back() == '/') fLogsFolder.pop_back();
}

TQNFileAppender::~TQNFileAppender() { CloseWriter(); }

std::string TQNFileAppender::TimeText(TDateTime Time) {
  TFormatSettings settings;
  settings.DateSeparator = '-';
  settings.TimeSeparator = ':';
  return FormatDateTime("YYYY-MM-DD HH:NN:SS:ZZZ", Time, settings);
}

void TQNFileAppender::Setup() { ForceFolder(fLogsFolder); }

void TQNFileAppender::TearDown() { CloseWriter(); }

std::string TQNFileAppender::GetLogFileName(std::string_view Tag, int Index) const {
  std::string module = FModuleName;
  if (fFileAppenderOptions.count(TFileAppenderOption::IncludePID)) {
    module += Format("_pid_%6.6d", static_cast<int>(getpid()));
  }
  return fLogsFolder + "/" + Format(fLogFileNameFormat, module, Index, Tag);
}

bool TQNFileAppender::WriterIsCurrent() const {
  struct stat open {}, named {};
  return fstat(fWriter, &open) == 0 && stat(GetLogFileName("", 0).c_str(), &named) == 0 &&
         open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

void TQNFileAppender::WriteLog(const TLogItem& aLogItem) {
  // Another instance of the program may have rotated the file: this descriptor then writes into
  // an older generation, which it would rotate a second time. The new current file is taken.
  if (fWriter >= 0 && !WriterIsCurrent()) CloseWriter();
  if (fWriter < 0) {
    // The folder may have gone since Setup (cleaned up while the program runs): make it again
    // rather than lose every later line.
    ForceFolder(fLogsFolder);
    NewWriter();
  }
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
  const std::string oldest = GetLogFileName("", fMaxBackupFileCount);
  if (unlink(oldest.c_str()) != 0 && errno != ENOENT) RaiseFileError("Cannot delete", oldest, errno);
  for (int n = fMaxBackupFileCount - 1; n >= 1; --n) {
    const std::string generation = GetLogFileName("", n);
    if (access(generation.c_str(), F_OK) == 0) RetryMove(generation, GetLogFileName("", n + 1));
  }
  RetryMove(GetLogFileName("", 0), GetLogFileName("", 1));
  NewWriter();
  InternalWriteLog("#[START LOG " + TimeText(FClock()) + "]");
}

void TQNFileAppender::RetryMove(const std::string& Source, const std::string& Target) const {
  // A rename on Linux does not meet the sharing violations the retries were made for; only
  // the transient errors are tried again.
  for (int attempt = 1;; ++attempt) {
    if (rename(Source.c_str(), Target.c_str()) == 0) return;
    const int error = errno;
    const bool transient = error == EBUSY || error == EINTR || error == EAGAIN;
    if (!transient || attempt == 5) {
      throw ELoggerProException(Format("Cannot rename %s to %s", Source, Target) + ": " + SysErrorMessage(error));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void TQNFileAppender::NewWriter() { CreateWriter(GetLogFileName("", 0)); }

void TQNFileAppender::CreateWriter(const std::string& FileName) {
  CloseWriter();
  struct stat info {};
  const bool existed = stat(FileName.c_str(), &info) == 0;
  // Open errors here (a missing or unwritable folder) do not pass with time, so there are no
  // retries: the line is lost at once and the next line tries again.
  int fd;
  do {
    fd = open(FileName.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) RaiseFileError("Cannot open the log file", FileName, errno);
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
