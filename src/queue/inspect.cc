#include "queue/inspect.h"

#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <optional>
#include <vector>

#include "common/report.h"
#include "common/exit_status.h"
#include "platform/fs.h"
#include "queue/age.h"
#include "queue/message_file.h"
#include "queue/store.h"

namespace tavrin {

namespace {

// The most of a text's first line that -list shows.
constexpr size_t kShownTextBytes = 60;

constexpr int kUnknown = 3;

// A message, or what stands in its place, in one state of the queue.
struct Entry {
  std::string name;
  State state;
  std::optional<QueuedMessage> message;
  std::string damage;  // why it is not a message
  int64_t age = 0;
};

std::vector<Entry> Gather(const Queue& queue, int64_t now) {
  std::vector<Entry> entries;
  for (State state :
       {State::kNew, State::kSending, State::kHeld, State::kFailed}) {
    for (const std::string& name : queue.Names(state)) {
      Entry entry{name, state, std::nullopt, {}, 0};
      std::string bytes;
      if (queue.Read(state, name, &bytes, &entry.damage)) {
        entry.message = DecodeMessageFile(bytes, &entry.damage);
      }
      entry.age = AgeSeconds(now, entry.message
                                      ? entry.message->first_tried
                                      : queue.ModifiedTime(state, name));
      entries.push_back(std::move(entry));
    }
  }
  return entries;
}

std::string_view StateWord(State state) {
  return state == State::kNew ? "waiting" : StateName(state);
}

std::string Recipients(const QueuedMessage& m) {
  std::string out;
  for (const auto& [label, value] :
       {std::pair{"user ", &m.user}, {"party ", &m.toparty},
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
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
    --cut;
  }
  return std::string(text.substr(0, cut)) + "\u2026";
}

// Opens the queue for a look; `*why` says why it cannot be had (empty:
// there is none yet).
std::optional<Queue> Look(std::string* why) {
  return OpenUserQueue(/*create=*/false, why);
}

}  // namespace

CheckLine JudgeQueue(const QueueCounts& c, int64_t warn, int64_t crit) {
  int status = 0;
  if (c.waiting > 0 && c.oldest > crit) {
    status = 2;
  } else if ((c.waiting > 0 && c.oldest > warn) || c.held > 0 ||
             c.failed > 0) {
    status = 1;
  }
  static constexpr const char* kWords[] = {"OK", "WARNING", "CRITICAL"};
  std::string line = std::string("TAVRIN-QUEUE ") + kWords[status] + ": " +
                     std::to_string(c.waiting) + " waiting";
  if (c.waiting > 0) line += " (oldest " + AgeText(c.oldest) + ")";
  line += ", " + std::to_string(c.held) + " held, " +
          std::to_string(c.failed) + " failed | waiting=" +
          std::to_string(c.waiting) + ";;;0 held=" + std::to_string(c.held) +
          ";;;0 failed=" + std::to_string(c.failed) +
          ";;;0 oldest=" + std::to_string(c.waiting > 0 ? c.oldest : 0) +
          "s;" + std::to_string(warn) + ";" + std::to_string(crit) + ";0";
  return {status, line};
}

int ListQueue() {
  Reporter reporter;
  std::string why;
  std::optional<Queue> queue = Look(&why);
  if (!queue) {
    if (why.empty()) return 0;
    reporter.Report("tavrin-queue: cannot list the queue: " + why);
    return kExitFailed;
  }
  std::string out;
  for (const Entry& e : Gather(*queue, std::time(nullptr))) {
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
      const std::string reason = queue->Reason(e.state, e.name);
      if (!reason.empty()) {
        out += reporter.Format("  " + reason.substr(0, reason.find('\n')), "");
      }
    }
  }
  if (!WriteAll(STDOUT_FILENO, out, &why)) {
    reporter.Report("tavrin-queue: cannot write the list: " + why);
    return kExitFailed;
  }
  return 0;
}

int CheckQueue(int64_t warn, int64_t crit) {
  Reporter reporter;
  std::string why;
  std::optional<Queue> queue = Look(&why);
  QueueCounts counts;
  CheckLine check{0, {}};
  if (!queue && !why.empty()) {
    check = {kUnknown, "TAVRIN-QUEUE UNKNOWN: " + why};
  } else {
    if (queue) {
      for (const Entry& e : Gather(*queue, std::time(nullptr))) {
        if (e.state == State::kHeld) {
          ++counts.held;
        } else if (e.state == State::kFailed) {
          ++counts.failed;
        } else {
          ++counts.waiting;
          counts.oldest = std::max(counts.oldest, e.age);
        }
      }
    }
    check = JudgeQueue(counts, warn, crit);
  }
  // The plugin's one line goes to standard output, where the monitoring
  // system reads it.
  WriteAll(STDOUT_FILENO, reporter.Format(check.line, ""));
  return check.status;
}

int ForgetMessage(const std::string& id) {
  Reporter reporter;
  std::string why;
  std::optional<Queue> queue = Look(&why);
  if (!queue) {
    reporter.Report("tavrin-queue: cannot forget " + id + ": " +
                    (why.empty() ? "there is no queue" : why));
    return kExitFailed;
  }
  for (State state : {State::kHeld, State::kFailed}) {
    const std::vector<std::string> names = queue->Names(state);
    if (std::find(names.begin(), names.end(), id) == names.end()) continue;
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
  for (State state : {State::kNew, State::kSending}) {
    const std::vector<std::string> names = queue->Names(state);
    if (std::find(names.begin(), names.end(), id) != names.end()) {
      reporter.Report("tavrin-queue: " + id +
                      " waits to be sent: only a held or failed message is "
                      "forgotten");
      return kExitFailed;
    }
  }
  reporter.Report("tavrin-queue: no held or failed message " + id + " in " +
                  queue->path());
  return kExitFailed;
}

}  // namespace tavrin
