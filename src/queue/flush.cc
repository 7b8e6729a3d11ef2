#include "queue/flush.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <set>

#include "common/report.h"
#include "common/exit_status.h"
#include "platform/fs.h"
#include "queue/age.h"
#include "queue/store.h"

namespace tavrin {

namespace {

// The longest text given as an argument: the kernel takes at most 128 KiB
// in one argument, "-msg=" and the final NUL included.
constexpr size_t kMaxArgumentText = 128 * 1024 - 16;

// Writes `line`, masked and with control bytes shown, to `fd`.
void Say(const Reporter& reporter, int fd, const std::string& line) {
  WriteAll(fd, reporter.Format(line, ""));
}

std::string Shown(const std::string& id, State state) {
  return std::string(StateName(state)) + "/" + id;
}

// What tavrin wrote, for the reason file beside a failed or held message.
std::string Transcript(const ChildOutcome& outcome) {
  std::string text;
  if (!outcome.out.empty()) text += "standard output:\n" + outcome.out + "\n";
  if (!outcome.err.empty()) text += "standard error:\n" + outcome.err + "\n";
  return text;
}

class Flusher {
 public:
  Flusher(Queue& queue, int64_t maxage) : queue_(queue), maxage_(maxage) {}

  // Holds what an earlier flush left in the sending state: it may have
  // been delivered.
  void HoldInterrupted() {
    for (const std::string& name : queue_.Names(State::kSending)) {
      Place(State::kSending, name, State::kHeld,
            "held: it was being sent when a flush stopped, so it may have "
            "been delivered; not sent again",
            "");
    }
  }

  // Sends the waiting messages in order; false when the queue failed us.
  bool SendWaiting() {
    for (const std::string& name : queue_.Names(State::kNew)) {
      if (!SendOne(name)) return !stopped_by_queue_;
    }
    return true;
  }

 private:
  // Moves `name` from `from` to `to` with the reason `line` (and `more`
  // below it), and says so. False when the queue refused.
  bool Place(State from, const std::string& name, State to,
             const std::string& line, const std::string& more,
             std::string to_name = {}) {
    if (to_name.empty()) to_name = name;
    std::string why;
    if (!queue_.Move(from, name, to, to_name, line + "\n" + more, &why)) {
      Say(reporter_, STDERR_FILENO, "tavrin-queue: " + why);
      stopped_by_queue_ = true;
      return false;
    }
    Say(reporter_, STDERR_FILENO,
        "tavrin-queue: " + to_name + " " + line + " (" + Shown(to_name, to) +
            " in " + queue_.path() + ")");
    return true;
  }

  // A file in new/ that is not a message: set aside under an ID of its
  // own, never run.
  bool SetAside(const std::string& name, const std::string& why) {
    std::string id = name;
    if (!IsMessageId(name)) {
      std::string error;
      const std::optional<std::string> fresh = queue_.NewId(&error);
      if (!fresh) {
        Say(reporter_, STDERR_FILENO, "tavrin-queue: " + error);
        stopped_by_queue_ = true;
        return false;
      }
      id = *fresh;
    }
    return Place(State::kNew, name, State::kFailed,
                 "failed: new/" + name + " is not a message: " + why, "", id);
  }

  // Sends the message `name`; false when the flush must stop.
  bool SendOne(const std::string& name) {
    if (!IsMessageId(name)) return SetAside(name, "its name is no message ID");
    std::string bytes, why;
    if (!queue_.Read(State::kNew, name, &bytes, &why)) {
      return SetAside(name, "it " + why);
    }
    std::optional<QueuedMessage> message = DecodeMessageFile(bytes, &why);
    if (!message) return SetAside(name, why);

    const int64_t now = std::time(nullptr);
    const int64_t age = AgeSeconds(now, message->first_tried);
    if (age > maxage_) {
      return Place(State::kNew, name, State::kFailed,
                   "failed: expired, first tried " +
                       UtcText(message->first_tried) + ", " + AgeText(age) +
                       " ago, longer than -maxage allows; not sent",
                   "");
    }
    if (unusable_.contains(message->dir)) return true;
    const Program program = FindTavrin(message->dir);
    if (!program.refusal.empty()) {
      Wait(message->dir, name, "will not run " + program.path + ": " +
                                   program.refusal);
      return true;
    }
    if (!queue_.Move(State::kNew, name, State::kSending, name, "", &why)) {
      Say(reporter_, STDERR_FILENO, "tavrin-queue: " + why);
      stopped_by_queue_ = true;
      return false;
    }

    std::string text = message->text;
    if (age > kLateAfterSeconds) {
      text = LatenessLine(message->first_tried, now) + "\n" + text;
    }
    const TavrinCall call = CallFor(*message, program.path, text);
    const ChildOutcome outcome = RunChild(
        {program.path, call.argv, call.input, /*capture_out=*/true,
         /*echo_err=*/false});
    const std::string cause = FirstCause(outcome.err);
    switch (Judge(outcome)) {
      case Verdict::kDelivered:
        if (!queue_.Remove(State::kSending, name, &why)) {
          Say(reporter_, STDERR_FILENO, "tavrin-queue: " + why);
          stopped_by_queue_ = true;
          return false;
        }
        Say(reporter_, STDOUT_FILENO,
            "tavrin-queue: sent " + name + ", first tried " +
                UtcText(message->first_tried) + ", " + AgeText(age) + " ago");
        return true;
      case Verdict::kNotNow: {
        if (!queue_.Move(State::kSending, name, State::kNew, name, "", &why)) {
          Say(reporter_, STDERR_FILENO, "tavrin-queue: " + why);
          stopped_by_queue_ = true;
          return false;
        }
        const size_t waiting = queue_.Names(State::kNew).size();
        Say(reporter_, STDERR_FILENO,
            "tavrin-queue: not delivered now (" + cause + "): " +
                std::to_string(waiting) +
                (waiting == 1 ? " message waits" : " messages wait") + " in " +
                queue_.path() + ", sent again at the next flush");
        return false;
      }
      case Verdict::kOptionsRefused:
        return Place(State::kSending, name, State::kFailed,
                     "failed: tavrin refused its options (" + cause + ")",
                     Transcript(outcome));
      case Verdict::kRefused:
        return Place(State::kSending, name, State::kFailed,
                     "failed: refused by the service (" + cause + ")",
                     Transcript(outcome));
      case Verdict::kMaybeDelivered:
        return Place(
            State::kSending, name, State::kHeld,
            "held: it may have been delivered (" +
                (outcome.end == ChildOutcome::End::kSignaled
                     ? "tavrin ended by signal " + std::to_string(outcome.code)
                     : cause) +
                "); not sent again",
            Transcript(outcome));
      case Verdict::kNotStarted:
        if (!queue_.Move(State::kSending, name, State::kNew, name, "", &why)) {
          Say(reporter_, STDERR_FILENO, "tavrin-queue: " + why);
          stopped_by_queue_ = true;
          return false;
        }
        Wait(message->dir, name,
             "cannot run " + program.path + ": " +
                 std::strerror(outcome.code));
        return true;
    }
    return true;
  }

