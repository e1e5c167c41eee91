// QNLog: the diary viewer. Shows the machine's event diary grouped into sessions; reads no
// command-line arguments. Ends with 255 when its main window cannot be made.
#include <QApplication>
#include <QMessageBox>

#include <exception>
#include <memory>

#include "QNLog/FAbout.h"
#include "QNLog/FDetails.h"
#include "QNLog/FMain.h"
#include "QNUtils/ULogger.h"
#include "QNUtils/UMessages.h"

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  QNUtils::LoadModuleMessages("Log");
  QApplication::setApplicationDisplayName(QString::fromStdString(QNUtils::ResMsg("LogViewer.ApplicationName")));
  // The log goes to the user's own data folder.
  QNUtils::SetProgramDataLog(false);
  QNUtils::TLogger::GetLogger();
  std::unique_ptr<QNLog::TFormMain> main;
  try {
    main = std::make_unique<QNLog::TFormMain>();
  } catch (const std::exception& E) {
    QNUtils::TLogger::Exception(E);
    QMessageBox::critical(nullptr, QApplication::applicationDisplayName(), QString::fromStdString(E.what()));
    QNUtils::TLogger::Flush();
    return 255;
  }
  QNLog::TFormDetails details(*main);
  QNLog::TFormAbout about(main.get());
  main->SetDialogs(&details, &about);
  main->show();
  const int result = QApplication::exec();
  QNUtils::TLogger::Flush();
  return result;
}
