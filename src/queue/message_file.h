#ifndef TAVRIN_QUEUE_MESSAGE_FILE_H_
#define TAVRIN_QUEUE_MESSAGE_FILE_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin {

/// A message kept in the queue: what a later run of tavrin needs to send it
/// as it was first tried. Never the secret: that stays in tavrin.ini.
struct QueuedMessage {
  int64_t first_tried = 0;  // when it was first tried, UTC seconds
  std::string dir{};        // where tavrin and its tavrin.ini are (absolute)
  std::string corpid{};     // empty unless given on the command line
  std::string user{};
  std::string toparty{};
  std::string totag{};
  std::string agentid{};
  std::string author{};
  std::string text{};  // the bytes tavrin sends, NUL and invalid UTF-8 too
};

/// The most a message file may hold: the text's 1 MiB and room for the
/// rest. A longer file is not a message.
inline constexpr size_t kMaxMessageFileBytes = 2 * 1024 * 1024;

/// The file's bytes: a first line naming the format and its version, then
/// each field in a fixed order as "NAME LENGTH\n", LENGTH bytes and "\n".
/// Lengths make every byte of a value safe to store, line feeds included.
std::string EncodeMessageFile(const QueuedMessage& message);

/// Reads what EncodeMessageFile wrote, strictly: the format line, every
/// field in its order with its exact length, nothing after the last.
/// Nothing, with `*why` saying what is wrong, for any other bytes.
std::optional<QueuedMessage> DecodeMessageFile(std::string_view bytes,
                                               std::string* why);

}  // namespace tavrin

#endif  // TAVRIN_QUEUE_MESSAGE_FILE_H_
