/*
 * Reads the user's queues without sending anything: it prints what they hold, sums it up in one
 * monitoring line, or removes a single held or failed message. Listing and checking both go
 * through Gather, which makes one Entry of each name in a queue, with the decoded message or the
 * reason there is none. The check adds the entries of all queues into one QueueCounts, which
 * JudgeQueue turns into a status and a line. Forgetting works on names alone, so a file that does
 * not decode can still be removed.
 */
#include "queue/inspect.h"

#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <optional>
#include <utility>
#include <vector>

#include "common/exit_status.h"
#include "common/report.h"
#include "platform/fs.h"
#include "queue/age.h"
#include "queue/message_file.h"
#include "queue/store.h"
#include "queue/user_queues.h"

namespace tavrin {

namespace {

// The most of a text's first line that -list shows.
constexpr size_t kShownTextBytes = 60;

// Outside the 0 to 2 that JudgeQueue gives, so a queue that could not be opened is not mistaken
// for a verdict on its messages.
constexpr int kUnknown = 3;

// A message, or what stands in its place, in one state of the queue.
struct Entry {
  std::string name;
  State state;
  std::optional<QueuedMessage> message;
  std::string damage;  // why it is not a message
  int64_t age = 0;
};

// Entries come grouped by state in the order below. A file that cannot be read or decoded still
// gets an entry, so it shows in the list and counts in the check.
std::vector<Entry> Gather(const Queue& queue, int64_t now) {
  std::vector<Entry> entries;
  for (State state :
       {State::kNew, State::kSending, State::kHeld, State::kFailed}) {
    for (const std::string& name : queue.Names(state)) {
      Entry entry{name, state, std::nullopt, {}, 0};
      std::string bytes;
      // Reading and decoding both explain a failure through the same string, so an entry without a
      // message has its reason in `damage` whichever step failed.
      if (queue.Read(state, name, &bytes, &entry.damage)) {
        entry.message = DecodeMessageFile(bytes, &entry.damage);
      }
      // Without a decoded message there is no first try to count from, so the file's own time
      // stands in.
      entry.age =
          AgeSeconds(now, entry.message ? entry.message->first_tried
                                        : queue.ModifiedTime(state, name));
      entries.push_back(std::move(entry));
    }
  }
  return entries;
}

// The list keeps kSending apart from "waiting", while the check counts both as waiting.
std::string_view StateWord(State state) {
  return state == State::kNew ? "waiting" : StateName(state);
}

// Empty fields are left out: user "ann" and tag "3" with agent 5 give "user ann, tag 3 (agent 5)".
std::string Recipients(const QueuedMessage& m) {
  std::string out;
  for (const auto& [label, value] : {std::pair{"user ", &m.user},
                                     {"party ", &m.toparty},
                                     {"tag ", &m.totag}}) {
    if (value->empty()) continue;
    if (!out.empty()) out += ", ";
    out += label + *value;
  }
  if (out.empty()) out = "nobody named";
  return out + " (agent " + m.agentid + ")";
}

std::string FirstLine(std::string_view text) {
  text = text.substr(0, text.find('\n'));
  if (text.size() <= kShownTextBytes) return std::string(text);
  size_t cut = kShownTextBytes;
  // Steps back while the first byte to be dropped is a UTF-8 continuation byte, so no character is
  // split. A three-byte character at bytes 58 to 60 moves the cut from 60 to 58 and is dropped
  // whole. The index is in range because the text is longer than the limit.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
    --cut;
  }
  return std::string(text.substr(0, cut)) + "\u2026";
}

}  // namespace

