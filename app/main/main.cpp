// The dxq executable: the application object's start-up, run and exit.

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/dxq_seams.h"
#include "app/pemvo_dxq_app.h"
#include "app/workflow_pages.h"
#include "executor/windows_action_executor.h"
#include "plan/action_executor_factory.h"

int main(int argc, char** argv) {
  // The service's TLS trust is the machine's root store, which the replicator
  // manager hands to gRPC once; gRPC's own roots-file setting would override
  // that and leave every call to parse its certificates again. Removed
  // before any thread could read the environment.
  ::unsetenv("GRPC_DEFAULT_SSL_ROOTS_FILE_PATH");
  // Every restore and download plan gets its executor from here.
  ImageRestoreLib::install_action_executor_factory([]() -> std::shared_ptr<ImageRestoreLib::IImageActionExecutor> {
    return ImageRestoreLib::make_windows_action_executor();
  });
  virel::AppOptions options;
  options.arguments.assign(argv, argv + argc);
  virel::PemvoDxqApp app(std::move(options), std::make_shared<virel::DxqSeams>(vrui::pages::program_workflow_pages()));
  app.InitInstance();
  return app.exit_code();
}
