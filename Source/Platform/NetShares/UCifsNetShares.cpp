#include "Platform/NetShares/UCifsNetShares.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "Platform/Process/UChildProcess.h"
#include "Platform/Process/UFileDescriptor.h"
#include "Platform/Settings/USettingsStore.h"
#include "QNShellHelper/UConsoleApp.h"
#include "QNUtils/ULogger.h"
#include "QNUtils/UNTUtils.h"
#include "QNUtils/UUtils.h"

namespace QNPlatform {
namespace {

using QNUtils::TLogger;

constexpr const char* AdvancedKey = "\\SOFTWARE\\Dravik\\Vyr\\2.0\\Advanced";
constexpr const char* UncFolder = "UNC";

std::string Lower(std::string Text) {
  std::transform(Text.begin(), Text.end(), Text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return Text;
}

bool HasControl(std::string_view Text) {
  return std::any_of(Text.begin(), Text.end(),
                     [](unsigned char c) { return c < 0x20 || c == 0x7F; });
}

bool IsCifs(const TMountEntry& Entry) {
  return Entry.FileSystem == "cifs" || Entry.FileSystem == "smb3";
}

// The mount table writes blanks, tabs, line ends and backslashes as "\" and three octal digits.
std::string Unescape(std::string_view Text) {
  std::string result;
  for (std::size_t i = 0; i < Text.size(); ++i) {
    if (Text[i] == '\\' && i + 3 < Text.size()) {
      const std::string_view digits = Text.substr(i + 1, 3);
      if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        result += static_cast<char>(((digits[0] - '0') << 6) | ((digits[1] - '0') << 3) |
                                    (digits[2] - '0'));
        i += 3;
        continue;
      }
    }
    result += Text[i];
  }
  return result;
}

// "%" and "\" of a name part as "%25" and "%5C", so that one folder stands for one part.
std::string FolderName(std::string_view Part) {
  std::string result;
  for (const char c : Part) {
    if (c == '%') {
      result += "%25";
    } else if (c == '\\') {
      result += "%5C";
    } else {
      result += c;
    }
  }
  return result;
}

// The errno that mount.cifs reports as "mount error(N)", or 0.
int MountErrno(const std::vector<std::string>& Lines) {
  static constexpr std::string_view Marker = "mount error(";
  for (const std::string& line : Lines) {
    const std::size_t at = line.find(Marker);
    if (at == std::string::npos) continue;
    int value = 0;
    for (std::size_t i = at + Marker.size();
         i < line.size() && line[i] >= '0' && line[i] <= '9' && value < 100000; ++i) {
      value = value * 10 + (line[i] - '0');
    }
    if (value != 0) return value;
  }
  return 0;
}

TNetResult MountResultOf(int Errno) {
  switch (Errno) {
    case EACCES:
      return ERROR_LOGON_FAILURE;  // the server refused the user or the password
    case EPERM:
      return ERROR_ACCESS_DENIED;  // no right to mount here
    case ENOENT:
      return ERROR_BAD_NET_NAME;  // no such share on the server
    case EBUSY:
      return ERROR_ALREADY_ASSIGNED;
    case ENODEV:
      return ERROR_NO_NETWORK;  // the kernel has no CIFS support
    case ENXIO:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case ECONNREFUSED:
    case ETIMEDOUT:
      return ERROR_BAD_NETPATH;
    default:
      return ERROR_EXTENDED_ERROR;
  }
}

std::string LastLine(const std::vector<std::string>& Lines) {
  return Lines.empty() ? std::string() : Lines.back();
}

// Runs Program with Arguments, its output lines in Output; the exit code, STILL_ACTIVE after
// the time-out, or -1 when it cannot be started.
int Run(const std::string& Program, std::vector<std::string> Arguments, int TimeoutMs,
        std::vector<std::string>& Output) {
  if (Program.empty()) return -1;
  try {
    QNShellHelper::TConsoleApp app(Program, std::move(Arguments));
    app.SetAppStdOut(&Output);
    app.SetAppStdErr(&Output);
    app.SetTimeoutMs(TimeoutMs);
    app.SetTotalTimeoutMs(TimeoutMs);
    return app.Execute();
  } catch (const std::exception& E) {
    TLogger::Error("Cannot run %s: %s", Program, std::string(E.what()));
    return -1;
  }
}

// A credentials file in a folder of its own that only we can read; both go at the end of the
// scope, whatever the mount did.
class TCredentialsFile {
 public:
  TCredentialsFile() = default;
  TCredentialsFile(const TCredentialsFile&) = delete;
  TCredentialsFile& operator=(const TCredentialsFile&) = delete;
  ~TCredentialsFile() {
    if (!FFile.empty()) unlink(FFile.c_str());
    if (!FFolder.empty()) rmdir(FFolder.c_str());
  }
  // False (logged) when the folder or the file cannot be made or written.
  bool Write(const std::string& Parent, const std::string& Content) {
    std::string pattern = Parent + "/quenlar-cifs-XXXXXX";
    if (!mkdtemp(pattern.data())) return Failed("folder", pattern, errno);
    FFolder = pattern;
    if (chmod(FFolder.c_str(), 0700) != 0) return Failed("folder", FFolder, errno);
    const std::string file = FFolder + "/credentials";
    TFileDescriptor fd(
        open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.IsOpen()) return Failed("file", file, errno);
    FFile = file;
    if (fchmod(fd.Get(), 0600) != 0) return Failed("file", file, errno);
    for (std::size_t done = 0; done < Content.size();) {
      const ssize_t count = write(fd.Get(), Content.data() + done, Content.size() - done);
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) return Failed("file", file, errno);
      done += static_cast<std::size_t>(count);
    }
    return true;
  }
  const std::string& FileName() const { return FFile; }