// Both limits are exclusive: with `warn` 3600, an age of 3600 is still OK and 3601 is a WARNING.
// CRITICAL is tested first and depends on age alone, so held and failed messages never raise the
// status above WARNING.
CheckLine JudgeQueue(const QueueCounts& c, int64_t warn, int64_t crit) {
  int status = 0;
  if (c.waiting > 0 && c.oldest > crit) {
    status = 2;
  } else if ((c.waiting > 0 && c.oldest > warn) || c.held > 0 || c.failed > 0) {
    status = 1;
  }
  static constexpr const char* kWords[] = {"OK", "WARNING", "CRITICAL"};
  std::string line = std::string("TAVRIN-QUEUE ") + kWords[status] + ": " +
                     std::to_string(c.waiting) + " waiting";
  if (c.waiting > 0) line += " (oldest " + AgeText(c.oldest) + ")";
  // After the bar, each item is value;warn;crit;min. The counts leave both limits empty, while the
  // age carries them: 120 seconds with limits 3600 and 86400 reads "oldest=120s;3600;86400;0".
  line += ", " + std::to_string(c.held) + " held, " + std::to_string(c.failed) +
          " failed | waiting=" + std::to_string(c.waiting) +
          ";;;0 held=" + std::to_string(c.held) +
          ";;;0 failed=" + std::to_string(c.failed) +
          ";;;0 oldest=" + std::to_string(c.waiting > 0 ? c.oldest : 0) + "s;" +
          std::to_string(warn) + ";" + std::to_string(crit) + ";0";
  return {status, line};
}

// A queue that cannot be opened makes the exit status a failure, but the others are still listed.
// The lines are gathered first and written in one go at the end.
int ListQueue(const Reporter& reporter) {
  const std::vector<UserQueue> queues = OpenUserQueues();
  int status = 0;
  std::string out;
  for (const UserQueue& found : queues) {
    if (!found.queue) {
      reporter.Report("tavrin-queue: cannot list the queue: " + found.refusal);
      status = kExitFailed;
      continue;
    }
    const std::vector<Entry> entries = Gather(*found.queue, std::time(nullptr));
    // The IDs are the queue's own: with more than one, each says whose.
    if (queues.size() > 1 && !entries.empty()) {
      out += reporter.Format(found.path + ":", "");
    }
    for (const Entry& e : entries) {
      std::string line = e.name + " " + std::string(StateWord(e.state)) + " " +
                         AgeText(e.age) + " ago";
      if (e.message) {
        line += ", to " + Recipients(*e.message) + ": " +
                FirstLine(e.message->text);
      } else {
        line += ": not a message (" + e.damage + ")";
      }
      out += reporter.Format(line, "");
      if (e.state == State::kHeld || e.state == State::kFailed) {
        const std::string reason = found.queue->Reason(e.state, e.name);
        if (!reason.empty()) {
          out +=
              reporter.Format("  " + reason.substr(0, reason.find('\n')), "");
        }
      }
    }
  }
  std::string why;
  if (!WriteAll(STDOUT_FILENO, out, &why)) {
    reporter.Report("tavrin-queue: cannot write the list: " + why);
    return kExitFailed;
  }
  return status;
}

int CheckQueue(int64_t warn, int64_t crit, const Reporter& reporter) {
  QueueCounts counts;
  std::string refusal;
  for (const UserQueue& found : OpenUserQueues()) {
    if (!found.queue) {
      // The plugin has one line to print, so only the first refusal is kept. The loop goes on, but
      // any refusal overrides the counts below.
      if (refusal.empty()) refusal = found.refusal;
      continue;
    }
    for (const Entry& e : Gather(*found.queue, std::time(nullptr))) {
      if (e.state == State::kHeld) {
        ++counts.held;
      } else if (e.state == State::kFailed) {
        ++counts.failed;
      } else {
        // Takes in kNew and kSending, and files that did not decode, whose age is that of the
        // file.
        ++counts.waiting;
        counts.oldest = std::max(counts.oldest, e.age);
      }
    }
  }
  // A queue that cannot be looked at may hold what the others do not show.
  const CheckLine check =
      refusal.empty() ? JudgeQueue(counts, warn, crit)
                      : CheckLine{kUnknown, "TAVRIN-QUEUE UNKNOWN: " + refusal};
  // The plugin's one line goes to standard output, where the monitoring
  // system reads it.
  WriteAll(STDOUT_FILENO, reporter.Format(check.line, ""));
  return check.status;
}

