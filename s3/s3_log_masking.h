#pragma once
// What object-storage code may show of requests and replies in its logs.
// S3 error bodies carry credentials (the session token in <Token-0>, the key
// id in <AWSAccessKeyId>, and the string to sign and canonical request of a
// failed signature, which hold the token); request headers carry the
// Authorization value and the session token. These helpers mask all of
// them as "XXXXXXXXXX" (kMaskedCredential). Stateless; any thread.

#include <string>
#include <string_view>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "s3/aws_credentials.h"

namespace virel {

// The elements whose text is masked: Token-0, AWSAccessKeyId, StringToSign,
// StringToSignBytes, CanonicalRequest, CanonicalRequestBytes. An element
// without its closing tag is masked to the end of the text. With
// credentials, every occurrence of their key id, secret and session token
// elsewhere in the text is masked too.
std::string mask_s3_log_text(std::string_view text, const AwsCredentials* credentials = nullptr);

// The request line and every header field, one per line, with the values of
// "Authorization" and "x-amz-security-token" masked. No body.
std::string format_request_for_log(const boost::beast::http::request_header<>& request);

// Status line, header fields and body, masked as mask_s3_log_text does.
std::string format_response_for_log(const boost::beast::http::response<boost::beast::http::string_body>& response,
                                    const AwsCredentials* credentials = nullptr);

} // namespace virel
