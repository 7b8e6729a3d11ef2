#include "app/options.h"

#include "common/report.h"
#include "flags/flags.h"

#ifndef TAVRIN_AUTHOR_URL
#define TAVRIN_AUTHOR_URL "https://tavrin.example.org/"
#endif

namespace tavrin {

CommandLine ParseCommandLine(std::string_view program,
                             const std::vector<std::string_view>& args) {
  CommandLine out;
  Settings& s = out.settings;
  FlagSet flags;
  flags.String("corpid", "corpid", &s.corpid);
  flags.String("corpsecret", "corpsecret", &s.corpsecret);
  flags.String("msg", "Send Message", &s.msg);
  flags.String("user", "which user to send msg", &s.user);
  flags.String("toparty", "which toparty to send msg", &s.toparty);
  flags.String("totag", "which totag to send msg", &s.totag);
  flags.String("agentid", "agentid", &s.agentid);
  flags.String("author", TAVRIN_AUTHOR_URL, &s.author);

  switch (flags.Parse(args)) {
    case FlagSet::Outcome::kOk:
      for (const auto& [name, value] : flags.values()) {
        if (name == "corpsecret") out.secret_sources.push_back(value);
      }
      break;
    case FlagSet::Outcome::kError:
      // The line quotes an argument: shown like every other message, with
      // control bytes made visible.
      out.diagnostics = Reporter().Format(flags.error(), "") +
                        flags.Usage(program);
      out.exit_status = kExitCommandLine;
      break;
    case FlagSet::Outcome::kHelp:
      out.diagnostics = flags.Usage(program);
      out.exit_status = kExitCommandLine;
      break;
  }
  return out;
}

}  // namespace tavrin
