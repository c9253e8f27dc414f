/*
 * Converts the browser catalogue between JSON text and its structs. Reading goes down from
 * document to family to version, with each level looking up its members through one
 * case-insensitive helper and passing the first failure reason up through a shared error text.
 * Writing builds the same levels back in a fixed member order. Both directions fill the caller's
 * output only after everything has succeeded.
 */
#include <algorithm>
#include <cctype>

#include "app/compose/components/browsers.h"
#include "app/text/json.h"

namespace kiv::compose {
namespace {

using Json = nlohmann::ordered_json;

// The lambda takes unsigned char because std::tolower is undefined for negative values other than
// EOF, which a plain char can hold for non-ASCII bytes.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

// Walks the members in document order so that, as with case-insensitive matching generally,
// a later spelling of the same member wins.
template <typename F> bool ForMember(const Json &object, std::string_view name, F &&assign) {
  for (auto it = object.begin(); it != object.end(); ++it) {
    // A null member is skipped before the callback, so it neither fails nor clears a value:
    // "port":"4444" followed by "PORT":null keeps "4444". A missing member also counts as success.
    if (EqualFold(it.key(), name) && !it.value().is_null() && !assign(it.value())) {
      return false;
    }
  }
  return true;
}

bool ReadText(const Json &v, std::string &out) {
  if (!v.is_string()) {
    return false;
  }
  out = v.get<std::string>();
  return true;
}

bool ReadBrowser(const Json &v, Browser &b, std::string &error) {
  if (!v.is_object()) {
    error = "a browser version is not an object";
    return false;
  }
  // Binds one text member to one field and names the member in the error, so the chain below stays
  // a plain list of pairs.
  auto text = [&](const char *name, std::string &field) {
    return ForMember(v, name, [&](const Json &m) {
      if (!ReadText(m, field)) {
        error = std::string("member ") + name + " is not a string";
        return false;
      }
      return true;
    });
  };
  bool ok = ForMember(v, "image", [&](const Json &m) {
    // The image is taken with whatever JSON type it has, so a wrong type does not fail the whole
    // catalogue; GetAllImages later skips it with a warning.
    b.Image = m;
    return true;
  });
  // Each step runs only while ok holds, so the first error text is not overwritten by a later
  // member.
  ok = ok && text("port", b.Port) && text("path", b.Path) && text("mem", b.Mem) &&
       text("cpu", b.Cpu);
  ok = ok && ForMember(v, "tmpfs", [&](const Json &m) {
         if (!m.is_object()) {
           error = "member tmpfs is not an object";
           return false;
         }
         for (auto it = m.begin(); it != m.end(); ++it) {
           std::string option;
           if (!ReadText(it.value(), option)) {
             error = "a tmpfs option is not a string";
             return false;
           }
           b.Tmpfs[it.key()] = option;
         }
         return true;
       });
  ok = ok && ForMember(v, "shmSize", [&](const Json &m) {
         if (m.is_number_integer()) {
           // The parser keeps non-negative integers as unsigned, and 9223372036854775808 would not
           // fit the signed field, so it is refused before the conversion. A value written as 64.0
           // is a floating-point number and is refused as not an integer.
           if (m.is_number_unsigned() && m.get<uint64_t>() > uint64_t(INT64_MAX)) {
             error = "member shmSize is out of range";
             return false;
           }
           b.ShmSize = m.get<int64_t>();
           return true;
         }
         error = "member shmSize is not an integer";
         return false;
       });
  return ok;
}

bool ReadFamily(const Json &v, BrowserFamily &f, std::string &error) {
  if (!v.is_object()) {
    error = "a browser is not an object";
    return false;
  }
  bool ok = ForMember(v, "default", [&](const Json &m) {
    if (!ReadText(m, f.Default)) {
      error = "member default is not a string";
      return false;
    }
    return true;
  });
  return ok && ForMember(v, "versions", [&](const Json &m) {
           if (!m.is_object()) {
             error = "member versions is not an object";
             return false;
           }
           for (auto it = m.begin(); it != m.end(); ++it) {
             Browser b;
             // A null version is still entered, with default fields. Its image is then null, so
             // the version is listed but contributes no image.
             if (!it.value().is_null() && !ReadBrowser(it.value(), b, error)) {
               return false;
             }
             // An entry is replaced as a whole, not merged field by field, when a second spelling
             // of "versions" repeats the same key; keys found in only one of them are kept.
             f.Versions[it.key()] = std::move(b);
           }
           return true;
         });
}

// Image, port and path are written even when empty; the other members are left out at their empty
// or zero default. The order of the assignments is the order in the output, because the JSON type
// keeps insertion order.
Json BrowserJson(const Browser &b) {
  Json j = Json::object();
  j["image"] = b.Image;
  j["port"] = b.Port;
  j["path"] = b.Path;
  if (!b.Tmpfs.empty()) {
    Json t = Json::object();
    for (const auto &[k, v] : b.Tmpfs) {
      t[k] = v;
    }
    j["tmpfs"] = t;
  }
  if (b.ShmSize != 0) {
    j["shmSize"] = b.ShmSize;
  }
  if (!b.Mem.empty()) {
    j["mem"] = b.Mem;
  }
  if (!b.Cpu.empty()) {
    j["cpu"] = b.Cpu;
  }
  return j;
}

Json FamilyJson(const BrowserFamily &f) {
  Json versions = Json::object();
  // The map sorts versions as text, so "100.0" is written before "99.0".
  for (const auto &[k, v] : f.Versions) {
    versions[k] = BrowserJson(v);
  }
  Json j = Json::object();
  j["default"] = f.Default;
  j["versions"] = versions;
  return j;
}

} // namespace

bool ParseBrowserCatalogue(std::string_view text, BrowserCatalogue &out, std::string &error) {
  // The nesting is checked on the raw text, before a document tree is built from it.
  if (!text::JsonDepthWithin(text)) {
    error = text::JsonTooDeepReason();
    return false;
  }
  // The last argument turns parse exceptions off; a syntax error is reported as a discarded value
  // instead.
  Json doc = Json::parse(text.begin(), text.end(), nullptr, false);
  if (doc.is_discarded()) {
    error = "invalid JSON";
    return false;
  }
  if (doc.is_null()) {
    out = BrowserCatalogue{};
    return true;
  }
  if (!doc.is_object()) {
    error = "the catalogue is not an object";
    return false;
  }
  // Filling a local catalogue leaves the caller's one untouched when a later member fails.
  BrowserCatalogue c;
  if (!ForMember(doc, "firefox", [&](const Json &m) { return ReadFamily(m, c.Firefox, error); }) ||
      !ForMember(doc, "chrome", [&](const Json &m) { return ReadFamily(m, c.Chrome, error); })) {
    return false;
  }
  out = std::move(c);
  return true;
}

bool WriteBrowserCatalogue(const BrowserCatalogue &catalogue, std::string &out,
                           std::string &error) {
  try {
    Json doc = Json::object();
    doc["firefox"] = FamilyJson(catalogue.Firefox);
    doc["chrome"] = FamilyJson(catalogue.Chrome);
    // The replace handler substitutes invalid UTF-8 bytes, which would otherwise make dump throw.
    out = text::EscapeJsonMarkup(doc.dump(2, ' ', false, Json::error_handler_t::replace));
    return true;
  } catch (const std::exception &e) {
    error = e.what();
    return false;
  }
}

} // namespace kiv::compose
