#include "app/engine/daemon/config_lines.h"

#include <cctype>
#include <regex>

namespace kiv::engine {

std::vector<std::string> SplitConfigLines(const std::string &text) {
  std::string unix;
  unix.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      continue;
    }
    unix += text[i];
  }
  std::vector<std::string> lines;
  size_t start = 0;
  while (true) {
    size_t lf = unix.find('\n', start);
    if (lf == std::string::npos) {
      lines.push_back(unix.substr(start));
      return lines;
    }
    lines.push_back(unix.substr(start, lf - start));
    start = lf + 1;
  }
}

std::string TrimBlanks(const std::string &line) {
  auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  size_t b = 0;
  size_t e = line.size();
  while (b < e && blank(static_cast<unsigned char>(line[b]))) {
    ++b;
  }
  while (e > b && blank(static_cast<unsigned char>(line[e - 1]))) {
    --e;
  }
  return line.substr(b, e - b);
}

std::optional<std::string> SectionName(const std::string &trimmedLine) {
  static const std::regex kSection(R"(^\[ *([a-zA-Z0-9_-]+) *\]$)");
  std::smatch m;
  if (MatchLine(trimmedLine, kSection, &m)) {
    return m[1].str();
  }
  return std::nullopt;
}

bool MatchLine(const std::string &line, const std::regex &pattern, std::smatch *m) {
  if (line.size() > kMaxMatchedLine) {
    return false;
  }
  std::smatch ignored;
  return std::regex_match(line, m != nullptr ? *m : ignored, pattern);
}

std::string UpperCase(std::string text) {
  for (auto &c : text) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return text;
}

} // namespace kiv::engine
