#include "QNCore/UQNIOUtils.h"

#include <string>

#include <gtest/gtest.h>

#include "QNUtils/UExceptions.h"

using QNCore::TQNPath;

namespace {

TEST(QNPath, CombineEx) {
  const struct {
    std::string A, B, Expected;
  } rows[] = {
      {"", "", ""},
      {"", "b", "b"},
      {"a", "", "a"},
      {"a", "b", "a/b"},
      {"a/", "b", "a/b"},
      {"/", "b", "/b"},
      {"a/b", "c/d", "a/b/c/d"},
      // Ordinary characters of a Linux name, not separators.
      {"a\\", "b", "a\\/b"},
      {"c:", "b", "c:/b"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(TQNPath::CombineEx(row.A, row.B), row.Expected) << row.A << " + " << row.B;
  }
  EXPECT_TRUE(TQNPath::IsPathSeparator('/'));
  EXPECT_FALSE(TQNPath::IsPathSeparator('\\'));
  EXPECT_FALSE(TQNPath::IsPathSeparator(':'));
}

TEST(QNPath, NulInAPathIsRefused) {
  const std::string nul("x\0y", 3);
  EXPECT_THROW(TQNPath::DoCombineEx(nul, "b"), QNUtils::EArgumentException);
  try {
    TQNPath::CombineEx("a", nul);
    ADD_FAILURE() << "no error";
  } catch (const QNUtils::Exception& e) {
    EXPECT_EQ(e.Message(), "Illegal characters in path in TPath('a','" + nul + "')");
  }
}

}  // namespace
