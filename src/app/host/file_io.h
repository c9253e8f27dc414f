#pragma once

#include <sys/types.h>

#include <cstddef>
#include <limits>
#include <string>
#include <vector>

namespace kiv::host {

/// Returns "OP PATH: " and the system's message for the error number.
std::string SystemError(const std::string &op, const std::string &path, int err);

/// Reads a whole file; false with the system's reason ("open PATH: ...") when it cannot.
bool ReadFileText(const std::string &path, std::string *content, std::string *reason);

/// What reading a file another user may have placed gave.
struct OwnedRead {
  enum class Status { Ok, Missing, Refused, Failed };
  Status status = Status::Failed;
  std::string content;
  bool cut = false; // only the file's last `limit` bytes are in `content`
  std::string why;  // why it is missing, refused or failed ("a link", "owned by uid 1000")
};

/// Reads a file that sits where someone other than root can change it, so that root never reads
/// through a name that user chose: never through a link, never waiting on a FIFO or device, and
/// only a regular file with a single name (a hard link would carry another file's bytes) that one
/// of `owners` owns. Longer files are read to their last `limit` bytes.
OwnedRead ReadOwnedFile(const std::string &path, const std::vector<uid_t> &owners,
                        size_t limit = std::numeric_limits<size_t>::max());

/// Returns true when asking for the path's status says it does not exist (symbolic links
/// are followed).
bool PathMissing(const std::string &path);

} // namespace kiv::host