 private:
  static bool Failed(const char* What, const std::string& Path, int Error) {
    TLogger::Error("Cannot write the credentials %s %s: %s", What, Path,
                   QNUtils::SysErrorMessage(Error));
    return false;
  }
  std::string FFolder;
  std::string FFile;
};

}  // namespace

TCifsConfig ReadCifsConfig() {
  TCifsConfig config;
  const std::string defaultFolder = geteuid() == 0
                                        ? MachineSettingsDir() + "/NetworkDrives"
                                        : QNUtils::UserDataDir() + "/quenlar/NetworkDrives";
  config.DrivesFolder = QNUtils::RegReadString(QNUtils::TRootKey::LocalMachine, AdvancedKey,
                                               NETWORK_DRIVES_FOLDER_SETTING, defaultFolder);
  config.MountProgram = FindSystemProgram("mount.cifs");
  config.UnmountProgram = FindSystemProgram("umount");
  config.CredentialsFolder = std::filesystem::temp_directory_path().string();
  return config;
}

std::vector<TMountEntry> ParseMountInfo(const std::string& Text) {
  std::vector<TMountEntry> result;
  std::istringstream lines(Text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    const std::vector<std::string> words{std::istream_iterator<std::string>(fields),
                                         std::istream_iterator<std::string>()};
    const auto separator = std::find(words.begin(), words.end(), "-");
    if (words.size() < 6 || separator == words.end() || separator - words.begin() < 6 ||
        words.end() - separator < 4) {
      continue;
    }
    TMountEntry entry;
    try {
      entry.Id = std::stoi(words[0]);
      entry.ParentId = std::stoi(words[1]);
    } catch (const std::exception&) {
      continue;
    }
    entry.MountPoint = Unescape(words[4]);
    entry.FileSystem = Unescape(separator[1]);
    entry.Source = Unescape(separator[2]);
    entry.Options = separator[3];
    result.push_back(std::move(entry));
  }
  return result;
}

