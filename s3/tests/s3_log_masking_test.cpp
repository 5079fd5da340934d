#include "s3/s3_log_masking.h"

#include <string>
#include <vector>

#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

namespace virel {
namespace {

namespace http = boost::beast::http;

struct MaskCase {
  const char* name;
  std::string text;
  std::string masked;
};

TEST(S3LogMaskingTest, MasksTheCredentialElementsOfErrorBodies) {
  const std::vector<MaskCase> cases = {
      {"expired token", "<Error><Code>ExpiredToken</Code><Token-0>FwoGZXIvYXdzEJr//token==</Token-0></Error>",
       "<Error><Code>ExpiredToken</Code><Token-0>XXXXXXXXXX</Token-0></Error>"},
      {"invalid key id", "<Code>InvalidAccessKeyId</Code><AWSAccessKeyId>AKIAIOSFODNN7EXAMPLE</AWSAccessKeyId>",
       "<Code>InvalidAccessKeyId</Code><AWSAccessKeyId>XXXXXXXXXX</AWSAccessKeyId>"},
      {"signature mismatch, both forms of each text",
       "<StringToSign>AWS4\nscope</StringToSign><StringToSignBytes>41 57</StringToSignBytes>"
       "<CanonicalRequest>GET\n/\nx-amz-security-token:tok</CanonicalRequest>"
       "<CanonicalRequestBytes>47 45 54</CanonicalRequestBytes><RequestId>R1</RequestId>",
       "<StringToSign>XXXXXXXXXX</StringToSign><StringToSignBytes>XXXXXXXXXX</StringToSignBytes>"
       "<CanonicalRequest>XXXXXXXXXX</CanonicalRequest>"
       "<CanonicalRequestBytes>XXXXXXXXXX</CanonicalRequestBytes><RequestId>R1</RequestId>"},
      {"every occurrence", "<Token-0>a</Token-0><Token-0>b</Token-0>",
       "<Token-0>XXXXXXXXXX</Token-0><Token-0>XXXXXXXXXX</Token-0>"},
      {"an element cut short is masked to the end", "<Code>ExpiredToken</Code><Token-0>FwoGZXIvYXdz",
       "<Code>ExpiredToken</Code><Token-0>XXXXXXXXXX"},
      {"a tag cut short", "<Code>X</Code><AWSAccessKeyId", "<Code>X</Code><AWSAccessKeyId>XXXXXXXXXX"},
      {"an empty element stays", "<Token-0/><Token-0></Token-0>", "<Token-0/><Token-0>XXXXXXXXXX</Token-0>"},
      {"other elements stay", "<Error><Code>NoSuchKey</Code><Key>a/b</Key><HostId>h</HostId></Error>",
       "<Error><Code>NoSuchKey</Code><Key>a/b</Key><HostId>h</HostId></Error>"},
      {"a longer name is another element", "<Token-01>keep</Token-01>", "<Token-01>keep</Token-01>"},
      {"empty", "", ""},
  };
  for (const MaskCase& row : cases) EXPECT_EQ(mask_s3_log_text(row.text), row.masked) << row.name;
}

TEST(S3LogMaskingTest, MasksTheCredentialsWhereverTheyAppear) {
  const AwsCredentials credentials{"AKIDEXAMPLE0001", "wJalrXUtnFEMIsecret", "SessionTokenValue", 0};
  const std::string text =
      "key AKIDEXAMPLE0001 in <Message>token SessionTokenValue, secret wJalrXUtnFEMIsecret</Message>";
  EXPECT_EQ(mask_s3_log_text(text, &credentials),
            "key XXXXXXXXXX in <Message>token XXXXXXXXXX, secret XXXXXXXXXX</Message>");
  const AwsCredentials tiny{"AK", "", "", 0};
  EXPECT_EQ(mask_s3_log_text("AKAK", &tiny), "AKAK") << "too short to be a credential";
}

TEST(S3LogMaskingTest, RequestDumpHidesAuthorizationAndTheSessionToken) {
  http::request<http::empty_body> request{http::verb::put, "/k?partNumber=1", 11};
  request.set(http::field::host, "bucket.s3.us-east-1.amazonaws.com");
  request.set("X-Amz-Security-Token", "SessionTokenValue");
  request.set(http::field::authorization,
              "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE0001/20240301/us-east-1/s3/aws4_request");
  request.set("x-amz-date", "20240301T120000Z");
  const std::string dump = format_request_for_log(request);
  EXPECT_EQ(dump,
            "PUT /k?partNumber=1 HTTP/1.1\r\n"
            "Host: bucket.s3.us-east-1.amazonaws.com\r\n"
            "X-Amz-Security-Token: XXXXXXXXXX\r\n"
            "Authorization: XXXXXXXXXX\r\n"
            "x-amz-date: 20240301T120000Z\r\n");
}

TEST(S3LogMaskingTest, ResponseDumpMasksTheBody) {
  http::response<http::string_body> response{http::status::bad_request, 11};
  response.set(http::field::content_type, "application/xml");
  response.body() = "<Code>ExpiredToken</Code><Token-0>secret-token</Token-0>";
  EXPECT_EQ(format_response_for_log(response),
            "HTTP/1.1 400 Bad Request\r\nContent-Type: application/xml\r\n\r\n"
            "<Code>ExpiredToken</Code><Token-0>XXXXXXXXXX</Token-0>");
}

} // namespace
} // namespace virel
