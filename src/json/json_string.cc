/*
 * Escapes text in one pass, copying unchanged bytes in runs: `i` scans ahead, `run` marks where
 * the uncopied stretch begins, and `flush` appends what lies between. Each escape first flushes
 * that stretch, then moves `run` past the input it replaced.
 */
#include "json/json_string.h"

#include "text/utf8.h"

namespace tavrin {

void AppendJsonString(std::string* out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out->push_back('"');
  size_t i = 0;
  size_t run = 0;  // start of the pending run of bytes copied unchanged
  const auto flush = [&](size_t end) { out->append(text, run, end - run); };
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      size_t len = Utf8SequenceLength(text, i);
      if (len == 0) {
        flush(i);
        out->append("\\ufffd");
        run = ++i;
      } else if (len == 3 && c == 0xE2 && text[i + 1] == '\x80' &&
                 (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
        flush(i);
        out->append(text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029");
        run = i += 3;
      } else {
        i += len;
      }
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' &&
        c != '&') {
      ++i;
      continue;
    }
    flush(i);
    switch (c) {
      case '"':
        out->append("\\\"");
        break;
      case '\\':
        out->append("\\\\");
        break;
      case '\n':
        out->append("\\n");
        break;
      case '\r':
        out->append("\\r");
        break;
      case '\t':
        out->append("\\t");
        break;
      default:
        out->append("\\u00");
        out->push_back(kHex[c >> 4]);
        out->push_back(kHex[c & 0xF]);
    }
    run = ++i;
  }
  flush(i);
  out->push_back('"');
}

}  // namespace tavrin
