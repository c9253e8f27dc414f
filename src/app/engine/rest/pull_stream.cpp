/*
 * Cuts a pull's byte stream into top-level JSON objects and keeps the first error found in them.
 * Feed collects characters until the braces balance, then hands the text to TakeMessage; Finish
 * must come after the last piece, since it treats an open object as a truncated stream.
 * PullWithProgress connects the reader to a request and lets a refusal of the request itself take
 * precedence.
 */
#include "app/engine/rest/pull_stream.h"

#include <nlohmann/json.hpp>

namespace kiv::engine {

// The scan state lives in members, so a message, a string or even an escape pair may be split
// between two pieces.
void PullStreamReader::Feed(std::string_view piece) {
  for (char c : piece) {
    if (depth_ == 0 && c != '{') {
      continue; // blanks and line ends between messages
    }
    pending_ += c;
    // Braces inside a string must not count: in {"a":"}"} only the last brace closes the message.
    // An escaped quote does not end the string either.
    if (inString_) {
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        inString_ = false;
      }
      continue;
    }
    if (c == '"') {
      inString_ = true;
    } else if (c == '{') {
      ++depth_;
    } else if (c == '}' && --depth_ == 0) {
      TakeMessage(pending_);
      pending_.clear();
    }
  }
}

void PullStreamReader::TakeMessage(const std::string &text) {
  if (firstError_) {
    return;
  }
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) {
    firstError_ = "cannot read the pull progress: " + text;
    return;
  }
  // The plain "error" text is preferred; "errorDetail" is consulted only when that is absent,
  // empty or not a string.
  if (j.contains("error") && j["error"].is_string() && !j["error"].get<std::string>().empty()) {
    firstError_ = j["error"].get<std::string>();
  } else if (j.contains("errorDetail") && j["errorDetail"].is_object() &&
             j["errorDetail"].contains("message") && j["errorDetail"]["message"].is_string()) {
    firstError_ = j["errorDetail"]["message"].get<std::string>();
  }
}

std::optional<std::string> PullStreamReader::Finish() {
  if (!firstError_ && depth_ != 0) {
    firstError_ = "the pull progress ended in the middle of a message";
  }
  return firstError_;
}

std::optional<std::string> PullWithProgress(EngineApi &api, const Context &ctx,
                                            ApiRequest request) {
  PullStreamReader reader;
  request.onData = [&reader](std::string_view piece) { reader.Feed(piece); };
  auto r = api.Do(ctx, request);
  if (!r.ok) {
    return r.error;
  }
  return reader.Finish();
}

} // namespace kiv::engine
