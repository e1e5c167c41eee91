#include "Platform/IPC/UIPCServer.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Platform/Files/UFolders.h"
#include "Platform/Process/UFileDescriptor.h"
#include "QNUtils/UExceptions.h"
#include "QNUtils/UFormat.h"
#include "QNUtils/ULogger.h"

namespace QNPlatform {

namespace {

// Refused connections are logged at most once in this time, with the count since the last line.
constexpr auto REFUSAL_LOG_INTERVAL = std::chrono::seconds(5);
// Out of descriptors, accepting pauses this long instead of spinning on the waiting connection.
constexpr auto ACCEPT_PAUSE = std::chrono::milliseconds(100);

[[noreturn]] void RaiseIPCError(const std::string& What, int ErrorCode) {
  throw EIPCError(What + ": " + QNUtils::SysErrorMessage(ErrorCode), ErrorCode);
}

// The socket's folder, made when missing with exactly 0755 (every user must reach the socket,
// whatever the umask), and refused when another user owns it or may write it.
TFileDescriptor OpenSocketFolder(const std::string& Folder) {
  try {
    MakeSharedFolder(RunDir(), 01777);
    TFolderRules rules;
    rules.Mode = 0755;
    rules.NoFollow = true;
    rules.Created = [](int Fd, const std::string&) {
      if (fchmod(Fd, 0755) != 0) QNUtils::RaiseLastOSError(errno);
    };
    TFileDescriptor folder = OpenFolder(Folder, rules);
    CheckPrivateFolder(folder.Get(), Folder);
    return TFileDescriptor(folder.Release());
  } catch (const QNUtils::EOSError& E) {
    throw EIPCError(
        QNUtils::Format("The socket folder \"%s\" cannot be used: %s", Folder, E.Message()),
        E.ErrorCode());
  }
}

// True when a server answers on Path (or its queue is full): the socket is in use, not left over.
bool Answers(const sockaddr_un& Address) {
  const TFileDescriptor probe(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!probe.IsOpen()) return false;
  if (connect(probe.Get(), reinterpret_cast<const sockaddr*>(&Address), sizeof Address) == 0)
    return true;
  return errno == EAGAIN || errno == EWOULDBLOCK;
}

struct TConnection {
  TFileDescriptor Socket;
  TIPCPeer Peer;
  TIPCMessageReader Reader;
  TIPCClock::time_point Deadline;
  TIPCMessage Request;
};
using TConnectionPtr = std::unique_ptr<TConnection>;

}  // namespace

struct TIPCServer::TCore {
  std::string Path;
  TIPCRequestHandler Handler;
  TIPCServerOptions Options;
  std::weak_ptr<TCore> Owner;  // the core itself, handed to the workers it starts
  TFileDescriptor Folder;
  ino_t SocketInode = 0;
  TFileDescriptor Listener;
  TFileDescriptor Epoll;
  TFileDescriptor Wake;  // eventfd: a stop, or answered connections to take back
  std::thread Poller;

  // Shared with the workers, under Lock.
  std::mutex Lock;
  std::condition_variable Work;
  std::condition_variable WorkersDone;
  bool Stopping = false;
  std::deque<TConnectionPtr> Jobs;
  std::vector<std::pair<TConnectionPtr, bool>> Answered;  // true: the connection goes on
  std::set<int> Busy;  // sockets of the connections in a worker's hands
  int Workers = 0;
  int IdleWorkers = 0;

  // The poller's alone.
  std::unordered_map<int, TConnectionPtr> Waiting;  // connections waiting for their next bytes
  std::unordered_map<uid_t, int> PerUser;
  int Count = 0;
  bool AcceptPaused = false;
  TIPCClock::time_point AcceptResume;
  int Refused = 0;
  TIPCClock::time_point LastRefusalLine;
  std::vector<std::uint8_t> Buffer = std::vector<std::uint8_t>(IPC_MAX_MESSAGE_SIZE);

  ~TCore() {
    if (Poller.joinable()) Poller.join();
  }

