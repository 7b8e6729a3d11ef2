#ifndef TAVRIN_COMMON_SETTINGS_H_
#define TAVRIN_COMMON_SETTINGS_H_

#include <string>

namespace tavrin {

/// The eight text settings named by the command-line options, each empty
/// unless given. Read-only after parsing, except that the configuration file
/// may replace `corpid` and `corpsecret` when the token request starts.
/// The empty initialisers let a record be written with only the settings it
/// gives, `Settings{.msg = "hi"}`, without a warning for the others.
struct Settings {
  std::string corpid{};
  std::string corpsecret{};
  std::string msg{};
  std::string user{};
  std::string toparty{};
  std::string totag{};
  std::string agentid{};
  std::string author{};  // accepted and ignored
};

}  // namespace tavrin

#endif  // TAVRIN_COMMON_SETTINGS_H_
