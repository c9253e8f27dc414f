#include "app/engine/rest/registry_auth.h"

#include <nlohmann/json.hpp>

#include "app/text/json.h"

namespace kiv::engine {
namespace {

// The daemon decodes the header with the URL- and file-safe alphabet ("-" and "_" in place of
// "+" and "/"); with the other alphabet it silently drops credentials whose encoding holds "+"
// or "/", and the pull then fails as unauthorised.
std::string Base64UrlSafe(const std::string &in) {
  static const char *alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  while (i + 2 < in.size()) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                 (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
    i += 3;
  }
  size_t rest = in.size() - i;
  if (rest == 1) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    unsigned v =
        (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

} // namespace

std::string RegistryAuthHeader(const std::string &username, const std::string &password) {
  nlohmann::json j = nlohmann::json::object();
  j["password"] = password;
  j["username"] = username;
  return Base64UrlSafe(
      text::EscapeJsonMarkup(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
}

} // namespace kiv::engine
