// The main of every test program: isolate the process, then run the tests.
#include <gtest/gtest.h>

namespace kivotest {
void SetUpTestProcess();
void TearDownTestProcess();
}  // namespace kivotest

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  kivotest::SetUpTestProcess();
  int rc = RUN_ALL_TESTS();
  kivotest::TearDownTestProcess();
  return rc;
}
