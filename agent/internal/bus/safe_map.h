#pragma once
// A string-keyed map guarded by a reader/writer lock: any number of concurrent Load calls,
// exclusive Store and Delete.

#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

namespace agent::bus {

template <class V>
class SafeMap {
 public:
  // The value and true, or the zero value and false when the key is absent.
  std::pair<V, bool> Load(const std::string& key) const {
    std::shared_lock lk(pMu);
    auto it = data.find(key);
    if (it == data.end()) return {V{}, false};
    return {it->second, true};
  }

  void Store(const std::string& key, V value) {
    std::unique_lock lk(pMu);
    data.insert_or_assign(key, std::move(value));
  }

  void Delete(const std::string& key) {
    std::unique_lock lk(pMu);
    data.erase(key);
  }

 private:
  std::map<std::string, V> data;
  mutable std::shared_mutex pMu;
};

}  // namespace agent::bus
