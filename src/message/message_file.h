#ifndef TAVRIN_MESSAGE_MESSAGE_FILE_H_
#define TAVRIN_MESSAGE_MESSAGE_FILE_H_

#include <cstddef>
#include <optional>
#include <string>

namespace tavrin {

/// The most of a message file that is read: 1 MiB. A longer one is not
/// sent cut short: it is refused.
inline constexpr size_t kMaxMessageFileBytes = 1024 * 1024;

/// The message text that a message file's `bytes` give: without the line
/// feeds at their end, as `-msg "$(cat FILE)"` would give it, and every
/// other byte as it is (a carriage return before those line feeds, a NUL,
/// bytes that are not UTF-8).
std::string MessageFileText(std::string bytes);

/// Reads the message file named on the command line: the file at `path`,
/// or standard input for "-" (`stdin_closed`: it was closed when the
/// process started, and reads as a closed descriptor would). Yields its
/// text (MessageFileText), or nothing, with `*why` saying why: it cannot be
/// opened or read (the system's words), or it holds more than
/// kMaxMessageFileBytes.
std::optional<std::string> ReadMessageFile(const std::string& path,
                                           bool stdin_closed, std::string* why);

}  // namespace tavrin

#endif  // TAVRIN_MESSAGE_MESSAGE_FILE_H_
