// The dxq executable: start-up, the run, and the orderly exit.

#include <exception>
#include <memory>

#include "common/config.h"
#include "common/fips_startup.h"
#include "common/io_service.h"
#include "common/logging.h"
#include "common/service_registry.h"
#include "executor/windows_action_executor.h"
#include "plan/action_executor_factory.h"

namespace {

// Registers the process-wide services in their fixed order and starts them
// together. On failure the registered services have been shut down; the
// level is destroyed before the error goes on.
void start_services(std::unique_ptr<virel::FipsManager> fips) {
  virel::push_stack();
  try {
    virel::push_service(std::make_unique<virel::Initializer<virel::FipsManager>>(std::move(fips)));
    virel::push_service(std::make_unique<virel::Initializer<virel::Config>>(
        std::make_unique<virel::Config>(/*env_override=*/false)));

    auto io_service = std::make_unique<virel::Initializer<virel::IoService>>(std::make_unique<virel::IoService>());
    io_service->startup_fn = [](std::unique_ptr<virel::IoService>& service) { service->start(); };
    io_service->shutdown_fn = [](std::unique_ptr<virel::IoService>& service) { service->stop(); };
    io_service->hook_a_fn = [](std::unique_ptr<virel::IoService>&) {};
    virel::push_service(std::move(io_service));

    virel::startup_service();
  } catch (...) {
    virel::destroy_stack();
    throw;
  }
}

// Shuts the services down in registration order, then destroys them in
// reverse order.
void stop_services() {
  virel::shutdown_service();
  virel::destroy_stack();
}

} // namespace

int main() {
  try {
    // Every restore and download plan gets its executor from here.
    ImageRestoreLib::install_action_executor_factory([]() -> std::shared_ptr<ImageRestoreLib::IImageActionExecutor> {
      return ImageRestoreLib::make_windows_action_executor();
    });
    virel::start_application_logging();
    std::unique_ptr<virel::FipsManager> fips = virel::start_fips_mode();
    if (!fips) {
      virel::log_error("unable to start DXQ in FIPS mode.");
      return 1;
    }
    start_services(std::move(fips));
    stop_services();
    virel::log_info("exiting application");
    return 0;
  } catch (const std::exception& e) {
    virel::log_critical("application failed: {}", e.what());
  } catch (...) {
    virel::log_critical("application failed with an unknown exception");
  }
  return 1;
}
