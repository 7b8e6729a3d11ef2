#include "app/options.h"

#include <algorithm>

#include "common/exit_status.h"
#include "common/report.h"
#include "flags/flags.h"
#include "message/message_file.h"
#include "net/address.h"

#ifndef TAVRIN_AUTHOR_URL
#define TAVRIN_AUTHOR_URL "https://tavrin.example.org/"
#endif

namespace tavrin {

namespace {

// The option whose value is a secret.
constexpr std::string_view kSecretOption = "corpsecret";
// The options that give the message: its text, or the file that holds it.
constexpr std::string_view kMessageOption = "msg";
constexpr std::string_view kMessageFileOption = "msgfile";

char AsciiLower(char ch) {
  return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch;
}

// `arg`, a command-line argument (or a line that ends with one), with what
// follows the first spelling of "corpsecret" in it, in any letter case,
// replaced by the mask: after an "=" right behind it, else all that is run
// together with it. Without a spelling, or with nothing after it, `arg` as
// it is. `*value_is_next`, when given, tells whether the argument ends
// with the spelling itself, so that the next argument would be its value.
std::string MaskSpelledSecret(std::string_view arg,
                              bool* value_is_next = nullptr) {
  const auto spelt = std::search(
      arg.begin(), arg.end(), kSecretOption.begin(), kSecretOption.end(),
      [](char a, char b) { return AsciiLower(a) == b; });
  if (value_is_next != nullptr) *value_is_next = false;
  if (spelt == arg.end()) return std::string(arg);
  size_t end = static_cast<size_t>(spelt - arg.begin()) + kSecretOption.size();
  if (end < arg.size() && arg[end] == '=') ++end;
  std::string out(arg.substr(0, end));
  if (end < arg.size()) {
    out += kSecretMask;
  } else if (value_is_next != nullptr) {
    *value_is_next = arg[end - 1] != '=';
  }
  return out;
}

// The program's options, their values written to `s` and `*msgfile`. The
// message file's option stays out of the usage listing.
void AddOptions(FlagSet* flags, Settings* s, std::string* msgfile) {
  flags->String("corpid", "corpid", &s->corpid);
  flags->String("corpsecret", "corpsecret", &s->corpsecret);
  flags->String(std::string(kMessageOption), "Send Message", &s->msg);
  flags->String("user", "which user to send msg", &s->user);
  flags->String("toparty", "which toparty to send msg", &s->toparty);
  flags->String("totag", "which totag to send msg", &s->totag);
  flags->String("agentid", "agentid", &s->agentid);
  flags->String("author", TAVRIN_AUTHOR_URL, &s->author);
  flags->Unlisted(std::string(kMessageFileOption), msgfile);
}

// Ends the process with `line` and the usage listing, as every
// command-line error does. The line may quote an argument: shown like
// every other message, with control bytes made visible, and with the
// value of an option that merely spells -corpsecret wrongly masked too.
void EndWithError(std::string_view line, const Reporter& secrets,
                  std::string_view program, CommandLine* out) {
  Settings unused;
  std::string unused_path;
  FlagSet flags;
  AddOptions(&flags, &unused, &unused_path);
  out->diagnostics =
      secrets.Format(MaskSpelledSecret(line), "") + flags.Usage(program);
  out->exit_status = kExitCommandLine;
}

std::string MessageFileError(std::string_view path, std::string_view why) {
  return "invalid value \"" + std::string(path) + "\" for flag -" +
         std::string(kMessageFileOption) + ": " + std::string(why);
}

}  // namespace

CommandLine ParseCommandLine(std::string_view program,
                             const std::vector<std::string_view>& args) {
  CommandLine out;
  std::string msgfile;
  FlagSet flags;
  AddOptions(&flags, &out.settings, &msgfile);

  const FlagSet::Outcome outcome = flags.Parse(args);
  // Every value of -corpsecret taken, not only the last, is masked wherever
  // an argument is shown.
  Reporter secrets;
  bool msg_given = false;
  for (const auto& [name, value] : flags.values()) {
    if (name == kSecretOption) secrets.AddSecret(std::string(value));
    if (name == kMessageOption) msg_given = true;
    if (name == kMessageFileOption) out.msgfile = msgfile;
  }
  if (outcome == FlagSet::Outcome::kOk ||
      outcome == FlagSet::Outcome::kVersion) {
    for (const auto& [name, value] : flags.values()) {
      if (name == kSecretOption) out.secret_sources.push_back(value);
    }
  }
  switch (outcome) {
    case FlagSet::Outcome::kOk:
      if (msg_given && out.msgfile) {
        EndWithError(MessageFileError(*out.msgfile,
                                      "-msg gives the message too; give one"),
                     secrets, program, &out);
        break;
      }
      for (std::string_view arg : flags.rest()) {
        out.ignored.push_back(secrets.Masked(arg));
      }
      break;
    case FlagSet::Outcome::kError:
      EndWithError(flags.error(), secrets, program, &out);
      break;
    case FlagSet::Outcome::kHelp:
      out.diagnostics = flags.Usage(program);
      out.exit_status = kExitCommandLine;
      break;
    case FlagSet::Outcome::kVersion:
      out.version = true;
      break;
  }
  return out;
}

void ReadMessageFileOption(std::string_view program, bool stdin_closed,
                           CommandLine* command) {
  if (!command->msgfile || command->exit_status || command->version) return;
  std::string why;
  std::optional<std::string> text =
      ReadMessageFile(*command->msgfile, stdin_closed, &why);
  if (text) {
    command->settings.msg = std::move(*text);
    return;
  }
  Reporter secrets;
  for (std::string_view secret : command->secret_sources) {
    secrets.AddSecret(std::string(secret));
  }
  EndWithError(MessageFileError(*command->msgfile, why), secrets, program,
               command);
}

std::string IgnoredArgumentsLine(const std::vector<std::string>& ignored,
                                 const Reporter& reporter) {
  std::string list;
  bool value_is_next = false;
  for (const std::string& arg : ignored) {
    std::string shown;
    if (value_is_next && !arg.empty()) {
      shown = kSecretMask;
      value_is_next = false;
    } else {
      shown = reporter.Masked(MaskSpelledSecret(arg, &value_is_next));
    }
    if (!list.empty()) list += ' ';
    list += '"';
    for (char ch : shown) {
      if (ch == '"' || ch == '\\') list += '\\';
      list += ch;
    }
    list += '"';
  }
  if (list.size() > kShownIgnoredBytes) {
    size_t cut = kShownIgnoredBytes;
    // Back to the first byte of the sequence the limit falls in.
    while (cut > 0 && (static_cast<unsigned char>(list[cut]) & 0xC0) == 0x80) {
      --cut;
    }
    list.resize(cut);
    list += "\u2026";
  }
  const size_t count = ignored.size();
  return "tavrin: ignored " + std::to_string(count) +
         (count == 1 ? " argument" : " arguments") +
         " after the options: " + list + " (quote a value of several words)";
}

}  // namespace tavrin
