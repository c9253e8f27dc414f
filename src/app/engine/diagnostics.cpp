#include "app/engine/diagnostics.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "app/engine/rest/json.h"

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

namespace {

// Keeps the end of a container's output while it streams in, so that a container that wrote
// huge lines cannot make the bundle hold more than a bound in memory. Frames are taken apart as
// they come; a stream that turns out not to be framed is kept as it came.
class BoundedTail {
public:
  BoundedTail(bool framed, size_t limit) : framed_(framed), limit_(limit) {}

  void Feed(std::string_view data) {
    while (!data.empty()) {
      if (remaining_ > 0 || !framed_) {
        size_t n = framed_ ? std::min(remaining_, data.size()) : data.size();
        out_.append(data.substr(0, n));
        remaining_ -= framed_ ? n : 0;
        data.remove_prefix(n);
      } else {
        size_t n = std::min(size_t{8} - header_.size(), data.size());
        header_.append(data.substr(0, n));
        data.remove_prefix(n);
        if (header_.size() == 8) {
          TakeHeader();
        }
      }
      if (out_.size() > 2 * limit_) {
        Trim();
      }
    }
  }

  std::string Finish() {
    out_ += header_;
    header_.clear();
    Trim();
    return std::move(out_);
  }

private:
  void TakeHeader() {
    auto byte = [&](size_t i) { return static_cast<unsigned char>(header_[i]); };
    // Stream 0 is standard input, 1 output, 2 error; 3 is the system stream of newer engines.
    if (byte(0) > 3 || byte(1) != 0 || byte(2) != 0 || byte(3) != 0) {
      framed_ = false;
      out_ += header_;
    } else {
      remaining_ = (size_t{byte(4)} << 24) | (size_t{byte(5)} << 16) | (size_t{byte(6)} << 8) |
                   size_t{byte(7)};
    }
    header_.clear();
  }

  void Trim() {
    if (out_.size() > limit_) {
      out_.erase(0, out_.size() - limit_);
    }
  }

  bool framed_;
  size_t limit_;
  size_t remaining_ = 0;
  std::string header_;
  std::string out_;
};

} // namespace

std::optional<std::string> ReadContainerLogTail(EngineApi &api, const Context &ctx,
                                                const std::string &container, int lines,
                                                bool framed, std::string *why) {
  ApiRequest req;
  req.path = "/containers/" + container + "/logs";
  req.query = {{"stdout", "true"}, {"stderr", "true"}, {"tail", std::to_string(lines)}};
  BoundedTail tail(framed, kLogTailLimit);
  req.onData = [&tail](std::string_view data) { tail.Feed(data); };
  auto r = api.Do(ctx, req);
  if (!r.ok) {
    *why = r.error.empty() ? "the engine did not answer" : r.error;
    return std::nullopt;
  }
  return tail.Finish();
}

} // namespace kiv::engine