namespace {

// Compares whole names with the queue's own listing, so ForgetMessage calls Remove only with a
// name that the queue itself gave.
bool Holds(const Queue& queue, State state, const std::string& id) {
  const std::vector<std::string> names = queue.Names(state);
  return std::find(names.begin(), names.end(), id) != names.end();
}

// " and "-joined, for a line.
std::string Joined(const std::vector<std::string>& items,
                   const std::string& word) {
  std::string text;
  for (const std::string& item : items) {
    text += (text.empty() ? "" : " " + word + " ") + item;
  }
  return text;
}

}  // namespace

// Searches all the queues before it changes anything, and removes only when there is exactly one
// match.
int ForgetMessage(const std::string& name, const Reporter& reporter) {
  std::vector<UserQueue> queues = OpenUserQueues();
  // "DIR/ID" names the message in one of the user's queues, where another
  // holds the same ID.
  std::string id = name;
  std::string only;
  // Splits at the last slash, as DIR has slashes of its own: "/q/a/17" gives "/q/a" and "17". With
  // nothing before the slash, `only` stays empty and every queue is searched.
  if (const size_t slash = name.rfind('/'); slash != std::string::npos) {
    only = name.substr(0, slash);
    id = name.substr(slash + 1);
  }
  std::vector<std::string> looked;  // the queues looked in
  // Points into `queues`, which must not grow or shrink while these are in use.
  std::vector<std::pair<Queue*, State>> found;
  bool waits = false;
  for (UserQueue& q : queues) {
    // The directory is compared as text, so it has to be spelled just as the queue's path is.
    if (!only.empty() && q.path != only) continue;
    if (!q.queue) {
      reporter.Report("tavrin-queue: cannot look for " + id + ": " + q.refusal);
      continue;
    }
    looked.push_back(q.path);
    for (State state : {State::kHeld, State::kFailed}) {
      if (Holds(*q.queue, state, id)) found.emplace_back(&*q.queue, state);
    }
    // A waiting copy is noted only to explain a failure. It does not stop a held or failed message
    // with the same ID in another queue from being forgotten.
    for (State state : {State::kNew, State::kSending}) {
      waits = waits || Holds(*q.queue, state, id);
    }
  }
  if (found.size() > 1) {
    std::vector<std::string> names;
    for (const auto& [queue, state] : found) {
      names.push_back(queue->path() + "/" + id);
    }
    reporter.Report("tavrin-queue: " + id + " is in more than one queue: " +
                    "name the one to forget, " + Joined(names, "or"));
    return kExitFailed;
  }
  if (found.size() == 1) {
    const auto [queue, state] = found.front();
    std::string why;
    if (!queue->Remove(state, id, &why)) {
      reporter.Report("tavrin-queue: cannot forget " + id + ": " + why);
      return kExitFailed;
    }
    WriteAll(STDOUT_FILENO,
             reporter.Format("tavrin-queue: forgot " + id + ", which was " +
                                 std::string(StateName(state)),
                             ""));
    return 0;
  }
  if (waits) {
    reporter.Report("tavrin-queue: " + id +
                    " waits to be sent: only a held or failed message is "
                    "forgotten");
  } else if (looked.empty() && only.empty()) {
    reporter.Report("tavrin-queue: cannot forget " + id +
                    ": there is no queue");
  } else if (looked.empty()) {
    reporter.Report("tavrin-queue: cannot forget " + name + ": " + only +
                    " is none of the queues");
  } else {
    reporter.Report("tavrin-queue: no held or failed message " + id + " in " +
                    Joined(looked, "or"));
  }
  // Whichever line was reported above, nothing has been removed on this path.
  return kExitFailed;
}

}  // namespace tavrin