std::string CifsSourceOf(const std::string& RemoteName) {
  if (RemoteName.size() < 5 || RemoteName.compare(0, 2, "\\\\") != 0) return {};
  if (RemoteName.find('/') != std::string::npos || HasControl(RemoteName)) return {};
  std::string source = "//";
  int parts = 0;
  std::size_t start = 2;
  while (start <= RemoteName.size()) {
    std::size_t end = RemoteName.find('\\', start);
    if (end == std::string::npos) end = RemoteName.size();
    const std::string_view part(RemoteName.data() + start, end - start);
    // A trailing backslash ends the name; an empty, "." or ".." part inside it is refused.
    if (part.empty() && end == RemoteName.size() && parts >= 2) break;
    if (part.empty() || part == "." || part == "..") return {};
    source += (parts ? "/" : "") + std::string(part);
    ++parts;
    start = end + 1;
  }
  return parts >= 2 ? source : std::string();
}

std::string RemoteNameOf(const std::string& Source) {
  if (Source.size() < 5 || Source.compare(0, 2, "//") != 0) return {};
  std::string remote = Source;
  std::replace(remote.begin(), remote.end(), '/', '\\');
  while (remote.size() > 2 && remote.back() == '\\') remote.pop_back();
  return CifsSourceOf(remote).empty() ? std::string() : remote;
}

std::string MountUserOf(const std::string& Options) {
  std::string user, domain;
  std::size_t start = 0;
  while (start <= Options.size()) {
    std::size_t end = Options.find(',', start);
    if (end == std::string::npos) end = Options.size();
    const std::string_view option(Options.data() + start, end - start);
    if (option.starts_with("username=")) user = Unescape(option.substr(9));
    if (option.starts_with("domain=")) domain = Unescape(option.substr(7));
    start = end + 1;
  }
  return domain.empty() || user.empty() ? user : domain + "\\" + user;
}

TCifsNetShares::TCifsNetShares(TCifsConfig Config) : FConfig(std::move(Config)) {
  // The mount table names mount points by their real paths.
  std::error_code ignored;
  const std::filesystem::path real =
      std::filesystem::weakly_canonical(FConfig.DrivesFolder, ignored);
  if (!real.empty()) FConfig.DrivesFolder = real.string();
  while (FConfig.DrivesFolder.size() > 1 && FConfig.DrivesFolder.back() == '/')
    FConfig.DrivesFolder.pop_back();
}

std::string TCifsNetShares::MountPointOf(const std::string& Name) const {
  if (IsDriveName(Name))
    return FConfig.DrivesFolder + "/" +
           static_cast<char>(std::toupper(static_cast<unsigned char>(Name[0])));
  if (CifsSourceOf(Name).empty()) return {};
  // \\server\share\path: the server's folder, then one folder for the rest.
  const std::size_t shareStart = Name.find('\\', 2) + 1;
  std::string rest = Name.substr(shareStart);
  while (!rest.empty() && rest.back() == '\\') rest.pop_back();
  return FConfig.DrivesFolder + "/" + UncFolder + "/" +
         FolderName(Lower(Name.substr(2, shareStart - 3))) + "/" + FolderName(Lower(rest));
}

bool TCifsNetShares::ReadConnections(std::vector<TMountEntry>& Mounts) const {
  Mounts.clear();
  std::ifstream file(FConfig.MountInfoFile, std::ios::binary);
  if (!file) return false;
  const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  if (file.bad()) return false;
  Mounts = ParseMountInfo(text);
  return true;
}

unsigned TCifsNetShares::Occupant(const std::string& Path, const std::vector<TMountEntry>& Table,
                                  TMountEntry* Holder) const {
  // The mount on top at Path: the one that no later mount at the same place was made over.
  const TMountEntry* top = nullptr;
  for (const TMountEntry& entry : Table) {
    if (entry.MountPoint != Path) continue;
    if (!top || entry.ParentId == top->Id) top = &entry;
  }
  if (top) {
    if (!IsCifs(*top)) return DRIVE_FIXED;
    if (Holder) *Holder = *top;
    return DRIVE_REMOTE;
  }
  struct stat info {};
  if (lstat(Path.c_str(), &info) != 0) return errno == ENOENT ? DRIVE_UNKNOWN : DRIVE_FIXED;
  if (!S_ISDIR(info.st_mode)) return DRIVE_FIXED;
  std::error_code failed;
  return std::filesystem::is_empty(Path, failed) && !failed ? DRIVE_UNKNOWN : DRIVE_FIXED;
}

