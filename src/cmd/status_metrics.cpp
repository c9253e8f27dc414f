/*
 * Renders the station's state as Prometheus text. StatusMetrics takes the engine's report, lets
 * the helpers of status.h count and judge the containers, and writes one metric family after
 * another into a MetricsText, which buffers the document until Text returns it. Label values go
 * through MetricsText::Sample, which masks the configuration's secrets and then escapes the
 * result. LogTimestampSeconds turns the recorded time of the last run into epoch seconds. An
 * unknown expected count or run time is left out instead of being written as zero.
 */
#include "cmd/status_metrics.h"

#include <cstdio>
#include <ctime>
#include <sstream>

#include "app/config/secrets.h"
#include "cmd/status.h"

namespace kiv::cmd {

namespace {

// A label value as the text format wants it: backslash, quote and line feed escaped.
std::string LabelValue(const std::string &text) {
  std::string out;
  for (char c : text) {
    // The text is walked once, so an added backslash is not escaped again: a"b becomes a\"b.
    switch (c) {
    case '\\':
      out += "\\\\";
      break;
    case '"':
      out += "\\\"";
      break;
    case '\n':
      out += "\\n";
      break;
    default:
      out += c;
    }
  }
  return out;
}

// Keeps a reference to the configuration for masking, so the configuration must outlive the
// object. The order of Family and Sample calls is not checked; the caller has to keep it.
class MetricsText {
public:
  explicit MetricsText(const config::Configuration &cfg) : cfg_(cfg) {}

