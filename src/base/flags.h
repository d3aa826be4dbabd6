#pragma once
// Command flags: "-name", "--name", "-name=value" or "-name value"; parsing
// stops at the first argument that is not a flag, or after "--".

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

  // Parses; kErrHelp for -h/-help when no such flag is defined.
  Status Parse(const std::vector<std::string>& args);
  // Parses, and on failure prints the error and usage on standard error and
  // exits 2 (exit 0 for help).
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
};

}  // namespace quorvance::base
