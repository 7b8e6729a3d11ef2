/*
 * Turns the command line of tavrin-queue into a QueueCommand. The first argument decides: help or
 * no argument gives the usage, a mode name leads to that mode's own options, and anything else
 * makes the whole line one for tavrin, read by ParseSend. A refusal sets `diagnostics` and
 * `exit_status`, which the caller has to look at before the mode. ParseSend refuses nothing and
 * only records whether it understood the line.
 */
#include "queue/options.h"

#include <charconv>

#include "common/exit_status.h"
#include "flags/flags.h"

namespace tavrin {

namespace {

constexpr std::string_view kUsage =
    "Usage: tavrin-queue OPTION...\n"
    "         sends as tavrin does, with tavrin's options; a message that\n"
    "         was not delivered is kept and sent again by -flush\n"
    "       tavrin-queue -flush [-maxage DURATION]\n"
    "         sends the kept messages, oldest first (DURATION: 24h by\n"
    "         default; older ones are not sent)\n"
    "       tavrin-queue -list\n"
    "       tavrin-queue -check [-warn MINUTES] [-crit MINUTES]\n"
    "       tavrin-queue -forget ID\n";

// The mode that the first argument names ("-flush", "--list"...).
std::optional<QueueMode> ModeOf(std::string_view arg) {
  // The double dash is tested first, since it also starts with a single one. The rest must match
  // exactly, so "-flush=1" names no mode.
  if (arg.starts_with("--")) {
    arg.remove_prefix(2);
  } else if (arg.starts_with("-")) {
    arg.remove_prefix(1);
  } else {
    return std::nullopt;
  }
  if (arg == "flush") return QueueMode::kFlush;
  if (arg == "list") return QueueMode::kList;
  if (arg == "check") return QueueMode::kCheck;
  if (arg == "forget") return QueueMode::kForget;
  return std::nullopt;
}

// The whole text must be the number: "12x" stops from_chars early and is refused. The upper bound
// of 2^40 leaves callers room to multiply by up to 86400 without overflowing int64_t.
std::optional<int64_t> ParseCount(std::string_view digits) {
  int64_t n = 0;
  const auto [end, ec] =
      std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (digits.empty() || ec != std::errc() ||
      end != digits.data() + digits.size() || n < 0 ||
      n > int64_t{1} << 40) {
    return std::nullopt;
  }
  return n;
}

// Only fills in the result; the caller still has to return it.
void Refuse(QueueCommand* out, const std::string& line, int status) {
  out->diagnostics = "tavrin-queue: " + line + "\n" + std::string(kUsage);
  out->exit_status = status;
}

void ParseSend(const std::vector<std::string_view>& args, QueueCommand* out) {
  Settings& s = out->settings;
  std::string msgfile;
  FlagSet flags;
  // The help texts are tavrin's to show: it reads the same command line.
  for (auto [name, target] : {std::pair{"corpid", &s.corpid},
                              {"corpsecret", &s.corpsecret},
                              {"msg", &s.msg},
                              {"msgfile", &msgfile},
                              {"user", &s.user},
                              {"toparty", &s.toparty},
                              {"totag", &s.totag},
                              {"agentid", &s.agentid},
                              {"author", &s.author}}) {
    flags.String(name, "", target);
  }
  out->understood = flags.Parse(args) == FlagSet::Outcome::kOk;
  // Runs even when Parse failed, so a secret it did list is still hidden. `secret_sources` must
  // hold views of the argument strings themselves, because main overwrites them in place; a copy
  // would leave the secret showing. `msgfile` is set only when the option was given.
  for (const auto& [name, value] : flags.values()) {
    if (name == "corpsecret") out->secret_sources.push_back(value);
    if (name == "msgfile") out->msgfile = msgfile;
  }
}

}  // namespace

// "90m" loses its suffix and gives 90 * 60 = 5400, and a bare "3600" counts as seconds. One unit
// is allowed: "1h30m" leaves "1h30", which ParseCount refuses, as it does the nothing left of "m".
// Zero is refused too.
std::optional<int64_t> ParseDuration(std::string_view text) {
  static constexpr std::pair<char, int64_t> kUnits[] = {
      {'s', 1}, {'m', 60}, {'h', 3600}, {'d', 86400}};
  int64_t unit = 1;
  for (const auto& [suffix, seconds] : kUnits) {
    if (!text.empty() && text.back() == suffix) {
      unit = seconds;
      text.remove_suffix(1);
      break;
    }
  }
  const std::optional<int64_t> n = ParseCount(text);
  if (!n || *n == 0) return std::nullopt;
  return *n * unit;
}

QueueCommand ParseQueueCommand(const std::vector<std::string_view>& args) {
  QueueCommand out;
  if (args.empty() || args[0] == "-h" || args[0] == "-help" ||
      args[0] == "--help") {
    out.diagnostics = std::string(kUsage);
    out.exit_status = kExitCommandLine;
    return out;
  }
  const std::optional<QueueMode> mode = ModeOf(args[0]);
  // Only the first argument can name a mode; a mode name further along is left to ParseSend.
  if (!mode) {
    ParseSend(args, &out);
    return out;
  }
  out.mode = *mode;
  // A monitoring plugin that cannot run says UNKNOWN.
  const int bad = *mode == QueueMode::kCheck ? 3 : kExitCommandLine;
  std::vector<std::string_view> rest(args.begin() + 1, args.end());
  std::string maxage, warn, crit;
  FlagSet flags;
  // Each mode registers just its own options, and -list has none.
  if (*mode == QueueMode::kFlush) flags.String("maxage", "", &maxage);
  if (*mode == QueueMode::kCheck) {
    flags.String("warn", "", &warn);
    flags.String("crit", "", &crit);
  }
  // The ID is taken as it stands, without the flag parser, so one that begins with a dash is
  // refused.
  if (*mode == QueueMode::kForget) {
    if (rest.size() != 1 || rest[0].empty() || rest[0].starts_with("-")) {
      Refuse(&out, "-forget takes one message ID", bad);
    } else {
      out.id = rest[0];
    }
    return out;
  }
  const FlagSet::Outcome outcome = flags.Parse(rest);
  if (outcome != FlagSet::Outcome::kOk) {
    Refuse(&out, outcome == FlagSet::Outcome::kError
                     ? flags.error()
                     : std::string(args[0]) + " takes no -h or -version",
           bad);
    return out;
  }
  if (!flags.rest().empty()) {
    Refuse(&out, "unexpected argument: " + std::string(flags.rest()[0]), bad);
    return out;
  }
  // Goes by the options given, not by the target strings, so an option given an empty value is
  // refused instead of passing for one left out.
  for (const auto& [name, value] : flags.values()) {
    if (name == "maxage") {
      const std::optional<int64_t> d = ParseDuration(value);
      if (!d) {
        Refuse(&out, "-maxage takes a duration such as 24h, 90m or 3600",
               bad);
        return out;
      }
      out.maxage = *d;
    } else {
      // Only "warn" and "crit" can get here. Unlike a duration, zero minutes is accepted; 5 is
      // stored as 300 seconds.
      const std::optional<int64_t> minutes = ParseCount(value);
      if (!minutes) {
        Refuse(&out, "-" + std::string(name) + " takes a number of minutes",
               bad);
        return out;
      }
      (name == "warn" ? out.warn : out.crit) = *minutes * 60;
    }
  }
  // Options that were not given leave the defaults of QueueCommand in place.
  return out;
}

}  // namespace tavrin
