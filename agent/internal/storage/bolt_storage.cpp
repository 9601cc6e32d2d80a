#include "agent/internal/storage/bolt_storage.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/internal/crypto/aes.h"
#include "agent/internal/crypto/base64.h"
#include "agent/internal/storage/envelope.h"
#include "agent/pkg/runtime/task.h"

namespace agent::storage {

using runtime::Error;
using runtime::Fail;
using runtime::Ok;
using runtime::Result;
using runtime::Status;

namespace {

constexpr unsigned kMaxBuckets = 128;
// Keys the watcher deletes per transaction. A deletion copies every page it changes, so a batch
// must fit into the room beyond the cap; and pages a transaction frees are taken again only
// two commits later, so a pass always commits at least twice.
constexpr size_t kDeleteBatch = 64;

std::string sizeText(size_t bytes) {
  if (bytes % (size_t{1} << 20) == 0) return fmt::format("{} MiB", bytes >> 20);
  if (bytes % (size_t{1} << 10) == 0) return fmt::format("{} KiB", bytes >> 10);
  return fmt::format("{} bytes", bytes);
}

Error lmdbError(int rc) { return Error(mdb_strerror(rc)); }

BoltOptions withClock(BoltOptions o) {
  if (!o.time) o.time = runtime::SystemTime();
  return o;
}

Error wrapped(std::string_view what, const Error& cause) { return Error(fmt::format("{}: {}", what, cause.Text()), cause); }

MDB_val val(std::string_view s) { return MDB_val{s.size(), const_cast<char*>(s.data())}; }
std::string_view view(const MDB_val& v) { return std::string_view(static_cast<const char*>(v.mv_data), v.mv_size); }
std::string str(const MDB_val& v) { return std::string(view(v)); }

}  // namespace

// One LMDB transaction of this store. Opening a bucket handle that is not cached yet follows
// LMDB's rule for mdb_dbi_open: one opener at a time, and its transaction ends before the next
// opener starts; so the first uncached open takes dbiMu_ until the transaction ends. Handles
// opened here join the cache only once the transaction committed.
//
// LMDB also puts a new handle into the first slot the opening transaction knows to be free: a
// transaction that began before another opener committed would take that opener's slot, and the
// other bucket's handle would then read this one. Every committed open counts in gen, so such a
// transaction opens in a fresh one instead.
class BoltTxn {
 public:
  BoltTxn(std::mutex& dbiMu, std::map<std::string, MDB_dbi>& dbis, std::atomic<uint64_t>& gen, uint64_t began,
          WriterFirstLock& snapshotMu, MDB_txn* txn)
      : dbiMu_(dbiMu), dbis_(dbis), gen_(gen), began_(began), snapshotMu_(snapshotMu), txn_(txn) {}

  MDB_txn* txn() const { return txn_; }

  // MDB_SUCCESS with the handle, MDB_NOTFOUND when the bucket is missing and create is off.
  // MDB_BAD_DBI when the handle is newer than this transaction: run it again.
  int Bucket(const std::string& name, bool create, MDB_dbi& dbi) {
    if (!lock_.owns_lock()) {
      std::lock_guard lk(dbiMu_);
      if (auto it = dbis_.find(name); it != dbis_.end()) {
        dbi = it->second;
        return knows(dbi) ? MDB_SUCCESS : MDB_BAD_DBI;
      }
    }
    lockForOpen();
    if (auto it = dbis_.find(name); it != dbis_.end()) {
      dbi = it->second;
      return knows(dbi) ? MDB_SUCCESS : MDB_BAD_DBI;
    }
    for (const auto& [n, d] : opened_) {
      if (n == name) {
        dbi = d;
        return MDB_SUCCESS;
      }
    }
    if (gen_.load() != began_) return openInFreshTxn(name, create, dbi);
    int rc = mdb_dbi_open(txn_, name.c_str(), create ? MDB_CREATE : 0, &dbi);
    if (rc == MDB_SUCCESS) opened_.emplace_back(name, dbi);
    return rc;
  }

