/*
 * Sends engine requests and turns their answers into a plain success, a JSON value or a list of
 * names, so that the backends need not handle transport and parse errors themselves. ReadReport
 * and ListNames build on ReadApiJson and add the logging, which ReadApiJson leaves to its caller.
 */
#include "app/engine/rest/calls.h"

#include "app/engine/rest/image_reference.h"

namespace kiv::engine {

using nlohmann::json;

void LogAt(log::Level level, const std::string &message) {
  auto &log = log::Get();
  switch (level) {
  case log::Level::Debug:
    // The message goes in as an argument, never as the format, so a percent sign in an engine's
    // text is printed as it is.
    log.Debug("%s", message);
    break;
  case log::Level::Info:
    log.Info("%s", message);
    break;
  case log::Level::Warn:
    log.Warn("%s", message);
    break;
  case log::Level::Error:
    log.Error("%s", message);
    break;
  }
}

bool TagImageWithApi(EngineApi &api, const Context &ctx, const std::string &id,
                     const std::string &image) {
  const ImageReference ref = SplitImageReference(image);
  ApiRequest req;
  req.method = "POST";
  req.path = "/images/" + id + "/tag";
  req.query = {{"repo", ref.name}, {"tag", ref.tag}};
  return CallApi(api, ctx, req, log::Level::Error, "cannot tag image %s: %s", image);
}

bool CallApi(EngineApi &api, const Context &ctx, const ApiRequest &request, log::Level level,
             std::string_view failure, const std::string &name) {
  auto r = api.Do(ctx, request);
  if (!r.ok) {
    // The format receives the name first and the error second, so it needs its two placeholders in
    // that order.
    LogAt(level, log::Format(failure, name, r.error));
    return false;
  }
  return true;
}

bool ReadApiJson(EngineApi &api, const Context &ctx, const ApiRequest &request, json *answer,
                 std::string *why) {
  auto r = api.Do(ctx, request);
  if (!r.ok) {
    *why = r.error;
    return false;
  }
  *answer = json::parse(r.body, nullptr, false);
  // Parsing runs without exceptions, so a body that is not JSON shows up as a discarded value.
  if (answer->is_discarded()) {
    *why = "cannot read the engine's answer";
    return false;
  }
  return true;
}

bool ReadReport(EngineApi &api, const Context &ctx, const std::string &path,
                std::string_view failure, json *report) {
  ApiRequest req;
  req.path = path;
  std::string why;
  if (!ReadApiJson(api, ctx, req, report, &why) || !report->is_object()) {
    // The reason is empty when the answer was valid JSON but no object, such as a list.
    log::Get().Error(failure, why.empty() ? std::string("unexpected report") : why);
    return false;
  }
  return true;
}

NameList ListNames(EngineApi &api, const Context &ctx, const ApiRequest &request,
                   const std::string &what, const NameReader &names) {
  json answer;
  std::string why;
  std::optional<std::vector<std::string>> found;
  if (ReadApiJson(api, ctx, request, &answer, &why)) {
    found = names(answer);
    if (!found) {
      why = "unexpected answer";
    }
  }
  // An empty list is still a result: "[]" gives no names but ok is true.
  if (!found) {
    log::Get().Error("cannot get list of %s: %s", what, why);
    return {};
  }
  return {std::move(*found), true};
}

// Checks the shape first, so the wrapped function sees only arrays; an error object gives nothing.
NameReader FromList(std::vector<std::string> (*names)(const json &)) {
  return [names](const json &answer) -> std::optional<std::vector<std::string>> {
    if (!answer.is_array()) {
      return std::nullopt;
    }
    return names(answer);
  };
}

} // namespace kiv::engine