TNetResult TCifsNetShares::EnumConnections(std::vector<TNetResource>& Resources) {
  Resources.clear();
  std::vector<TMountEntry> table;
  if (!ReadConnections(table)) return ERROR_NO_NETWORK;
  const std::string drivesPrefix = FConfig.DrivesFolder + "/";
  for (const TMountEntry& entry : table) {
    TMountEntry top;
    if (!IsCifs(entry) || Occupant(entry.MountPoint, table, &top) != DRIVE_REMOTE ||
        top.Id != entry.Id)
      continue;
    TNetResource resource;
    resource.RemoteName = RemoteNameOf(entry.Source);
    if (resource.RemoteName.empty()) continue;
    const std::string& point = entry.MountPoint;
    if (point.size() == drivesPrefix.size() + 1 && point.starts_with(drivesPrefix) &&
        point.back() >= 'A' && point.back() <= 'Z') {
      resource.LocalName = std::string(1, point.back()) + ":";
    }
    Resources.push_back(std::move(resource));
  }
  return NET_NO_ERROR;
}

TNetResult TCifsNetShares::GetConnection(const std::string& LocalName, std::string& RemoteName) {
  if (!IsDriveName(LocalName)) return ERROR_BAD_DEVICE;
  std::vector<TMountEntry> table;
  if (!ReadConnections(table)) return ERROR_NO_NETWORK;
  TMountEntry holder;
  if (Occupant(MountPointOf(LocalName), table, &holder) != DRIVE_REMOTE) return ERROR_NOT_CONNECTED;
  RemoteName = RemoteNameOf(holder.Source);
  return RemoteName.empty() ? ERROR_NOT_CONNECTED : NET_NO_ERROR;
}

TNetResult TCifsNetShares::GetUser(const std::string& Name, std::string& UserName) {
  if (Name.empty()) {
    UserName = QNUtils::GetCurrentUserName();
    return NET_NO_ERROR;
  }
  std::vector<TMountEntry> table;
  if (!ReadConnections(table)) return ERROR_NO_NETWORK;
  const std::string point = MountPointOf(Name);
  TMountEntry holder;
  if (!point.empty() && Occupant(point, table, &holder) == DRIVE_REMOTE) {
    UserName = MountUserOf(holder.Options);
    return NET_NO_ERROR;
  }
  if (IsDriveName(Name)) return ERROR_NOT_CONNECTED;
  for (const TMountEntry& entry : table) {
    TMountEntry top;
    if (IsCifs(entry) && QNUtils::SameText(RemoteNameOf(entry.Source), Name) &&
        Occupant(entry.MountPoint, table, &top) == DRIVE_REMOTE && top.Id == entry.Id) {
      UserName = MountUserOf(entry.Options);
      return NET_NO_ERROR;
    }
  }
  return ERROR_NOT_CONNECTED;
}

unsigned TCifsNetShares::GetDriveType(const std::string& Drive) {
  if (!IsDriveName(Drive)) return DRIVE_NO_ROOT_DIR;
  std::vector<TMountEntry> table;
  if (!ReadConnections(table)) return DRIVE_FIXED;
  return Occupant(MountPointOf(Drive), table, nullptr);
}

