/*
 * Turns command-line arguments into writes to variables the caller owns. Registration stores a
 * pointer or a callback for an option along with the default text for the usage; Parse then walks
 * the arguments, looks up the name and passes the value to set, which converts it by kind. Options
 * must therefore be registered before Parse, and their targets must still exist while it runs.
 * Parsing stops at the first error, and options handled before it keep their new values.
 */
#include "base/flags.h"

#include <charconv>

#include "base/strings.h"

namespace base {

Result<int64_t> ParseFlagInt(std::string_view text, IntRange range) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars stops at the first character it can't use, so "1.5" yields 1 with end short of the
  // text, and the last check refuses it. A number beyond int64_t sets ec and so gets this same
  // message rather than the range one.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size())
    return Fail("not an integer");
  if (v < range.Min || v > range.Max) return Fail(Errorf("want {} to {}", range.Min, range.Max));
  return v;
}

void FlagSet::String(std::string name, std::string* target, std::string usage) {
  flags.push_back({.Name = std::move(name),
                   .Type = Kind::KindString,
                   .Target = target,
                   .Usage = std::move(usage),
                   .Default = *target,
                   .ValueName = "string"});
}

void FlagSet::Int(std::string name, int* target, std::string usage, IntRange range) {
  // The starting value is not checked against range: 0 with a Min of 1 stays in place until the
  // option is given. An empty Default makes Entries leave the default out.
  flags.push_back({.Name = std::move(name),
                   .Type = Kind::KindInt,
                   .Target = target,
                   .Usage = std::move(usage),
                   .Default = *target == 0 ? "" : std::to_string(*target),
                   .ValueName = "int",
                   .Range = range});
}

void FlagSet::Bool(std::string name, bool* target, std::string usage) {
  flags.push_back({.Name = std::move(name),
                   .Type = Kind::KindBool,
                   .Target = target,
                   .Usage = std::move(usage),
                   .Default = *target ? "true" : ""});
}

void FlagSet::Func(std::string name, std::string usage, std::function<Status(std::string_view)> set,
                   std::string defaultText) {
  flags.push_back({.Name = std::move(name),
                   .Type = Kind::KindFunc,
                   .Target = nullptr,
                   .Usage = std::move(usage),
                   .Default = std::move(defaultText),
                   .ValueName = "value",
                   .Set = std::move(set)});
}

void FlagSet::SetValueName(std::string_view name, std::string valueName) {
  // A name that is not registered yet is ignored without an error, so call this after the
  // registration.
  if (Flag* f = find(name)) f->ValueName = std::move(valueName);
}

FlagSet::Flag* FlagSet::find(std::string_view name) {
  for (auto& f : flags) {
    // The pointer goes into flags, whose growth can move the elements, so don't keep it across a
    // registration. Of two options with the same name, the first registered wins.
    if (f.Name == name) return &f;
  }
  return nullptr;
}

Status FlagSet::set(Flag& f, std::string_view value) {
  auto invalid = [&](const Error& why) {
    return Fail(Errorf("invalid value {} for flag -{}: {}", Quote(value), f.Name, why.Message()));
  };
  switch (f.Type) {
    case Kind::KindString:
      *static_cast<std::string*>(f.Target) = std::string(value);
      return {};
    case Kind::KindInt: {
      auto v = ParseFlagInt(value, f.Range);
      if (!v) return invalid(v.error());
      *static_cast<int*>(f.Target) = static_cast<int>(*v);
      return {};
    }
    case Kind::KindBool:
      // Exact spellings only: "tRue" falls through both lists to the parse error.
      for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
        if (value == t) {
          *static_cast<bool*>(f.Target) = true;
          return {};
        }
      }
      for (std::string_view t : {"0", "f", "F", "false", "FALSE", "False"}) {
        if (value == t) {
          *static_cast<bool*>(f.Target) = false;
          return {};
        }
      }
      return Fail(Errorf("invalid boolean value {} for -{}: parse error", Quote(value), f.Name));
    case Kind::KindFunc:
      if (auto st = f.Set(value); !st) return invalid(st.error());
      return {};
  }
  return {};
}

Status FlagSet::Parse(const std::vector<std::string>& args) {
  rest.clear();
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') {
      rest.emplace_back(arg);
      continue;
    }
    if (arg == "--") {
      rest.insert(rest.end(), args.begin() + static_cast<long>(i) + 1, args.end());
      break;
    }
    // "---x" loses two dashes and leaves "-x", which the syntax check below refuses.
    arg.remove_prefix(arg[1] == '-' ? 2 : 1);
    std::string_view name = arg, value;
    bool hasValue = false;
    if (auto eq = arg.find('='); eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      hasValue = true;
    }
    if (name.empty() || name[0] == '-' || name[0] == '=')
      return Fail(Errorf("bad flag syntax: {}", args[i]));
    if (name == "h" || name == "help") return Fail(Error(ErrHelp));
    Flag* f = find(name);
    if (!f) return Fail(Errorf("flag provided but not defined: -{}", name));
    // A bare boolean doesn't take the next argument: in "-json false" the "false" ends up in rest.
    if (f->Type == Kind::KindBool && !hasValue) {
      *static_cast<bool*>(f->Target) = true;
      continue;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) return Fail(Errorf("flag needs an argument: -{}", name));
      // Taken whatever it looks like, so "-fps -5" gives -5 rather than an option named 5.
      value = args[++i];
    }
    if (auto st = set(*f, value); !st) return st;
  }
  return {};
}

std::string FlagSet::Usage() const {
  return "Usage of " + program + ":\n" + Entries();
}

std::string FlagSet::Entries() const {
  std::string out;
  for (const auto& f : flags) {
    out += "  -" + f.Name;
    if (!f.ValueName.empty()) out += " " + f.ValueName;
    out += "\n    \t" + f.Usage;
    if (!f.Default.empty()) {
      out += f.Type == Kind::KindString ? " (default " + Quote(f.Default) + ")"
                                        : " (default " + f.Default + ")";
    }
    out += "\n";
  }
  return out;
}

}  // namespace base