  // The database whose keys are the bucket names.
  int Root(MDB_dbi& dbi) {
    lockForOpen();
    return mdb_dbi_open(txn_, nullptr, 0, &dbi);
  }

  // Ends the transaction; on commit the new handles are cached.
  int Finish(bool commit) {
    int rc = MDB_SUCCESS;
    if (commit) {
      rc = mdb_txn_commit(txn_);
    } else {
      mdb_txn_abort(txn_);
    }
    txn_ = nullptr;
    if (commit && rc == MDB_SUCCESS && !opened_.empty()) {
      for (auto& [n, d] : opened_) dbis_[n] = d;
      gen_.fetch_add(1);
    }
    opened_.clear();
    if (lock_.owns_lock()) lock_.unlock();
    return rc;
  }

  // Hands a read-only transaction back for mdb_txn_reset, when it opened no handle (those
  // need its commit to join the cache).
  MDB_txn* DetachReader() {
    if (!opened_.empty()) return nullptr;
    MDB_txn* txn = std::exchange(txn_, nullptr);
    if (lock_.owns_lock()) lock_.unlock();
    return txn;
  }

  ~BoltTxn() {
    if (txn_ != nullptr) Finish(false);
  }

 private:
  // A transaction that began before another one opened a handle and committed cannot use it
  // (LMDB answers EINVAL); a fresh transaction can.
  bool knows(MDB_dbi dbi) const {
    unsigned flags = 0;
    return mdb_dbi_flags(txn_, dbi, &flags) == MDB_SUCCESS;
  }

  void lockForOpen() {
    if (!lock_.owns_lock()) lock_ = std::unique_lock(dbiMu_);
  }

  // With dbiMu_ held no other open can commit, so a read-only transaction begun now is current.
  // The handle joins the cache at once; this transaction runs again to use it. A bucket missing
  // now was missing in this transaction's view too (buckets are dropped only while no
  // transaction runs); creating one needs a current transaction.
  int openInFreshTxn(const std::string& name, bool create, MDB_dbi& dbi) {
    MDB_txn* fresh = nullptr;
    int rc = MDB_SUCCESS;
    {
      std::shared_lock snap(snapshotMu_);
      rc = mdb_txn_begin(mdb_txn_env(txn_), nullptr, MDB_RDONLY, &fresh);
    }
    if (rc != MDB_SUCCESS) return rc;
    rc = mdb_dbi_open(fresh, name.c_str(), 0, &dbi);
    if (rc != MDB_SUCCESS) {
      mdb_txn_abort(fresh);
      return rc == MDB_NOTFOUND && create ? MDB_BAD_DBI : rc;
    }
    if ((rc = mdb_txn_commit(fresh)) != MDB_SUCCESS) return rc;
    dbis_[name] = dbi;
    gen_.fetch_add(1);
    return knows(dbi) ? MDB_SUCCESS : MDB_BAD_DBI;
  }

