#pragma once
// The tool's own clients pointed at a testbed backup service: a
// registration level with the Config (trusting the service's CA), a running
// IoService and the Replicator manager at 127.0.0.1:<grpc port>, and the
// backup repository over a NetworkRequest whose connect-to lines send the
// backend and agent hosts to the REST port. For the tests' lives; one at a
// time.

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/config.h"
#include "common/io_service.h"
#include "common/service_registry.h"
#include "service/backup_repository.h"
#include "service/image_restore_replicator_manager.h"
#include "service/network_request.h"
#include "testbed/backup_service/backup_service_rest.h"

namespace testbed::testing {

class ToolClient {
public:
  ToolClient(const std::filesystem::path& ca, uint16_t grpc_port, std::vector<std::string> connect_to) {
    virel::push_stack();
    auto config = std::make_unique<virel::Config>(false);
    config->load_yaml("tls:\n  extra_ca_file: " + ca.string() + "\n");
    virel::push_service(std::make_unique<virel::Initializer<virel::Config>>(std::move(config)));
    auto io = std::make_unique<virel::IoService>();
    if (io->start_threads("test-io", 2, true)) throw std::runtime_error("no I/O threads");
    virel::push_service(std::make_unique<virel::Initializer<virel::IoService>>(std::move(io)));
    virel::register_replicator_manager("V5;4C4C4544-0042-3510-8051-C7C04F4E3232;");
    manager_ = virel::get_service<virel::ImageRestoreReplicatorManager>();
    manager_->server_host = "127.0.0.1";
    manager_->server_port = std::to_string(grpc_port);

    virel::HttpClientSettings settings;
    settings.extra_ca_file = ca;
    settings.connect_to = std::move(connect_to);
    internet_ = std::make_shared<virel::NetworkRequest>(settings);
  }
  ~ToolClient() { virel::destroy_stack(); }
  ToolClient(const ToolClient&) = delete;
  ToolClient& operator=(const ToolClient&) = delete;

  virel::ImageRestoreReplicatorManager& manager() { return *manager_; }
  const std::string& machine() const { return manager_->machine_uuid(); }

  std::unique_ptr<virel::BackupRepository> repository(bool compress = true) {
    return std::make_unique<virel::BackupRepository>(kRestBackendHost, internet_, virel::kDefaultRepositoryBasePath,
                                                     compress);
  }

private:
  virel::ImageRestoreReplicatorManager* manager_ = nullptr;
  std::shared_ptr<virel::NetworkRequest> internet_;
};

} // namespace testbed::testing
