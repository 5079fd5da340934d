/*
 * Takes one entry off the thread's OpenSSL queue into a local copy, then formats it into a log
 * record.
 */
#include "common/crypto_error.h"

#include <openssl/err.h>

#include "common/logging.h"

namespace virel {
namespace {

struct QueueEntry {
  unsigned long code;
  char text[256];
};

QueueEntry take_queue_entry() noexcept {
  QueueEntry entry{};
  // Gives 0 when the queue is empty; the record is still written, with that code.
  entry.code = ERR_get_error();
  // Cuts the text to the buffer and terminates it.
  ERR_error_string_n(entry.code, entry.text, sizeof entry.text);
  return entry;
}

} // namespace

void log_crypto_error(const char* where, const char* call) noexcept {
  const QueueEntry entry = take_queue_entry();
  log_error("crypto error: {} failed, {} {:#x}, {}", call, where, entry.code, static_cast<const char*>(entry.text));
}

void log_digest_error(const EVP_MD* digest, const char* where, const char* call) noexcept {
  const QueueEntry entry = take_queue_entry();
  // The name belongs to the digest and is not freed here.
  const char* name = digest != nullptr ? EVP_MD_get0_name(digest) : nullptr;
  log_error("crypto error({}): {} failed, {} {:#x}, {}", where, call, name != nullptr ? name : "unknown", entry.code,
            static_cast<const char*>(entry.text));
}

} // namespace virel