  std::mutex& dbiMu_;
  std::map<std::string, MDB_dbi>& dbis_;
  std::atomic<uint64_t>& gen_;
  const uint64_t began_;
  WriterFirstLock& snapshotMu_;
  MDB_txn* txn_;
  std::unique_lock<std::mutex> lock_;
  std::vector<std::pair<std::string, MDB_dbi>> opened_;
};

namespace {

constexpr size_t kMaxIdleReaders = 16;

Error bucketNotFound(const std::string& name) { return wrapped(name, ErrBucketNotFound()); }

// The bucket's handle. A missing bucket also sets err to "<bucket>: bucket not found", which
// the transaction reports in place of the code.
int existingBucket(BoltTxn& txn, const std::string& name, MDB_dbi& dbi, std::optional<Error>& err) {
  const int rc = txn.Bucket(name, false, dbi);
  if (rc == MDB_NOTFOUND) err = bucketNotFound(name);
  return rc;
}

// Calls visit with every key and value of dbi in key order.
template <class Visit>
int forEachEntry(MDB_txn* txn, MDB_dbi dbi, Visit&& visit) {
  MDB_cursor* cur = nullptr;
  int rc = mdb_cursor_open(txn, dbi, &cur);
  if (rc != MDB_SUCCESS) return rc;
  MDB_val k{}, v{};
  for (rc = mdb_cursor_get(cur, &k, &v, MDB_FIRST); rc == MDB_SUCCESS; rc = mdb_cursor_get(cur, &k, &v, MDB_NEXT)) {
    visit(k, v);
  }
  mdb_cursor_close(cur);
  return rc == MDB_NOTFOUND ? MDB_SUCCESS : rc;
}

}  // namespace

BoltStorage::BoltStorage(std::string path, std::vector<std::string> watchBuckets, logger::LoggerPtr log,
                         BoltOptions opts)
    : path_(std::move(path)),
      watchBuckets_(std::move(watchBuckets)),
      log_(std::move(log)),
      opts_(withClock(std::move(opts))),
      deleteRoom_(std::max(opts_.maxMapSize / 32, size_t{1} << 20)) {}

BoltStorage::~BoltStorage() { (void)Close(); }

Status BoltStorage::open() {
  lockFd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lockFd_ < 0) return Fail(fmt::format("open {}: {}", path_, runtime::StrError(errno)));
  // The exclusive lock is taken on the data file itself so that any other process opening
  // this store (not only through LMDB) sees it held.
  const auto deadline = std::chrono::steady_clock::now() + opts_.lockTimeout;
  while (::flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    if (e == EINTR) continue;
    if (e != EWOULDBLOCK) return Fail(fmt::format("flock {}: {}", path_, runtime::StrError(e)));
    if (std::chrono::steady_clock::now() >= deadline) return Fail(ErrTimeout());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  int rc = mdb_env_create(&env_);
  if (rc == MDB_SUCCESS) rc = mdb_env_set_maxdbs(env_, kMaxBuckets);
  if (rc == MDB_SUCCESS) rc = mdb_env_set_mapsize(env_, opts_.initialMapSize);
  // Default syncing: a transaction that committed survives a crash of the process.
  if (rc == MDB_SUCCESS) rc = mdb_env_open(env_, path_.c_str(), MDB_NOSUBDIR | MDB_NOTLS, 0600);
  if (rc == MDB_SUCCESS) {
    MDB_envinfo info{};
    rc = mdb_env_info(env_, &info);
    mapSize_ = info.me_mapsize;
  }
  if (rc != MDB_SUCCESS) {
    if (env_ != nullptr) mdb_env_close(env_);
    env_ = nullptr;
    return Fail(fmt::format("open {}: {}", path_, mdb_strerror(rc)));
  }
  return Ok();
}

WriterFirstLock::WriterFirstLock() {
  pthread_rwlockattr_t attr;
  pthread_rwlockattr_init(&attr);
  pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  pthread_rwlock_init(&rw_, &attr);
  pthread_rwlockattr_destroy(&attr);
}

WriterFirstLock::~WriterFirstLock() { pthread_rwlock_destroy(&rw_); }

// Locking an initialised lock that this thread does not hold fails only on overflow of the
// reader count, which a bounded number of threads cannot reach.
void WriterFirstLock::lock() { pthread_rwlock_wrlock(&rw_); }
void WriterFirstLock::unlock() { pthread_rwlock_unlock(&rw_); }
void WriterFirstLock::lock_shared() { pthread_rwlock_rdlock(&rw_); }
void WriterFirstLock::unlock_shared() { pthread_rwlock_unlock(&rw_); }

MDB_txn* BoltStorage::takeReader(int& rc) {
  MDB_txn* txn = nullptr;
  {
    std::lock_guard lk(readersMu_);
    if (!idleReaders_.empty()) {
      txn = idleReaders_.back();
      idleReaders_.pop_back();
    }
  }
  std::shared_lock snap(snapshotMu_);
  if (txn != nullptr) {
    if ((rc = mdb_txn_renew(txn)) == MDB_SUCCESS) return txn;
    mdb_txn_abort(txn);
    txn = nullptr;
  }
  rc = mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn);
  return rc == MDB_SUCCESS ? txn : nullptr;
}