  // Each family once, with its help and type, before its samples.
  void Family(const char *name, const char *type, const char *help) {
    out_ << "# HELP " << name << " " << help << "\n# TYPE " << name << " " << type << "\n";
  }
  void Sample(const char *name, const std::vector<std::pair<const char *, std::string>> &labels,
              double value) {
    out_ << name;
    if (!labels.empty()) {
      out_ << "{";
      const char *comma = "";
      for (const auto &[label, text] : labels) {
        // Masking comes before escaping: a secret that holds a quote or a backslash would no
        // longer match its plain form once escaped.
        out_ << comma << label << "=\"" << LabelValue(config::RedactKnownSecrets(cfg_, text))
             << "\"";
        comma = ",";
      }
      out_ << "}";
    }
    char number[64];
    // Seventeen significant digits bring a double back unchanged; a stream's default of six would
    // turn 1766016123.456 into 1.76602e+09.
    std::snprintf(number, sizeof number, "%.17g", value);
    out_ << " " << number << "\n";
  }
  void Gauge(const char *name, const char *help, double value) {
    Family(name, "gauge", help);
    Sample(name, {}, value);
  }
  std::string Text() const { return out_.str(); }

private:
  const config::Configuration &cfg_;
  std::ostringstream out_;
};

} // namespace

std::optional<double> LogTimestampSeconds(const std::string &stamp) {
  std::tm tm{};
  // strptime returns the place where it stopped, so the fraction and the zone are read from there.
  const char *rest = ::strptime(stamp.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (rest == nullptr) {
    return std::nullopt;
  }
  double fraction = 0;
  if (*rest == '.') {
    int ms = 0;
    int used = 0;
    // %n stores how many characters were read, the dot included: ".456" gives 456 and 4, while
    // ".45+0100" stops at 3 and is refused.
    if (std::sscanf(rest, ".%3d%n", &ms, &used) != 1 || used != 4) {
      return std::nullopt;
    }
    fraction = ms / 1000.0;
    rest += used;
  }
  long offset = 0;
  if (*rest == 'Z') {
    ++rest;
  } else if (*rest == '+' || *rest == '-') {
    int hh = 0;
    int mm = 0;
    int used = 0;
    // Two pairs of digits follow the sign: "+0100" gives 1 and 0, so the offset becomes 3600,
    // while "+01:00" fails at the colon.
    if (std::sscanf(rest + 1, "%2d%2d%n", &hh, &mm, &used) != 2 || used != 4) {
      return std::nullopt;
    }
    offset = (hh * 3600L + mm * 60L) * (*rest == '-' ? -1 : 1);
    rest += 5;
  } else {
    return std::nullopt;
  }
  if (*rest != '\0') {
    return std::nullopt;
  }
  // timegm reads the fields as UTC; the offset then says how far local time was ahead.
  std::time_t utc = ::timegm(&tm);
  // For 01:02:03.456+0100 the fields taken as UTC lie 3600 seconds too late; subtracting the
  // offset gives 00:02:03.456 UTC.
  return static_cast<double>(utc - offset) + fraction;
}

std::string StatusMetrics(const config::Configuration &cfg, const engine::StationReport &report,
                          const StatusMetricsInput &input) {
  MetricsText m(cfg);
  const bool installed = cfg.general.Installed;
  m.Gauge("kiv_station_installed", "Whether a station is installed on this host.",
          installed ? 1 : 0);
  m.Gauge("kiv_station_healthy",
          "Whether every container the station asks for runs, and is healthy where it has a "
          "health check.",
          installed && StationHealthy(report, input.expected) ? 1 : 0);
  m.Gauge("kiv_station_engine_up", "Whether the container engine answered.", report.ok ? 1 : 0);
  const ContainerCounts counts = CountContainers(report);
  // A zero sample would read as a station that asks for no container.
  if (input.expected > 0) {
    m.Gauge("kiv_station_containers_expected", "Containers the station's compose file asks for.",
            static_cast<double>(input.expected));
  }
  m.Gauge("kiv_station_containers_running", "Station containers that run.",
          static_cast<double>(counts.running));
  m.Gauge("kiv_station_containers_healthy",
          "Station containers that run and are healthy where they have a health check.",
          static_cast<double>(counts.healthy));
  // The format wants the samples of one family together, hence two loops over the same containers.
  // With none listed, the headers are left out too.
  if (!report.containers.empty()) {
    m.Family("kiv_station_container_up", "gauge", "Whether the station container runs.");
    for (const auto &c : report.containers) {
      m.Sample("kiv_station_container_up",
               {{"name", c.name}, {"component", c.component}, {"image", c.image}},
               ContainerRunning(c) ? 1 : 0);
    }
    m.Family("kiv_station_container_restarts_total", "counter",
             "Times the engine restarted the station container.");
    for (const auto &c : report.containers) {
      m.Sample("kiv_station_container_restarts_total",
               {{"name", c.name}, {"component", c.component}, {"image", c.image}},
               static_cast<double>(c.restarts));
    }
  }
  // The recorded time wins; without a record, or with a stamp that does not parse, savedTime
  // stands in. The 0 of value_or is not published, because timeKnown is false when both are
  // missing.
  std::optional<double> recorded =
      input.lastRun ? LogTimestampSeconds(input.lastRun->time) : std::nullopt;
  const bool timeKnown = recorded.has_value() || input.savedTime.has_value();
  const double lastTime =
      recorded.has_value() ? recorded.value() : static_cast<double>(input.savedTime.value_or(0));
  const std::string command = input.lastRun ? input.lastRun->command : "unknown";
  if (installed && timeKnown) {
    m.Family("kiv_station_last_run_timestamp_seconds", "gauge",
             "When the last install or update of the station ended.");
    m.Sample("kiv_station_last_run_timestamp_seconds", {{"command", command}}, lastTime);
  }
  // savedTime tells when a run ended but not how, so this family needs a recorded run.
  if (installed && input.lastRun) {
    m.Family("kiv_station_last_run_success", "gauge",
             "Whether the last install or update of the station succeeded.");
    m.Sample("kiv_station_last_run_success", {{"command", command}},
             input.lastRun->success ? 1 : 0);
  }
  m.Family("kiv_station_installer_info", "gauge", "The installer that wrote these metrics.");
  // The value is a constant 1; the information sits in the labels.
  m.Sample("kiv_station_installer_info",
           {{"version", input.installerVersion}, {"commit", input.installerCommit}}, 1);
  return m.Text();
}

} // namespace kiv::cmd
