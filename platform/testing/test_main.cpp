// The main of every test binary: GoogleTest and GoogleMock inside this
// process's run folder (temp_folder.h).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "platform/testing/temp_folder.h"

int main(int argc, char** argv) {
  // As the tool's main does: the replication channels trust the manager's
  // certificates through gRPC's defaults only without this setting.
  ::unsetenv("GRPC_DEFAULT_SSL_ROOTS_FILE_PATH");
  try {
    virel::testing::enter_test_run_folder();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
  ::testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