void BoltStorage::keepReader(MDB_txn* txn) {
  mdb_txn_reset(txn);
  {
    std::lock_guard lk(readersMu_);
    if (idleReaders_.size() < kMaxIdleReaders) {
      idleReaders_.push_back(txn);
      return;
    }
  }
  mdb_txn_abort(txn);
}

void BoltStorage::dropReaders() {
  std::lock_guard lk(readersMu_);
  for (MDB_txn* txn : idleReaders_) mdb_txn_abort(txn);
  idleReaders_.clear();
}

// Runs body in one transaction on the open environment. MDB_MAP_FULL is returned as a code so
// that the caller can grow the map and run the body again.
template <class Body>
int BoltStorage::runTxn(bool write, Body& body, std::optional<Error>& err) {
  // Read before the transaction begins: an open committed in between only costs a fresh open.
  const uint64_t began = dbiGen_.load();
  int rc = MDB_SUCCESS;
  MDB_txn* raw = nullptr;
  if (write) {
    rc = mdb_txn_begin(env_, nullptr, 0, &raw);
  } else {
    raw = takeReader(rc);
  }
  if (rc != MDB_SUCCESS) return rc;
  BoltTxn txn(dbiMu_, dbis_, dbiGen_, began, snapshotMu_, raw);
  rc = body(txn, err);
  if (!write) {
    // A read-only transaction has nothing to undo; one that opened bucket handles commits to
    // keep them, any other is kept for the next read.
    if (MDB_txn* idle = txn.DetachReader()) {
      keepReader(idle);
      return rc;
    }
    const int end = txn.Finish(true);
    return rc != MDB_SUCCESS ? rc : end;
  }
  if (rc != MDB_SUCCESS || err) {
    txn.Finish(false);
    return rc;
  }
  std::unique_lock snap(snapshotMu_);
  return txn.Finish(true);
}

template <class Body>
Status BoltStorage::withTxn(bool write, Body&& body, bool deletes) {
  for (int stale = 0;;) {
    size_t seen = 0;
    {
      std::shared_lock lk(envMu_);
      if (env_ == nullptr) return Fail(ErrDatabaseNotOpen());
      seen = mapSize_;
      std::optional<Error> err;
      const int rc = runTxn(write, body, err);
      if (err) return Fail(*err);
      if (rc == MDB_SUCCESS) return Ok();
      // A bucket handle opened by a transaction that committed after this one began.
      if (rc == MDB_BAD_DBI && ++stale < 3) continue;
      if (rc != MDB_MAP_FULL) return Fail(lmdbError(rc));
    }
    if (deletes) return deleteAlone(body);
    if (auto st = grow(seen); !st) return st;
  }
}

template <class Body>
Status BoltStorage::deleteAlone(Body& body) {
  std::unique_lock lk(envMu_);
  if (env_ == nullptr) return Fail(ErrDatabaseNotOpen());
  Status out = Ok();
  for (int stale = 0;;) {
    std::optional<Error> err;
    const int rc = runTxn(true, body, err);
    if (err) {
      out = Fail(*err);
      break;
    }
    if (rc == MDB_SUCCESS) break;
    if (rc == MDB_BAD_DBI && ++stale < 3) continue;
    if (rc != MDB_MAP_FULL) {
      out = Fail(lmdbError(rc));
      break;
    }
    if (const int g = growForDeletionLocked(); g != MDB_SUCCESS) {
      out = g == MDB_MAP_FULL ? Fail(storeFull()) : Fail(lmdbError(g));
      break;
    }
  }
  backToCapLocked();
  return out;
}

void BoltStorage::startWatcher() {
  auto [ctx, cancel] = runtime::Context::WithCancel(runtime::Context::Background());
  stopCtx_ = ctx;
  stopWatcher_ = cancel;
  watcher_ = runtime::Spawn([this] { watch(); },
                            [log = log_](const std::exception_ptr& crash) {
                              if (log) log->Error().Msgf("Сбой задачи очистки хранилища: {}", runtime::CrashText(crash));
                            });
}

void BoltStorage::watch() {
  while (!stopCtx_.WaitFor(opts_.watchPeriod)) RemoveExpired();
}

