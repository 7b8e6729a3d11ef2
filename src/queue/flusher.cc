/*
 * Carries out one queue's part of a flush. Start clears up after an earlier flush, Next finds the
 * next message to send, and SendNext runs tavrin on it; Flush calls Start once, then Next before
 * each SendNext. A message moves from new to sending before tavrin runs, and is then removed, put
 * back, or moved to failed or held, as Judge reads the outcome. When the queue refuses a change,
 * broken_ is set and Next yields nothing more.
 */
#include "queue/flusher.h"

#include <unistd.h>

#include <cstring>
#include <ctime>
#include <utility>

#include "common/exit_status.h"
#include "common/report.h"
#include "platform/fs.h"
#include "queue/age.h"
#include "queue/sequence.h"

namespace tavrin {

namespace {

// The longest text given as an argument: the kernel takes at most 128 KiB
// in one argument, "-msg=" and the final NUL included.
constexpr size_t kMaxArgumentText = 128 * 1024 - 16;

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

}  // namespace

// The meaning of `code` depends on `end`: an exit status, a signal number, or the errno of a
// failed start. An exit status not listed here counts as maybe delivered, so that an unknown
// outcome leads to a held message and not to a second sending.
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
  for (const auto& [name, value] : {std::pair{"corpid", &message.corpid},
                                    {"agentid", &message.agentid},
                                    {"user", &message.user},
                                    {"toparty", &message.toparty},
                                    {"totag", &message.totag},
                                    {"author", &message.author}}) {
    if (!value->empty())
      call.argv.push_back("-" + std::string(name) + "=" + *value);
  }
  // An argument ends at its first NUL, so text holding one would be cut short; such text, and text
  // over 131056 bytes, goes in through standard input.
  if (text.find('\0') == std::string::npos && text.size() <= kMaxArgumentText) {
    call.argv.push_back("-msg=" + text);
  } else {
    call.argv.push_back("-msgfile=-");
    call.input = text;
  }
  return call;
}

QueueFlusher::QueueFlusher(Queue queue, UniqueFd lock, int64_t maxage,
                           const Reporter& reporter,
                           std::set<std::string>* unusable)
    : queue_(std::move(queue)),
      lock_(std::move(lock)),
      maxage_(maxage),
      reporter_(reporter),
      unusable_(unusable) {}

void QueueFlusher::Start() {
  queue_.RemoveLeftoverReasons();
  // A file still in sending means a flush stopped between the move there and the outcome. Whether
  // the message arrived is unknown, so it is held. If that move fails, waiting_ stays empty and
  // this queue sends nothing.
  for (const std::string& name : queue_.Names(State::kSending)) {
    if (!Place(State::kSending, name, State::kHeld,
               "held: it was being sent when a flush stopped, so it may have "
               "been delivered; not sent again",
               "")) {
      return;
    }
  }
  // The list is read once: a message kept after this point waits for another flush.
  waiting_ = queue_.Names(State::kNew);
}

std::optional<int64_t> QueueFlusher::Next() {
  // Messages that cannot be sent are dealt with on the way. Once one is ready, further calls give
  // the same answer until SendNext takes it, so Flush may ask every queue on each round.
  while (!ready_ && !broken_ && next_ < waiting_.size()) {
    const std::string& name = waiting_[next_];
    std::string bytes, why;
    std::optional<QueuedMessage> message;
    if (!IsMessageId(name)) {
      SetAside(name, "its name is no message ID");
    } else if (!queue_.Read(State::kNew, name, &bytes, &why)) {
      SetAside(name, "it " + why);
    } else if (message = DecodeMessageFile(bytes, &why); !message) {
      SetAside(name, why);
    } else if (const int64_t age =
                   AgeSeconds(std::time(nullptr), message->first_tried);
               age > maxage_) {
      Place(State::kNew, name, State::kFailed,
            "failed: expired, first tried " + UtcText(message->first_tried) +
                ", " + AgeText(age) +
                " ago, longer than -maxage allows; not sent",
            "");
    } else if (!unusable_->contains(message->dir)) {
      // next_ stays on this message, because SendNext reads its name from there.
      ready_ = std::move(message);
      break;
    }
    ++next_;  // dealt with, or waits with the others for its tavrin
  }
  if (!ready_ || broken_) return std::nullopt;
  return ready_->first_tried;
}

