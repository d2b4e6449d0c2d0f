#pragma once
// The key-value store: the table `kv` of `state.db`, one connection behind
// one lock, kept for the whole run.

#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "db/connection.hpp"

namespace corvane {

// Key to value; the order of iteration is not fixed.
using KvMap = std::unordered_map<std::string, std::string>;

inline constexpr std::string_view kCreateKvTable =
    "CREATE TABLE IF NOT EXISTS kv (key TEXT PRIMARY KEY, value TEXT NOT NULL)";

class KvStore {
  public:
    explicit KvStore(Connection conn) : conn_(std::move(conn)) {}

    // Runs `fn(Connection&)` under the store's lock.
    template <class F>
    auto with_connection(F&& fn) {
        std::lock_guard lock(mu_);
        return fn(conn_);
    }

  private:
    std::mutex mu_;
    Connection conn_;
};

// Every pair (texts must be valid UTF-8), or the library's text.
Result<KvMap> load_kv(KvStore& store);
// Every pair that reads as two texts of valid UTF-8; each other row is left
// out and named by one line in `skipped`. Other failures: the library's text.
Result<KvMap> load_kv_readable(KvStore& store, std::vector<std::string>& skipped);
// Writes the pair, replacing an existing value; the library's text on failure.
Result<void> kv_set(KvStore& store, std::string_view key, std::string_view value);
// Removes the pair if there is one; the library's text on failure.
Result<void> kv_delete(KvStore& store, std::string_view key);
// Every pair as one JSON object of strings.
Result<json> kv_all(KvStore& store);

}  // namespace corvane
