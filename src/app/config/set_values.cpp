#include "app/config/set_values.h"

#include "app/host/file_io.h"

#include <sys/stat.h>

#include <algorithm>

namespace kiv::config {

std::pair<std::string, std::string> ValueFlagToPathValue(const std::string &element) {
  size_t eq = element.find('=');
  if (eq == std::string::npos || eq == 0) {
    return {};
  }
  return {element.substr(0, eq), element.substr(eq + 1)};
}

bool HasSetValue(const Configuration &cfg, const std::string &key) {
  const std::string needle = key + "=";
  return std::any_of(cfg.Values.begin(), cfg.Values.end(),
                     [&](const std::string &v) { return v.find(needle) != std::string::npos; });
}

bool ReadSetFile(const std::string &path, std::vector<std::string> *values, std::string *why) {
  constexpr size_t kMaxSetFile = size_t{1} << 20;
  host::OwnedRead read = host::ReadOwnedFile(path, {0}, kMaxSetFile + 1);
  if (read.status != host::OwnedRead::Status::Ok) {
    *why = path + ": " + read.why;
    return false;
  }
  if (read.cut || read.content.size() > kMaxSetFile) {
    *why = path + ": larger than 1 MiB";
    return false;
  }
  // Owner and name were checked on the descriptor; root's file keeps its mode unless root
  // changes it.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || (st.st_mode & 077) != 0) {
    *why = path + ": group or others may read it (want mode 0600)";
    return false;
  }
  size_t start = 0;
  while (start < read.content.size()) {
    size_t end = read.content.find('\n', start);
    if (end == std::string::npos) {
      end = read.content.size();
    }
    std::string line = read.content.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    if (!line.empty()) {
      values->push_back(std::move(line));
    }
    start = end + 1;
  }
  return true;
}

} // namespace kiv::config
