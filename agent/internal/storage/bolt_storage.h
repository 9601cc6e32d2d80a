#pragma once
// IStorage on one LMDB data file: buckets are named databases, the file is locked exclusively
// with flock while open, and a watcher task deletes expired entries of chosen buckets.

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <lmdb.h>
#include <pthread.h>

#include "agent/internal/storage/storage.h"
#include "agent/pkg/logger/logger.h"
#include "agent/pkg/runtime/clock.h"
#include "agent/pkg/runtime/context.h"

namespace agent::storage {

class BoltTxn;

struct BoltOptions {
  // How long opening waits for another holder of the file to let go.
  std::chrono::milliseconds lockTimeout{1000};
  std::chrono::nanoseconds watchPeriod = std::chrono::minutes(30);
  // Clock of created_at / expires_at and the expiry checks.
  std::shared_ptr<const runtime::TimeSource> time = runtime::SystemTime();
  // The map starts small and doubles on demand up to the cap (the target has a 32-bit address space).
  // Writes that would need more fail with ErrStoreFull. Deletions may go beyond it by a 32nd (at
  // least 1 MiB), since LMDB copies the pages it changes: a full file could not free itself.
  size_t initialMapSize = size_t{8} << 20;
  size_t maxMapSize = sizeof(void*) == 4 ? size_t{512} << 20 : size_t{16} << 30;
  // Small plain entries read once are handed out again until the file's next commit.
  bool keepReads = true;
};

// A readers-writer lock that lets a waiting writer in before new readers (std::shared_mutex
// on glibc lets readers that keep coming hold a writer off indefinitely).
class WriterFirstLock {
 public:
  WriterFirstLock();
  ~WriterFirstLock();
  WriterFirstLock(const WriterFirstLock&) = delete;
  WriterFirstLock& operator=(const WriterFirstLock&) = delete;
  void lock();
  void unlock();
  void lock_shared();
  void unlock_shared();

 private:
  pthread_rwlock_t rw_;
};

class BoltStorage final : public IStorage {
 public:
  // Use NewBoltStorage.
  BoltStorage(std::string path, std::vector<std::string> watchBuckets, logger::LoggerPtr log, BoltOptions opts);
  ~BoltStorage() override;
  BoltStorage(const BoltStorage&) = delete;
  BoltStorage& operator=(const BoltStorage&) = delete;

  runtime::Status Close() override;
  runtime::Status Delete(const Key& key) override;
  runtime::Status DeleteBucket(const std::string& bucket) override;
  runtime::Result<std::string> GetBytes(const Key& key, bool decrypt) override;
  runtime::Result<std::map<std::string, std::string>> GetAllFromBucket(const std::string& bucket) override;
  runtime::Result<std::vector<std::string>> GetKeys(const std::string& bucket) override;
  runtime::Status PutBytes(const Key& key, std::string json, TTL ttl, bool encrypt) override;
  // Hands out an entry read before while the file has had no commit since (readers of one
  // session, as every business-application call checks its own, then share one decoding).
  runtime::Result<std::shared_ptr<const PlainEntry>> GetPlain(const Key& key) override;
  void SetSecretKey(std::string_view secret) override;

  using IStorage::Get;
  using IStorage::Put;

  // One pass of the expiry watcher (the watcher calls it every period).
  void RemoveExpired();

  // What GetPlain keeps at the moment.
  struct Kept {
    size_t entries = 0;
    size_t bytes = 0;
  };
  Kept KeptReads();

 private:
  friend runtime::Result<std::shared_ptr<IStorage>> NewBoltStorage(const std::string&, std::vector<std::string>,
                                                                    logger::LoggerPtr, BoltOptions);
  runtime::Status open();
  void startWatcher();
  void watch();

  struct ReadInfo {
    size_t txnid = 0;  // the last commit the reading transaction saw
    int64_t expiresAt = 0;
  };
  runtime::Result<std::string> read(const Key& key, bool decrypt, ReadInfo* info);

  int64_t nowUnix() const;
  std::string secretKey() const;

