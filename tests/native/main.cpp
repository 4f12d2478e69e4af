// One embedded interpreter for the whole native test run: the host is the
// oracle for every rule the native layer implements.
#include <gtest/gtest.h>
#include <pybind11/embed.h>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  pybind11::scoped_interpreter guard{};
  int rc = RUN_ALL_TESTS();
  return rc;
}
