// QNSupport: fetches the provider's remote-support tool, starts it once its signature checks
// out, and ends. It takes no command-line arguments and links no library of the suite.
#include <QApplication>
#include <QMessageBox>

#include <exception>

#include "QNSupport/FSupportLauncher.h"
#include "QNUtils/ULogger.h"
#include "QNUtils/UMessages.h"

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  QNUtils::LoadModuleMessages("SupportLauncher");
  QApplication::setApplicationDisplayName(QString::fromStdString(QNUtils::ResMsg("SupportLauncher.ApplicationName")));
  int result = 0;
  try {
    QNSupport::TFormSupportLauncher form(QNSupport::ReadSupportSettings());
    QObject::connect(&form, &QNSupport::TFormSupportLauncher::Terminated, &application, &QApplication::quit,
                     Qt::QueuedConnection);
    form.show();
    result = QApplication::exec();
  } catch (const std::exception& E) {
    QNUtils::TLogger::Exception(E);
    QMessageBox::critical(nullptr, QApplication::applicationDisplayName(), QString::fromStdString(E.what()));
    result = 1;
  }
  QNUtils::TLogger::Flush();
  return result;
}
