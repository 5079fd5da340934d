#include "s3/s3_request_executor.h"

#include <algorithm>
#include <utility>

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/coroutine/exceptions.hpp>

#include "common/logging.h"
#include "s3/aws_errors.h"
#include "s3/certificate_verification_error.h"
#include "s3/s3_error_reply.h"
#include "s3/request_signing.h"
#include "s3/s3_log_masking.h"

namespace virel {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using forced_unwind = boost::coroutines::detail::forced_unwind;

namespace {

bool is_success(const S3Response& response) {
  return http::to_status_class(response.result_int()) == http::status_class::successful;
}

// Maps an error reply to its exception (and corrects the clock for a skew
// reply first). coroutine_form: the checksum tests apply, and the request
// dump of the last case is the blocking executor's.
[[noreturn]] void throw_error_reply(const S3Response& response, const AwsCredentials& credentials, bool coroutine_form,
                                    const S3RequestHeader& request) {
  const int32_t status = static_cast<int32_t>(response.result_int());
  const std::string& body = response.body();
  const S3ReplyCaller caller = coroutine_form ? S3ReplyCaller::coroutine_executor : S3ReplyCaller::blocking_executor;
  switch (classify_s3_error_reply(caller, response.result_int(), body)) {
    case S3ErrorReply::not_found: throw aws_not_found_error("not found", status, body);
    case S3ErrorReply::invalid_access_key:
      log_error("invalid access key for AWS request {}, {}", status, mask_s3_log_text(body, &credentials));
      throw aws_invalid_access_key_error("invalid access key");
    case S3ErrorReply::checksum_type_mismatch:
      log_error("checksum type mismatch {}, {}", status, mask_s3_log_text(body, &credentials));
      throw aws_checksum_type_mismatch("checksum mismatch", status, body);
    case S3ErrorReply::content_sha256_mismatch: throw aws_checksum_type_mismatch("checksum mismatch", status, body);
    case S3ErrorReply::expired_token:
      log_error("expired access key for AWS request {}, {}", status, mask_s3_log_text(body, &credentials));
      throw aws_expired_token_error("expired token", credentials.access_key_id);
    case S3ErrorReply::time_too_skewed:
      log_error("out of sync time with AWS server {}, {}", status, mask_s3_log_text(body, &credentials));
      // Before the throw, so that the next attempt is signed on the server's time.
      set_server_time_offset(body, signing_wall_clock());
      throw aws_time_out_of_sync_error("out_of_sync");
    case S3ErrorReply::access_denied: // the block source's alone
    case S3ErrorReply::invalid_range:
    case S3ErrorReply::other: break;
  }
  if (!coroutine_form) log_debug("sync request (w/o body): {}", format_request_for_log(request));
  log_error("AWS request failed {}, {}", status, mask_s3_log_text(body, &credentials));
  throw aws_error("request failed");
}

// The idle-connection reply: the first one of a call is retried at once
// (a pooled connection that the server had already given up); a server
// that keeps sending it counts its replies as failures.
bool retry_idle_at_once(bool& idle_retry_used) {
  if (idle_retry_used) throw aws_error("request failed");
  idle_retry_used = true;
  return true;
}

enum class AttemptEnd { success, retry_at_once };

struct CoroutineCall {
  AwsConnectionPool& pool;
  CredentialsProvider& credentials_provider;
  S3RequestHeader& request;
  const s3_request_detail::WriteRequest& write;
  S3Response& response;
  const S3RequestDescription& description;
  const CheckCanceled& check_canceled;
  std::string host;
  AwsCredentials credentials;
  bool idle_retry_used = false;
};

// Write, wait for the reader, classify. Runs while the reader may be alive;
// run_attempt ends the reader whatever this does.
AttemptEnd finish_attempt(CoroutineCall& call, AwsConnectionWrapper& lease, S3ResponseReaderSet& reader,
                          asio::yield_context yield) {
  std::exception_ptr send_failure;
  std::string send_what;
  try {
    call.write(lease, yield);
  } catch (const forced_unwind&) {
    throw;
  } catch (const std::exception& error) {
    send_failure = std::current_exception();
    send_what = error.what();
  }
  if (send_failure) {
    lease.discard();
    if (!reader.signal.signalled) std::rethrow_exception(send_failure);
    if (reader.exception) std::rethrow_exception(reader.exception);
    // The server answered before it took the whole request (and closed):
    // its answer is what counts.
    log_debug("send failed with error: {}, but received response: {}", send_what, reader.response->result_int());
    if (is_request_timeout(*reader.response, lease)) {
      retry_idle_at_once(call.idle_retry_used);
      return AttemptEnd::retry_at_once;
    }
    log_debug("request (w/o body): {}", format_request_for_log(call.request));
    log_debug("response: {}", format_response_for_log(*reader.response, &call.credentials));
  }
  if (wait_with_timeout(reader.signal, yield, call.description.io_timeout)) {
    throw boost::system::system_error(boost::beast::error::timeout);
  }
  if (reader.exception) std::rethrow_exception(reader.exception);
  call.response = std::move(*reader.response);
  if (is_success(call.response)) return AttemptEnd::success;
  if (is_request_timeout(call.response, lease)) {
    retry_idle_at_once(call.idle_retry_used);
    return AttemptEnd::retry_at_once;
  }
  log_debug("request (w/o body): {}", format_request_for_log(call.request));
  log_error("error response: {}", format_response_for_log(call.response, &call.credentials));
  throw_error_reply(call.response, call.credentials, true, call.request);
}

AttemptEnd run_attempt(CoroutineCall& call, asio::yield_context yield) {
  S3ResponseReaderSet reader; // declared before the lease: the lease ends first
  // One fetch signs the request and names the key to invalidate.
  const S3RequestDescription& description = call.description;
  call.credentials = call.credentials_provider.get_credentials(description.bucket);
  AwsConnectionWrapper lease(call.pool, call.host, call.check_canceled, yield);
  sign_request_v4(call.request, description.payload_hash, description.region, description.service, call.credentials);
  spawn_response_reader(lease, reader, yield);
  std::exception_ptr failure;
  AttemptEnd end = AttemptEnd::success;
  try {
    end = finish_attempt(call, lease, reader, yield);
  } catch (const forced_unwind&) {
    throw;
  } catch (...) {
    failure = std::current_exception();
  }
  // Outside any catch clause: it may suspend the coroutine.
  cancel_on_exit(reader.signal, lease, yield);
  if (failure) std::rethrow_exception(failure); // the lease closes its connection while unwinding
  return end;
}

} // namespace

S3RequestSettings load_s3_request_settings() {
  S3RequestSettings settings;
  settings.io_timeout = setting_seconds(setting("s3.io_timeout"));
  settings.part_io_timeout = setting_seconds(setting("s3.part_io_timeout"));
  settings.retry_delay = setting_seconds(setting("s3.retry_delay"));
  settings.retry_window = setting_seconds(setting("s3.retry_window"));
  return settings;
}

void retry_http(AwsConnectionPool& pool, CredentialsProvider& credentials_provider, S3EmptyRequest& request,
                S3Response& response, const S3RequestDescription& description) {
  RetryBackoff backoff(description.backoff_base, description.retry_window, kS3BackoffName, description.backoff_hooks);
  const std::string host(request[http::field::host]);
  AwsCredentials credentials;
  bool idle_retry_used = false;
  bool expired_retry_used = false;
  for (;;) {
    bool wait = true;
    try {
      credentials = credentials_provider.get_credentials(description.bucket);
      AwsConnectionWrapper lease(pool, host);
      sign_request_v4(request, description.payload_hash, description.region, description.service, credentials);
      {
        TransferGuard guard(lease);
        boost::system::error_code error;
        http::write(*lease.connection(), request, error);
        if (error) {
          lease.discard();
          throw boost::system::system_error(error);
        }
      }
      boost::beast::flat_buffer buffer;
      read_response(lease, buffer, response, description.io_timeout);
      if (is_success(response)) return;
      if (is_request_timeout(response, lease)) {
        retry_idle_at_once(idle_retry_used);
        continue;
      }
      throw_error_reply(response, credentials, false, request);
    } catch (const canceled_error& error) {
      log_info("aborting upload on canceled, err: {}", error.what());
      throw;
    } catch (const aws_not_found_error& error) {
      log_error("AWS not found {}, {}", error.status, mask_s3_log_text(error.body, &credentials));
      throw;
    } catch (const aws_expired_token_error& error) {
      log_warning("expired AWS credentials, clearing cache");
      credentials_provider.invalidate(error.access_key_id);
      // Fresh credentials deserve one attempt at once; a server that keeps
      // rejecting them uses up the window like any failure.
      if (!expired_retry_used) {
        expired_retry_used = true;
        wait = false;
      } else {
        backoff.on_failure(error.what(), std::current_exception());
      }
    } catch (const certificate_verification_error& error) {
      log_error("Unable to verify certificate {}", error.what());
      throw;
    } catch (const std::exception& error) {
      backoff.on_failure(error.what(), std::current_exception());
    }
    if (wait) backoff.sleep();
  }
}

namespace s3_request_detail {

void execute(AwsConnectionPool& pool, CredentialsProvider& credentials_provider, S3RequestHeader& request,
             const WriteRequest& write, S3Response& response, const S3RequestDescription& description,
             const CheckCanceled& check_canceled, asio::yield_context yield) {
  RetryBackoff backoff(description.backoff_base, description.retry_window, kS3BackoffName, description.backoff_hooks);
  CoroutineCall call{.pool = pool,
                     .credentials_provider = credentials_provider,
                     .request = request,
                     .write = write,
                     .response = response,
                     .description = description,
                     .check_canceled = check_canceled,
                     .host = std::string(request[http::field::host]),
                     .credentials = {},
                     .idle_retry_used = false};
  bool expired_retry_used = false;
  for (;;) {
    bool wait = true;
    try {
      if (run_attempt(call, yield) == AttemptEnd::success) return;
      wait = false;
    } catch (const canceled_error& error) {
      log_info("aborting upload on canceled, err: {}", error.what());
      throw;
    } catch (const aws_not_found_error& error) {
      log_error("AWS not found {}, {}", error.status, mask_s3_log_text(error.body, &call.credentials));
      throw;
    } catch (const aws_checksum_type_mismatch& error) {
      log_error("AWS checksum mismatch {}, {}", error.status, mask_s3_log_text(error.body, &call.credentials));
      throw;
    } catch (const aws_expired_token_error& error) {
      log_warning("expired AWS credentials async, clearing cache");
      credentials_provider.invalidate(error.access_key_id);
      if (!expired_retry_used) {
        expired_retry_used = true;
        wait = false;
      } else {
        backoff.on_failure(error.what(), std::current_exception());
      }
    } catch (const certificate_verification_error& error) {
      log_error("Unable to verify certificate {}", error.what());
      throw;
    } catch (const std::exception& error) {
      backoff.on_failure(error.what(), std::current_exception());
    }
    if (wait) backoff.async_sleep(check_canceled, yield);
  }
}

} // namespace s3_request_detail

} // namespace virel
