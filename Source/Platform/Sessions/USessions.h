// The machine's login sessions, as the service sees them to start a program in each: logind's
// session files, or utmpx where logind does not run. Sources only read; safe for concurrent use.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace QNPlatform {

enum class TSessionState {
  ssActive,   // in the foreground of its seat, or a remote login in use
  ssOnline,   // logged in but not in the foreground (the disconnected session of other systems)
  ssClosing,  // logged out, some processes left behind
  ssUnknown
};

struct TUserSession {
  std::string Id;
  std::optional<uid_t> Uid;  // none for a session without a user
  std::string UserName;
  TSessionState State = TSessionState::ssUnknown;
  std::string Class;    // logind's "user", "greeter", "lock-screen", "background" ...; empty from utmpx
  std::string Type;     // "x11", "wayland", "tty", "unspecified" ...
  std::string Display;  // the X display (":0") when known
  bool Remote = false;
};

class ISessionSource {
 public:
  virtual ~ISessionSource() = default;
  // Every session the source knows, in a stable order. A source that cannot be read gives none.
  virtual std::vector<TUserSession> Sessions() const = 0;
};

// logind's runtime session files: one "KEY=VALUE" file per session in Folder.
class TLogindSessionSource : public ISessionSource {
 public:
  explicit TLogindSessionSource(std::string Folder = "/run/systemd/sessions") : FFolder(std::move(Folder)) {}
  std::vector<TUserSession> Sessions() const override;
  // One session file's content; UID must be a number to give the session a user.
  static TUserSession ParseSessionFile(std::string_view Id, std::string_view Text);

 private:
  std::string FFolder;
};

// The utmpx records of File: user processes that are still alive, each one active session.
class TUtmpSessionSource : public ISessionSource {
 public:
  explicit TUtmpSessionSource(std::string File);
  std::vector<TUserSession> Sessions() const override;

 private:
  std::string FFile;
};

// logind's sessions when logind runs (its folder exists), else the system's utmpx file.
std::unique_ptr<ISessionSource> DefaultSessionSource();

}  // namespace QNPlatform
