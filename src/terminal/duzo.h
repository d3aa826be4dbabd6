#pragma once
// The terminal of the outside duzo eBPF tool ("duzo"): a program of the
// project, a bundle of the operator's files, or the tool's console, run as
// the unprivileged user "duzo", signed in with a key when one is needed.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "broker/catalog.h"
#include "keybroker/hooks.h"
#include "terminal/relay.h"

namespace quorvance::terminal {

// Where the project's own programs are found: the reference of a program
// is this prefix and its name.
inline constexpr std::string_view kDuzoProgramPrefix = "duzo-project/programs/";

using DuzoKeyFetch = std::function<base::Result<std::string>(const base::Context&, std::string_view peer_key)>;

// The given key trimmed; else the vault's "duzo" key for a 32-byte peer key
// when fetch is given; else an error saying none is configured.
base::Result<std::string> SelectDuzoKey(const base::Context& ctx, std::string_view given, std::string_view peer_key,
                                        const DuzoKeyFetch& fetch);

// Signs the user in with the key unless `duzo whoami` already succeeds.
base::Status EnsureDuzoLogin(const base::Context& ctx, const std::string& key, const std::string& home);

// The shell line of the tool's console, for the user's home.
std::string DuzoConsoleLine(const std::string& home);

struct DuzoDeps {
  std::shared_ptr<broker::SessionCatalog> catalog;          // null: nothing is catalogued
  std::shared_ptr<transport::listener::OwnerTable> owners;  // null: no owners kept
  // The key hooks; null: keybroker::CurrentHooks.
  std::function<std::shared_ptr<const keybroker::Hooks>()> hooks;
  std::function<std::vector<std::string>()> base_env;  // null: InheritedEnvironment
};

KindOpener DuzoOpener(DuzoDeps deps);

}  // namespace quorvance::terminal
