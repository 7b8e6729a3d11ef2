#include "common/report.h"

#include <unistd.h>

#include "platform/fs.h"
#include "text/utf8.h"

namespace tavrin {

namespace {

// `text` with every control character a terminal acts on shown in
// letters: the C0 controls and DEL as \xNN; the C1 controls (U+0080 to
// U+009F) as \u00NN where they are UTF-8, and as \xNN where they stand as
// a byte of their own outside valid UTF-8, which a terminal reading 8-bit
// codes takes for the same control. All other text, valid UTF-8 or not,
// is left as it is.
void AppendVisible(std::string* out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto append_code = [out](const char* prefix, unsigned c) {
    out->append(prefix);
    out->push_back(kHex[c >> 4]);
    out->push_back(kHex[c & 0xF]);
  };
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    const size_t len = c < 0x80 ? 1 : Utf8SequenceLength(text, i);
    if (len == 0) {  // a byte outside valid UTF-8
      if (c <= 0x9F) {
        append_code("\\x", c);
      } else {
        out->push_back(text[i]);
      }
      ++i;
      continue;
    }
    const char32_t code = len == 1 ? c : Utf8Decode(text, i, len);
    if (code < 0x20 || code == 0x7F) {
      append_code("\\x", static_cast<unsigned>(code));
    } else if (code >= 0x80 && code <= 0x9F) {
      append_code("\\u00", static_cast<unsigned>(code));
    } else {
      out->append(text.substr(i, len));
    }
    i += len;
  }
}

}  // namespace

void Reporter::AddSecret(std::string secret) { mask_.Add(std::move(secret)); }

void Reporter::AddSecretWord(std::string word) {
  mask_.AddWord(std::move(word));
}

Secret Reporter::Adopt(std::string text) {
  AddSecret(text);
  return Secret(std::move(text));
}

std::string Reporter::Masked(std::string_view text) const {
  return mask_.Masked(text);
}

std::string Reporter::Format(std::string_view message,
                             std::string_view cause) const {
  std::string out;
  AppendVisible(&out, Masked(message));
  out.push_back('\n');
  std::string noted;
  if (!note_.empty()) {
    noted = cause.empty() ? note_ : note_ + "; then: " + std::string(cause);
    cause = noted;
  }
  if (!cause.empty()) {
    out.append("  cause: ");
    AppendVisible(&out, Masked(cause));
    out.push_back('\n');
  }
  return out;
}

std::string RefusalLine(std::string_view what, std::string_view errcode,
                        std::string_view errmsg, const Reporter& reporter) {
  std::string line = "tavrin: " + std::string(what) +
                     " refused by the service: errcode " +
                     std::string(errcode);
  if (!errmsg.empty()) {
    std::string text = reporter.Masked(errmsg);
    if (text.size() > kShownErrmsgBytes) {
      size_t cut = kShownErrmsgBytes;
      // Back to the first byte of the sequence the limit falls in.
      while (cut > 0 &&
             (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
        --cut;
      }
      text.resize(cut);
    }
    line += ", " + text;
  }
  return line;
}

void Reporter::Report(std::string_view message, std::string_view cause) const {
  Write(Format(message, cause));
}

void Reporter::Write(std::string_view text) const {
  if (held_ != nullptr) {
    held_->append(text);
    return;
  }
  // A failure to write here leaves nowhere else to tell; the exit status
  // still shows the failure.
  WriteAll(STDERR_FILENO, text);
}

HeldReports::HeldReports(Reporter& reporter)
    : reporter_(reporter), outer_(reporter.held_) {
  reporter_.held_ = &held_;
}

HeldReports::~HeldReports() {
  reporter_.held_ = outer_;
  if (!held_.empty()) reporter_.Write(held_);
}

}  // namespace tavrin