Status BoltStorage::Close() {
  if (stopWatcher_) stopWatcher_();
  if (watcher_.joinable()) watcher_.join();
  std::unique_lock lk(envMu_);
  {
    std::unique_lock cl(cacheMu_);
    plain_.clear();
    plainBytes_ = 0;
  }
  if (env_ != nullptr) {
    dropReaders();
    mdb_env_close(env_);
    env_ = nullptr;
    dbis_.clear();
  }
  if (lockFd_ >= 0) {
    // Closing the descriptor releases the flock.
    int rc = ::close(lockFd_);
    lockFd_ = -1;
    if (rc != 0) return Fail(fmt::format("close {}: {}", path_, runtime::StrError(errno)));
  }
  return Ok();
}

int64_t BoltStorage::nowUnix() const {
  return std::chrono::floor<std::chrono::seconds>(opts_.time->Wall().time_since_epoch()).count();
}

std::string BoltStorage::secretKey() const {
  std::lock_guard lk(keyMu_);
  return secretKey_;
}

void BoltStorage::SetSecretKey(std::string_view secret) {
  auto key = crypto::DeriveKey(secret);
  std::lock_guard lk(keyMu_);
  secretKey_ = std::move(key);
}

Error BoltStorage::storeFull() const {
  return Error(fmt::format("{}: the map limit of {} is reached", ErrStoreFull().Text(), sizeText(opts_.maxMapSize)),
               ErrStoreFull());
}

Status BoltStorage::grow(size_t seenSize) {
  std::unique_lock lk(envMu_);
  if (env_ == nullptr) return Fail(ErrDatabaseNotOpen());
  if (mapSize_ != seenSize) return Ok();  // another writer already grew it
  if (int rc = growLocked(); rc != MDB_SUCCESS) return Fail(rc == MDB_MAP_FULL ? storeFull() : lmdbError(rc));
  return Ok();
}

int BoltStorage::growForDeletionLocked() {
  if (mapSize_ < opts_.maxMapSize) return growLocked();
  const size_t limit = opts_.maxMapSize + deleteRoom_;
  if (mapSize_ >= limit) return MDB_MAP_FULL;
  dropReaders();
  if (int rc = mdb_env_set_mapsize(env_, limit); rc != MDB_SUCCESS) return rc;
  MDB_envinfo info{};
  mdb_env_info(env_, &info);
  mapSize_ = info.me_mapsize;
  return MDB_SUCCESS;
}

void BoltStorage::backToCapLocked() {
  if (env_ == nullptr || mapSize_ <= opts_.maxMapSize) return;
  dropReaders();
  if (mdb_env_set_mapsize(env_, opts_.maxMapSize) != MDB_SUCCESS) return;
  MDB_envinfo info{};
  mdb_env_info(env_, &info);
  mapSize_ = info.me_mapsize;
}

int BoltStorage::growLocked() {
  if (mapSize_ >= opts_.maxMapSize) return MDB_MAP_FULL;
  dropReaders();  // the map is replaced: no transaction of this process may outlive it
  const size_t next = std::min(opts_.maxMapSize, mapSize_ * 2);
  if (int rc = mdb_env_set_mapsize(env_, next); rc != MDB_SUCCESS) return rc;
  MDB_envinfo info{};
  mdb_env_info(env_, &info);
  mapSize_ = info.me_mapsize;
  return MDB_SUCCESS;
}

Status BoltStorage::PutBytes(const Key& key, std::string json, TTL ttl, bool encrypt) {
  // Everything that can fail without the database happens first, so a failed Put leaves no
  // trace (not even a new empty bucket).
  std::string payload = std::move(json);
  if (encrypt) {
    auto sealed = crypto::Encrypt(secretKey(), payload);
    if (!sealed) return Fail(sealed.error());
    payload = std::move(*sealed);
  }
  const TTL live = ttl > TTL::zero() ? ttl : TTL::zero();
  Envelope env;
  env.createdAt = std::chrono::floor<std::chrono::seconds>((opts_.time->Wall() + live).time_since_epoch()).count();
  env.expiresAt = ttl > TTL::zero() ? env.createdAt : 0;
  env.data = crypto::EncodeBase64(payload);
  const std::string stored = env.Encode();

  return withTxn(true, [&](BoltTxn& txn, std::optional<Error>&) {
    MDB_dbi dbi = 0;
    if (int rc = txn.Bucket(key.Bucket, true, dbi); rc != MDB_SUCCESS) return rc;
    MDB_val k = val(key.Key), v = val(stored);
    return mdb_put(txn.txn(), dbi, &k, &v, 0);
  });
}

