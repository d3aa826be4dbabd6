#pragma once
// Command flags: "-name", "--name", "-name=value" or "-name value". Flags
// may come before, between or after the positional arguments; "--" ends the
// flags. A command whose positional arguments start another command line
// (`run`) stops at the first one instead (SetInterspersed(false)).

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"

namespace quorvance::base {

inline constexpr Sentinel kErrHelp{"flag: help requested"};

class FlagSet {
 public:
  // name is the command path printed in messages: "quorvance serve".
  explicit FlagSet(std::string name);

  void Bool(bool* p, std::string_view name, bool def, std::string_view usage);
  void String(std::string* p, std::string_view name, std::string_view def, std::string_view usage);
  void Int(int64_t* p, std::string_view name, int64_t def, std::string_view usage);
  void Int(int* p, std::string_view name, int def, std::string_view usage);
  void Duration(base::Duration* p, std::string_view name, base::Duration def, std::string_view usage);
  // A repeatable flag: each use appends one entry; printed joined with ",".
  void StringList(std::vector<std::string>* p, std::string_view name, std::string_view usage);
  // A flag handled by fn; `type` names the value in the usage (empty for
  // bool-like flags that take no value).
  void Func(std::string_view name, std::string_view type, std::string_view usage,
            std::function<Status(std::string_view)> fn, bool is_bool = false);

  // Whether flags after the first positional argument are parsed (default
  // true); false keeps every word from the first positional one on as is.
  void SetInterspersed(bool on) { interspersed_ = on; }

  // Parses; kErrHelp for -h/-help when no such flag is defined.
  Status Parse(const std::vector<std::string>& args);
  // Parses; help prints the usage on standard output and exits 0, any other
  // failure prints the error and usage on standard error and exits 2.
  void ParseOrExit(const std::vector<std::string>& args);

  const std::vector<std::string>& Args() const { return rest_; }
  bool IsSet(std::string_view name) const;
  const std::string& Name() const { return name_; }

  // "Usage of <name>:" and the flag defaults; a custom usage replaces it.
  std::string Usage() const;
  void SetUsage(std::function<std::string()> fn) { usage_ = std::move(fn); }
  std::string Defaults() const;

 private:
  struct Flag {
    std::string name, usage, type, def_text;
    bool is_bool = false;
    bool zero_default = true;
    bool quote_default = false;
    std::function<Status(std::string_view)> set;
  };
  void add(Flag f);
  std::string name_;
  std::map<std::string, Flag, std::less<>> flags_;
  std::map<std::string, bool, std::less<>> set_;
  std::vector<std::string> rest_;
  std::function<std::string()> usage_;
  bool interspersed_ = true;
};

}  // namespace quorvance::base
