// The USB tests run under umockdev's preload themselves: a run started without it starts itself
// again with it.
#include <gtest/gtest.h>

#include "tests/usb/under_preload.h"

int main(int argc, char** argv) {
  RestartUnderPreload(argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
