#include "QNCommons/UExplorerUtils.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QLabel>
#include <QProcess>
#include <QUrl>

#include "QNUtils/ULogger.h"
#include "QNUtils/UMessages.h"

namespace QNCommons {
namespace {

class TDesktopLauncher final : public IDesktopLauncher {
 public:
  bool StartDetached(const std::string& Program, const std::vector<std::string>& Arguments) override {
    QStringList arguments;
    for (const std::string& argument : Arguments) arguments << QString::fromStdString(argument);
    return QProcess::startDetached(QString::fromStdString(Program), arguments);
  }

  bool ShowItems(const std::vector<std::string>& Uris) override {
    QStringList uris;
    for (const std::string& uri : Uris) uris << QString::fromStdString(uri);
    QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                                       "org.freedesktop.FileManager1", "ShowItems");
    call << uris << QString();
    return QDBusConnection::sessionBus().call(call, QDBus::Block, 5000).type() == QDBusMessage::ReplyMessage;
  }
};

TDesktopLauncher Desktop;
IDesktopLauncher* Current = &Desktop;

// A folder dialog of Qt's own, the same on every desktop (and answerable in tests).
void PrepareFolderDialog(QFileDialog& Dialog, const char* Name) {
  Dialog.setObjectName(Name);
  Dialog.setOption(QFileDialog::DontUseNativeDialog);
  Dialog.setOption(QFileDialog::ShowDirsOnly);
  Dialog.setFileMode(QFileDialog::Directory);
  Dialog.setAcceptMode(QFileDialog::AcceptOpen);
  Dialog.setWindowTitle(QString::fromStdString(QNUtils::ResMsg("SelectDirectory")));
  Dialog.setLabelText(QFileDialog::Accept, QString::fromStdString(QNUtils::ResMsg("SelectDirectoryButton")));
}

bool Chosen(QFileDialog& Dialog, std::string& Folder) {
  if (Dialog.exec() != QDialog::Accepted || Dialog.selectedFiles().isEmpty()) return false;
  Folder = QDir::cleanPath(Dialog.selectedFiles().first()).toStdString();
  return true;
}

}  // namespace

IDesktopLauncher& DesktopLauncher() { return *Current; }

void SetDesktopLauncher(IDesktopLauncher* Launcher) { Current = Launcher ? Launcher : &Desktop; }

bool SelectDir(std::string& Directory) {
  QFileDialog dialog(QApplication::activeWindow());
  PrepareFolderDialog(dialog, "SelectDirDialog");
  dialog.setDirectory(QString::fromStdString(Directory));
  return Chosen(dialog, Directory);
}

bool SelectNetworkPath(QWidget* Form, std::string& Path) {
  Path.clear();
  QFileDialog dialog(Form);
  PrepareFolderDialog(dialog, "SelectNetworkPathDialog");
  dialog.setDirectory(QDir::rootPath());
  auto* status = new QLabel(&dialog);
  status->setObjectName("LabPath");
  if (auto* grid = qobject_cast<QGridLayout*>(dialog.layout())) grid->addWidget(status, grid->rowCount(), 0, 1, -1);
  QObject::connect(&dialog, &QFileDialog::currentChanged, status,
                   [status](const QString& Current) { status->setText(QDir::toNativeSeparators(Current)); });
  return Chosen(dialog, Path);
}

bool OpenFolderAndSelectFile(const std::string& Path) {
  const QFileInfo item(QString::fromStdString(Path));
  if (Path.empty() || !item.exists()) return false;
  const std::string uri = QUrl::fromLocalFile(item.absoluteFilePath()).toString(QUrl::FullyEncoded).toStdString();
  if (DesktopLauncher().ShowItems({uri})) return true;
  QNUtils::TLogger::Info("No file manager shows items; opening the folder of %s", Path);
  return OpenFolder(item.absolutePath().toStdString());
}

bool OpenFolder(const std::string& Path) {
  if (Path.empty()) return false;
  // Absolute, so that no path is ever taken for one of the program's options.
  const std::string folder = QFileInfo(QString::fromStdString(Path)).absoluteFilePath().toStdString();
  return DesktopLauncher().StartDetached("xdg-open", {folder});
}

std::string GetSystemDir() { return {}; }

void PropertiesDialog(const std::string& Path) {
  QNUtils::TLogger::Info("No property sheet on this system (%s)", Path.empty() ? "system" : Path);
}

}  // namespace QNCommons