std::optional<std::string> QueueFlusher::SendNext() {
  // Needs a Next that yielded a time just before: ready_ is read without a check.
  const QueuedMessage message = std::move(*ready_);
  ready_.reset();
  // Steps past the message whatever comes of it, so this flush tries it only once.
  const std::string name = waiting_[next_++];
  const Program program = FindTavrin(message.dir);
  // Checked before the move to sending, so a message whose program is refused simply stays in new.
  if (!program.refusal.empty()) {
    Wait(message.dir, name,
         "will not run " + program.path + ": " + program.refusal);
    return std::nullopt;
  }
  std::string why;
  // Must come before the run: if this process dies while tavrin works, the file found in sending
  // tells the next Start not to send it again.
  if (!queue_.Move(State::kNew, name, State::kSending, name, "", &why)) {
    Broke(why);
    return std::nullopt;
  }

  const int64_t now = std::time(nullptr);
  const int64_t age = AgeSeconds(now, message.first_tried);
  std::string text = message.text;
  // An age of 60 s leaves the text as it is; 61 s puts the line above it.
  if (age > kLateAfterSeconds) {
    text = LatenessLine(message.first_tried, now) + "\n" + text;
  }
  const TavrinCall call = CallFor(message, program.path, text);
  const ChildOutcome outcome =
      RunChild({program.path, call.argv, call.input, /*capture_out=*/true,
                /*echo_err=*/nullptr});
  const std::string cause = FirstCause(outcome.err);
  switch (Judge(outcome)) {
    case Verdict::kDelivered:
      // If the removal fails, the file stays in sending and a later Start holds it, so a delivered
      // message is not sent twice.
      if (!queue_.Remove(State::kSending, name, &why)) {
        Broke(why);
        return std::nullopt;
      }
      WriteAll(
          STDOUT_FILENO,
          reporter_.Format("tavrin-queue: sent " + name + ", first tried " +
                               UtcText(message.first_tried) + ", " +
                               AgeText(age) + " ago",
                           ""));
      return std::nullopt;
    case Verdict::kNotNow:
      // Left in sending, a later flush would hold it: the flush stops
      // either way, the service being away.
      if (!queue_.Move(State::kSending, name, State::kNew, name, "", &why)) {
        Broke(why);
      }
      // The only verdict that yields a cause, which makes Flush stop for all queues; the others
      // let it go on.
      return cause;
    case Verdict::kOptionsRefused:
      Place(State::kSending, name, State::kFailed,
            "failed: tavrin refused its options (" + cause + ")",
            Transcript(outcome));
      return std::nullopt;
    case Verdict::kRefused:
      Place(State::kSending, name, State::kFailed,
            "failed: refused by the service (" + cause + ")",
            Transcript(outcome));
      return std::nullopt;
    case Verdict::kMaybeDelivered:
      Place(State::kSending, name, State::kHeld,
            "held: it may have been delivered (" +
                (outcome.end == ChildOutcome::End::kSignaled
                     ? "tavrin ended by signal " + std::to_string(outcome.code)
                     : cause) +
                "); not sent again",
            Transcript(outcome));
      return std::nullopt;
    case Verdict::kNotStarted:
      // Nothing ran, so nothing can have been delivered and the message may go back to new.
      if (!queue_.Move(State::kSending, name, State::kNew, name, "", &why)) {
        Broke(why);
        return std::nullopt;
      }
      Wait(message.dir, name,
           "cannot run " + program.path + ": " + std::strerror(outcome.code));
      return std::nullopt;
  }
  return std::nullopt;
}

// Moves `name` from `from` to `to` with the reason `line` (and `more`
// below it), and says so. False when the queue refused.
bool QueueFlusher::Place(State from, const std::string& name, State to,
                         const std::string& line, const std::string& more,
                         std::string to_name) {
  // Without a name of its own at the target, the file keeps the one it has.
  if (to_name.empty()) to_name = name;
  std::string why;
  if (!queue_.Move(from, name, to, to_name, line + "\n" + more, &why)) {
    Broke(why);
    return false;
  }
  // Reported only after the move succeeded, so the place named is where the file now lies.
  reporter_.Report("tavrin-queue: " + to_name + " " + line + " (" +
                   Shown(to_name, to) + " in " + queue_.path() + ")");
  return true;
}

// A file in new/ that is not a message: set aside under an ID of its own,
// never run.
bool QueueFlusher::SetAside(const std::string& name, const std::string& why) {
  std::string id = name;
  // A name that is already a message ID is kept; a new ID is drawn only for a stray name, and the
  // reason line still gives the old one.
  if (!IsMessageId(name)) {
    std::string error;
    const std::optional<std::string> fresh = queue_.NewId(&error);
    if (!fresh) {
      Broke(error);
      return false;
    }
    id = *fresh;
  }
  return Place(State::kNew, name, State::kFailed,
               "failed: new/" + name + " is not a message: " + why, "", id);
}

// The tavrin of `dir` cannot run: its messages wait, the others go on.
void QueueFlusher::Wait(const std::string& dir, const std::string& name,
                        const std::string& why) {
  // The set is shared by the flushers of one flush, so Next in the other queues also passes over
  // messages for this directory.
  unusable_->insert(dir);
  reporter_.Report("tavrin-queue: " + why + "; " + name +
                   " and the other messages for it wait");
}

// The queue refused a change: its part of the flush ends here.
void QueueFlusher::Broke(const std::string& why) {
  reporter_.Report("tavrin-queue: " + why);
  // Stays set for the rest of the flush and makes Flush yield kExitFailed; the other queues go on.
  broken_ = true;
}

}  // namespace tavrin