Result<std::string> BoltStorage::GetBytes(const Key& key, bool decrypt) { return read(key, decrypt, nullptr); }

Result<std::shared_ptr<const PlainEntry>> BoltStorage::GetPlain(const Key& key) {
  // Bucket names end at their first NUL for LMDB; such names are not worth a cache key scheme.
  const bool cacheable = opts_.keepReads && key.Bucket.find('\0') == std::string::npos;
  std::string at;
  if (cacheable) {
    at.reserve(key.Bucket.size() + 1 + key.Key.size());
    at.append(key.Bucket).push_back('\0');
    at.append(key.Key);
    std::shared_lock lk(envMu_);
    if (env_ == nullptr) return Fail(ErrDatabaseNotOpen());
    // Any commit since the entry was read, of this process or another, leaves it unused.
    MDB_envinfo info{};
    mdb_env_info(env_, &info);
    std::shared_lock cl(cacheMu_);
    if (auto it = plain_.find(at); it != plain_.end() && it->second.txnid == info.me_last_txnid) {
      if (it->second.expiresAt != 0 && it->second.expiresAt < nowUnix()) return Fail(ErrValueExpired());
      return it->second.entry;
    }
  }
  ReadInfo info;
  auto bytes = read(key, false, &info);
  if (!bytes) return Fail(bytes.error());
  auto entry = std::make_shared<const PlainEntry>(std::move(*bytes));
  if (cacheable && entry->JSON().size() <= kMaxKeptSize) {
    std::unique_lock cl(cacheMu_);
    if (auto it = plain_.find(at); it != plain_.end()) {
      plainBytes_ -= it->second.entry->JSON().size();
      plain_.erase(it);
    }
    if (plain_.size() >= kMaxKeptEntries || plainBytes_ + entry->JSON().size() > kMaxKeptBytes) {
      plain_.clear();
      plainBytes_ = 0;
    }
    plainBytes_ += entry->JSON().size();
    plain_.emplace(std::move(at), KeptPlain{info.txnid, info.expiresAt, entry});
  }
  return entry;
}

BoltStorage::Kept BoltStorage::KeptReads() {
  std::shared_lock cl(cacheMu_);
  return Kept{plain_.size(), plainBytes_};
}

Result<std::string> BoltStorage::read(const Key& key, bool decrypt, ReadInfo* info) {
  // The envelope in its written form is read in place; any other form is copied out and read
  // by the JSON decoder after the transaction.
  std::optional<Result<std::string>> data;  // the Base64 decoding of "data"
  bool expired = false;
  std::string raw;
  auto st = withTxn(false, [&](BoltTxn& txn, std::optional<Error>& err) {
    data.reset();
    expired = false;
    MDB_dbi dbi = 0;
    int rc = existingBucket(txn, key.Bucket, dbi, err);
    if (rc != MDB_SUCCESS) return rc;
    MDB_val k = val(key.Key), v{};
    rc = mdb_get(txn.txn(), dbi, &k, &v);
    if (rc == MDB_NOTFOUND) {
      err = wrapped(key.Key, ErrKeyNotFound());
      return MDB_SUCCESS;
    }
    if (rc != MDB_SUCCESS) return rc;
    if (info != nullptr) info->txnid = mdb_txn_id(txn.txn());
    if (auto env = Envelope::ParseWritten(view(v))) {
      if (info != nullptr) info->expiresAt = env->expiresAt;
      expired = env->ExpiredAt(nowUnix());
      if (!expired) data = crypto::DecodeBase64(env->data);
    } else {
      raw = str(v);
    }
    return MDB_SUCCESS;
  });
  if (!st) return Fail(st.error());

  if (!data && !expired) {
    auto env = Envelope::DecodeJSON(raw);
    if (!env) return Fail(env.error());
    if (info != nullptr) info->expiresAt = env->expiresAt;
    expired = env->ExpiredAt(nowUnix());
    if (!expired) data = crypto::DecodeBase64(env->data);
  }
  if (expired) return Fail(ErrValueExpired());
  if (!*data) return Fail(wrapped(data->error().Text(), ErrBase64DecodeFailed()));
  if (decrypt) return crypto::Decrypt(secretKey(), **data);
  return std::move(**data);
}

