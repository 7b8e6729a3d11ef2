/*
 * Runs tavrin with the given arguments and decides from how it ended what becomes of the message.
 * The program is judged first, then the text is read, because standard input can be read only once
 * and tavrin needs it too. The queue for keeping is opened only after tavrin exits with
 * kExitFailed. A delivery may instead start a background flush of waiting messages, and other exit
 * statuses are passed on with nothing kept.
 */
#include "queue/send.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <optional>

#include "common/exit_status.h"
#include "common/report.h"
#include "platform/fs.h"
#include "queue/flush.h"
#include "queue/runner.h"
#include "queue/store.h"
#include "queue/user_queues.h"

namespace tavrin {

namespace {

// The most of a message file that tavrin reads, and one byte more, so that
// it can tell a longer one.
constexpr size_t kMessageFileLimit = 1024 * 1024 + 1;

// The text tavrin sends for -msgfile's bytes: the line feeds at the end
// removed.
std::string WithoutFinalLineFeeds(std::string bytes) {
  while (!bytes.empty() && bytes.back() == '\n') bytes.pop_back();
  return bytes;
}

// Reads the file `path` as tavrin would; nothing when it cannot.
std::optional<std::string> ReadMessageFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::string bytes;
  if (!fd || !ReadAll(fd.get(), &bytes, kMessageFileLimit)) {
    return std::nullopt;
  }
  return bytes;
}

}  // namespace

int SendOrKeep(const QueueCommand& command,
               const std::vector<std::string>& args, std::string_view argv0,
               const Reporter& reporter) {
  // Taken before the run, so that a kept message carries the time its sending began, not the time
  // tavrin gave up.
  const int64_t started = std::time(nullptr);
  const std::optional<std::string> dir = OwnDirectory(argv0);
  if (!dir) {
    reporter.Report(
        "tavrin-queue: cannot tell the directory it was started from, where "
        "tavrin is; nothing sent");
    return kExitFailed;
  }
  const Program program = FindTavrin(*dir);
  if (!program.refusal.empty()) {
    reporter.Report("tavrin-queue: will not run " + program.path + ": " +
                    program.refusal + "; nothing sent");
    return kExitFailed;
  }

  // The text as tavrin sends it, for keeping. Standard input is read here
  // and handed on, so that both have the same bytes.
  ChildRun run{program.path, {program.path}, std::nullopt, false, &reporter};
  run.argv.insert(run.argv.end(), args.begin(), args.end());
  std::optional<std::string> text;
  if (command.msgfile == "-") {
    std::string bytes;
    ReadAll(STDIN_FILENO, &bytes, kMessageFileLimit);
    // tavrin gets the bytes as they were read; only the copy for the queue loses its final line
    // feeds.
    run.input = bytes;
    text = WithoutFinalLineFeeds(std::move(bytes));
  } else if (command.msgfile) {
    // tavrin opens this file again by itself. When it cannot be read here, `text` stays unset,
    // which matters only if the send fails.
    if (std::optional<std::string> bytes = ReadMessageFile(*command.msgfile)) {
      text = WithoutFinalLineFeeds(std::move(*bytes));
    }
  } else {
    text = command.settings.msg;
  }

  const ChildOutcome outcome = RunChild(run);
  if (outcome.end == ChildOutcome::End::kNotStarted) {
    reporter.Report("tavrin-queue: cannot run " + program.path + ": " +
                    std::strerror(outcome.code) + "; nothing sent");
    return kExitFailed;
  }
  // A killed tavrin may have handed the message over already, so keeping it could send it twice.
  if (outcome.end == ChildOutcome::End::kSignaled) {
    reporter.Report("tavrin-queue: tavrin ended by signal " +
                    std::to_string(outcome.code) +
                    ": the message may have been delivered; not kept");
    return kExitMaybeDelivered;
  }
  if (outcome.code == kExitDelivered) {
    // A delivery shows that the service answers, so messages waiting in new/ are worth another
    // try. One flush is started, however many queues have some.
    for (const UserQueue& found : OpenUserQueues()) {
      if (found.queue && !found.queue->Names(State::kNew).empty()) {
        StartBackgroundFlush(reporter);
        break;
      }
    }
    return kExitDelivered;
  }
  // Only kExitFailed says that the message was surely not delivered, so it is the only status that
  // leads to keeping.
  if (outcome.code != kExitFailed) return outcome.code;

  const std::string cause = FirstCause(outcome.err);
  // Each refusal to keep ends in kExitFailed, so the caller still learns that the message went
  // nowhere.
  const auto not_kept = [&](const std::string& why) {
    reporter.Report("tavrin-queue: not delivered (" + cause +
                    "), and not kept: " + why);
    return kExitFailed;
  };
  if (!command.understood || !text) {
    return not_kept("its command line or message file could not be read");
  }
  if (!command.settings.corpsecret.empty()) {
    return not_kept(
        "a secret given on the command line is never stored; "
        "keep it in " +
        *dir + "/tavrin.ini");
  }
  std::string why;
  std::optional<Queue> queue = OpenUserQueue(&why);
  if (!queue) return not_kept(why);
  const Settings& s = command.settings;
  // `text` has a value here, since the check above returned otherwise. The directory is stored
  // along with the message fields.
  const std::optional<std::string> id =
      queue->Keep({started, *dir, s.corpid, s.user, s.toparty, s.totag,
                   s.agentid, s.author, *text},
                  &why);
  if (!id) return not_kept(why);
  reporter.Report("tavrin-queue: not delivered now (" + cause + "): kept as " +
                  *id + " in " + queue->path() +
                  ", sent again when the service answers");
  return kExitDelivered;
}

}  // namespace tavrin
