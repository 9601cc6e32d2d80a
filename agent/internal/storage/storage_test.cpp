/*
 * Runs the store against a real data file in a temporary directory and checks JSON forms, envelope
 * text, expiry, damage, locking, map growth and kept reads. The fixture gives the store a clock it
 * can shift, so entries expire when a test moves time rather than waits. To inspect or spoil
 * stored bytes, a test opens the same file through raw LMDB while no store in this process has it
 * open. A child process driven by lines over pipes plays the lock holder, the writer that gets
 * killed or the foreign writer. References returned by Open are good until CloseStore, so
 * reopening takes a new one.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <lmdb.h>
#include <nlohmann/json.hpp>

#include "agent/internal/crypto/aes.h"
#include "agent/internal/crypto/base64.h"
#include "agent/internal/storage/bolt_storage.h"
#include "agent/internal/storage/envelope.h"
#include "tests/support/test_support.h"

// Handed to posix_spawn so that the peer runs with this process's environment.
extern char** environ;

namespace agent::storage {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A record whose key order matters: it converts to ordered_json.
struct Session {
  std::string SID;
  std::string ID;
  std::string AppName;
};
// Plain nlohmann::json sorts members by name and would give AppName, ID, SID. The ordered type
// keeps SID, ID, AppName, which the round-trip test compares as exact text.
void to_json(nlohmann::ordered_json& j, const Session& s) {
  j = nlohmann::ordered_json{{"SID", s.SID}, {"ID", s.ID}, {"AppName", s.AppName}};
}
// at() throws when a member is absent, so a Session decodes only from a record that has all three,
// unlike Pair below.
void from_json(const nlohmann::ordered_json& j, Session& s) {
  j.at("SID").get_to(s.SID);
  j.at("ID").get_to(s.ID);
  j.at("AppName").get_to(s.AppName);
}

// A record whose decoding leaves absent members as they were.
struct Pair {
  int a = 0;
  int b = 0;
  bool operator==(const Pair&) const = default;
};
void to_json(nlohmann::json& j, const Pair& p) { j = nlohmann::json{{"a", p.a}, {"b", p.b}}; }
// Touches just the members that are present: {"a":1} read into {5,5} gives {1,5}. The kept-reads
// test relies on this to tell a real decoding from a copy of an earlier result.
void from_json(const nlohmann::json& j, Pair& p) {
  if (j.contains("a")) j.at("a").get_to(p.a);
  if (j.contains("b")) j.at("b").get_to(p.b);
}

// A record with conversions for nlohmann::json only.
struct Counter {
  int n = 0;
  // The generated from_json needs n to be there and to be a number; {"n":"text"} throws, which the
  // tests use as a decoding that fails.
  NLOHMANN_DEFINE_TYPE_INTRUSIVE(Counter, n)
};

// Raw access to the data file while the store is closed, to look at or spoil what it wrote.
class RawFile {
 public:
  // The limit on named databases must be set between create and open, and without it LMDB opens no
  // named bucket at all. MDB_NOSUBDIR makes the path the data file itself rather than a directory.
  // The 32 MiB map bounds what a test can write here.
  explicit RawFile(const std::string& path) {
    EXPECT_EQ(mdb_env_create(&env_), 0);
    mdb_env_set_maxdbs(env_, 16);
    mdb_env_set_mapsize(env_, size_t{32} << 20);
    EXPECT_EQ(mdb_env_open(env_, path.c_str(), MDB_NOSUBDIR, 0600), 0);
  }
  // LMDB must not have one file open twice in a process, so tests that reopen the store afterwards
  // put the RawFile in a block of its own to have it closed first.
  ~RawFile() { mdb_env_close(env_); }

  // A missing key gives an empty string, while a missing bucket fails the test.
  std::string Get(const std::string& bucket, const std::string& key) {
    MDB_txn* txn = nullptr;
    MDB_dbi dbi = 0;
    EXPECT_EQ(mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn), 0);
    EXPECT_EQ(mdb_dbi_open(txn, bucket.c_str(), 0, &dbi), 0);
    MDB_val k{key.size(), const_cast<char*>(key.data())}, v{};
    std::string out;
    // Copied before the abort, because the value points into the map and is good only while the
    // transaction lives.
    if (mdb_get(txn, dbi, &k, &v) == 0) out.assign(static_cast<char*>(v.mv_data), v.mv_size);
    mdb_txn_abort(txn);
    return out;
  }

  void Put(const std::string& bucket, const std::string& key, const std::string& value) {
    PutMany(bucket, {{key, value}});
  }
  // In one transaction.
  void PutMany(const std::string& bucket, const std::vector<std::pair<std::string, std::string>>& entries) {
    MDB_txn* txn = nullptr;
    MDB_dbi dbi = 0;
    ASSERT_EQ(mdb_txn_begin(env_, nullptr, 0, &txn), 0);
    // Creates the bucket when it is absent, so a test can fill a file that no store has opened
    // yet.
    ASSERT_EQ(mdb_dbi_open(txn, bucket.c_str(), MDB_CREATE, &dbi), 0);
    for (const auto& [key, value] : entries) {
      MDB_val k{key.size(), const_cast<char*>(key.data())}, v{value.size(), const_cast<char*>(value.data())};
      if (int rc = mdb_put(txn, dbi, &k, &v, 0); rc != 0) {
        mdb_txn_abort(txn);
        FAIL() << mdb_strerror(rc);
      }
    }
    // Commit frees the transaction whether it succeeds or not, so no abort may follow it; the
    // abort above belongs to a failed put alone.
    ASSERT_EQ(mdb_txn_commit(txn), 0);
  }

 private:
  MDB_env* env_ = nullptr;
};

// A running storage_test_peer with pipes to its standard input and output.
class Peer {
 public:
  // Starts the peer with in[0] as its standard input and out[1] as its standard output. O_CLOEXEC
  // keeps the other pipe ends out of the child, while dup2 leaves descriptors 0 and 1 open across
  // exec. If the child inherited in[1], closing our end would never show it the end of its input.
  Peer(const std::string& mode, const std::string& path) {
    int in[2], out[2];
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    // The argv pointers refer to the buffers of these strings, so args must stay alive and
    // unchanged until the spawn has returned.
    std::vector<std::string> args = {STORAGE_TEST_PEER, mode, path};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, STORAGE_TEST_PEER, &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    // The parent keeps only its own ends. Had it kept out[1] open, ReadLine would block for ever
    // after the peer's death instead of reaching the end of the output.
    stdin_ = in[1];
    stdout_ = fdopen(out[0], "r");
  }
  // Leaves no child behind when a test returns early on a failed assertion. A peer already
  // collected by Wait has pid_ at -1 and is not signalled, since its number may by then belong to
  // another process.
  ~Peer() {
    CloseInput();
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      Wait();
    }
    if (stdout_) fclose(stdout_);
  }

  // The next line of output without its line break; empty at the end.
  std::string ReadLine() {
    // Blocks until a full line or the end of the output. A line longer than 255 characters would
    // arrive in pieces, and an empty line looks the same as the end, so the peer's messages have
    // to be short and non-empty.
    char buf[256];
    if (!fgets(buf, sizeof buf, stdout_)) return {};
    std::string s(buf);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  void WriteLine(const std::string& line) {
    const std::string l = line + "\n";
    EXPECT_EQ(::write(stdin_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
  }
  // The end of its input is what tells the peer to finish. Setting -1 lets the destructor call
  // this again without closing a reused descriptor.
  void CloseInput() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }
  // Only sends the signal; the caller still has to call Wait to collect the status. SIGKILL cannot
  // be caught, so the peer gets no chance to flush or close anything.
  void Kill() { kill(pid_, SIGKILL); }
  // Returns the raw wait status, to be taken apart with WIFEXITED or WIFSIGNALED; a plain 0 means
  // a normal exit with code 0.
  int Wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  FILE* stdout_ = nullptr;
};

// Holds one store on one path for a test. TearDown closes whatever is still held, including a
// store that the test has already closed, so it depends on a second Close succeeding.
class StorageTest : public ::testing::Test {
 protected:
  void SetUp() override { path_ = dir_ + "/storage.db"; }
  void TearDown() override {
    if (st_) {
      EXPECT_TRUE(st_->Close());
    }
    st_.reset();
  }

  // The store shares shift_ with the test, so a later shift_->Set takes effect on a store that is
  // already open.
  BoltOptions Options() {
    BoltOptions o;
    o.time = shift_;
    return o;
  }

  IStorage& Open(std::vector<std::string> watch = {"sessions", "tasks"}) { return Open(std::move(watch), Options()); }
  // Uses EXPECT because the ASSERT macros need a function that returns void. The returned
  // reference points at the object st_ owns, so it must not be used after CloseStore.
  IStorage& Open(std::vector<std::string> watch, BoltOptions opts) {
    auto st = NewBoltStorage(path_, std::move(watch), nullptr, std::move(opts));
    EXPECT_TRUE(st) << st.error().Text();
    st_ = *st;
    return *st_;
  }
  void CloseStore() {
    ASSERT_TRUE(st_->Close());
    st_.reset();
  }

  // Reads the real clock and ignores shift_, so it can be compared with stored times only while
  // the shift is zero.
  static int64_t NowUnix() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  }

  // The order of these members matters: dir_ is initialised from tmp_, and st_ comes last so that
  // it is destroyed before the directory that holds its file.
  tests::support::TempDir tmp_{"storage_test"};
  std::string dir_ = tmp_.Str(), path_;
  std::shared_ptr<tests::support::ShiftedTime> shift_ = std::make_shared<tests::support::ShiftedTime>();
  StoragePtr st_;
};

TEST_F(StorageTest, ValuesRoundTripInTheirJsonForms) {
  auto& st = Open();
  st.SetSecretKey("pine_jar");
  // The last two bytes are not valid UTF-8 text and a zero, so this value cannot travel as an
  // ordinary JSON string and has to survive as Base64.
  const std::vector<uint8_t> update = {'{', '"', 'a', '"', ':', '1', '}', 0xff, 0x00};
  for (bool encrypt : {false, true}) {
    const std::string b = encrypt ? "enc" : "plain";
    ASSERT_TRUE(st.Put({b, "session"}, Session{"s1", "id1", "Касса <1>"}, 1800s, encrypt));
    ASSERT_TRUE(st.Put({b, "counter"}, Counter{7}, TTL::zero(), encrypt));
    ASSERT_TRUE(st.Put({b, "param"}, nlohmann::json(3.5), TTL::zero(), encrypt));
    ASSERT_TRUE(st.Put({b, "string"}, std::string("id1"), TTL::zero(), encrypt));
    ASSERT_TRUE(st.Put({b, "bytes"}, update, TTL::zero(), encrypt));

    Session s;
    ASSERT_TRUE(st.Get({b, "session"}, encrypt, s));
    EXPECT_EQ(s.SID, "s1");
    EXPECT_EQ(s.AppName, "Касса <1>");
    Counter c;
    ASSERT_TRUE(st.Get({b, "counter"}, encrypt, c));
    EXPECT_EQ(c.n, 7);
    nlohmann::json any = "";
    ASSERT_TRUE(st.Get({b, "param"}, encrypt, any));
    EXPECT_EQ(any, 3.5);
    std::string text;
    ASSERT_TRUE(st.Get({b, "string"}, encrypt, text));
    EXPECT_EQ(text, "id1");
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(st.Get({b, "bytes"}, encrypt, bytes));
    EXPECT_EQ(bytes, update);

    // Records keep their field order and our peers' escaping; bytes are a Base64 string.
    auto all = st.GetAllFromBucket(b);
    ASSERT_TRUE(all) << all.error().Text();
    EXPECT_EQ(all->at("session"), R"({"SID":"s1","ID":"id1","AppName":"Касса \u003c1\u003e"})");
    EXPECT_EQ(all->at("bytes"), "\"" + crypto::EncodeBase64(std::string(update.begin(), update.end())) + "\"");
    EXPECT_EQ(all->at("counter"), R"({"n":7})");
  }
  // A value that does not decode into the destination leaves it as it was.
  Counter c{42};
  EXPECT_FALSE(st.Get({"plain", "string"}, false, c));
  EXPECT_EQ(c.n, 42);
}

TEST_F(StorageTest, EnvelopeOnDisk) {
  auto& st = Open();
  st.SetSecretKey("pine_jar");
  // The two clock readings bracket the writes, so the stored times are checked against a range and
  // a second that ticks over in between does no harm.
  const int64_t before = NowUnix();
  ASSERT_TRUE(st.Put({"b", "forever"}, nlohmann::json{{"x", 1}}, TTL::zero(), false));
  ASSERT_TRUE(st.Put({"b", "negative"}, nlohmann::json{{"x", 1}}, -5s, false));
  ASSERT_TRUE(st.Put({"b", "session"}, nlohmann::json{{"x", 1}}, 1800s, false));
  ASSERT_TRUE(st.Put({"b", "secret"}, nlohmann::json("tok"), TTL::zero(), true));
  const int64_t after = NowUnix();
  CloseStore();

  RawFile raw(path_);
  struct Case {
    std::string key;
    int64_t ttl;
    bool expires;
  };
  for (const Case& c : std::vector<Case>{{"forever", 0, false}, {"negative", 0, false}, {"session", 1800, true},
                                         {"secret", 0, false}}) {
    const std::string text = raw.Get("b", c.key);
    // Parsed into the ordered type, since the order of the members on disk is part of what is
    // checked.
    auto j = nlohmann::ordered_json::parse(text);
    ASSERT_EQ(j.size(), 3u) << text;
    auto it = j.begin();
    EXPECT_EQ(it.key(), "created_at");
    EXPECT_EQ((++it).key(), "expires_at");
    EXPECT_EQ((++it).key(), "data");
    const int64_t created = j["created_at"];
    // created_at holds the write time plus the TTL, not the bare write time. Written at 1000 with
    // 1800 s, an entry has 2800 in both created_at and expires_at. With a TTL of zero or -5 s,
    // created_at is 1000 and expires_at is 0, which means it never expires.
    EXPECT_GE(created, before + c.ttl) << c.key;
    EXPECT_LE(created, after + c.ttl) << c.key;
    EXPECT_EQ(j["expires_at"].get<int64_t>(), c.expires ? created : 0) << c.key;
  }
  auto data = crypto::DecodeBase64(nlohmann::json::parse(raw.Get("b", "forever"))["data"].get<std::string>());
  ASSERT_TRUE(data);
  EXPECT_EQ(*data, R"({"x":1})");
  auto sealed = crypto::DecodeBase64(nlohmann::json::parse(raw.Get("b", "secret"))["data"].get<std::string>());
  ASSERT_TRUE(sealed);
  // The payload is the JSON text "tok" with its quotes, 5 bytes. Sealing adds a nonce and a tag
  // and leaves the length of the text itself unchanged.
  EXPECT_EQ(sealed->size(), crypto::kNonceSize + 5 + crypto::kTagSize);
  auto opened = crypto::Decrypt(crypto::DeriveKey("pine_jar"), *sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, "\"tok\"");
}

// The written form is read in place; every other spelling goes to the JSON reader, and both
// give the same envelope (or both fail).
TEST(Envelope, WrittenFormAndOtherSpellingsReadAlike) {
  struct Case {
    std::string raw;
    bool inPlace;
  };
  // Each line departs from the written form in one way: number spelling, spacing, member order,
  // escaping, an extra member or a cut end. The largest int64 is still read in place, but the
  // smallest is left to the JSON reader even though it fits the type.
  const std::vector<Case> cases = {
      {R"({"created_at":1766300000,"expires_at":0,"data":"eyJ4IjoxfQ=="})", true},
      {R"({"created_at":-5,"expires_at":9223372036854775807,"data":""})", true},
      {R"({"created_at":0,"expires_at":0,"data":"+/8A"})", true},
      {R"({"created_at":-0,"expires_at":0,"data":"MQ=="})", false},
      {R"({"created_at":-9223372036854775808,"expires_at":0,"data":"MQ=="})", false},
      {R"({"created_at":12345678901234567890,"expires_at":0,"data":"MQ=="})", false},
      {R"({"created_at":01,"expires_at":0,"data":"MQ=="})", false},
      {R"({"created_at":1.5,"expires_at":0,"data":"MQ=="})", false},
      {R"({"created_at":1, "expires_at":0,"data":"MQ=="})", false},
      {R"({"expires_at":0,"created_at":1,"data":"MQ=="})", false},
      {R"({"created_at":1,"expires_at":0,"data":"M\/Q="})", false},
      {R"({"created_at":1,"expires_at":0,"data":"MQ=="} )", false},
      {R"({"created_at":1,"expires_at":0,"data":"MQ==","x":1})", false},
      {R"({"created_at":1,"expires_at":0,"data":"MQ==)", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Envelope::ParseWritten(c.raw).has_value(), c.inPlace) << c.raw;
    auto fast = Envelope::Decode(c.raw);
    auto json = Envelope::DecodeJSON(c.raw);
    // Failure has to agree too: 01 is not valid JSON and the last case is cut short, so neither
    // way of reading may accept them.
    ASSERT_EQ(fast.has_value(), json.has_value()) << c.raw;
    if (fast) {
      EXPECT_EQ(std::tie(fast->createdAt, fast->expiresAt, fast->data), std::tie(json->createdAt, json->expiresAt, json->data))
          << c.raw;
    }
  }
}

TEST_F(StorageTest, MissingBucketsAndKeys) {
  auto& st = Open();
  nlohmann::json v;
  auto get = st.Get({"sessions", "s1"}, false, v);
  ASSERT_FALSE(get);
  EXPECT_EQ(get.error().Text(), "sessions: bucket not found");
  EXPECT_TRUE(get.error().Is(ErrBucketNotFound()));

  struct Case {
    const char* name;
    runtime::Status result;
    const char* text;
  };
  auto all = st.GetAllFromBucket("sessions");
  auto keys = st.GetKeys("pending_tasks");
  // The texts are compared exactly, and GetAllFromBucket puts the bucket name after the message
  // where the others put it before. Is() has to recognise the same error in both wordings.
  const Case missingBucket[] = {
      {"GetAllFromBucket", all ? runtime::Ok() : runtime::Fail(all.error()), "bucket not found: sessions"},
      {"GetKeys", keys ? runtime::Ok() : runtime::Fail(keys.error()), "pending_tasks: bucket not found"},
      {"Delete", st.Delete({"tasks", "t1"}), "tasks: bucket not found"},
      {"DeleteBucket", st.DeleteBucket("apps"), "apps: bucket not found"},
  };
  for (const auto& c : missingBucket) {
    ASSERT_FALSE(c.result) << c.name;
    EXPECT_EQ(c.result.error().Text(), c.text) << c.name;
    EXPECT_TRUE(c.result.error().Is(ErrBucketNotFound())) << c.name;
  }

  ASSERT_TRUE(st.Put({"sessions", "s1"}, nlohmann::json{{"SID", "s1"}}, 1800s, false));
  get = st.Get({"sessions", "s2"}, false, v);
  ASSERT_FALSE(get);
  EXPECT_EQ(get.error().Text(), "s2: key not found");
  EXPECT_TRUE(get.error().Is(ErrKeyNotFound()));
  EXPECT_TRUE(st.Delete({"sessions", "s2"})) << "deleting an absent key succeeds";

  ASSERT_TRUE(st.Delete({"sessions", "s1"}));
  // Deleting the last key leaves an empty bucket, which lists no keys but still exists; only
  // DeleteBucket turns it back into a missing one.
  EXPECT_TRUE(st.GetKeys("sessions")->empty());
  ASSERT_TRUE(st.DeleteBucket("sessions"));
  EXPECT_FALSE(st.GetKeys("sessions"));
  EXPECT_TRUE(st.Put({"sessions", "s3"}, 1, TTL::zero(), false)) << "a dropped bucket comes back on write";
}

TEST_F(StorageTest, ReadersRacingTheFirstWriteOfABucketSeeItMissingOrPresent) {
  // A read that began before the bucket was created must answer "bucket not found" (or see the
  // entry), never a database error, even though the bucket's handle is known by the time it looks.
  auto& st = Open();
  std::set<std::string> unexpected;
  std::mutex mu;
  for (int round = 0; round < 20; ++round) {
    // A new name in every round, because a bucket's first creation can be raced just once.
    const std::string bucket = fmt::format("fresh{}", round);
    std::atomic<bool> written{false};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
      readers.emplace_back([&, r] {
        for (int i = 0; i < 2000 && !written.load(); ++i) {
          runtime::Status res;
          if (r == 0) {
            nlohmann::json v;
            res = st.Get({bucket, "k"}, false, v);
          } else if (r == 1) {
            auto keys = st.GetKeys(bucket);
            res = keys ? runtime::Ok() : runtime::Fail(keys.error());
          } else {
            auto all = st.GetAllFromBucket(bucket);
            res = all ? runtime::Ok() : runtime::Fail(all.error());
          }
          if (!res && !res.error().Is(ErrBucketNotFound()) && !res.error().Is(ErrKeyNotFound())) {
            std::lock_guard lk(mu);
            unexpected.insert(res.error().Text());
          }
        }
      });
    }
    // Gives the readers time to start, so that some of their reads begin before the bucket exists.
    std::this_thread::sleep_for(1ms);
    // The value is the round number, so after the restart a handle that led to another bucket
    // would show up as a wrong number and not merely as a successful read.
    EXPECT_TRUE(st.Put({bucket, "k"}, round, TTL::zero(), false));
    written = true;
    for (auto& t : readers) t.join();
  }
  // The message is evaluated only when the expectation fails, so begin() is never dereferenced on
  // an empty set.
  EXPECT_TRUE(unexpected.empty()) << *unexpected.begin();

  // After a restart the buckets exist on disk but no handle is open: concurrent first reads all
  // find their own entry (a handle opened by a transaction that began before another opener
  // committed must not take over that opener's handle).
  CloseStore();
  auto& again = Open();
  std::atomic<int> failed{0}, wrong{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 8; ++r) {
    readers.emplace_back([&, r] {
      // Thread 0 reads rounds 0, 2, ... 18 and thread 7 reads 7, 9, ... 19. Several threads
      // therefore meet on the same unopened buckets while others open different ones.
      for (int round = r; round < 20; round += 2) {
        nlohmann::json v;
        if (!again.Get({fmt::format("fresh{}", round), "k"}, false, v)) {
          ++failed;
        } else if (v != round) {
          ++wrong;
        }
      }
    });
  }
  for (auto& t : readers) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
  for (int round = 0; round < 20; ++round) {
    nlohmann::json v;
    ASSERT_TRUE(again.Get({fmt::format("fresh{}", round), "k"}, false, v));
    EXPECT_EQ(v, round) << "fresh" << round;
  }
}

TEST_F(StorageTest, KeysAreListedInByteOrder) {
  auto& st = Open();
  for (const char* k : {"10", "2", "1", "b", "a"}) ASSERT_TRUE(st.Put({"pending_tasks", k}, k, TTL::zero(), false));
  auto keys = st.GetKeys("pending_tasks");
  ASSERT_TRUE(keys);
  // Keys compare byte by byte, not as numbers: "10" comes before "2" because '1' is less than '2',
  // and digits come before letters.
  EXPECT_EQ(*keys, (std::vector<std::string>{"1", "10", "2", "a", "b"}));
}

TEST_F(StorageTest, ExpiredEntriesReadAsAbsentAndOnlyWatchedBucketsAreCleaned) {
  auto& st = Open();
  ASSERT_TRUE(st.Put({"sessions", "old"}, nlohmann::json{{"SID", "old"}}, 1800s, false));
  ASSERT_TRUE(st.Put({"apps", "old"}, nlohmann::json{{"ID", "old"}}, 1800s, false));
  ASSERT_TRUE(st.Put({"apps", "kept"}, nlohmann::json{{"ID", "kept"}}, TTL::zero(), false));
  // 31 minutes are 1860 s, which is 60 s past the 1800 s TTL of the old entries. The fresh one is
  // written after the shift and counts its TTL from the shifted time.
  shift_->Set(std::chrono::seconds(31 * 60));
  ASSERT_TRUE(st.Put({"sessions", "fresh"}, nlohmann::json{{"SID", "fresh"}}, 1800s, false));

  nlohmann::json v;
  for (const char* bucket : {"sessions", "apps"}) {
    auto get = st.Get({bucket, "old"}, false, v);
    ASSERT_FALSE(get) << bucket;
    EXPECT_EQ(get.error().Text(), "value expired");
    auto all = st.GetAllFromBucket(bucket);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->count("old"), 0u) << bucket;
  }
  EXPECT_EQ(st.GetKeys("sessions")->size(), 2u) << "GetKeys lists expired entries";

  // Runs one cleaning pass directly, so the test need not wait for a tick of the watcher.
  static_cast<BoltStorage&>(st).RemoveExpired();
  EXPECT_EQ(*st.GetKeys("sessions"), std::vector<std::string>{"fresh"});
  EXPECT_EQ(*st.GetKeys("apps"), (std::vector<std::string>{"kept", "old"})) << "apps is not watched";
  CloseStore();

  // With no list the watcher cleans every bucket.
  auto& all = Open({});
  static_cast<BoltStorage&>(all).RemoveExpired();
  EXPECT_EQ(*all.GetKeys("apps"), std::vector<std::string>{"kept"});
}

TEST_F(StorageTest, WatcherRemovesExpiredEntriesOnItsTicks) {
  auto opts = Options();
  opts.watchPeriod = 20ms;
  // "sessions" is watched but never written here, so a pass must also get past a bucket that does
  // not exist.
  auto& st = Open({"sessions", "tasks"}, opts);
  ASSERT_TRUE(st.Put({"tasks", "t1"}, nlohmann::json{{"ID", "t1"}}, 87000s, false));
  ASSERT_TRUE(st.Put({"tasks", "forever"}, 1, TTL::zero(), false));
  shift_->Set(std::chrono::seconds(87001));
  // Polls for up to 15 s (1500 times 10 ms), which lets a slow machine pass while a fast one
  // leaves the loop after a tick or so.
  for (int i = 0; i < 1500 && st.GetKeys("tasks")->size() != 1; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(*st.GetKeys("tasks"), std::vector<std::string>{"forever"});
}

TEST_F(StorageTest, DamagedEntries) {
  auto& st = Open();
  st.SetSecretKey("pine_jar");
  ASSERT_TRUE(st.Put({"common", "token"}, nlohmann::json("secret-token"), TTL::zero(), true));
  ASSERT_TRUE(st.Put({"tasks", "ok"}, nlohmann::json{{"ID", "ok"}}, 10s, false));
  CloseStore();
  {
    RawFile raw(path_);
    auto env = nlohmann::ordered_json::parse(raw.Get("common", "token"));
    auto sealed = *crypto::DecodeBase64(env["data"].get<std::string>());
    // Flips one bit in the first byte after the nonce. The length and the Base64 stay valid, so
    // nothing but the authentication tag can reveal the change.
    sealed[crypto::kNonceSize] ^= 0x20;
    env["data"] = crypto::EncodeBase64(sealed);
    raw.Put("common", "altered", env.dump());
    raw.Put("common", "badb64", R"({"created_at":1,"expires_at":0,"data":"*abc"})");
    raw.Put("common", "short", R"({"created_at":1,"expires_at":0,"data":")" + crypto::EncodeBase64("0123456789") + "\"}");
    raw.Put("common", "fraction", R"({"created_at":1,"expires_at":1e300,"data":"MQ=="})");
    // One more than the largest int64. It must be refused rather than wrapped into a negative
    // time.
    raw.Put("common", "beyond", R"({"created_at":9223372036854775808,"expires_at":0,"data":"MQ=="})");
    raw.Put("tasks", "garbage", "not json");
    raw.Put("tasks", "old", R"({"created_at":1,"expires_at":1,"data":"MQ=="})");
  }
  auto& reopened = Open();
  reopened.SetSecretKey("pine_jar");
  nlohmann::json v;
  struct Case {
    std::string key;
    std::string text;
  };
  for (const auto& c : std::vector<Case>{{"altered", "cipher: message authentication failed"},
                                         {"badb64", "illegal base64 data at input byte 0: base64 decode failed"},
                                         {"short", "ciphertext too short"},
                                         {"fraction", "cannot unmarshal number 1e+300 into the stored envelope's expires_at"},
                                         {"beyond", "cannot unmarshal number 9223372036854775808 into the stored envelope's created_at"}}) {
    auto get = reopened.Get({"common", c.key}, true, v);
    ASSERT_FALSE(get) << c.key;
    EXPECT_EQ(get.error().Text(), c.text) << c.key;
  }
  auto all = reopened.GetAllFromBucket("common");
  ASSERT_FALSE(all);
  // The same bad Base64 is worded differently here than by Get, which appends the cause at the end
  // instead of putting it in front.
  EXPECT_EQ(all.error().Text(), "base64 decode: illegal base64 data at input byte 0");

  EXPECT_FALSE(reopened.Get({"tasks", "garbage"}, false, v));
  EXPECT_FALSE(reopened.GetAllFromBucket("tasks")) << "one corrupt envelope fails the whole bucket";
  shift_->Set(std::chrono::seconds(3600));
  static_cast<BoltStorage&>(reopened).RemoveExpired();
  // An hour on, "ok" with its 10 s TTL and "old" are both past their time and are removed. The
  // unreadable entry between them in the bucket must not stop the pass.
  EXPECT_EQ(*reopened.GetKeys("tasks"), std::vector<std::string>{"garbage"}) << "the watcher skips what it cannot read";
}

TEST_F(StorageTest, EncryptionNeedsTheKeyAndTheRightFlag) {
  auto& st = Open();
  auto put = st.Put({"common", "secret"}, nlohmann::json("s3cr3t"), TTL::zero(), true);
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().Text(), "invalid secret key length");
  nlohmann::json v;
  // The refusal has to come before anything is written: not even the empty bucket may remain from
  // the failed Put.
  EXPECT_EQ(st.Get({"common", "secret"}, true, v).error().Text(), "common: bucket not found") << "nothing was stored";

  st.SetSecretKey("pine_jar");
  ASSERT_TRUE(st.Put({"common", "secret"}, nlohmann::json("s3cr3t"), TTL::zero(), true));
  ASSERT_TRUE(st.Put({"common", "plain"}, nlohmann::json("visible to everyone"), TTL::zero(), false));
  ASSERT_TRUE(st.Get({"common", "secret"}, true, v));
  EXPECT_EQ(v, "s3cr3t");
  EXPECT_FALSE(st.Get({"common", "secret"}, false, v)) << "sealed bytes are not JSON";
  // With its quotes this text is 21 bytes, enough to get past the length check that stops the
  // 10-byte entry in DamagedEntries, so the failure comes from authentication.
  EXPECT_EQ(st.Get({"common", "plain"}, true, v).error().Text(), "cipher: message authentication failed");

  auto all = st.GetAllFromBucket("common");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->at("secret"), "\"s3cr3t\"");
  EXPECT_EQ(all->at("plain"), "\"visible to everyone\"");

  // The same length as the first secret, so it is accepted as a key and fails only on opening. The
  // very next Get must use it, even though the entry was read successfully before.
  st.SetSecretKey("pine_ja2");
  EXPECT_EQ(st.Get({"common", "secret"}, true, v).error().Text(), "cipher: message authentication failed");
}

TEST_F(StorageTest, ReopenKeepsDataAndClosedStoreRefusesWork) {
  auto& st = Open();
  st.SetSecretKey("pine_jar");
  ASSERT_TRUE(st.Put({"common", "auid"}, nlohmann::json("A-1"), TTL::zero(), true));
  // Closes the store directly and not through CloseStore, because the calls that follow need the
  // closed object to be still alive.
  ASSERT_TRUE(st.Close());
  EXPECT_TRUE(st.Close()) << "a second Close does nothing";
  nlohmann::json v;
  EXPECT_EQ(st.Get({"common", "auid"}, true, v).error().Text(), "database not open");
  EXPECT_EQ(st.Put({"common", "x"}, 1, TTL::zero(), false).error().Text(), "database not open");
  st_.reset();

  auto& again = Open();
  again.SetSecretKey("pine_jar");
  ASSERT_TRUE(again.Get({"common", "auid"}, true, v));
  EXPECT_EQ(v, "A-1");
  EXPECT_EQ(fs::status(path_).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(StorageTest, OpenFailures) {
  auto missingDir = NewBoltStorage(dir_ + "/absent/storage.db", {});
  ASSERT_FALSE(missingDir);
  EXPECT_NE(missingDir.error().Text().find("No such file or directory"), std::string::npos);

  // The file must not be empty: LMDB takes an empty file for a new environment, whereas here it
  // finds content without its header.
  FILE* f = fopen(path_.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs(std::string(8192, 'x').c_str(), f);
  fclose(f);
  auto garbage = NewBoltStorage(path_, {});
  ASSERT_FALSE(garbage) << "a file that is not a store is refused";
}

TEST_F(StorageTest, SecondOpenInTheSameProcessWaitsForTheLock) {
  Open();
  auto opts = Options();
  opts.lockTimeout = 100ms;
  // The lock has to conflict within one process as well; a lock owned by the process as a whole
  // would let this second open through.
  auto second = NewBoltStorage(path_, {}, nullptr, opts);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(ErrTimeout()));
  CloseStore();
  EXPECT_TRUE(NewBoltStorage(path_, {}, nullptr, opts)) << "closing releases the lock";
}

TEST_F(StorageTest, FileHeldByAnotherProcessFailsAfterAboutASecond) {
  Peer holder("hold", path_);
  // The peer prints this once it holds the file, so the waiting time measured below covers a lock
  // that is really taken.
  ASSERT_EQ(holder.ReadLine(), "ready");
  const auto start = std::chrono::steady_clock::now();
  auto st = NewBoltStorage(path_, {"sessions", "tasks"});
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "timeout");
  // Default options are used here on purpose, to check the default wait; 900 ms leaves a little
  // slack below one second.
  EXPECT_GE(waited, 900ms);
  holder.CloseInput();
  int status = holder.Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(NewBoltStorage(path_, {})) << "the lock goes with its holder";
}

TEST_F(StorageTest, KilledWriterLosesNoAcknowledgedPut) {
  std::vector<std::string> acked;
  {
    Peer writer("write", path_);
    while (acked.size() < 300) {
      std::string line = writer.ReadLine();
      // An empty line this early means that the writer ended by itself, which would otherwise keep
      // the loop from ever reaching 300.
      ASSERT_FALSE(line.empty() || line.starts_with("error")) << line;
      acked.push_back(line);
    }
    writer.Kill();
    // Keys already in the pipe were acknowledged before the kill.
    for (std::string line = writer.ReadLine(); !line.empty(); line = writer.ReadLine()) acked.push_back(line);
    // The writer must be collected before the store is opened below, since a living one would
    // still hold the lock.
    int status = writer.Wait();
    ASSERT_TRUE(WIFSIGNALED(status));
  }
  auto& st = Open();
  st.SetSecretKey("pine_jar");
  for (size_t i = 0; i < acked.size(); ++i) {
    const int n = static_cast<int>(i + 1);
    // The writer numbers its keys from 1 without gaps, so acked[0] is k0000001. A hole in the
    // sequence would mean a lost acknowledgement.
    ASSERT_EQ(acked[i], fmt::format("k{:07}", n));
    nlohmann::json v;
    // Even numbers were stored encrypted and odd ones plain, so the crash covers both kinds.
    auto get = st.Get({"crash", acked[i]}, n % 2 == 0, v);
    ASSERT_TRUE(get) << acked[i] << ": " << get.error().Text();
    EXPECT_EQ(v["n"], n);
  }
  // May be more than were acknowledged: the last Put can have committed just before the kill, with
  // its line never printed.
  EXPECT_GE(st.GetKeys("crash")->size(), acked.size());
  EXPECT_TRUE(st.Put({"crash", "after"}, 1, TTL::zero(), false)) << "the file takes writes again";
}

TEST_F(StorageTest, MapGrowsUnderConcurrentReadersAndWriters) {
  auto opts = Options();
  // Starts at 64 KiB while the writers store 1200 values of over 1000 bytes each, so the map has
  // to grow repeatedly under running transactions. The 5 ms watch period adds the watcher to the
  // race.
  opts.initialMapSize = 64 << 10;
  opts.watchPeriod = 5ms;
  auto& st = Open({"sessions"}, opts);
  st.SetSecretKey("pine_jar");
  constexpr int kWriters = 4, kPerWriter = 150;
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kPerWriter; ++i) {
        const std::string key = fmt::format("w{}-{:04}", w, i);
        nlohmann::json value = {{"w", w}, {"i", i}, {"pad", std::string(1000, 'x')}};
        EXPECT_TRUE(st.Put({"data", key}, value, TTL::zero(), i % 2 == 0));
        // A negative TTL means no expiry, so the watcher, which passes over this bucket all the
        // time, must leave these entries alone; the count at the end proves it.
        EXPECT_TRUE(st.Put({"sessions", key}, value, -1s, false));
        nlohmann::json back;
        EXPECT_TRUE(st.Get({"data", key}, i % 2 == 0, back));
      }
    });
  }
  for (int r = 0; r < 3; ++r) {
    threads.emplace_back([&, r] {
      while (!done) {
        if (r == 0) {
          auto all = st.GetAllFromBucket("data");
          // Early on the bucket may not exist yet, so a failed read is passed over here; the
          // complete count is checked after the threads are joined.
          if (all) {
            for (const auto& [k, v] : *all) EXPECT_EQ(nlohmann::json::parse(v)["pad"].get<std::string>().size(), 1000u);
          }
        } else if (r == 1) {
          (void)st.GetKeys("sessions");
        } else {
          // No other thread uses "scratch", so both calls must succeed every time. The repeated
          // creating and dropping makes bucket handles come and go while the other threads use
          // theirs.
          EXPECT_TRUE(st.Put({"scratch", "x"}, 1, TTL::zero(), false));
          EXPECT_TRUE(st.DeleteBucket("scratch"));
        }
      }
    });
  }
  // Writers are joined first, because the other threads run until done is set and would never end
  // if waited for earlier.
  for (int w = 0; w < kWriters; ++w) threads[w].join();
  done = true;
  for (size_t i = kWriters; i < threads.size(); ++i) threads[i].join();

  auto all = st.GetAllFromBucket("data");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), size_t{kWriters * kPerWriter});
  EXPECT_EQ(st.GetKeys("sessions")->size(), size_t{kWriters * kPerWriter}) << "entries without expiry stay";
  CloseStore();

  // A file larger than the initial map opens and takes writes.
  auto& again = Open({"sessions"}, opts);
  again.SetSecretKey("pine_jar");
  ASSERT_EQ(again.GetAllFromBucket("data")->size(), size_t{kWriters * kPerWriter});
  EXPECT_TRUE(again.Put({"data", "more"}, std::string(100000, 'm'), TTL::zero(), false));
}

// A store at its map limit: writes fail with a clear error, everything stored stays readable, and
// the watcher's pass over expired entries makes room again, both for entries that sit in shared
// leaf pages and for ones of their own pages.
TEST_F(StorageTest, AFullStoreRefusesWritesKeepsItsReadsAndIsFreedByTheWatcher) {
  // As JSON in Base64, 500 characters take 672 bytes, so several entries share a 4 KiB page, while
  // 6000 take 8004 bytes and need pages of their own.
  for (size_t valueSize : {size_t{500}, size_t{6000}}) {
    SCOPED_TRACE(valueSize);
    auto opts = Options();
    opts.initialMapSize = 64 << 10;
    opts.maxMapSize = 1 << 20;
    // The first size leaves the clock 31 minutes ahead, so the second has to start from zero
    // again.
    shift_->Set(0s);
    auto& st = Open({"sessions"}, opts);
    st.SetSecretKey("pine_jar");
    ASSERT_TRUE(st.Put({"common", "token"}, nlohmann::json("jwt"), TTL::zero(), true));

    const std::string pad(valueSize, 'p');
    int stored = 0;
    runtime::Status put;
    for (; stored < 100000; ++stored) {
      put = st.Put({"sessions", fmt::format("s{:06}", stored)}, pad, 1800s, false);
      if (!put) break;
    }
    ASSERT_FALSE(put) << "the map limit was never reached";
    EXPECT_TRUE(put.error().Is(ErrStoreFull())) << put.error().Text();
    EXPECT_EQ(put.error().Text(), "store is full: the map limit of 1 MiB is reached");
    // Counts bare characters; Base64 turns 400 KiB into about 533 KiB before page overhead, which
    // is why the bound lies well under 1 MiB.
    EXPECT_GT(stored * valueSize, size_t{400} << 10) << "the map grew up to its limit first";
    EXPECT_LE(fs::file_size(path_), size_t{1} << 20) << "writes never go beyond the limit";

    // Reads go on: a parameter, the entries, the key list.
    nlohmann::json token;
    ASSERT_TRUE(st.Get({"common", "token"}, true, token));
    EXPECT_EQ(token, "jwt");
    std::string first;
    ASSERT_TRUE(st.Get({"sessions", "s000000"}, false, first));
    EXPECT_EQ(first, pad);
    // The break comes before the increment, so stored counts the successful Puts alone and the
    // keys run from s000000 to stored - 1.
    EXPECT_EQ(st.GetKeys("sessions")->size(), size_t(stored));
    // A deletion goes through even now (an application that disconnects).
    ASSERT_TRUE(st.Delete({"sessions", "s000001"}));
    EXPECT_EQ(st.GetKeys("sessions")->size(), size_t(stored - 1));

    // Once they expire the watcher removes them all (its deletions may take a little room beyond
    // the limit), and the store takes about as much again, within the file it has.
    shift_->Set(31min);
    static_cast<BoltStorage&>(st).RemoveExpired();
    EXPECT_TRUE(st.GetKeys("sessions")->empty());
    const auto cleaned = fs::file_size(path_);
    EXPECT_LE(cleaned, size_t{2} << 20);
    int again = 0;
    for (; again < stored && st.Put({"sessions", fmt::format("n{:06}", again)}, pad, 1800s, false); ++again) {
    }
    EXPECT_GE(again, stored * 3 / 4);
    EXPECT_EQ(fs::file_size(path_), cleaned) << "the new entries took freed pages";
    ASSERT_TRUE(st.Get({"sessions", "n000000"}, false, first));
    CloseStore();
    fs::remove(path_);
  }
}

// Plain reads are kept and shared until the next commit; every kind of change must show at once.
TEST_F(StorageTest, KeptReadsFollowEveryChange) {
  auto& st = Open();
  auto& bolt = static_cast<BoltStorage&>(st);
  // Gives either the value or the error text, so one comparison covers both outcomes. Values show
  // their members sorted by name because they are read into plain nlohmann::json.
  auto text = [&](const Key& k) {
    nlohmann::json v;
    auto get = st.Get(k, false, v);
    return get ? v.dump() : get.error().Text();
  };
  const Key s1{"sessions", "s1"};
  ASSERT_TRUE(st.Put(s1, Session{"s1", "app1", "v1"}, 1800s, false));
  EXPECT_EQ(text(s1), R"({"AppName":"v1","ID":"app1","SID":"s1"})");
  EXPECT_EQ(text(s1), R"({"AppName":"v1","ID":"app1","SID":"s1"})") << "a kept read";
  EXPECT_EQ(bolt.KeptReads().entries, 1u);
  Session rec;
  ASSERT_TRUE(st.Get(s1, false, rec));
  EXPECT_EQ(rec.AppName, "v1") << "the same entry decoded into another type";

  ASSERT_TRUE(st.Put(s1, Session{"s1", "app1", "v2"}, 1800s, false));
  EXPECT_EQ(text(s1), R"({"AppName":"v2","ID":"app1","SID":"s1"})");
  ASSERT_TRUE(st.Get(s1, false, rec));
  EXPECT_EQ(rec.AppName, "v2");
  ASSERT_TRUE(st.Put({"sessions", "other"}, 1, TTL::zero(), false));
  EXPECT_EQ(text(s1), R"({"AppName":"v2","ID":"app1","SID":"s1"})") << "a commit elsewhere changes nothing";

  // No commit has happened since the last read, so the entry may still be kept. Expiry must
  // therefore be checked on every read, not just when the entry is loaded from the file.
  shift_->Set(31min);
  EXPECT_EQ(text(s1), "value expired");
  bolt.RemoveExpired();
  EXPECT_EQ(text(s1), "s1: key not found");
  ASSERT_TRUE(st.Put(s1, 2, TTL::zero(), false));
  EXPECT_EQ(text(s1), "2");
  ASSERT_TRUE(st.Delete(s1));
  EXPECT_EQ(text(s1), "s1: key not found");
  ASSERT_TRUE(st.Put(s1, 3, TTL::zero(), false));
  EXPECT_EQ(text(s1), "3");
  ASSERT_TRUE(st.DeleteBucket("sessions"));
  EXPECT_EQ(text(s1), "sessions: bucket not found");

  // Members absent from the JSON keep the destination's values; only a fresh destination may
  // take a decoding kept from an earlier read.
  const Key half{"apps", "half"};
  ASSERT_TRUE(st.Put(half, nlohmann::json{{"a", 1}}, TTL::zero(), false));
  // The fresh {0,0} may be given a kept {1,0}, but {0,7} must decode again and keep its 7. The
  // third row checks that this 7 did not leak into what is kept.
  for (const auto& [start, want] : std::vector<std::pair<Pair, Pair>>{
           {{}, {1, 0}}, {{0, 7}, {1, 7}}, {{}, {1, 0}}, {{5, 5}, {1, 5}}}) {
    Pair p = start;
    ASSERT_TRUE(st.Get(half, false, p));
    EXPECT_EQ(p, want) << start.a << "," << start.b;
  }
  Counter bad{4};
  ASSERT_TRUE(st.Put({"apps", "bad"}, nlohmann::json{{"n", "text"}}, TTL::zero(), false));
  EXPECT_FALSE(st.Get({"apps", "bad"}, false, bad));
  EXPECT_FALSE(st.Get({"apps", "bad"}, false, bad)) << "a decoding that failed is not kept";
  EXPECT_EQ(bad.n, 4);

  ASSERT_TRUE(st.Close());
  EXPECT_EQ(text(half), "database not open");
  EXPECT_EQ(bolt.KeptReads().entries, 0u);
}

TEST_F(StorageTest, KeptReadsSeeCommitsOfAnotherProcess) {
  // The store's lock keeps other agents out, but LMDB lets any process write the file; a read
  // kept from before such a commit must not hide it.
  auto& st = Open();
  ASSERT_TRUE(st.Put({"apps_index", "uid1"}, std::string("id1"), TTL::zero(), false));
  std::string id;
  ASSERT_TRUE(st.Get({"apps_index", "uid1"}, false, id));
  // Read twice, so that a kept value is surely in place before the other process changes the file.
  ASSERT_TRUE(st.Get({"apps_index", "uid1"}, false, id));
  Peer raw("raw", path_);
  raw.WriteLine(R"(apps_index uid1 "id2")");
  // The reply shows that the peer has finished its commit; without waiting for it the next Get
  // could rightly still return id1.
  ASSERT_EQ(raw.ReadLine(), "ok");
  ASSERT_TRUE(st.Get({"apps_index", "uid1"}, false, id));
  EXPECT_EQ(id, "id2");
  // This store has never opened the bucket, so the read has to find one that came into being
  // outside it.
  raw.WriteLine(R"(made_elsewhere k "v")");
  ASSERT_EQ(raw.ReadLine(), "ok");
  ASSERT_TRUE(st.Get({"made_elsewhere", "k"}, false, id));
  EXPECT_EQ(id, "v");
  raw.CloseInput();
  EXPECT_EQ(raw.Wait(), 0);
}

TEST_F(StorageTest, KeptReadsAreBounded) {
  {
    // Many small entries (past the count bound) and fewer larger ones (past the byte bound).
    RawFile raw(path_);
    std::vector<std::pair<std::string, std::string>> small, large;
    auto stored = [](const std::string& json) {
      // The times keep their defaults, which have to mean no expiry, since the entries are read
      // back below.
      Envelope e;
      e.data = crypto::EncodeBase64(json);
      return e.Encode();
    };
    for (int i = 0; i < 3000; ++i) small.emplace_back(fmt::format("s{:04}", i), stored("\"" + std::string(20, 's') + "\""));
    for (int i = 0; i < 500; ++i) large.emplace_back(fmt::format("l{:03}", i), stored("\"" + std::string(1500, 'l') + "\""));
    // Two transactions instead of 3500 Puts, each of which would be a durable commit of its own.
    raw.PutMany("sessions", small);
    raw.PutMany("tasks", large);
    raw.Put("tasks", "big", stored("\"" + std::string(3000, 'x') + "\""));
  }
  auto& st = Open();
  auto& bolt = static_cast<BoltStorage&>(st);
  std::string v;
  ASSERT_TRUE(st.Get({"tasks", "big"}, false, v));
  EXPECT_EQ(bolt.KeptReads().entries, 0u) << "large entries are read each time";
  for (const auto& [bucket, prefix, n] : {std::tuple{"sessions", "s{:04}", 3000}, std::tuple{"tasks", "l{:03}", 500}}) {
    size_t most = 0;
    // The second round reads everything again after the limits were reached, so the bounds are
    // also checked while older entries make room.
    for (int round = 0; round < 2; ++round) {
      for (int i = 0; i < n; ++i) {
        ASSERT_TRUE(st.Get({bucket, fmt::format(fmt::runtime(prefix), i)}, false, v));
        const auto kept = bolt.KeptReads();
        EXPECT_LE(kept.bytes, size_t{256} << 10);
        EXPECT_LE(kept.entries, 1024u);
        most = std::max(most, kept.entries);
      }
    }
    // The upper bounds alone would hold for a store that keeps nothing. At 1500 bytes apiece, 256
    // KiB hold at most 174 of the large entries, so more than 100 is within reach for both sets.
    EXPECT_GT(most, 100u) << bucket;
  }
}

// Readers and writers on a few keys from several threads (under TSan in CI): a writer reads its
// own writes at once, and no reader sees a value older than one whose Put had already returned.
TEST_F(StorageTest, ConcurrentReadersNeverSeeAnOlderValue) {
  auto& st = Open();
  constexpr int kWriters = 3, kKeysPerWriter = 4, kRounds = 40;
  constexpr int kKeys = kWriters * kKeysPerWriter;
  // Sized once and never resized, because atomics can be neither copied nor moved.
  std::vector<std::atomic<int>> done(kKeys);  // the last version whose Put returned
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::mutex whyMu;
  std::vector<std::string> why;  // the first few failures, for the message
  auto fail = [&](std::string what) {
    ++failures;
    std::lock_guard lk(whyMu);
    if (why.size() < 5) why.push_back(std::move(what));
  };
  auto key = [](int k) { return Key{"sessions", fmt::format("k{:02}", k)}; };
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int v = 1; v <= kRounds; ++v) {
        for (int i = 0; i < kKeysPerWriter; ++i) {
          // Each key has a single writer (writer 2 owns 8 to 11), so its versions only rise and a
          // lower number is proof of a stale read.
          const int k = w * kKeysPerWriter + i;
          if (auto put = st.Put(key(k), Pair{k, v}, TTL::zero(), false); !put) {
            fail(fmt::format("put k{} v{}: {}", k, v, put.error().Text()));
          }
          // Set after Put has returned and not before, otherwise a reader could demand a version
          // that is not yet committed.
          done[k] = v;
          Pair back;
          if (auto get = st.Get(key(k), false, back); !get || back != Pair{k, v}) {
            fail(fmt::format("own read k{} v{}: {}", k, v, get ? std::to_string(back.b) : get.error().Text()));
          }
        }
      }
      // A deleted key reads as missing straight away, also after it was read and kept.
      const Key gone{"sessions", fmt::format("gone{}", w)};
      Pair p;
      if (!st.Put(gone, Pair{}, TTL::zero(), false) || !st.Get(gone, false, p) || !st.Delete(gone) ||
          !st.Get(gone, false, p).error().Is(ErrKeyNotFound())) {
        fail(fmt::format("deleted key of writer {}", w));
      }
    });
  }
  for (int r = 0; r < 4; ++r) {
    threads.emplace_back([&] {
      std::vector<int> seen(kKeys, 0);
      while (!stop) {
        for (int k = 0; k < kKeys; ++k) {
          // Must be taken before the Get. A version published during the read could be newer than
          // what the read rightly returned, and would be reported as a false failure.
          const int floor = done[k];
          Pair p;
          auto get = st.Get(key(k), false, p);
          if (!get) {
            // A missing bucket or key is acceptable only while no Put of this key had returned;
            // after that any error counts.
            if (floor > 0 || !(get.error().Is(ErrBucketNotFound()) || get.error().Is(ErrKeyNotFound()))) {
              fail(fmt::format("read k{} after v{}: {}", k, floor, get.error().Text()));
            }
            continue;
          }
          // a names the key, so a value mixed up between keys shows. b must reach the published
          // version and must not fall below what this same thread saw earlier.
          if (p.a != k || p.b < floor || p.b < seen[k]) {
            fail(fmt::format("read k{}: {}/{} after v{} (seen v{})", k, p.a, p.b, floor, seen[k]));
          }
          seen[k] = p.b;
        }
      }
    });
  }
  for (int w = 0; w < kWriters; ++w) threads[w].join();
  stop = true;
  for (size_t i = kWriters; i < threads.size(); ++i) threads[i].join();
  EXPECT_EQ(failures.load(), 0) << ::testing::PrintToString(why);
}

}  // namespace
}  // namespace agent::storage
