#pragma once
// One way of logging an OpenSSL failure: the earliest entry of the calling
// thread's OpenSSL error queue is taken off the queue (also when the logger
// drops error records) and logged at error severity with the failing call
// and the operation that made it. Call right after the failing OpenSSL call,
// on the same thread.

#include <openssl/evp.h>

namespace virel {

// "crypto error: <call> failed, <where> <code:#x>, <text>"
void log_crypto_error(const char* where, const char* call) noexcept;
// "crypto error(<where>): <call> failed, <digest name> <code:#x>, <text>"
void log_digest_error(const EVP_MD* digest, const char* where, const char* call) noexcept;

} // namespace virel