  // Runs body(BoltTxn&, std::optional<Error>&) in one transaction, growing the map and running
  // it again when the map is full. body returns an LMDB code (MDB_SUCCESS commits) and may set
  // err for a failure of its own. A body that only deletes may use the room beyond the cap.
  template <class Body>
  runtime::Status withTxn(bool write, Body&& body, bool deletes = false);
  // One run of body; envMu_ must be held. An LMDB code.
  template <class Body>
  int runTxn(bool write, Body& body, std::optional<runtime::Error>& err);
  runtime::Status grow(size_t seenSize);
  // Doubles the map up to its cap; envMu_ must be held exclusively. An LMDB code.
  int growLocked();
  // For a deletion: growLocked, and at the cap the room beyond it. An LMDB code.
  int growForDeletionLocked();
  // Runs a deletion that found the map full alone (envMu_ exclusive), with the room beyond the
  // cap, and takes the map back to the cap afterwards: no other write ever sees that room.
  template <class Body>
  runtime::Status deleteAlone(Body& body);
  // The map back at the cap after a deletion went beyond it (LMDB keeps it at least as large as
  // the pages in use); envMu_ must be held exclusively.
  void backToCapLocked();
  // The error of a write that does not fit under the cap.
  runtime::Error storeFull() const;

  // Read-only transactions are reset and kept for the next read instead of being freed: a
  // renewed one skips the allocation and the search for a reader slot (MDB_NOTLS lets any
  // thread take one). At most kMaxIdleReaders wait here, each holding a reader slot but no snapshot.
  MDB_txn* takeReader(int& rc);
  void keepReader(MDB_txn* txn);
  // Frees the idle readers; envMu_ must be held exclusively.
  void dropReaders();

  const std::string path_;
  const std::vector<std::string> watchBuckets_;
  const logger::LoggerPtr log_;
  const BoltOptions opts_;
  // How far beyond the cap deletions may take the map.
  const size_t deleteRoom_;

  // Shared by every transaction; exclusive for map growth, bucket drops and Close, which LMDB
  // allows only while no transaction of this process is open.
  mutable std::shared_mutex envMu_;
  MDB_env* env_ = nullptr;
  int lockFd_ = -1;
  size_t mapSize_ = 0;

  std::mutex readersMu_;
  std::vector<MDB_txn*> idleReaders_;

  // Shared while a read-only transaction takes its snapshot, exclusive while a write commits.
  // LMDB 0.9 reads the newest transaction id and then copies the meta page that id names,
  // unguarded: a reader held off the CPU in between may copy a meta page that a later commit is
  // rewriting, and read data newer than its snapshot (or a torn mix), after which the next
  // read goes back to the older value. This store's file is open in this process only.
  WriterFirstLock snapshotMu_;

  std::mutex dbiMu_;
  std::map<std::string, MDB_dbi> dbis_;
  std::atomic<uint64_t> dbiGen_{0};  // committed handle opens, see BoltTxn

  // Plain entries read before, by bucket, NUL, key. Bounded in count and payload bytes (small
  // entries only): a full map starts over.
  static constexpr size_t kMaxKeptEntries = 1024;
  static constexpr size_t kMaxKeptSize = 2048;
  static constexpr size_t kMaxKeptBytes = 256 << 10;
  struct KeptPlain {
    size_t txnid = 0;
    int64_t expiresAt = 0;
    std::shared_ptr<const PlainEntry> entry;
  };
  std::shared_mutex cacheMu_;
  std::unordered_map<std::string, KeptPlain> plain_;
  size_t plainBytes_ = 0;

  mutable std::mutex keyMu_;
  std::string secretKey_;

  runtime::Context stopCtx_ = runtime::Context::Background();
  runtime::CancelFunc stopWatcher_;
  std::thread watcher_;
};

// Opens (creating with mode 0600) the data file at path, whose directory must exist, and starts
// the watcher that every 30 minutes deletes expired entries of watchBuckets (every bucket when
// the list is empty). Fails with "timeout" when another process keeps the file for lockTimeout.
// The store logs nothing; log only hears of a crash of its watcher.
runtime::Result<std::shared_ptr<IStorage>> NewBoltStorage(const std::string& path,
                                                          std::vector<std::string> watchBuckets,
                                                          logger::LoggerPtr log = nullptr, BoltOptions opts = {});

}  // namespace agent::storage
