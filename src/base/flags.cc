#include "base/flags.h"

#include <charconv>

#include "base/strings.h"

namespace base {

void FlagSet::String(std::string name, std::string* target, std::string usage) {
  flags.push_back({std::move(name), Kind::String, target, std::move(usage), *target});
}

void FlagSet::Int(std::string name, int* target, std::string usage) {
  flags.push_back({std::move(name), Kind::Int, target, std::move(usage), std::to_string(*target)});
}

void FlagSet::Bool(std::string name, bool* target, std::string usage) {
  flags.push_back(
      {std::move(name), Kind::Bool, target, std::move(usage), *target ? "true" : "false"});
}

FlagSet::Flag* FlagSet::find(std::string_view name) {
  for (auto& f : flags) {
    if (f.Name == name) return &f;
  }
  return nullptr;
}

Status FlagSet::set(Flag& f, std::string_view value) {
  switch (f.Type) {
    case Kind::String:
      *static_cast<std::string*>(f.Target) = std::string(value);
      return {};
    case Kind::Int: {
      int v = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
      if (ec != std::errc() || end != value.data() + value.size()) {
        return Fail(Errorf("invalid value {} for flag -{}: parse error", Quote(value), f.Name));
      }
      *static_cast<int*>(f.Target) = v;
      return {};
    }
    case Kind::Bool:
      if (value == "true" || value == "1") {
        *static_cast<bool*>(f.Target) = true;
      } else if (value == "false" || value == "0") {
        *static_cast<bool*>(f.Target) = false;
      } else {
        return Fail(Errorf("invalid boolean value {} for -{}: parse error", Quote(value), f.Name));
      }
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
    if (f->Type == Kind::Bool && !hasValue) {
      *static_cast<bool*>(f->Target) = true;
      continue;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) return Fail(Errorf("flag needs an argument: -{}", name));
      value = args[++i];
    }
    if (auto st = set(*f, value); !st) return st;
  }
  return {};
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + program + ":\n";
  for (const auto& f : flags) {
    out += "  -" + f.Name;
    if (f.Type == Kind::String) out += " string";
    if (f.Type == Kind::Int) out += " int";
    out += "\n    \t" + f.Usage;
    bool zero = f.Default.empty() || (f.Type == Kind::Int && f.Default == "0") ||
                (f.Type == Kind::Bool && f.Default == "false");
    if (!zero)
      out += f.Type == Kind::String ? " (default " + Quote(f.Default) + ")"
                                    : " (default " + f.Default + ")";
    out += "\n";
  }
  return out;
}

}  // namespace base
