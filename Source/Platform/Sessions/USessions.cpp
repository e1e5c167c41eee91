#include "Platform/Sessions/USessions.h"

#include <dirent.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <utmpx.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

namespace QNPlatform {

namespace {

constexpr const char* LogindFolder = "/run/systemd/sessions";

std::optional<uid_t> ParseUid(std::string_view Text) {
  unsigned long value = 0;
  const auto [end, error] = std::from_chars(Text.data(), Text.data() + Text.size(), value);
  if (error != std::errc() || end != Text.data() + Text.size() || Text.empty() || value >= static_cast<uid_t>(-1)) {
    return std::nullopt;
  }
  return static_cast<uid_t>(value);
}

std::optional<uid_t> UidOfName(const std::string& Name) {
  std::string buffer(16384, '\0');
  passwd entry{};
  passwd* found = nullptr;
  if (getpwnam_r(Name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return std::nullopt;
  return found->pw_uid;
}

// A fixed-size utmpx text field, which need not end with a zero.
std::string FieldText(const char* Field, std::size_t Size) { return std::string(Field, strnlen(Field, Size)); }

}  // namespace

TUserSession TLogindSessionSource::ParseSessionFile(std::string_view Id, std::string_view Text) {
  TUserSession session;
  session.Id = std::string(Id);
  std::optional<bool> active;
  std::string state;
  std::istringstream lines{std::string(Text)};
  for (std::string line; std::getline(lines, line);) {
    const std::size_t equal = line.find('=');
    if (equal == std::string::npos) continue;
    const std::string key = line.substr(0, equal);
    const std::string value = line.substr(equal + 1);
    if (key == "UID") {
      session.Uid = ParseUid(value);
    } else if (key == "USER") {
      session.UserName = value;
    } else if (key == "ACTIVE") {
      active = value == "1";
    } else if (key == "STATE") {
      state = value;
    } else if (key == "CLASS") {
      session.Class = value;
    } else if (key == "TYPE") {
      session.Type = value;
    } else if (key == "DISPLAY") {
      session.Display = value;
    } else if (key == "REMOTE") {
      session.Remote = value == "1";
    }
  }
  if (state == "active") {
    session.State = TSessionState::ssActive;
  } else if (state == "online") {
    session.State = TSessionState::ssOnline;
  } else if (state == "closing") {
    session.State = TSessionState::ssClosing;
  } else if (active) {
    session.State = *active ? TSessionState::ssActive : TSessionState::ssOnline;
  }
  return session;
}

std::vector<TUserSession> TLogindSessionSource::Sessions() const {
  std::vector<TUserSession> sessions;
  DIR* folder = opendir(FFolder.c_str());
  if (!folder) return sessions;
  std::vector<std::string> names;
  while (const dirent* entry = readdir(folder)) {
    // logind keeps "<id>.ref" pipes beside the session files.
    const std::string name = entry->d_name;
    if (name.starts_with('.') || name.find('.') != std::string::npos) continue;
    names.push_back(name);
  }
  closedir(folder);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string path = FFolder + "/" + name;
    struct stat info {};
    if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > 65536) continue;
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    if (file.bad()) continue;
    sessions.push_back(ParseSessionFile(name, text.str()));
  }
  return sessions;
}

TUtmpSessionSource::TUtmpSessionSource(std::string File) : FFile(std::move(File)) {}

std::vector<TUserSession> TUtmpSessionSource::Sessions() const {
  std::vector<TUserSession> sessions;
  // Records are read from the file directly: the utmpx functions keep one process-wide cursor.
  std::ifstream file(FFile, std::ios::binary);
  utmpx record{};
  while (file.read(reinterpret_cast<char*>(&record), sizeof record)) {
    if (record.ut_type != USER_PROCESS || record.ut_pid <= 0) continue;
    // A record whose process is gone is a login that ended without its logout record.
    if (kill(record.ut_pid, 0) != 0 && errno != EPERM) continue;
    TUserSession session;
    session.Id = FieldText(record.ut_line, sizeof record.ut_line);
    session.UserName = FieldText(record.ut_user, sizeof record.ut_user);
    if (session.UserName.empty()) continue;
    session.Uid = UidOfName(session.UserName);
    session.State = TSessionState::ssActive;
    const std::string host = FieldText(record.ut_host, sizeof record.ut_host);
    if (host.starts_with(':')) {
      session.Display = host;
    } else {
      session.Remote = !host.empty();
    }
    sessions.push_back(std::move(session));
  }
  return sessions;
}

std::unique_ptr<ISessionSource> DefaultSessionSource() {
  struct stat info {};
  if (stat(LogindFolder, &info) == 0 && S_ISDIR(info.st_mode)) return std::make_unique<TLogindSessionSource>();
  return std::make_unique<TUtmpSessionSource>(_PATH_UTMPX);
}

}  // namespace QNPlatform