TNetResult TCifsNetShares::AddConnection(const std::string& LocalName,
                                         const std::string& RemoteName, const std::string& Password,
                                         const std::string& UserName, bool OverConnection) {
  if (!LocalName.empty() && !IsDriveName(LocalName)) return ERROR_BAD_DEVICE;
  const std::string source = CifsSourceOf(RemoteName);
  if (source.empty()) return ERROR_BAD_NET_NAME;
  const std::string point = MountPointOf(LocalName.empty() ? RemoteName : LocalName);
  std::vector<TMountEntry> table;
  if (!ReadConnections(table)) return ERROR_NO_NETWORK;
  switch (Occupant(point, table, nullptr)) {
    case DRIVE_UNKNOWN:
      break;
    case DRIVE_REMOTE:
      if (OverConnection) break;
      return LocalName.empty() ? ERROR_SESSION_CREDENTIAL_CONFLICT : ERROR_ALREADY_ASSIGNED;
    default:
      return ERROR_ALREADY_ASSIGNED;
  }
  std::error_code failed;
  std::filesystem::create_directories(point, failed);
  struct stat info {};
  // The folder must be ours: a link there could lead the mount anywhere.
  if (failed || lstat(point.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    TLogger::Error("Cannot make the mount point %s", point);
    return ERROR_ACCESS_DENIED;
  }
  const TNetResult result = Mount(source, point, Password, UserName);
  if (result != NET_NO_ERROR) rmdir(point.c_str());  // only when empty and no mount point
  return result;
}

TNetResult TCifsNetShares::Mount(const std::string& Source, const std::string& MountPoint,
                                 const std::string& Password, const std::string& UserName) {
  std::string user = UserName.empty() ? QNUtils::GetCurrentUserName() : UserName;
  std::string domain;
  if (const std::size_t slash = user.find('\\'); slash != std::string::npos) {
    domain = user.substr(0, slash);
    user.erase(0, slash + 1);
  }
  // One value per line: a line end inside a value would start a line of its own.
  if (HasControl(user) || HasControl(domain) ||
      Password.find_first_of(std::string("\n\r\0", 3)) != std::string::npos) {
    return ERROR_INVALID_PARAMETER;
  }
  std::string content = "username=" + user + "\npassword=" + Password + "\n";
  if (!domain.empty()) content += "domain=" + domain + "\n";

  // The file is named in the mount options, which commas separate.
  if (FConfig.CredentialsFolder.find(',') != std::string::npos) {
    TLogger::Error("The credentials folder %s cannot be named in mount options",
                   FConfig.CredentialsFolder);
    return ERROR_INVALID_PARAMETER;
  }
  TCredentialsFile credentials;
  if (!credentials.Write(FConfig.CredentialsFolder, content)) return ERROR_EXTENDED_ERROR;
  std::vector<std::string> output;
  const int code =
      Run(FConfig.MountProgram, {Source, MountPoint, "-o", "credentials=" + credentials.FileName()},
          FConfig.TimeoutMs, output);
  if (code == 0) return NET_NO_ERROR;
  TLogger::Warn("mount.cifs %s %s ended with %d: %s", Source, MountPoint, code, LastLine(output));
  if (code < 0) return ERROR_NO_NETWORK;
  if (code == QNShellHelper::TConsoleApp::STILL_ACTIVE) return ERROR_BAD_NETPATH;
  if (const int error = MountErrno(output)) return MountResultOf(error);
  return code == 1 ? ERROR_ACCESS_DENIED : ERROR_EXTENDED_ERROR;
}

TNetResult TCifsNetShares::CancelConnection(const std::string& Name, bool Force) {
  const std::string point = MountPointOf(Name);
  if (point.empty()) return ERROR_NOT_CONNECTED;
  std::vector<TMountEntry> table;
  if (!ReadConnections(table)) return ERROR_NO_NETWORK;
  if (Occupant(point, table, nullptr) != DRIVE_REMOTE) return ERROR_NOT_CONNECTED;
  // A forced removal detaches the mount now and lets open files finish on it.
  std::vector<std::string> arguments;
  if (Force) arguments.push_back("-l");
  arguments.push_back(point);
  std::vector<std::string> output;
  const int code = Run(FConfig.UnmountProgram, arguments, FConfig.TimeoutMs, output);
  if (code != 0) {
    TLogger::Warn("umount %s ended with %d: %s", point, code, LastLine(output));
    if (code < 0) return ERROR_NO_NETWORK;
    if (code == 1) return ERROR_ACCESS_DENIED;
    return Force ? ERROR_EXTENDED_ERROR : ERROR_OPEN_FILES;
  }
  // Empty folders of ours go; a folder with a connection still underneath stays.
  rmdir(point.c_str());
  if (!IsDriveName(Name)) rmdir(std::filesystem::path(point).parent_path().c_str());
  return NET_NO_ERROR;
}

std::shared_ptr<INetShares> CreateNetShares() {
  return std::make_shared<TCifsNetShares>(ReadCifsConfig());
}

}  // namespace QNPlatform
