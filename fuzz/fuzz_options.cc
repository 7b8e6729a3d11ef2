// Fuzzes the command-line reader. The input is argument zero and then the
// arguments, separated by NUL bytes as in /proc/PID/cmdline.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/options.h"
#include "common/exit_status.h"
#include "fuzz_util.h"

namespace {

using tavrin::CommandLine;
using tavrin::Settings;

// Each argument in its own exactly-sized heap block, so that AddressSanitizer
// sees a read past the end of one and a view can be traced to its argument.
struct Arguments {
  std::vector<std::unique_ptr<char[]>> blocks;
  std::vector<std::string_view> views;

  void Add(std::string_view text) {
    auto block = std::make_unique<char[]>(text.size() + 1);  // never size 0
    std::copy(text.begin(), text.end(), block.get());
    views.emplace_back(block.get(), text.size());
    blocks.push_back(std::move(block));
  }
};

// True when `value` is a whole argument, or what follows one of its "=".
bool ComesFromArgument(std::string_view value,
                       const std::vector<std::string_view>& args) {
  for (std::string_view arg : args) {
    if (arg == value) return true;
    for (size_t eq = arg.find('='); eq != std::string_view::npos;
         eq = arg.find('=', eq + 1)) {
      if (arg.substr(eq + 1) == value) return true;
    }
  }
  return false;
}

// True when the view lies in an argument's own memory and covers either the
// whole argument or the part after an "=" up to its end: the places a value
// can be taken from.
bool PointsAtValue(std::string_view v,
                   const std::vector<std::string_view>& args) {
  for (std::string_view arg : args) {
    const char* begin = arg.data();
    const char* end = arg.data() + arg.size();
    if (v.data() < begin || v.data() > end) continue;
    if (v.data() + v.size() != end) return false;
    return v.data() == begin || v.data()[-1] == '=';
  }
  return false;
}

void CheckSettings(const Settings& s, const std::vector<std::string_view>& args) {
  const std::pair<const char*, const std::string*> fields[] = {
      {"corpid", &s.corpid},   {"corpsecret", &s.corpsecret},
      {"msg", &s.msg},         {"user", &s.user},
      {"toparty", &s.toparty}, {"totag", &s.totag},
      {"agentid", &s.agentid}, {"author", &s.author},
  };
  for (const auto& [name, value] : fields) {
    FUZZ_CHECK(value->empty() || ComesFromArgument(*value, args),
               std::string(name) + " = " + fuzz::Quote(*value) +
                   " is not taken from any argument");
  }
}

// The setting that option `name` fills.
const std::string& SettingOf(const Settings& s, std::string_view name) {
  if (name == "corpid") return s.corpid;
  if (name == "corpsecret") return s.corpsecret;
  if (name == "msg") return s.msg;
  if (name == "user") return s.user;
  if (name == "toparty") return s.toparty;
  if (name == "totag") return s.totag;
  if (name == "agentid") return s.agentid;
  return s.author;
}

// Any text can be given to any option, as "-name=text" or as "--name text",
// even text that looks like an option or holds "=". One option per input,
// picked by the length of the text.
void CheckAnyValueGoesThrough(std::string_view program, std::string_view value) {
  static constexpr std::string_view kNames[] = {
      "corpid", "corpsecret", "msg", "user", "toparty", "totag", "agentid",
      "author"};
  const std::string name(kNames[value.size() % std::size(kNames)]);
  const std::string joined = "-" + name + "=" + std::string(value);
  const std::string flag = "--" + name;
  const std::vector<std::string_view> lines[] = {{joined}, {flag, value}};
  for (const auto& line : lines) {
    Arguments args;
    for (std::string_view a : line) args.Add(a);
    const CommandLine c = tavrin::ParseCommandLine(program, args.views);
    FUZZ_CHECK(!c.exit_status && SettingOf(c.settings, name) == value,
               fuzz::Quote(line[0]) + " did not set " + name + " to " +
                   fuzz::Quote(value) + ": " + fuzz::Quote(c.diagnostics));
    FUZZ_CHECK(c.secret_sources.size() == (name == "corpsecret" ? 1u : 0u),
               "secret sources for " + fuzz::Quote(line[0]));
  }
}

bool SameSettings(const Settings& a, const Settings& b) {
  return a.corpid == b.corpid && a.corpsecret == b.corpsecret &&
         a.msg == b.msg && a.user == b.user && a.toparty == b.toparty &&
         a.totag == b.totag && a.agentid == b.agentid && a.author == b.author;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string_view> parts = fuzz::SplitAtNul(
      std::string_view(reinterpret_cast<const char*>(data), size));
  const std::string program(parts[0]);
  Arguments args;
  for (size_t i = 1; i < parts.size(); ++i) args.Add(parts[i]);

  if (!args.views.empty()) CheckAnyValueGoesThrough(program, args.views[0]);

  const CommandLine c = tavrin::ParseCommandLine(program, args.views);

  if (c.exit_status) {
    FUZZ_CHECK(*c.exit_status == tavrin::kExitCommandLine,
               "exit status " + std::to_string(*c.exit_status));
    FUZZ_CHECK(!c.diagnostics.empty() && c.diagnostics.back() == '\n',
               "diagnostics " + fuzz::Quote(c.diagnostics));
    FUZZ_CHECK(
        c.diagnostics.find("Usage of " + program + ":\n") != std::string::npos,
        "no usage listing in " + fuzz::Quote(c.diagnostics));
    return 0;
  }

  CheckSettings(c.settings, args.views);

  // The secret's places in the arguments, which get overwritten: each is a
  // value's exact place, and the last one is the secret in force.
  for (std::string_view v : c.secret_sources) {
    FUZZ_CHECK(PointsAtValue(v, args.views),
               "secret source " + fuzz::Quote(v) +
                   " is not the place of a value in the arguments");
  }
  if (c.secret_sources.empty()) {
    FUZZ_CHECK(c.settings.corpsecret.empty(),
               "secret " + fuzz::Quote(c.settings.corpsecret) +
                   " has no source to hide");
  } else {
    FUZZ_CHECK(c.secret_sources.back() == c.settings.corpsecret,
               "last secret source " + fuzz::Quote(c.secret_sources.back()) +
                   " is not the secret " + fuzz::Quote(c.settings.corpsecret));
  }

  // Arguments after "--" are not options: a line that was accepted stays
  // accepted, with the same settings, whatever follows a "--" added to it.
  Arguments longer;
  for (std::string_view a : args.views) longer.Add(a);
  longer.Add("--");
  longer.Add("-corpsecret=late");
  longer.Add("-undefined");
  const CommandLine d = tavrin::ParseCommandLine(program, longer.views);
  FUZZ_CHECK(!d.exit_status, "adding \"--\" and more made the line fail: " +
                                 fuzz::Quote(d.diagnostics));
  FUZZ_CHECK(SameSettings(c.settings, d.settings),
             "settings changed by arguments after \"--\"");
  FUZZ_CHECK(c.secret_sources.size() == d.secret_sources.size(),
             "secret sources changed by arguments after \"--\"");
  return 0;
}
