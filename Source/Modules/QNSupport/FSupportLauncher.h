// The support launcher's window: as soon as it is idle for the first time it downloads the
// provider's remote-support tool and its detached signature into a new private folder, checks
// the signature against the configured signer certificate on the open file, starts the tool
// from that same descriptor, removes the folder, and asks the program to end. Cancel and close
// end it at any point; every failure is logged and shown in the progress text before the end.
// UI thread only.
#pragma once

#include <QLabel>
#include <QPushButton>
#include <QWidget>

#include <cstdint>
#include <string>

#include "QNSkin/USkinComps.h"

namespace QNSupport {

class TDownLoadURLEx;

// The machine's Advanced key, where the deployment's settings of the launcher are.
inline constexpr char ADVANCED_KEY[] = "\\SOFTWARE\\Dravik\\Vyr\\2.0\\Advanced";
// The only fixed text of the suite's windows: the notice after a cancelled download.
inline constexpr char CANCEL_TEXT[] = "Opération annulée par l'utilisateur";

struct TSupportSettings {
  std::string WebHost;         // the provider's host (and port), for the tool and for the link
  std::string SignerCertFile;  // full path of the PEM certificate every signature must come from
  std::string CAFile;          // PEM certificates that verify the web host; "" for the system's
  int ConnectTimeOut = 30000;  // ms
  int StallTimeOut = 60000;    // ms without a byte received
  int FailureDelay = 5000;     // ms a failure stays shown before the end
};

// From the machine's settings: "SupportWebHost" (default "www.dravik.com") and the certificate
// file that "UpdateSignerCert" (default "updatesigner.crt") names beside the programs, the one
// that signs the suite's own installers.
TSupportSettings ReadSupportSettings();
// "support_%04.4x.exe" of the low 16 bits of TickCount, in lower case.
std::string SupportFileName(std::uint32_t TickCount);
// round(Progress / ProgressMax x 100); 0 while ProgressMax is 0.
int DownloadPercent(std::uint32_t Progress, std::uint32_t ProgressMax);
// "https://<WebHost>/download/support/SupportQuenlar.exe".
std::string SupportToolUrl(const std::string& WebHost);

// A label that opens something when clicked.
class THttpLink : public QLabel {
  Q_OBJECT
 public:
  using QLabel::QLabel;
 signals:
  void Click();

 protected:
  void mouseReleaseEvent(QMouseEvent* Event) override;
};

class TFormSupportLauncher : public QWidget {
  Q_OBJECT
 public:
  explicit TFormSupportLauncher(TSupportSettings Settings, QWidget* Parent = nullptr);
  ~TFormSupportLauncher() override;

  QLabel* BackgroundImg;
  QLabel* ProgressLabel;
  THttpLink* HttpLink;
  QPushButton* BtnCancel;
  QNSkin::TSkinManager* SkinManager;
  QNSkin::TSkinModerator* SkinModerator;

  bool GetUserCancel() const { return FUserCancel; }

 signals:
  // The job has ended (the tool started, failed or was cancelled): the program ends. Emitted once.
  void Terminated();

 protected:
  // FormClose: cancels, and refuses to close; the end of the job ends the program.
  void closeEvent(QCloseEvent* Event) override;

 private:
  void FormCreate();
  void ApplicationEventsIdle();
  void BtnCancelClick();
  void HttpLinkClick();
  // The download job; returns once the tool runs or the job failed (Fail) or was cancelled.
  void Job();
  void DownloadProgress(TDownLoadURLEx& Sender, std::uint32_t Progress, std::uint32_t ProgressMax, bool& Cancel);
  // Logs Reason, shows Text, and ends after the failure delay (at once on cancel or close).
  void Fail(const std::string& Text, const std::string& Reason);
  void Terminate();

  TSupportSettings FSettings;
  bool FUserCancel = false;
  bool FJobDone = false;
  bool FTerminated = false;
};

}  // namespace QNSupport