  void Listen();
  void Signal() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(Wake.Get(), &one, sizeof one);
  }
  void Watch(int Fd) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = Fd;
    if (epoll_ctl(Epoll.Get(), EPOLL_CTL_ADD, Fd, &event) != 0) RaiseIPCError("epoll_ctl", errno);
  }

  // Poller side.
  void Run();
  void AcceptAll();
  void Refuse(const TIPCPeer& Peer, const char* Which);
  void ReadFrom(int Fd);
  void Dispatch(TConnectionPtr Connection);
  void TakeBack();
  void Drop(TConnectionPtr Connection);
  void Close(int Fd, const char* Reason, QNUtils::TLogType Level);
  void SweepDeadlines();
  int NextTimeoutMs() const;
  void Shutdown();

  // Worker side.
  static void Work_(std::shared_ptr<TCore> Core);
  void SpawnWorker();
  bool Answer(TConnection& Connection);
};

void TIPCServer::TCore::Listen() {
  const std::string folderPath = FolderOf(Path);
  const std::string name = NameOf(Path);
  const sockaddr_un address = IPCSocketAddress(Path);
  Folder.Reset(OpenSocketFolder(folderPath).Release());
  if (Answers(address)) {
    throw EIPCError(QNUtils::Format("Another server already listens on \"%s\"", Path), EADDRINUSE);
  }
  // What is left is the socket of a server that ended; the folder is ours alone.
  if (unlinkat(Folder.Get(), name.c_str(), 0) != 0 && errno != ENOENT) {
    RaiseIPCError(QNUtils::Format("Cannot remove the old socket \"%s\"", Path), errno);
  }
  Listener.Reset(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!Listener.IsOpen()) RaiseIPCError("socket", errno);
  if (bind(Listener.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    RaiseIPCError(QNUtils::Format("Cannot bind \"%s\"", Path), errno);
  }
  struct stat info {};
  if (fstatat(Folder.Get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
    RaiseIPCError("fstatat", errno);
  SocketInode = info.st_ino;
  // Every account's tray must reach the service, as with the open pipe of the service it replaces.
  if (fchmodat(Folder.Get(), name.c_str(), 0666, 0) != 0) RaiseIPCError("fchmodat", errno);
  if (listen(Listener.Get(), SOMAXCONN) != 0) RaiseIPCError("listen", errno);
  Epoll.Reset(epoll_create1(EPOLL_CLOEXEC));
  if (!Epoll.IsOpen()) RaiseIPCError("epoll_create1", errno);
  Wake.Reset(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!Wake.IsOpen()) RaiseIPCError("eventfd", errno);
  Watch(Listener.Get());
  Watch(Wake.Get());
}

void TIPCServer::TCore::Run() {
  std::vector<epoll_event> events(64);
  for (;;) {
    const int n =
        epoll_wait(Epoll.Get(), events.data(), static_cast<int>(events.size()), NextTimeoutMs());
    if (n < 0 && errno != EINTR) {
      QNUtils::TLogger::Error("IPC server \"%s\": epoll_wait failed: %s", Path,
                              QNUtils::SysErrorMessage(errno));
      break;
    }
    for (int i = 0; i < n; ++i) {
      const int fd = events[static_cast<std::size_t>(i)].data.fd;
      if (fd == Listener.Get()) {
        AcceptAll();
      } else if (fd == Wake.Get()) {
        std::uint64_t count;
        [[maybe_unused]] const ssize_t got = read(Wake.Get(), &count, sizeof count);
        TakeBack();
      } else {
        ReadFrom(fd);
      }
    }
    {
      std::lock_guard guard(Lock);
      if (Stopping) break;
    }
    SweepDeadlines();
  }
  Shutdown();
}

int TIPCServer::TCore::NextTimeoutMs() const {
  std::optional<TIPCClock::time_point> next;
  if (AcceptPaused) next = AcceptResume;
  for (const auto& [fd, connection] : Waiting) {
    if (!next || connection->Deadline < *next) next = connection->Deadline;
  }
  // One millisecond more, so that a deadline has passed when the wait ends.
  return next ? MillisecondsUntil(*next) + 1 : -1;
}

void TIPCServer::TCore::AcceptAll() {
  for (;;) {
    TFileDescriptor socket(accept4(Listener.Get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!socket.IsOpen()) {
      const int error = errno;
      if (error == EINTR || error == ECONNABORTED) continue;
      if (error == EAGAIN || error == EWOULDBLOCK) return;
      QNUtils::TLogger::Error("IPC server \"%s\": accept failed: %s", Path,
                              QNUtils::SysErrorMessage(error));
      // Out of descriptors or memory: the waiting connection would wake the poller again at once.
      epoll_ctl(Epoll.Get(), EPOLL_CTL_DEL, Listener.Get(), nullptr);
      AcceptPaused = true;
      AcceptResume = TIPCClock::now() + ACCEPT_PAUSE;
      return;
    }
    TIPCPeer peer;
    try {
      peer = PeerOf(socket.Get());
    } catch (const EIPCError& E) {
      QNUtils::TLogger::Warn("IPC server \"%s\": a connection without credentials is closed: %s",
                             Path, E.Message());
      continue;
    }
    if (Count >= Options.MaxConnections) {
      Refuse(peer, "server's");
      continue;
    }
    int& ofUser = PerUser[peer.Uid];
    if (ofUser >= Options.MaxConnectionsPerUser) {
      Refuse(peer, "user's");
      continue;
    }
    auto connection = std::make_unique<TConnection>();
    connection->Peer = peer;
    connection->Deadline = TIPCClock::now() + std::chrono::milliseconds(Options.IdleTimeoutMs);
    const int fd = socket.Get();
    try {
      Watch(fd);
    } catch (const EIPCError& E) {
      QNUtils::TLogger::Error("IPC server \"%s\": %s", Path, E.Message());
      continue;
    }
    connection->Socket.Reset(socket.Release());
    Waiting.emplace(fd, std::move(connection));
    ++Count;
    ++ofUser;
  }
}

void TIPCServer::TCore::Refuse(const TIPCPeer& Peer, const char* Which) {
  ++Refused;
  const auto now = TIPCClock::now();
  if (now - LastRefusalLine < REFUSAL_LOG_INTERVAL) return;
  QNUtils::TLogger::Warn(
      "IPC server \"%s\": connection of uid %d (pid %d) refused, the %s connection limit is "
      "reached "
      "(%d refused since the last such line)",
      Path, static_cast<std::int64_t>(Peer.Uid), static_cast<std::int64_t>(Peer.Pid), Which,
      Refused);
  Refused = 0;
  LastRefusalLine = now;
}

void TIPCServer::TCore::ReadFrom(int Fd) {
  const auto found = Waiting.find(Fd);
  if (found == Waiting.end()) return;
  TConnection& connection = *found->second;
  for (;;) {
    const std::size_t wanted = std::min(connection.Reader.Wanted(), Buffer.size());
    const ssize_t n = recv(Fd, Buffer.data(), wanted, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {
      Close(Fd,
            connection.Reader.Started() ? "the client left in the middle of a message"
                                        : "the client left",
            connection.Reader.Started() ? QNUtils::TLogType::Warning : QNUtils::TLogType::Debug);
      return;
    }
    const bool first = !connection.Reader.Started();
    try {
      connection.Reader.Feed(
          std::span<const std::uint8_t>(Buffer.data(), static_cast<std::size_t>(n)));
      if (first)
        connection.Deadline =
            TIPCClock::now() + std::chrono::milliseconds(Options.MessageTimeoutMs);
      if (connection.Reader.State() == TIPCMessageReader::TState::Terminator) {
        Close(Fd, "the client ended the connection", QNUtils::TLogType::Debug);
        return;
      }
      if (connection.Reader.State() == TIPCMessageReader::TState::Message) {
        connection.Request = connection.Reader.TakeMessage();
        TConnectionPtr taken = std::move(found->second);
        Waiting.erase(found);
        Dispatch(std::move(taken));
        return;
      }
    } catch (const EIPCFormatError& E) {
      Close(Fd, E.what(), QNUtils::TLogType::Warning);
      return;
    }
  }
}

void TIPCServer::TCore::Close(int Fd, const char* Reason, QNUtils::TLogType Level) {
  const auto found = Waiting.find(Fd);
  if (found == Waiting.end()) return;
  const TIPCPeer peer = found->second->Peer;
  QNUtils::TLogger::Log(Level, "IPC server \"%s\": connection of uid %d (pid %d) closed: %s", Path,
                        static_cast<std::int64_t>(peer.Uid), static_cast<std::int64_t>(peer.Pid),
                        Reason);
  TConnectionPtr connection = std::move(found->second);
  Waiting.erase(found);
  Drop(std::move(connection));
}

void TIPCServer::TCore::Drop(TConnectionPtr Connection) {
  --Count;
  if (const auto user = PerUser.find(Connection->Peer.Uid);
      user != PerUser.end() && --user->second <= 0) {
    PerUser.erase(user);
  }
  // Closing the socket also takes it out of the epoll set.
}

void TIPCServer::TCore::Dispatch(TConnectionPtr Connection) {
  // The connection is not read while its request is answered: the next request waits for the reply.
  epoll_ctl(Epoll.Get(), EPOLL_CTL_DEL, Connection->Socket.Get(), nullptr);
  std::lock_guard guard(Lock);
  Busy.insert(Connection->Socket.Get());
  Jobs.push_back(std::move(Connection));
  if (IdleWorkers < static_cast<int>(Jobs.size()) && Workers < Options.MaxWorkers) SpawnWorker();
  Work.notify_one();
}

void TIPCServer::TCore::TakeBack() {
  std::vector<std::pair<TConnectionPtr, bool>> answered;
  {
    std::lock_guard guard(Lock);
    answered.swap(Answered);
  }
  for (auto& [connection, goesOn] : answered) {
    const int fd = connection->Socket.Get();
    if (goesOn) {
      connection->Deadline = TIPCClock::now() + std::chrono::milliseconds(Options.IdleTimeoutMs);
      try {
        Watch(fd);
        Waiting.emplace(fd, std::move(connection));
        continue;
      } catch (const EIPCError& E) {
        QNUtils::TLogger::Error("IPC server \"%s\": %s", Path, E.Message());
      }
    }
    Drop(std::move(connection));
  }
}

void TIPCServer::TCore::SweepDeadlines() {
  const auto now = TIPCClock::now();
  std::vector<std::pair<int, bool>> expired;
  for (const auto& [fd, connection] : Waiting) {
    if (connection->Deadline <= now) expired.emplace_back(fd, connection->Reader.Started());
  }
  for (const auto& [fd, stalled] : expired) {
    if (stalled) {
      Close(fd, "the message was not complete in time", QNUtils::TLogType::Warning);
    } else {
      Close(fd, "no request came in time", QNUtils::TLogType::Debug);
    }
  }
  if (AcceptPaused && now >= AcceptResume) {
    AcceptPaused = false;
    try {
      Watch(Listener.Get());
    } catch (const EIPCError& E) {
      QNUtils::TLogger::Error("IPC server \"%s\": %s", Path, E.Message());
    }
  }
}

void TIPCServer::TCore::Shutdown() {
  // The socket goes first, unless another server has taken its place since.
  struct stat info {};
  const std::string name = NameOf(Path);
  if (fstatat(Folder.Get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
      info.st_ino == SocketInode) {
    unlinkat(Folder.Get(), name.c_str(), 0);
  }
  Listener.Close();
  Waiting.clear();
  std::deque<TConnectionPtr> queued;
  std::vector<std::pair<TConnectionPtr, bool>> answered;
  std::lock_guard guard(Lock);
  queued.swap(Jobs);
  answered.swap(Answered);
  // A worker blocked on a reply gets its error at once; it closes its connection itself.
  for (const int fd : Busy) shutdown(fd, SHUT_RDWR);
  for (const TConnectionPtr& connection : queued) Busy.erase(connection->Socket.Get());
}

void TIPCServer::TCore::SpawnWorker() {
  // REQUIRES: Lock held.
  try {
    std::thread(&TCore::Work_, Owner.lock()).detach();
    ++Workers;
  } catch (const std::system_error& E) {
    QNUtils::TLogger::Error("IPC server \"%s\": no worker thread: %s", Path, E.what());
  }
}

void TIPCServer::TCore::Work_(std::shared_ptr<TCore> Core) {
  std::unique_lock lock(Core->Lock);
  for (;;) {
    ++Core->IdleWorkers;
    Core->Work.wait(lock, [&] { return Core->Stopping || !Core->Jobs.empty(); });
    --Core->IdleWorkers;
    if (Core->Stopping) break;
    TConnectionPtr connection = std::move(Core->Jobs.front());
    Core->Jobs.pop_front();
    lock.unlock();
    const bool goesOn = Core->Answer(*connection);
    lock.lock();
    Core->Busy.erase(connection->Socket.Get());
    if (Core->Stopping) {
      connection.reset();
      break;
    }
    Core->Answered.emplace_back(std::move(connection), goesOn);
    Core->Signal();
  }
  --Core->Workers;
  Core->WorkersDone.notify_all();
}

bool TIPCServer::TCore::Answer(TConnection& Connection) {
  const TIPCPeer peer = Connection.Peer;
  try {
    TIPCMessage reply;
    Handler(peer, Connection.Request, reply);
    Connection.Request = {};
    SendAll(Connection.Socket.Get(), EncodeMessage(reply),
            TIPCClock::now() + std::chrono::milliseconds(Options.WriteTimeoutMs));
    return true;
  } catch (const std::exception& E) {
    QNUtils::TLogger::Warn("IPC server \"%s\": connection of uid %d (pid %d) closed: %s", Path,
                           static_cast<std::int64_t>(peer.Uid), static_cast<std::int64_t>(peer.Pid),
                           E.what());
    return false;
  }
}

// TIPCServer

TIPCServer::TIPCServer(std::string ServerName, TIPCRequestHandler Handler,
                       TIPCServerOptions Options)
    : FSocketPath(IPCSocketPath(ServerName)), FHandler(std::move(Handler)), FOptions(Options) {}

TIPCServer::~TIPCServer() {
  Stop();
}

void TIPCServer::Start() {
  if (FCore) return;
  auto core = std::make_shared<TCore>();
  core->Path = FSocketPath;
  core->Handler = FHandler;
  core->Options = FOptions;
  core->Owner = core;
  core->Listen();
  {
    std::lock_guard guard(core->Lock);
    for (int i = 0; i < std::max(FOptions.MinWorkers, 1); ++i) core->SpawnWorker();
  }
  try {
    core->Poller = std::thread(&TCore::Run, core.get());
  } catch (const std::system_error& E) {
    // The workers started would wait for requests that never come.
    std::lock_guard guard(core->Lock);
    core->Stopping = true;
    core->Work.notify_all();
    throw EIPCError(std::string("No thread for the IPC server: ") + E.what(), E.code().value());
  }
  FCore = std::move(core);
  QNUtils::TLogger::Info("IPC server \"%s\" listening", FSocketPath);
}

void TIPCServer::Stop() noexcept {
  if (!FCore) return;
  {
    std::lock_guard guard(FCore->Lock);
    FCore->Stopping = true;
    FCore->Work.notify_all();
  }
  FCore->Signal();
  FCore->Poller.join();
  std::unique_lock lock(FCore->Lock);
  if (!FCore->WorkersDone.wait_for(lock, std::chrono::milliseconds(FOptions.StopTimeoutMs),
                                   [&] { return FCore->Workers == 0; })) {
    QNUtils::TLogger::Warn("IPC server \"%s\": stopped with %d requests still being answered",
                           FSocketPath, FCore->Workers);
  }
  lock.unlock();
  FCore.reset();
  QNUtils::TLogger::Info("IPC server \"%s\" stopped", FSocketPath);
}

bool TIPCServer::Listening() const {
  return FCore != nullptr;
}

}  // namespace QNPlatform
