#include "message/message_file.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/fs.h"

namespace tavrin {

std::string MessageFileText(std::string bytes) {
  while (!bytes.empty() && bytes.back() == '\n') bytes.pop_back();
  return bytes;
}

std::optional<std::string> ReadMessageFile(const std::string& path,
                                           bool stdin_closed,
                                           std::string* why) {
  // One byte past the limit tells a file of exactly 1 MiB from a longer
  // one without reading the rest of it.
  constexpr size_t kReadAtMost = kMaxMessageFileBytes + 1;
  std::string bytes;
  if (path == "-") {
    if (stdin_closed) {
      *why = std::strerror(EBADF);
      return std::nullopt;
    }
    if (!ReadAll(STDIN_FILENO, &bytes, kReadAtMost, why)) return std::nullopt;
  } else if (!ReadFile(path, &bytes, kReadAtMost, why)) {
    return std::nullopt;
  }
  if (bytes.size() > kMaxMessageFileBytes) {
    static_assert(kMaxMessageFileBytes == 1048576, "the text names the limit");
    *why = "longer than 1 MiB (1048576 bytes), the most that is read";
    return std::nullopt;
  }
  return MessageFileText(std::move(bytes));
}

}  // namespace tavrin
