// The technical log's file: one current file per program and up to fMaxBackupFileCount older
// generations, rotated when the file is two calendar days old (before a line) or too large
// (after a line). Runs on its log writer's appender thread, which alone calls it; it never logs
// through the process logger itself. The file is opened for appending, so that two instances of
// one program add their lines instead of overwriting each other's.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "Platform/LogWriter/ULogWriter.h"
#include "Platform/Process/UFileDescriptor.h"
#include "QNUtils/UDateUtils.h"
#include "QNUtils/UExceptions.h"

namespace QNUtils {

// The logging pack's error class (failed renames of a rotation).
QN_DECLARE_EXCEPTION(ELoggerProException, Exception);

enum class TFileAppenderOption { IncludePID };
using TFileAppenderOptions = std::set<TFileAppenderOption>;
// Ansi is the Windows-1252 code page, without byte-order mark.
enum class TLogEncoding { Ansi, UTF8 };

// Names of the levels as lines carry them, indexed by QNPlatform::TLogLevel.
const char* LogLevelName(QNPlatform::TLogLevel Level);

class TQNFileAppender : public QNPlatform::ILogAppender {
 public:
  // The clock of the rotation rules and of the marker lines (local time); a seam for tests.
  using TClock = std::function<TDateTime()>;

  // An empty aLogsFolder means the installation folder. aLogFileNameFormat takes (module name,
  // generation, tag); aLogFormat takes (time text, thread id, level name, message, tag).
  TQNFileAppender(int aMaxBackupFileCount, int aMaxFileSizeInKiloByte, std::string aLogsFolder,
                  TFileAppenderOptions aFileAppenderOptions, std::string aLogFileNameFormat, std::string aLogFormat,
                  TLogEncoding aEncoding = TLogEncoding::Ansi);
  ~TQNFileAppender() override;
  TQNFileAppender(const TQNFileAppender&) = delete;
  TQNFileAppender& operator=(const TQNFileAppender&) = delete;

  // Creates the folder when it is missing and checks it (raises EInOutError when it cannot be
  // made, is a link, or may be written by another user than this one and root: the files are
  // then never written). Every file is then opened, rotated and renamed relative to that folder,
  // never through a link.
  void Setup() override;
  // Opens the current file when none is open (or another instance rotated the open one away),
  // rotates it first when it is 2 or more calendar days old, writes the line with CR LF, and
  // rotates after it when the file is now larger than the limit. Raises EInOutError or
  // ELoggerProException; a failure leaves no file open, so that the next line opens the current
  // file again.
  void WriteLog(const QNPlatform::TLogItem& aLogItem) override;
  void TearDown() override;

  // Full path of generation Index (0 is the current file).
  std::string GetLogFileName(std::string_view Tag, int Index) const;
  void SetClock(TClock Clock) { FClock = std::move(Clock); }
  const std::string& LogsFolder() const { return fLogsFolder; }

  // "YYYY-MM-DD HH:NN:SS:ZZZ" with "-" and ":": the time text of lines and markers.
  static std::string TimeText(TDateTime Time);

 private:
  void RotateLog();
  // Renames generation Source to Target in the open logs folder Folder.
  void RetryMove(int Folder, int Source, int Target) const;
  // The logs folder, made when missing, opened and checked (see Setup).
  QNPlatform::TFileDescriptor OpenLogsFolder() const;
  // The name of generation Index in the folder.
  std::string LogFileName(std::string_view Tag, int Index) const;
  void NewWriter();
  // Opens the file Name of the open logs folder Folder.
  void CreateWriter(int Folder, const std::string& Name);
  void CloseWriter();
  // True while the open file is still the current generation (no other instance rotated it).
  bool WriterIsCurrent() const;
  void InternalWriteLog(std::string_view Text);

  std::string fLogsFolder;
  std::string fLogFileNameFormat;
  std::string fLogFormat;
  int fMaxBackupFileCount;
  int fMaxFileSizeInKiloByte;
  TFileAppenderOptions fFileAppenderOptions;
  TLogEncoding fEncoding;
  std::string FModuleName;
  int fWriter = -1;  // descriptor of the open current file
  TDateTime fLogAge;
  TClock FClock;
};

}  // namespace QNUtils