  // The tavrin of `dir` cannot run: its messages wait, the others go on.
  void Wait(const std::string& dir, const std::string& name,
            const std::string& why) {
    unusable_.insert(dir);
    Say(reporter_, STDERR_FILENO,
        "tavrin-queue: " + why + "; " + name +
            " and the other messages for it wait");
  }

  Queue& queue_;
  const int64_t maxage_;
  Reporter reporter_;
  std::set<std::string> unusable_;  // directories whose tavrin cannot run
  bool stopped_by_queue_ = false;
};

}  // namespace

Verdict Judge(const ChildOutcome& outcome) {
  if (outcome.end == ChildOutcome::End::kNotStarted) {
    return Verdict::kNotStarted;
  }
  if (outcome.end == ChildOutcome::End::kSignaled) {
    return Verdict::kMaybeDelivered;
  }
  switch (outcome.code) {
    case kExitDelivered:
      return Verdict::kDelivered;
    case kExitFailed:
      return Verdict::kNotNow;
    case kExitCommandLine:
      return Verdict::kOptionsRefused;
    case kExitRefused:
      return Verdict::kRefused;
    default:
      return Verdict::kMaybeDelivered;
  }
}

TavrinCall CallFor(const QueuedMessage& message, const std::string& program,
                   const std::string& text) {
  TavrinCall call;
  call.argv.push_back(program);
  // "-name=value": a value that starts with a dash is still a value.
  for (const auto& [name, value] :
       {std::pair{"corpid", &message.corpid}, {"agentid", &message.agentid},
        {"user", &message.user}, {"toparty", &message.toparty},
        {"totag", &message.totag}, {"author", &message.author}}) {
    if (!value->empty()) call.argv.push_back("-" + std::string(name) + "=" + *value);
  }
  if (text.find('\0') == std::string::npos && text.size() <= kMaxArgumentText) {
    call.argv.push_back("-msg=" + text);
  } else {
    call.argv.push_back("-msgfile=-");
    call.input = text;
  }
  return call;
}

int Flush(int64_t maxage) {
  Reporter reporter;
  std::string why;
  std::optional<Queue> queue = OpenUserQueue(/*create=*/false, &why);
  if (!queue) {
    if (why.empty()) return 0;  // nothing was ever kept
    Say(reporter, STDERR_FILENO, "tavrin-queue: cannot flush: " + why);
    return kExitFailed;
  }
  UniqueFd lock = queue->TryFlushLock(&why);
  if (!lock) {
    if (why.empty()) return 0;  // another flush is at work
    Say(reporter, STDERR_FILENO, "tavrin-queue: cannot flush: " + why);
    return kExitFailed;
  }
  queue->RemoveLeftoverReasons();
  Flusher flusher(*queue, maxage);
  flusher.HoldInterrupted();
  return flusher.SendWaiting() ? 0 : kExitFailed;
}

void StartBackgroundFlush() {
  const pid_t child = ::fork();
  if (child < 0) return;  // the next flush sends them
  if (child > 0) {
    int status;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return;
  }
  // The first child starts a session and leaves at once; its child, which
  // no terminal or caller's pipe holds, flushes.
  ::setsid();
  const pid_t grandchild = ::fork();
  if (grandchild != 0) ::_exit(0);
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  for (int fd = 0; fd <= 2; ++fd) ::dup2(null, fd);
  if (::syscall(SYS_close_range, 3U, ~0U, 0U) != 0) {
    for (int fd = 3; fd < 1024; ++fd) ::close(fd);
  }
  ::_exit(Flush(kDefaultMaxAge));
}

}  // namespace tavrin
