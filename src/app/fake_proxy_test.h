#pragma once
// An in-memory proxy key store for the shell's tests.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <variant>

#include "app/sysproxy.h"

namespace brae::app::testing {

// Thrown by a write when the store's writesBeforeDeath runs out.
struct ProcessDied {};

// The values of one key; keys opened by the backend all see the same store.
struct ProxyStore {
  std::mutex mu;
  std::map<std::string, std::variant<std::uint32_t, std::string>> values;
  std::set<std::string> failingWrites;  // value names whose writes fail
  bool openFails = false;
  int writes = 0;
  // When not negative: writes left before the process "dies" (the write throws ProcessDied
  // instead of happening), for tests of an end at any point.
  int writesBeforeDeath = -1;
  int refreshes = 0;

  std::optional<std::uint32_t> dword(const std::string& name) {
    std::lock_guard lock(mu);
    const auto found = values.find(name);
    if (found == values.end() || !std::holds_alternative<std::uint32_t>(found->second)) return std::nullopt;
    return std::get<std::uint32_t>(found->second);
  }
  std::optional<std::string> text(const std::string& name) {
    std::lock_guard lock(mu);
    const auto found = values.find(name);
    if (found == values.end() || !std::holds_alternative<std::string>(found->second)) return std::nullopt;
    return std::get<std::string>(found->second);
  }
};

class FakeProxyKey final : public winProxyKey {
 public:
  explicit FakeProxyKey(std::shared_ptr<ProxyStore> store) : store_(std::move(store)) {}

  base::Result<std::uint64_t> GetIntegerValue(const std::string& name) override {
    std::lock_guard lock(store_->mu);
    const auto found = store_->values.find(name);
    if (found == store_->values.end()) return base::Error("fake: no value");
    if (!std::holds_alternative<std::uint32_t>(found->second)) return base::Error("fake: not an integer");
    return std::uint64_t{std::get<std::uint32_t>(found->second)};
  }
  base::Result<std::string> GetStringValue(const std::string& name) override {
    std::lock_guard lock(store_->mu);
    const auto found = store_->values.find(name);
    if (found == store_->values.end()) return base::Error("fake: no value");
    if (!std::holds_alternative<std::string>(found->second)) return base::Error("fake: not a string");
    return std::get<std::string>(found->second);
  }
  base::Error SetDWordValue(const std::string& name, std::uint32_t value) override { return put(name, value); }
  base::Error SetStringValue(const std::string& name, const std::string& value) override { return put(name, value); }
  base::Error DeleteValue(const std::string& name) override {
    std::lock_guard lock(store_->mu);
    dieIfDue();
    ++store_->writes;
    if (store_->failingWrites.count(name) != 0) return base::Error("fake: write refused");
    return store_->values.erase(name) == 1 ? base::Error() : base::Error("fake: no value");
  }

 private:
  base::Error put(const std::string& name, std::variant<std::uint32_t, std::string> value) {
    std::lock_guard lock(store_->mu);
    dieIfDue();
    ++store_->writes;
    if (store_->failingWrites.count(name) != 0) return base::Error("fake: write refused");
    store_->values[name] = std::move(value);
    return {};
  }
  void dieIfDue() {
    if (store_->writesBeforeDeath == 0) throw ProcessDied{};
    if (store_->writesBeforeDeath > 0) --store_->writesBeforeDeath;
  }

  std::shared_ptr<ProxyStore> store_;
};

inline ProxyBackend fakeProxyBackend(const std::shared_ptr<ProxyStore>& store, std::filesystem::path backup) {
  return {[store]() -> base::Result<std::unique_ptr<winProxyKey>> {
            if (store->openFails) return base::Error("fake: cannot open the key");
            std::unique_ptr<winProxyKey> key = std::make_unique<FakeProxyKey>(store);
            return key;
          },
          [store] {
            std::lock_guard lock(store->mu);
            ++store->refreshes;
          },
          std::move(backup)};
}

}  // namespace brae::app::testing
