// What the client's dialogs ask of the desktop: picking a folder, picking a network folder,
// showing a folder (optionally with an item selected) in the file manager. Programs are started
// with an argument vector, never through a shell; every launch goes through the desktop
// launcher, which tests replace. None of the functions raises: failure is their result.
// UI thread only.
#pragma once

#include <string>
#include <vector>

class QWidget;

namespace QNCommons {

class IDesktopLauncher {
 public:
  virtual ~IDesktopLauncher() = default;
  // Starts Program with Arguments without waiting for it; false when it cannot be started.
  virtual bool StartDetached(const std::string& Program, const std::vector<std::string>& Arguments) = 0;
  // Asks the session's file manager to show the items Uris ("file://" URLs), each selected in
  // its folder (org.freedesktop.FileManager1.ShowItems on the session bus); false when no file
  // manager answers.
  virtual bool ShowItems(const std::vector<std::string>& Uris) = 0;
};

// The launcher in use: the desktop's, unless a test set its own (null restores the desktop's).
IDesktopLauncher& DesktopLauncher();
void SetDesktopLauncher(IDesktopLauncher* Launcher);

// A folder picker (the dialog "SelectDirDialog", titled by the message "SelectDirectory", its
// OK button the message "SelectDirectoryButton") that starts in Directory and accepts only an
// existing folder. On OK Directory becomes the chosen folder and the result is true.
bool SelectDir(std::string& Directory);
// Clears Path, then picks a folder like SelectDir (the dialog "SelectNetworkPathDialog", owned
// by Form when given) from the top of the file system, since no network root stands apart here,
// with a status line ("LabPath") that shows the folder under the cursor. On OK Path is the
// chosen folder and the result is true.
bool SelectNetworkPath(QWidget* Form, std::string& Path);
// Shows the folder that holds Path in the file manager with Path selected; when no file manager
// answers, opens the folder without selection. False when Path does not exist or nothing could
// be started.
bool OpenFolderAndSelectFile(const std::string& Path);
// Opens Path (made absolute) in the desktop's handler, "xdg-open"; true when it was started.
bool OpenFolder(const std::string& Path);
// No system folder of that kind here: "".
std::string GetSystemDir();
// No property sheets here: logs and does nothing.
void PropertiesDialog(const std::string& Path);

}  // namespace QNCommons