Result<std::map<std::string, std::string>> BoltStorage::GetAllFromBucket(const std::string& bucket) {
  std::vector<std::pair<std::string, std::string>> rows;
  auto st = withTxn(false, [&](BoltTxn& txn, std::optional<Error>& err) {
    MDB_dbi dbi = 0;
    int rc = txn.Bucket(bucket, false, dbi);
    if (rc == MDB_NOTFOUND) {
      err = Error(fmt::format("{}: {}", ErrBucketNotFound().Text(), bucket), ErrBucketNotFound());
      return MDB_SUCCESS;
    }
    if (rc != MDB_SUCCESS) return rc;
    return forEachEntry(txn.txn(), dbi, [&](const MDB_val& k, const MDB_val& v) { rows.emplace_back(str(k), str(v)); });
  });
  if (!st) return Fail(st.error());

  const int64_t now = nowUnix();
  const std::string key = secretKey();
  std::map<std::string, std::string> out;
  for (auto& [k, raw] : rows) {
    auto env = Envelope::Decode(raw);
    if (!env) return Fail(env.error());
    if (env->ExpiredAt(now)) continue;
    auto bytes = crypto::DecodeBase64(env->data);
    if (!bytes) return Fail(Error::Wrap("base64 decode: {}", bytes.error()));
    if (key.size() == crypto::kKeySize) {
      // Plain entries fail to open and pass through as they are.
      if (auto plain = crypto::Decrypt(key, *bytes)) bytes = std::move(plain);
    }
    out.emplace(std::move(k), std::move(*bytes));
  }
  return out;
}

Result<std::vector<std::string>> BoltStorage::GetKeys(const std::string& bucket) {
  std::vector<std::string> keys;
  auto st = withTxn(false, [&](BoltTxn& txn, std::optional<Error>& err) {
    MDB_dbi dbi = 0;
    if (int rc = existingBucket(txn, bucket, dbi, err); rc != MDB_SUCCESS) return rc;
    return forEachEntry(txn.txn(), dbi, [&](const MDB_val& k, const MDB_val&) { keys.push_back(str(k)); });
  });
  if (!st) return Fail(st.error());
  return keys;
}

Status BoltStorage::Delete(const Key& key) {
  return withTxn(true, [&](BoltTxn& txn, std::optional<Error>& err) {
    MDB_dbi dbi = 0;
    int rc = existingBucket(txn, key.Bucket, dbi, err);
    if (rc != MDB_SUCCESS) return rc;
    MDB_val k = val(key.Key);
    rc = mdb_del(txn.txn(), dbi, &k, nullptr);
    return rc == MDB_NOTFOUND ? MDB_SUCCESS : rc;
  }, true);
}

Status BoltStorage::DeleteBucket(const std::string& bucket) {
  // Dropping a bucket closes its handle, which no other transaction may be using: this runs
  // alone, like map growth.
  for (;;) {
    std::unique_lock lk(envMu_);
    if (env_ == nullptr) return Fail(ErrDatabaseNotOpen());
    std::optional<Error> err;
    auto drop = [&](BoltTxn& txn, std::optional<Error>& e) {
      MDB_dbi dbi = 0;
      if (int r = existingBucket(txn, bucket, dbi, e); r != MDB_SUCCESS) return r;
      return mdb_drop(txn.txn(), dbi, 1);
    };
    const int rc = runTxn(true, drop, err);
    if (err) return Fail(*err);
    if (rc == MDB_SUCCESS) {
      std::lock_guard dl(dbiMu_);
      dbis_.erase(bucket);
      backToCapLocked();
      return Ok();
    }
    if (rc != MDB_MAP_FULL) return Fail(wrapped(bucket, lmdbError(rc)));
    if (int r = growForDeletionLocked(); r != MDB_SUCCESS) {
      backToCapLocked();
      return Fail(wrapped(bucket, r == MDB_MAP_FULL ? storeFull() : lmdbError(r)));
    }
  }
}

