#include "QNUtils/UCreateProcessForAllUsers.h"

#include "Platform/Sessions/UUserProcess.h"
#include "QNUtils/UExceptions.h"
#include "QNUtils/ULogger.h"

namespace QNUtils {

bool IsInteractiveUserSession(const QNPlatform::TUserSession& Session) {
  using QNPlatform::TSessionState;
  const bool classOk = Session.Class.empty() || Session.Class == "user" || Session.Class == "user-early";
  return Session.Uid.has_value() && classOk &&
         (Session.State == TSessionState::ssActive || Session.State == TSessionState::ssOnline);
}

int CreateProcessForAllUsers(const std::string& Exe, const std::vector<std::string>& Params,
                             const QNPlatform::ISessionSource& Sessions) {
  int started = 0;
  try {
    std::vector<std::string> args = {Exe};
    args.insert(args.end(), Params.begin(), Params.end());
    for (const QNPlatform::TUserSession& session : Sessions.Sessions()) {
      if (!IsInteractiveUserSession(session)) continue;
      const auto account = QNPlatform::LookupUserAccount(*session.Uid);
      if (!account) {
        TLogger::Warn("No account for user %d of session %s", *session.Uid, session.Id);
        continue;
      }
      int error = 0;
      if (QNPlatform::StartProcessAsUser(*account, QNPlatform::BuildUserEnvironment(*account, session), Exe, args,
                                         error)) {
        ++started;
      } else {
        TLogger::Warn("Cannot start \"%s\" in session %s of %s: %s", Exe, session.Id, account->Name,
                      SysErrorMessage(error));
      }
    }
  } catch (const std::exception& e) {
    // The count so far stands: a failure (no memory, a log format) must not stop the service.
    TLogger::Exception(e);
  }
  return started;
}

int CreateProcessForAllUsers(const std::string& Exe, const std::vector<std::string>& Params) {
  return CreateProcessForAllUsers(Exe, Params, *QNPlatform::DefaultSessionSource());
}

}  // namespace QNUtils
