/*
 * Keeps telemetry adapters by name and holds one registry for the whole process to share.
 * Registering takes the lock exclusively and aborts the process on a repeated name, while lookups
 * share the lock. Publishing swaps an atomic pointer and does not touch that lock.
 */
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "telemetry/telemetry.h"
#include "telemetry/wire.h"

namespace quorvance::telemetry {

void Registry::Register(std::shared_ptr<Adapter> a) {
  std::unique_lock lock(mu_);
  auto name = a->Name();
  if (adapters_.contains(name)) {
    std::fprintf(stderr, "panic: telemetry: adapter %s registered twice\n", QuoteText(name).c_str());
    std::fflush(stderr);
    std::abort();
  }
  adapters_.emplace(std::move(name), std::move(a));
}

std::shared_ptr<Adapter> Registry::Lookup(const std::string& name) const {
  std::shared_lock lock(mu_);
  auto it = adapters_.find(name);
  return it == adapters_.end() ? nullptr : it->second;
}

std::vector<std::string> Registry::Names() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  for (const auto& [n, _] : adapters_) out.push_back(n);  // the map keeps byte order
  return out;
}

namespace {
std::atomic<std::shared_ptr<const Registry>> gPublished;
}  // namespace

void Publish(std::shared_ptr<const Registry> r) { gPublished.store(std::move(r)); }
// Null until something is published; the returned pointer keeps its registry alive after a later
// Publish.
std::shared_ptr<const Registry> Published() { return gPublished.load(); }

}  // namespace quorvance::telemetry
