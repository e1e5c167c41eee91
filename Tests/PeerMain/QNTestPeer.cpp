// The test peer as a program of its own, the server of the demo and of tests that kill and
// restart it:
//   QNTestPeer --accounts FILE [--listen ADDR:PORT] [--store DIR [--no-sync]] [--tls [--ca FILE]]
// --no-sync: the store's journal does not wait for the disk (it survives a killed peer, not a
// crash of the machine), for benchmarks of many small calls.
// It serves the base library description beside the program, prints "port N" on one line once it
// listens, and ends cleanly on SIGTERM or SIGINT (exit code 0); 2 for a wrong command line, 1
// when it cannot start.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "CommLib/KLX/UKLXLibrary.h"
#include "Peer/UPeerAccounts.h"
#include "Peer/UPeerPKI.h"
#include "Peer/UPeerStore.h"
#include "Platform/Files/UFolders.h"
#include "QNUtils/UUtils.h"

namespace {

using namespace QNTestPeer;

struct TOptions {
  TPeerListen Listen;
  std::string Store, Accounts, CAFile;
  bool TLS = false;
  bool Durable = true;
};

class EUsage : public std::runtime_error {
  using std::runtime_error::runtime_error;
};

TPeerListen ParseListen(const std::string& Text) {
  const auto colon = Text.rfind(':');
  if (colon == std::string::npos) throw EUsage("--listen takes ADDR:PORT");
  TPeerListen listen{Text.substr(0, colon), 0};
  const std::string port = Text.substr(colon + 1);
  const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), listen.Port);
  if (port.empty() || error != std::errc() || end != port.data() + port.size()) throw EUsage("--listen: no port in " + Text);
  return listen;
}

TOptions ParseOptions(int Count, char** Arguments) {
  TOptions options;
  for (int i = 1; i < Count; ++i) {
    const std::string name = Arguments[i];
    const auto value = [&]() -> std::string {
      if (i + 1 >= Count) throw EUsage(name + " takes a value");
      return Arguments[++i];
    };
    if (name == "--listen") {
      options.Listen = ParseListen(value());
    } else if (name == "--store") {
      options.Store = value();
    } else if (name == "--accounts") {
      options.Accounts = value();
    } else if (name == "--ca") {
      options.CAFile = value();
    } else if (name == "--tls") {
      options.TLS = true;
    } else if (name == "--no-sync") {
      options.Durable = false;
    } else {
      throw EUsage("unknown option " + name);
    }
  }
  if (options.Accounts.empty()) throw EUsage("--accounts FILE is required");
  if (!options.Durable && options.Store.empty()) throw EUsage("--no-sync goes with --store");
  if (!options.CAFile.empty() && !options.TLS) throw EUsage("--ca goes with --tls");
  if (options.TLS && options.CAFile.empty()) {
    if (options.Store.empty()) throw EUsage("--tls needs --store or --ca for the root certificate clients trust");
    options.CAFile = options.Store + "/testca.crt";
  }
  return options;
}

std::string ReadText(const std::string& Path) {
  std::ifstream file(Path, std::ios::binary);
  if (!file) throw std::runtime_error("cannot read " + Path);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// Writes Text to Path under a temporary name first, so that a client never reads half of it.
void WriteText(const std::string& Path, const std::string& Text) {
  const std::string temporary = Path + ".tmp";
  {
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    file << Text;
    if (!file.flush()) throw std::runtime_error("cannot write " + temporary);
  }
  if (!QNUtils::TWin32File::Move(temporary, Path)) throw std::runtime_error("cannot write " + Path);
}

// A private folder of this run, removed at its end.
class TRunFolder {
 public:
  TRunFolder() : FPath(QNPlatform::TempDir() + "/QNTestPeer.XXXXXX") {
    if (!mkdtemp(FPath.data())) throw std::runtime_error("cannot make a folder in " + QNPlatform::TempDir());
  }
  ~TRunFolder() { QNUtils::TWin32File::DelTree(FPath, true); }
  TRunFolder(const TRunFolder&) = delete;
  TRunFolder& operator=(const TRunFolder&) = delete;
  const std::string& Path() const { return FPath; }

 private:
  std::string FPath;
};

// The certificates of this run: the root goes to CAFile for clients to trust, the rest stays in
// the run's folder.
class TCertificates {
 public:
  explicit TCertificates(const std::string& CAFile) : FPKI(FFolder.Path()) { WriteText(CAFile, ReadText(FPKI.CAFile())); }
  const TPeerCertificate& Server() const { return FPKI.Good(); }

 private:
  TRunFolder FFolder;
  TPeerPKI FPKI;
};

int Run(const TOptions& Options, const sigset_t& Stops) {
  const QNCore::TKLXXMLLibrary library(QNUtils::ModuleBaseDir() + "quenlar.lib.xml");
  if (!Options.Store.empty()) QNPlatform::ForceFolders(Options.Store, 0700);
  std::optional<TCertificates> certificates;
  if (Options.TLS) certificates.emplace(Options.CAFile);
  TPeerKLXServer server(library, certificates ? &certificates->Server() : nullptr, Options.Listen);
  TPeerStore store(server, ParsePeerAccounts(ReadText(Options.Accounts)), Options.Store, Options.Durable);
  std::cout << "port " << server.Port() << std::endl;
  int stop = 0;
  sigwait(&Stops, &stop);
  return 0;
}

}  // namespace

int main(int Count, char** Arguments) {
  // Blocked before any thread starts, so that only sigwait takes them.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  try {
    return Run(ParseOptions(Count, Arguments), stops);
  } catch (const EUsage& E) {
    std::cerr << "QNTestPeer: " << E.what()
              << "\nusage: QNTestPeer --accounts FILE [--listen ADDR:PORT] [--store DIR [--no-sync]] [--tls [--ca FILE]]\n";
    return 2;
  } catch (const std::exception& E) {
    std::cerr << "QNTestPeer: " << E.what() << "\n";
    return 1;
  }
}
