// The main of the GUI suite: one QApplication for every test, on the platform the environment
// names (offscreen under ctest; a test that needs real windows runs a child of this program on
// its own Xvfb display).
#include <gtest/gtest.h>

#include <QApplication>

#include <cstdlib>

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // The test listing that the build runs, and a run by hand, have no display of their own.
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication application(argc, argv);
  return RUN_ALL_TESTS();
}
