// The dxq executable: the application object's start-up, run and exit.

#include <memory>
#include <string>
#include <vector>

#include "app/dxq_seams.h"
#include "app/pemvo_dxq_app.h"
#include "app/workflow_pages.h"
#include "executor/windows_action_executor.h"
#include "plan/action_executor_factory.h"

int main(int argc, char** argv) {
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