void BoltStorage::RemoveExpired() {
  // Collect in a read-only pass so that the write lock is held only for the deletions.
  std::map<std::string, std::vector<std::string>> expired;
  int64_t now = 0;
  auto st = withTxn(false, [&](BoltTxn& txn, std::optional<Error>&) {
    expired.clear();  // the body may run again
    now = nowUnix();
    std::vector<std::string> names = watchBuckets_;
    if (names.empty()) {
      MDB_dbi root = 0;
      if (int rc = txn.Root(root); rc != MDB_SUCCESS) return rc;
      if (int rc = forEachEntry(txn.txn(), root, [&](const MDB_val& k, const MDB_val&) { names.push_back(str(k)); });
          rc != MDB_SUCCESS) {
        return rc;
      }
    }
    for (const auto& name : names) {
      MDB_dbi dbi = 0;
      int rc = txn.Bucket(name, false, dbi);
      if (rc == MDB_NOTFOUND) continue;
      if (rc != MDB_SUCCESS) return rc;
      rc = forEachEntry(txn.txn(), dbi, [&](const MDB_val& k, const MDB_val& v) {
        auto env = Envelope::Decode(str(v));
        if (env && env->ExpiredAt(now)) expired[name].push_back(str(k));
      });
      if (rc != MDB_SUCCESS) return rc;
    }
    return MDB_SUCCESS;
  });
  if (!st || expired.empty()) return;

  std::vector<std::pair<const std::string*, const std::string*>> all;
  for (const auto& [name, keys] : expired) {
    for (const auto& key : keys) all.emplace_back(&name, &key);
  }
  // In batches, each its own transaction: a full store has room for a batch, not for all at once.
  const size_t batch = std::clamp<size_t>((all.size() + 1) / 2, 1, kDeleteBatch);
  for (size_t from = 0; from < all.size(); from += batch) {
    const size_t to = std::min(all.size(), from + batch);
    // An entry rewritten since the read pass (a renewed session) is no longer expired and stays.
    auto st = withTxn(true, [&](BoltTxn& txn, std::optional<Error>&) {
      for (size_t i = from; i < to; ++i) {
        MDB_dbi dbi = 0;
        int rc = txn.Bucket(*all[i].first, false, dbi);
        if (rc == MDB_NOTFOUND) continue;
        if (rc != MDB_SUCCESS) return rc;
        MDB_val k = val(*all[i].second), v{};
        rc = mdb_get(txn.txn(), dbi, &k, &v);
        if (rc == MDB_NOTFOUND) continue;
        if (rc != MDB_SUCCESS) return rc;
        auto env = Envelope::Decode(str(v));
        if (!env || !env->ExpiredAt(now)) continue;
        if ((rc = mdb_del(txn.txn(), dbi, &k, nullptr)) != MDB_SUCCESS) return rc;
      }
      return MDB_SUCCESS;
    }, true);
    // The next pass tries again.
    if (!st) return;
  }
}

Result<std::shared_ptr<IStorage>> NewBoltStorage(const std::string& path, std::vector<std::string> watchBuckets,
                                                 logger::LoggerPtr log, BoltOptions opts) {
  auto st = std::make_shared<BoltStorage>(path, std::move(watchBuckets), std::move(log), std::move(opts));
  if (auto opened = st->open(); !opened) {
    (void)st->Close();
    return Fail(opened.error());
  }
  st->startWatcher();
  return std::shared_ptr<IStorage>(std::move(st));
}

}  // namespace agent::storage
