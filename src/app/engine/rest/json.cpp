/*
 * Looks up fields in engine answers and collects names and tags from lists of objects. The
 * collectors go through the same tolerant lookup, so a missing or wrongly typed field skips that
 * entry instead of throwing.
 */
#include "app/engine/rest/json.h"

#include <algorithm>
#include <cctype>

namespace kiv::engine {
namespace {

using nlohmann::json;

bool SameNoCase(std::string_view a, std::string_view b) {
  // The size check must come first: std::equal reads as many characters from `b` as `a` has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

const json *ListMember(const json &element, std::string_view name) {
  const json *m = Member(element, name);
  return m != nullptr && m->is_array() ? m : nullptr;
}

} // namespace

// The pointer refers into `object`, so it is valid only while that value lives and is not changed.
const json *Member(const json &object, std::string_view name) {
  if (!object.is_object()) {
    return nullptr;
  }
  // An exact spelling wins over one that differs in case, so with both "ID" and "Id" present,
  // asking for "Id" gives the latter. The scan below runs only when the exact key is absent.
  if (auto exact = object.find(std::string(name)); exact != object.end()) {
    return &*exact;
  }
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (SameNoCase(it.key(), name)) {
      return &it.value();
    }
  }
  return nullptr;
}

std::string StringMember(const json &object, std::string_view name) {
  const json *m = Member(object, name);
  return m != nullptr && m->is_string() ? m->get<std::string>() : std::string();
}

std::vector<std::string> FirstNames(const json &list) {
  std::vector<std::string> out;
  for (const auto &element : list) {
    const json *names = ListMember(element, "Names");
    // front() on an empty array is undefined, hence the emptiness check before it.
    if (names != nullptr && !names->empty() && names->front().is_string()) {
      out.push_back(names->front().get<std::string>());
    }
  }
  return out;
}

std::vector<std::string> RepoTags(const json &list) {
  std::vector<std::string> out;
  for (const auto &element : list) {
    const json *tags = ListMember(element, "RepoTags");
    if (tags == nullptr) {
      continue;
    }
    for (const auto &tag : *tags) {
      // Older API versions list an untagged image as "<none>:<none>".
      if (tag.is_string() && tag.get<std::string>() != "<none>:<none>") {
        out.push_back(tag.get<std::string>());
      }
    }
  }
  return out;
}

std::vector<std::string> ObjectNames(const json &list) {
  std::vector<std::string> out;
  for (const auto &element : list) {
    if (std::string name = StringMember(element, "Name"); !name.empty()) {
      out.push_back(name);
    }
  }
  return out;
}

} // namespace kiv::engine
