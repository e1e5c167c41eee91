#include "Platform/ServiceControl/USystemdServiceManager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string_view>

#include "Platform/Process/UFileDescriptor.h"
#include "QNUtils/UFormat.h"
#include "QNUtils/UUtils.h"

namespace QNPlatform {

namespace {

struct TOwnedKey {
  const char* Section;
  const char* Key;
  std::string Value;
};

constexpr const char* WHITESPACE = " \t\r\n";

std::string Trim(const std::string& Text) {
  const std::size_t first = Text.find_first_not_of(WHITESPACE);
  if (first == std::string::npos) return {};
  return Text.substr(first, Text.find_last_not_of(WHITESPACE) - first + 1);
}

// A new line in a value would end it and begin a line of its own in the unit.
void CheckUnitValue(const std::string& Value, const char* What) {
  for (const char c : Value) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      throw EServiceError(QNUtils::Format("The service's %s holds a control character.", What));
    }
  }
}

// "%" begins a specifier in every value of a unit.
std::string EscapeSpecifiers(const std::string& Value) {
  std::string escaped;
  for (const char c : Value) {
    if (c == '%') escaped += '%';
    escaped += c;
  }
  return escaped;
}

// The program path as ExecStart's first word: in double quotes, within which systemd reads C
// escapes, and with "$" doubled, which would otherwise begin a variable.
std::string QuoteExecPath(const std::string& Path) {
  std::string quoted = "\"";
  for (const char c : EscapeSpecifiers(Path)) {
    if (c == '\\' || c == '"') quoted += '\\';
    if (c == '$') quoted += '$';
    quoted += c;
  }
  return quoted + "\"";
}

std::vector<TOwnedKey> OwnedKeys(const TServiceConfig& Config) {
  CheckUnitValue(Config.DisplayName, "display name");
  CheckUnitValue(Config.Program, "program path");
  return {
      {"Unit", "Description", EscapeSpecifiers(Config.DisplayName)},
      {"Service", "Type", "notify"},
      {"Service", "ExecStart", QuoteExecPath(Config.Program)},
      {"Service", "User", "root"},
      {"Service", "TimeoutStopSec", std::to_string(SERVICE_STOP_TIMEOUT_SEC)},
      {"Install", "WantedBy", "multi-user.target"},
  };
}

// The unit text cut into logical lines: a line whose end is a backslash goes on in the next.
std::vector<std::string> LogicalLines(const std::string& Text) {
  std::vector<std::string> lines;
  std::istringstream input(Text);
  std::string line;
  bool continued = false;
  while (std::getline(input, line)) {
    if (continued) {
      lines.back() += "\n" + line;
    } else {
      lines.push_back(line);
    }
    const std::string content = Trim(line);
    const bool comment = !continued && !content.empty() && (content[0] == '#' || content[0] == ';');
    continued = !comment && !content.empty() && content.back() == '\\';
  }
  return lines;
}

// "[Name]" gives Name, any other line "".
std::string SectionOf(const std::string& Line) {
  const std::string content = Trim(Line);
  if (content.size() < 2 || content.front() != '[' || content.back() != ']') return {};
  return content.substr(1, content.size() - 2);
}

// The key of an assignment line, "" for comments, blank lines and others.
std::string KeyOf(const std::string& Line) {
  const std::string content = Trim(Line);
  if (content.empty() || content[0] == '#' || content[0] == ';') return {};
  const std::size_t equals = content.find('=');
  return equals == std::string::npos ? std::string() : Trim(content.substr(0, equals));
}

std::string JoinedCommand(const std::vector<std::string>& Argv) {
  std::string text;
  for (const std::string& arg : Argv) text += (text.empty() ? "" : " ") + arg;
  return text;
}

}  // namespace

std::string RewriteUnit(const std::string& Existing, const TServiceConfig& Config) {
  std::vector<TOwnedKey> owned = OwnedKeys(Config);
  std::vector<bool> written(owned.size(), false);
  std::vector<std::string> out;
  std::string section;
  // Where the missing keys of the current section go: after its last line that is not blank.
  std::size_t insertAt = 0;
  const auto closeSection = [&] {
    std::vector<std::string> missing;
    for (std::size_t i = 0; i < owned.size(); ++i) {
      if (owned[i].Section == section && !written[i]) {
        missing.push_back(std::string(owned[i].Key) + "=" + owned[i].Value);
        written[i] = true;
      }
    }
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(insertAt), missing.begin(), missing.end());
  };
  for (const std::string& line : LogicalLines(Existing)) {
    const std::string header = SectionOf(line);
    if (!header.empty()) {
      closeSection();
      section = header;
      out.push_back(line);
      insertAt = out.size();
      continue;
    }
    const std::string key = KeyOf(line);
    std::size_t match = owned.size();
    for (std::size_t i = 0; i < owned.size(); ++i) {
      if (owned[i].Section == section && key == owned[i].Key) {
        match = i;
        break;
      }
    }
    if (match == owned.size()) {
      out.push_back(line);
    } else if (!written[match]) {
      out.push_back(std::string(owned[match].Key) + "=" + owned[match].Value);
      written[match] = true;
    } else {
      continue;  // a later line of an owned key would add to or override ours
    }
    if (!Trim(line).empty()) insertAt = out.size();
  }
  closeSection();
  // Sections the text lacks, in the order of a new unit.
  for (std::size_t i = 0; i < owned.size(); ++i) {
    if (written[i]) continue;
    if (!out.empty() && !Trim(out.back()).empty()) out.emplace_back();
    section = owned[i].Section;
    out.push_back("[" + section + "]");
    insertAt = out.size();
    closeSection();
  }
  std::string text;
  for (const std::string& line : out) text += line + "\n";
  return text;
}

