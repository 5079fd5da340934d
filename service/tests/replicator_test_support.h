#pragma once
// Helpers of the gRPC client tests: a registration level with the Config
// (trusting the test CA, with the given settings), a running IoService and
// the Replicator manager pointed at the testbed's gRPC server.

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common/config.h"
#include "common/io_service.h"
#include "common/service_registry.h"
#include "service/image_restore_replicator_manager.h"
#include "testbed/backup_service/replicator_service.h"
#include "testbed/tls/test_pki.h"

namespace virel::testing {

inline constexpr const char* kRestoreToken = "restore-key-1";
// The machine identifier the clients of these tests introduce themselves with.
inline constexpr const char* kTestMachineId = "V5;4C4C4544-0042-3510-8051-C7C04F4E3232;00:11:22:33:44:55";

// One registration level for the test's life.
class ReplicatorClient {
public:
  // extra_yaml: further settings (YAML mapping lines at the top level);
  // machine_id: the machine identifier start-up would hand over.
  explicit ReplicatorClient(const testbed::ReplicatorTestServer& server, const std::string& extra_yaml = "",
                            const std::string& machine_id = kTestMachineId) {
    push_stack();
    auto config = std::make_unique<Config>(false);
    config->load_yaml("tls:\n  extra_ca_file: " + testbed::shared_test_pki().ca().string() + "\n" + extra_yaml);
    config_ = config.get();
    push_service(std::make_unique<Initializer<Config>>(std::move(config)));

    auto io = std::make_unique<IoService>();
    if (io->start_threads("test-io", 2, true)) throw std::runtime_error("no I/O threads");
    push_service(std::make_unique<Initializer<IoService>>(std::move(io)));

    register_replicator_manager(machine_id);
    manager_ = get_service<ImageRestoreReplicatorManager>();
    manager_->server_host = "127.0.0.1";
    manager_->server_port = std::to_string(server.port());
  }
  ~ReplicatorClient() { destroy_stack(); }
  ReplicatorClient(const ReplicatorClient&) = delete;
  ReplicatorClient& operator=(const ReplicatorClient&) = delete;

  ImageRestoreReplicatorManager& manager() { return *manager_; }
  Config& config() { return *config_; }

private:
  ImageRestoreReplicatorManager* manager_ = nullptr;
  Config* config_ = nullptr;
};

inline size_t count_of(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

} // namespace virel::testing
