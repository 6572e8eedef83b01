/*
 * Posts one document to the service's documents endpoint and turns each outcome into either a
 * parsed response or a classified error. upload checks the headers, picks the idempotency key, and
 * runs at most three uploadOnce attempts under one 60-second limit. uploadOnce performs one POST
 * through the shared uploadHTTPClient, and decodeUploadAnswer interprets whatever came back. Each
 * failure is an UploadError for a non-2xx status or an uploadRequestError carrying retry and
 * uncertain flags. upload combines those flags with uploadRetryDelay and uploadSleep to decide
 * whether to try again.
 */
#include "client/upload.h"

#include "client/config.h"
#include "platform/file_lock.h"
#include "platform/random.h"
#include "platform/text.h"

namespace tovelin::client {

using platform::Error;
using platform::Fail;
using platform::Result;
namespace errors = platform::errors;
namespace json = platform::json;

// One client shared by every call; tests and callers can replace it as a whole.
platform::HTTPClient uploadHTTPClient;
std::function<Error(const platform::Context&, platform::Clock::duration)> uploadSleep =
    platform::SleepFor;

namespace {

constexpr size_t kMaxResponse = 1 << 20;
constexpr int kAttempts = 3;
constexpr std::chrono::seconds kCallDeadline{60};
// The most seconds a duration of the clock can hold, near enough.
constexpr uint64_t kLongestRetryAfter = 9'223'372'036;

// The members of a refusal's JSON body that mean something to the client.
struct refusalBody {
  std::string Code;
  std::string ResetsAt;
  // The fields point into this object, so they must be taken from the very object being decoded.
  std::array<json::Field, 2> Fields() { return {{{"code", &Code}, {"resetsAt", &ResetsAt}}}; }
};

// Rejects control characters other than tab, and also DEL, since they could break a header line.
// Input is decoded rune by rune, so multi-byte UTF-8 passes.
bool validHeaderValue(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    platform::Rune r = platform::DecodeRune(s, i);
    if ((r.code >= 0 && r.code < 32 && r.code != '\t') || r.code == 127) return false;
    i += r.size;
  }
  return true;
}

std::string documentsEndpoint(std::string_view baseURL) {
  while (baseURL.ends_with('/')) baseURL.remove_suffix(1);
  return std::string(baseURL) + "/api/documents";
}

}  // namespace

std::array<json::Field, 7> UploadResponse::Fields() {
  return {{{"id", &ID},
           {"title", &Title},
           {"createdAt", &CreatedAt},
           {"expiresAt", &ExpiresAt},
           {"ttlSeconds", &TTLSeconds},
           {"documentUrl", &DocumentURL},
           {"libraryUrl", &LibraryURL}}};
}

// The quota code is tested before the status, so a quota refusal with 403 still gets the
// daily-limit message. A resetsAt value that cannot be parsed falls back to the text "00:00 UTC".
std::string UploadError::Message() const {
  if (Code == "upload_quota_exceeded") {
    Result<platform::SystemTime> resets = platform::ParseRFC3339(ResetsAt);
    return "Tovelin daily upload limit reached; retry after " +
           (resets ? platform::FormatRFC3339(*resets) : std::string("00:00 UTC"));
  }
  if (StatusCode == 401 || StatusCode == 403) {
    return "Tovelin upload authorization denied; check auth status and log in again if "
           "necessary";
  }
  return "upload failed: HTTP " + std::to_string(StatusCode);
}

std::string uploadRequestError::Message() const {
  return "Tovelin upload request failed; check your connection";
}

std::string uncertainUploadError::Message() const {
  return "Upload could not be confirmed; it may already exist. Check your library before "
         "sending again.";
}

bool permanentUploadTransportError(const Error& err) {
  // Searches the error's chain for the transport error; any other error counts as curable.
  const auto* transport = errors::As<platform::HTTPTransportError>(err);
  if (transport == nullptr) return false;
  using Kind = platform::HTTPTransportError::Kind;
  return transport->kind() == Kind::kCertificate || transport->kind() == Kind::kNotTLS ||
         transport->kind() == Kind::kHostNotFound;
}