std::string UnitText(const TServiceConfig& Config) {
  return RewriteUnit({}, Config);
}

TServiceState ParseActiveState(const std::string& ShowOutput) {
  static constexpr const char* PREFIX = "ActiveState=";
  std::istringstream input(ShowOutput);
  std::string line;
  while (std::getline(input, line)) {
    if (line.rfind(PREFIX, 0) != 0) continue;
    const std::string state = Trim(line.substr(std::string(PREFIX).size()));
    // A unit that reloads its configuration runs on.
    if (state == "active" || state == "reloading") return TServiceState::Active;
    if (state == "inactive") return TServiceState::Inactive;
    if (state == "activating") return TServiceState::Activating;
    if (state == "deactivating") return TServiceState::Deactivating;
    if (state == "failed") return TServiceState::Failed;
    return TServiceState::Unknown;
  }
  return TServiceState::Unknown;
}

TSystemdServiceManager::TSystemdServiceManager(std::string UnitFolder, std::string Systemctl,
                                               TRunner Runner)
    : FUnitFolder(std::move(UnitFolder)),
      FSystemctl(std::move(Systemctl)),
      FRunner(std::move(Runner)) {}

std::string TSystemdServiceManager::UnitName(const std::string& Name) {
  // The name becomes a file name and an argument of systemctl: neither "/" nor a leading "-".
  bool valid = !Name.empty() && std::isalnum(static_cast<unsigned char>(Name[0]));
  for (const char c : Name) {
    valid = valid && (std::isalnum(static_cast<unsigned char>(c)) ||
                      std::string_view("-_.:@").find(c) != std::string_view::npos);
  }
  if (!valid) throw EServiceError(QNUtils::Format("\"%s\" is no service name.", Name));
  return Name + ".service";
}

std::string TSystemdServiceManager::UnitPath(const std::string& Name) const {
  return FUnitFolder + "/" + UnitName(Name);
}

bool TSystemdServiceManager::IsInstalled(const std::string& Name) {
  return QNUtils::TWin32File::FileExists(UnitPath(Name));
}

void TSystemdServiceManager::Configure(const TServiceConfig& Config) {
  const std::string path = UnitPath(Config.Name);
  std::string existing;
  if (IsInstalled(Config.Name)) {
    std::ifstream file(path, std::ios::binary);
    if (!file) throw EServiceError(path + ": " + QNUtils::SysErrorMessage(errno));
    existing.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }
  const std::string text = RewriteUnit(existing, Config);

  // A new file renamed over the old one: systemd never reads half a unit. The name of the new
  // one is hidden and has no unit suffix, so that systemd never takes it for a unit.
  std::string temporary = FUnitFolder + "/." + UnitName(Config.Name) + ".XXXXXX";
  TFileDescriptor fd(mkostemp(temporary.data(), O_CLOEXEC));
  if (!fd.IsOpen()) throw EServiceError(path + ": " + QNUtils::SysErrorMessage(errno));
  bool done = fchmod(fd.Get(), 0644) == 0;
  for (std::size_t at = 0; done && at < text.size();) {
    const ssize_t put = write(fd.Get(), text.data() + at, text.size() - at);
    if (put < 0 && errno == EINTR) continue;
    done = put > 0;
    if (done) at += static_cast<std::size_t>(put);
  }
  done = done && fsync(fd.Get()) == 0;
  const int error = errno;
  fd.Close();
  if (!done || !QNUtils::TWin32File::Move(temporary, path)) {
    const int failure = done ? errno : error;
    unlink(temporary.c_str());
    throw EServiceError(path + ": " + QNUtils::SysErrorMessage(failure));
  }
  Systemctl({"daemon-reload"});
}

void TSystemdServiceManager::Enable(const std::string& Name) {
  Systemctl({"enable", UnitName(Name)});
}

void TSystemdServiceManager::Disable(const std::string& Name) {
  Systemctl({"disable", UnitName(Name)});
}

void TSystemdServiceManager::Start(const std::string& Name) {
  Systemctl({"start", UnitName(Name)});
}

void TSystemdServiceManager::Stop(const std::string& Name) {
  Systemctl({"stop", UnitName(Name)});
}

void TSystemdServiceManager::Remove(const std::string& Name) {
  const std::string path = UnitPath(Name);
  if (unlink(path.c_str()) != 0) throw EServiceError(path + ": " + QNUtils::SysErrorMessage(errno));
  Systemctl({"daemon-reload"});
}

TServiceStatus TSystemdServiceManager::QueryStatus(const std::string& Name) {
  return {ParseActiveState(Systemctl({"show", "-p", "ActiveState", UnitName(Name)})), 0};
}

std::string TSystemdServiceManager::Systemctl(const std::vector<std::string>& Arguments) {
  if (FSystemctl.empty()) throw EServiceError("systemctl: " + QNUtils::SysErrorMessage(ENOENT));
  std::vector<std::string> argv = {FSystemctl};
  argv.insert(argv.end(), Arguments.begin(), Arguments.end());
  std::string output;
  errno = 0;
  const int code = FRunner(argv, output);
  if (code == 0) return output;
  const std::string told = Trim(output);
  if (!told.empty()) throw EServiceError(told);
  if (code < 0 && errno != 0)
    throw EServiceError(FSystemctl + ": " + QNUtils::SysErrorMessage(errno));
  throw EServiceError(
      code < 0 ? QNUtils::Format("\"%s\" ended abnormally.", JoinedCommand(argv))
               : QNUtils::Format("\"%s\" failed with exit code %d.", JoinedCommand(argv), code));
}

}  // namespace QNPlatform
