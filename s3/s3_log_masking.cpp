/*
 * Turns HTTP messages and reply bodies into log text with the credentials blotted out. Replies are
 * first written out whole and then masked as text, in two passes: by XML element name, then by the
 * literal credential values if the caller passes them. Requests take a different path: their
 * masked headers are replaced while the text is built, so no search is needed.
 */
#include "s3/s3_log_masking.h"

#include <array>

#include <boost/beast/core/string.hpp>
#include <fmt/format.h>

namespace virel {

namespace http = boost::beast::http;

namespace {

constexpr std::array<std::string_view, 6> kMaskedElements = {
    "Token-0", "AWSAccessKeyId", "StringToSign", "StringToSignBytes", "CanonicalRequest", "CanonicalRequestBytes"};

// The shortest text taken for a credential when masking literal
// occurrences: shorter ones would blot out ordinary words.
constexpr size_t kShortestMaskedValue = 4;

// Masks the text of every <name ...>...</name> element in place.
void mask_element(std::string& text, std::string_view name) {
  // The opening tag is matched without its ">" so that a tag with attributes is found too.
  const std::string open = fmt::format("<{}", name);
  const std::string close = fmt::format("</{}>", name);
  size_t from = 0;
  for (;;) {
    const size_t at = text.find(open, from);
    if (at == std::string::npos) return;
    const size_t after_name = at + open.size();
    // "<StringToSign" is also the start of "<StringToSignBytes": a tag ends
    // its name with ">", "/" or a blank.
    if (after_name < text.size() && text[after_name] != '>' && text[after_name] != ' ' && text[after_name] != '\t' &&
        text[after_name] != '\r' && text[after_name] != '\n' && text[after_name] != '/') {
      // For "StringToSign", the text "<StringToSignBytes>" has "B" after the name and is skipped
      // here; the pass for the longer name masks it.
      from = after_name;
      continue;
    }
    const size_t tag_end = text.find('>', after_name);
    if (tag_end == std::string::npos) {
      // A tag cut short: everything after the name may be the value.
      text.replace(after_name, std::string::npos, std::string(">") + kMaskedCredential);
      return;
    }
    if (text[tag_end - 1] == '/') { // <name/>: empty
      from = tag_end + 1;
      continue;
    }
    const size_t value = tag_end + 1;
    const size_t end = text.find(close, value);
    // Without a closing tag the length is npos, which replace clips to the end of the text.
    const size_t length = end == std::string::npos ? std::string::npos : end - value;
    text.replace(value, length, kMaskedCredential);
    // Resumes behind the mask, since the positions found before the replacement no longer hold.
    from = value + std::char_traits<char>::length(kMaskedCredential);
  }
}

void mask_literal(std::string& text, const std::string& secret) {
  // This also stops an empty value, which would match at every position and keep the loop below
  // growing the text forever.
  if (secret.size() < kShortestMaskedValue) return;
  for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
    text.replace(at, secret.size(), kMaskedCredential);
    // Stepping over the mask keeps the loop finite even if the secret itself occurs within the
    // mask.
    at += std::char_traits<char>::length(kMaskedCredential);
  }
}

// Borrows the characters: the result is valid only while the message is unchanged.
std::string_view view(boost::beast::string_view text) { return {text.data(), text.size()}; }

bool masked_field(boost::beast::string_view name) {
  return boost::beast::iequals(name, "Authorization") || boost::beast::iequals(name, "x-amz-security-token");
}

} // namespace

std::string mask_s3_log_text(std::string_view text, const AwsCredentials* credentials) {
  std::string result(text);
  for (std::string_view name : kMaskedElements) mask_element(result, name);
  if (credentials != nullptr) {
    // If one value contained another, masking the inner one first would break up the outer one and
    // leave its remainder readable.
    mask_literal(result, credentials->session_token);
    mask_literal(result, credentials->secret_access_key);
    mask_literal(result, credentials->access_key_id);
  }
  return result;
}

std::string format_request_for_log(const http::request_header<>& request) {
  // Beast stores the version as one number: 11 prints as 1.1.
  std::string text = fmt::format("{} {} HTTP/{}.{}\r\n", view(request.method_string()), view(request.target()),
                                 request.version() / 10, request.version() % 10);
  for (const auto& field : request) {
    const std::string_view value =
        masked_field(field.name_string()) ? std::string_view(kMaskedCredential) : view(field.value());
    text += fmt::format("{}: {}\r\n", view(field.name_string()), value);
  }
  return text;
}

std::string format_response_for_log(const http::response<http::string_body>& response,
                                    const AwsCredentials* credentials) {
  std::string text = fmt::format("HTTP/{}.{} {} {}\r\n", response.version() / 10, response.version() % 10,
                                 response.result_int(), view(response.reason()));
  for (const auto& field : response) {
    text += fmt::format("{}: {}\r\n", view(field.name_string()), view(field.value()));
  }
  text += "\r\n";
  text += response.body();
  return mask_s3_log_text(text, credentials);
}

} // namespace virel
