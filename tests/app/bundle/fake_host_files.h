#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/bundle/support_bundle.h"

namespace kiv::bundle::testing {

/// Host files from a map (absent unless listed); records every path read and what is written.
class FakeHostFiles : public HostFiles {
public:
  std::map<std::string, std::string> files;
  std::map<std::string, std::string> failing; // path -> reason
  std::map<std::string, std::string> refused; // path -> reason
  std::set<std::string> cut;                  // paths read as cut to their end
  std::vector<std::string> reads;
  std::string writeError; // WriteBundle fails with it when not empty
  std::map<std::string, std::string> written;

  Read ReadFile(const std::string &path, size_t, std::string *content, bool *isCut,
                std::string *why) override {
    reads.push_back(path);
    *isCut = cut.count(path) > 0;
    if (auto f = failing.find(path); f != failing.end()) {
      *why = f->second;
      return Read::Failed;
    }
    if (auto r = refused.find(path); r != refused.end()) {
      *why = r->second;
      return Read::Refused;
    }
    auto it = files.find(path);
    if (it == files.end()) {
      return Read::Missing;
    }
    *content = it->second;
    return Read::Ok;
  }

  std::vector<std::string> List(const std::string &dir, const std::string &prefix) override {
    std::vector<std::string> names;
    for (const auto &entry : files) {
      const std::string &path = entry.first;
      if (path.rfind(dir + "/" + prefix, 0) == 0 &&
          path.find('/', dir.size() + 1) == std::string::npos) {
        names.push_back(path.substr(dir.size() + 1));
      }
    }
    return names;
  }

  bool WriteBundle(const std::string &path, const std::string &bytes, std::string *why) override {
    if (!writeError.empty()) {
      *why = writeError;
      return false;
    }
    written[path] = bytes;
    return true;
  }
};

} // namespace kiv::bundle::testing
