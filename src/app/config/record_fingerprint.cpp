/*
 * Packs the visited members of a Configuration into one binary string, so two configurations can
 * be compared as strings. One writer walks the whole tree and appends to a string its caller owns;
 * names are left out, since the visiting order is fixed.
 */
#include "app/config/record_fingerprint.h"

#include <cstdint>
#include <type_traits>
#include <vector>

#include "app/config/record_fields.h"

namespace kiv::config {
namespace {

// Every piece is written with its length (or a fixed size), so that no two different records
// give the same text.
class FingerprintWriter {
public:
  explicit FingerprintWriter(std::string &out) : out_(out) {}

  template <class T> void Member(const char *, T &field, bool = false) {
    if constexpr (std::is_same_v<T, std::string>) {
      Text(field);
    } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
      Fixed(static_cast<uint64_t>(field.size()));
      for (const std::string &item : field) {
        Text(item);
      }
    } else {
      Fixed(field);
    }
  }

  template <class R> void Record(const char *, R &record) {
    if constexpr (requires { record.reset(); }) {
      // The marker keeps a null pointer apart from a record whose members are all empty.
      out_ += record ? 'p' : 'n';
      if (record) {
        Visit(*record, *this);
      }
    } else {
      Visit(record, *this);
    }
  }

private:
  template <class T> void Fixed(T value) {
    // Bytes go in as they lie in memory, so the result depends on the machine's byte order.
    out_.append(reinterpret_cast<const char *>(&value), sizeof value);
  }
  void Text(const std::string &text) {
    // Without the length, "ab" and "c" would read the same as "a" and "bc".
    Fixed(static_cast<uint64_t>(text.size()));
    out_ += text;
  }

  std::string &out_;
};

} // namespace

std::string RecordFingerprint(const Configuration &cfg) {
  std::string out;
  out.reserve(1024);
  FingerprintWriter writer(out);
  Visit(const_cast<Configuration &>(cfg), writer);
  return out;
}

} // namespace kiv::config
