// Fuzzes the JSON string writer and the message encoder. The input is the
// text to write; split at NUL bytes it also gives the message's members.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_util.h"
#include "json/json_string.h"
#include "message/message.h"

namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// What must never stand raw in the output, so that it can be put inside an
// HTML script block or a JavaScript string: the characters < > &, control
// characters, and U+2028 and U+2029.
void CheckSafe(std::string_view out) {
  for (size_t i = 0; i < out.size(); ++i) {
    const auto c = static_cast<unsigned char>(out[i]);
    FUZZ_CHECK(c >= 0x20 && c != '<' && c != '>' && c != '&',
               "raw byte " + std::to_string(c) + " at " + std::to_string(i) +
                   " of " + fuzz::Quote(out));
    FUZZ_CHECK(!(c == 0xE2 && out.substr(i + 1, 1) == "\x80" &&
                 (out.substr(i + 2, 1) == "\xA8" ||
                  out.substr(i + 2, 1) == "\xA9")),
               "raw U+2028 or U+2029 in " + fuzz::Quote(out));
  }
}

void CheckString(std::string_view text) {
  std::string out = "x";  // appends: what is there stays
  tavrin::AppendJsonString(&out, text);
  FUZZ_CHECK(out.size() >= 3 && out[0] == 'x', fuzz::Quote(out));
  const std::string_view written = std::string_view(out).substr(1);
  CheckSafe(written);
  const Json parsed = Json::parse(written, nullptr, /*allow_exceptions=*/false);
  FUZZ_CHECK(parsed.is_string(),
             "not a JSON string: " + fuzz::Quote(written));
  FUZZ_CHECK(parsed.get<std::string>() == fuzz::Scrub(text),
             fuzz::Quote(written) + " reads back as " +
                 fuzz::Quote(parsed.get<std::string>()) + ", want " +
                 fuzz::Quote(fuzz::Scrub(text)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  CheckString(input);

  // The message: up to five NUL-separated members, the text taking the rest.
  std::vector<std::string_view> parts = fuzz::SplitAtNul(input);
  std::string fields[5];
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string& f = fields[i < 4 ? i : 4];
    if (i > 4) f.push_back('\0');
    f.append(parts[i]);
  }
  tavrin::SendMessage m;
  m.Touser = fields[0];
  m.Toparty = fields[1];
  m.Totag = fields[2];
  m.Msgtype = "text";
  m.Agentid = fields[3];
  m.Text.Content = fields[4];
  const std::string out = tavrin::EncodeSendMessage(m);
  CheckSafe(out);

  const OrderedJson parsed =
      OrderedJson::parse(out, nullptr, /*allow_exceptions=*/false);
  FUZZ_CHECK(parsed.is_object(), "not a JSON object: " + fuzz::Quote(out));
  const OrderedJson want = {
      {"touser", fuzz::Scrub(m.Touser)},
      {"toparty", fuzz::Scrub(m.Toparty)},
      {"totag", fuzz::Scrub(m.Totag)},
      {"msgtype", "text"},
      {"agentid", fuzz::Scrub(m.Agentid)},
      {"text", {{"content", fuzz::Scrub(m.Text.Content)}}},
  };
  // ordered_json compares members in order, so this checks the order too.
  FUZZ_CHECK(parsed == want, fuzz::Quote(out) + " reads back as " +
                                 parsed.dump(-1, ' ', false,
                                             Json::error_handler_t::replace));
  return 0;
}