platform::Clock::duration uploadRetryDelay(std::string_view retryAfter,
                                           platform::Clock::duration fallback,
                                           platform::SystemTime now) {
  std::string_view value = platform::TrimSpace(retryAfter);
  if (!value.empty() && value.find_first_not_of("0123456789") == std::string_view::npos) {
    uint64_t n = 0;
    for (char c : value) {
      // Stopping once past the cap keeps n within uint64_t. The cap times 10 plus 9 is about
      // 9.2e10, so an 11-digit "99999999999" ends as max() instead of wrapping.
      if (n > kLongestRetryAfter) break;  // already beyond the cap; no need to read on
      n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    if (n > kLongestRetryAfter) return platform::Clock::duration::max();
    // For example, "120" gives 120 seconds.
    return std::chrono::seconds(n);
  }
  Result<platform::SystemTime> date = platform::ParseHTTPDate(value);
  if (!date) return fallback;
  // A date already past means retry at once.
  if (*date <= now) return platform::Clock::duration::zero();
  // A date centuries ahead does not fit the clock's nanoseconds: it means "never".
  if (*date - now >= std::chrono::duration_cast<std::chrono::microseconds>(
                         platform::Clock::duration::max())) {
    return platform::Clock::duration::max();
  }
  return std::chrono::duration_cast<platform::Clock::duration>(*date - now);
}

Result<UploadResponse> uploadOnce(const platform::Context& ctx, std::string_view baseURL,
                                  std::string_view accessToken, std::string_view body,
                                  std::string_view contentType, std::string_view idempotencyKey) {
  Result<platform::HTTPRequest> request =
      platform::NewRequest("POST", documentsEndpoint(baseURL), std::string(body));
  if (!request) return Fail(errors::Wrap("create request", request.error()));
  request->headers = {{"Authorization", "Bearer " + std::string(accessToken)},
                      {"Content-Type", std::string(contentType)},
                      {"Idempotency-Key", std::string(idempotencyKey)}};
  // One byte over the limit tells a body at the limit from a larger one.
  request->bodyLimit = kMaxResponse + 1;

  Result<platform::HTTPResponse> response = uploadHTTPClient.Do(ctx, *request);
  if (!response) {
    // A transport failure counts as both retryable and uncertain, because the request may have
    // reached the service before the failure, unless the failure is one of the permanent kinds.
    bool curable = !permanentUploadTransportError(response.error());
    return Fail(errors::Make<uploadRequestError>(response.error(), curable, curable));
  }
  return decodeUploadAnswer(*response);
}

Result<UploadResponse> decodeUploadAnswer(const platform::HTTPResponse& response) {
  if (response.status < 200 || response.status > 299) {
    refusalBody refusal;
    // A body that is not the expected JSON resets the struct, so no partly decoded field survives.
    if (json::DecodeObject(response.body, refusal.Fields())) refusal = {};
    return Fail(errors::Make<UploadError>(response.status, response.Header("Retry-After"),
                                          std::move(refusal.Code), std::move(refusal.ResetsAt)));
  }
  // After a 2xx the document probably exists, so every failure from here on is uncertain and
  // retryable under the same key.
  auto unconfirmed = [](Error cause) {
    return Fail(errors::Make<uploadRequestError>(std::move(cause), true, true));
  };
  if (response.bodyError) return unconfirmed(response.bodyError);
  // bodyLimit is one byte over kMaxResponse, so a body one byte too large is caught here.
  if (response.body.size() > kMaxResponse) {
    return unconfirmed(errors::New("upload response exceeds size limit"));
  }
  UploadResponse answer;
  if (Error err = json::DecodeObject(response.body, answer.Fields())) return unconfirmed(err);
  if (answer.DocumentURL.empty()) {
    return unconfirmed(errors::New("upload response has no document URL"));
  }
  return answer;
}

Result<UploadResponse> upload(const platform::Context& ctx, std::string_view baseURL,
                              std::string_view accessToken, std::string_view body,
                              std::string_view contentType, std::string_view idempotencyKey) {
  // All checks happen before any request, so bad input never reaches the network.
  if (Error err = ValidateBaseURL(baseURL)) return Fail(err);
  if (platform::IsBlank(accessToken)) {
    return Fail(errors::New("access token is required; run `lumora-tovelin login`"));
  }
  if (!validHeaderValue(accessToken) || !validHeaderValue(contentType) ||
      !validHeaderValue(idempotencyKey)) {
    return Fail(errors::New("invalid upload request header"));
  }
  std::string key(idempotencyKey);
  if (key.empty()) {
    // Chosen once before the loop, so every attempt reuses the same key and the service can
    // deduplicate retries.
    Result<std::string> fresh = platform::RandomHex(16);
    if (!fresh) return Fail(errors::Wrap("prepare upload", fresh.error()));
    key = *fresh;
  }

  auto [call, release] = platform::WithTimeout(ctx, kCallDeadline);
  // Releases the attempt deadline on every return path.
  platform::ScopedRelease released(release);
  bool uncertain = false;
  // Once one attempt may have created the document, no later failure may say otherwise.
  auto finish = [&uncertain](Error err) -> Result<UploadResponse> {
    if (uncertain) return Fail(errors::Make<uncertainUploadError>(std::move(err)));
    return Fail(std::move(err));
  };
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    // Stops before starting an attempt if the deadline has passed or the caller has cancelled.
    if (Error err = call.Err()) return finish(err);
    Result<UploadResponse> answer = uploadOnce(call, baseURL, accessToken, body, contentType, key);
    if (answer) return answer;
    const Error& err = answer.error();

    // Default backoff: 1 s after the first attempt, 2 s after the second; the third attempt's
    // failure returns without waiting.
    platform::Clock::duration wait = std::chrono::seconds(attempt + 1);
    bool retry = false;
    if (const auto* refusal = errors::As<UploadError>(err)) {
      // Retries 408, 429 and 5xx, unless the refusal is a quota refusal, which a retry cannot
      // cure.
      retry = refusal->Code != "upload_quota_exceeded" &&
              (refusal->StatusCode == 408 || refusal->StatusCode == 429 ||
               refusal->StatusCode >= 500);
      // A 5xx may come after the document was stored, but a 429 or 408 does not make the outcome
      // uncertain.
      if (refusal->StatusCode >= 500) uncertain = true;
      // A Retry-After header replaces the 1 s or 2 s default; without a usable value, the default
      // is kept.
      wait = uploadRetryDelay(refusal->RetryAfter, wait, platform::Now());
    } else if (const auto* failed = errors::As<uploadRequestError>(err)) {
      retry = failed->retry;
      if (failed->uncertain) uncertain = true;
    }
    if (!retry || attempt == kAttempts - 1 || call.Done()) return finish(err);
    std::optional<platform::Clock::time_point> deadline = call.Deadline();
    // A wait that would reach the deadline, including max() meaning never, ends the call instead
    // of sleeping.
    if (deadline && wait >= *deadline - platform::Clock::now()) {
      return finish(
          errors::Wrap("Tovelin requested a retry beyond the upload deadline", err));
    }
    // The sleep is given the call context, and any error it returns ends the upload.
    if (Error slept = uploadSleep(call, wait)) return finish(slept);
  }
  // The last attempt always returns at the check above.
  return finish(errors::New("upload: no attempt made"));  // not reached
}

}  // namespace tovelin::client
