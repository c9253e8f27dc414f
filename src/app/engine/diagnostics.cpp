#include "app/engine/diagnostics.h"

#include <nlohmann/json.hpp>

#include "app/engine/api_json.h"

namespace kiv::engine {

std::optional<std::string> DemultiplexLogStream(std::string_view body) {
  std::string out;
  size_t at = 0;
  while (at < body.size()) {
    if (body.size() - at < 8) {
      return std::nullopt;
    }
    auto byte = [&](size_t i) { return static_cast<unsigned char>(body[at + i]); };
    // Stream 0 is standard input, 1 output, 2 error; 3 is the system stream of newer engines.
    if (byte(0) > 3 || byte(1) != 0 || byte(2) != 0 || byte(3) != 0) {
      return std::nullopt;
    }
    size_t size = (size_t{byte(4)} << 24) | (size_t{byte(5)} << 16) | (size_t{byte(6)} << 8) |
                  size_t{byte(7)};
    at += 8;
    if (body.size() - at < size) {
      return std::nullopt;
    }
    out.append(body.substr(at, size));
    at += size;
  }
  return out;
}

std::optional<std::string> ReadEngineInfo(EngineApi &api, const Context &ctx, std::string *why) {
  ApiRequest req;
  req.path = "/info";
  nlohmann::ordered_json info;
  auto r = api.Do(ctx, req);
  if (!r.ok) {
    *why = r.error.empty() ? "the engine did not answer" : r.error;
    return std::nullopt;
  }
  info = nlohmann::ordered_json::parse(r.body, nullptr, false);
  if (info.is_discarded() || !info.is_object()) {
    *why = "the engine's info is no JSON object";
    return std::nullopt;
  }
  return info.dump(2) + "\n";
}

std::optional<std::string> ReadContainerLogTail(EngineApi &api, const Context &ctx,
                                                const std::string &container, int lines,
                                                bool framed, std::string *why) {
  ApiRequest req;
  req.path = "/containers/" + container + "/logs";
  req.query = {{"stdout", "true"}, {"stderr", "true"}, {"tail", std::to_string(lines)}};
  auto r = api.Do(ctx, req);
  if (!r.ok) {
    *why = r.error.empty() ? "the engine did not answer" : r.error;
    return std::nullopt;
  }
  if (!framed) {
    return r.body;
  }
  if (auto plain = DemultiplexLogStream(r.body)) {
    return plain;
  }
  return r.body;
}

} // namespace kiv::engine
