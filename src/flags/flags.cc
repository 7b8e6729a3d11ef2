/*
 * Registers options with the strings they fill, then walks the arguments once, writing each value
 * straight to its target. Parse clears its error, remaining arguments and value list at the start
 * of each call, but not the targets: values taken before an error or a help request stay there.
 */
#include "flags/flags.h"

#include <algorithm>

namespace tavrin {

void FlagSet::String(std::string name, std::string help, std::string* target) {
  flags_.push_back(Flag{std::move(name), std::move(help), target});
}

void FlagSet::Unlisted(std::string name, std::string* target) {
  flags_.push_back(Flag{std::move(name), "", target, /*listed=*/false});
}

const FlagSet::Flag* FlagSet::Find(std::string_view name) const {
  for (const Flag& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string_view>& args) {
  error_.clear();
  rest_.clear();
  values_.clear();
  size_t i = 0;
  while (i < args.size()) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // not an option: stop
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the options and is consumed
        ++i;
        break;
      }
    }
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      error_ = "bad flag syntax: " + std::string(arg);
      return Outcome::kError;
    }
    ++i;

    // "=" splits name and value, but never as the name's first character.
    bool has_value = false;
    std::string_view value;
    // For "-a=b=c" the name is a and the value b=c; "-a=" gives an empty value and does not take
    // the next argument.
    size_t eq = name.find('=', 1);
    if (eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }

    const Flag* flag = Find(name);
    if (flag == nullptr) {
      if (name == "help" || name == "h") return Outcome::kHelp;
      if (name == "version") return Outcome::kVersion;
      error_ = "flag provided but not defined: -" + std::string(name);
      return Outcome::kError;
    }
    if (!has_value) {
      if (i == args.size()) {
        error_ = "flag needs an argument: -" + std::string(name);
        return Outcome::kError;
      }
      // The next argument is the value whatever it looks like: in "-a -b", a receives "-b".
      value = args[i++];
    }
    flag->target->assign(value);
    // Both halves are views: the name lies in flags_, so registering another option can invalidate
    // it, and the value lies in the caller's argument text.
    values_.emplace_back(flag->name, value);
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome::kOk;
}

std::string FlagSet::Usage(std::string_view program) const {
  // Pointers are sorted instead of the options, so flags_ keeps the registration order by which
  // Find picks the first of two equal names.
  std::vector<const Flag*> sorted;
  sorted.reserve(flags_.size());
  for (const Flag& f : flags_) {
    if (f.listed) sorted.push_back(&f);
  }
  std::sort(sorted.begin(), sorted.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::string out = "Usage of ";
  out += program;
  out += ":\n";
  for (const Flag* f : sorted) {
    out += "  -" + f->name + " string\n";
    out += "    \t" + f->help + "\n";
  }
  return out;
}

}  // namespace tavrin
