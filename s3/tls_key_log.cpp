/*
 * Decides once per process whether TLS secrets are logged, and appends them line by line when they
 * are. attach_tls_key_log takes the decision under the mutex and stores the path before it
 * installs the callback. The callback can therefore read the path without locking, on whatever
 * thread runs the handshake.
 */
#include "s3/tls_key_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include "common/logging.h"

#if !defined(NDEBUG) || defined(DXQ_TLS_KEY_LOG)
#define DXQ_HAS_TLS_KEY_LOG 1
#else
#define DXQ_HAS_TLS_KEY_LOG 0
#endif

namespace virel {

namespace {

std::mutex g_mutex;
// Empty means not decided yet, which differs from a decision of false.
std::optional<bool> g_decision; // under g_mutex
std::filesystem::path g_path;   // written under g_mutex before the callback is set, read-only after

std::string configured_path() { return setting_text(kTlsKeyLogPathSetting); }

} // namespace

bool tls_key_log_available() noexcept { return DXQ_HAS_TLS_KEY_LOG != 0; }

// Writes g_path without taking the lock; attach_tls_key_log calls it with g_mutex already held.
bool read_tls_key_log_path() {
  const std::string value = configured_path();
  if (value.empty()) return false;
  g_path = value;
  return true;
}

const std::filesystem::path& tls_key_log_path() { return g_path; }

void write_tls_key_log_line(const SSL* /*ssl*/, const char* line) noexcept {
#if DXQ_HAS_TLS_KEY_LOG
  // Building the string can throw as well, and an exception leaving this noexcept function would
  // end the process.
  try {
    std::string text = line == nullptr ? std::string() : std::string(line);
    text += '\n';
    // One append-mode write per line, so concurrent handshakes never
    // interleave inside a line.
    const int descriptor = ::open(g_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (descriptor < 0) throw std::system_error(errno, std::generic_category(), "open");
    const ssize_t written = ::write(descriptor, text.data(), text.size());
    // Saved at once, because close may overwrite errno.
    const int write_errno = errno;
    ::close(descriptor);
    if (written < 0) throw std::system_error(write_errno, std::generic_category(), "write");
    // A partial write is reported as a failure, but the bytes already written stay in the file.
    if (static_cast<size_t>(written) != text.size()) throw std::runtime_error("short write");
  } catch (const std::exception& error) {
    log_debug("failed logging TLS key data: {}", error.what());
  } catch (...) {
    log_debug("failed logging TLS key data");
  }
#else
  (void)line;
#endif
}

void attach_tls_key_log(SSL_CTX* context) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_decision) {
#if DXQ_HAS_TLS_KEY_LOG
    g_decision = read_tls_key_log_path();
#else
    if (!configured_path().empty()) {
      log_warning("{} is set, but this build has no TLS key log; no session secrets are written",
                  kTlsKeyLogPathSetting.key);
    }
    g_decision = false;
#endif
  }
  if (!*g_decision) return;
  // The decision is per process but the callback is per context, so this runs for each context.
  SSL_CTX_set_keylog_callback(context, &write_tls_key_log_line);
  log_warning("TLS key log active: session secrets of object-storage connections are written to {}", g_path.string());
}

void reset_tls_key_log_for_testing() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_decision.reset();
  g_path.clear();
}

} // namespace virel
