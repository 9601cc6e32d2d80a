// A second process for the store's tests:
//   storage_test_peer write <path>  puts entries and prints each key once its Put returned;
//   storage_test_peer hold <path>   keeps the store open until its standard input closes.
//   storage_test_peer raw <path>    for each line "bucket key value" of its standard input, puts
//                                   the value's envelope with LMDB itself (past the store's lock,
//                                   as any other writer of the file would) and answers "ok".

#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <lmdb.h>

#include "agent/internal/crypto/base64.h"
#include "agent/internal/storage/envelope.h"

#include "agent/internal/storage/bolt_storage.h"

namespace {

int rawWriter(const char* path) {
  MDB_env* env = nullptr;
  if (mdb_env_create(&env) != 0 || mdb_env_set_maxdbs(env, 128) != 0 ||
      mdb_env_open(env, path, MDB_NOSUBDIR | MDB_NOTLS, 0600) != 0) {
    std::printf("error: open\n");
    return 1;
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string bucket, key, value;
    in >> bucket >> key >> value;
    agent::storage::Envelope e;
    e.data = agent::crypto::EncodeBase64(value);
    const std::string stored = e.Encode();
    MDB_txn* txn = nullptr;
    MDB_dbi dbi = 0;
    MDB_val k{key.size(), key.data()}, v{stored.size(), const_cast<char*>(stored.data())};
    int rc = mdb_txn_begin(env, nullptr, 0, &txn);
    if (rc == 0) rc = mdb_dbi_open(txn, bucket.c_str(), MDB_CREATE, &dbi);
    if (rc == 0) rc = mdb_put(txn, dbi, &k, &v, 0);
    rc = rc == 0 ? mdb_txn_commit(txn) : (mdb_txn_abort(txn), rc);
    std::printf("%s\n", rc == 0 ? "ok" : mdb_strerror(rc));
    std::fflush(stdout);
  }
  mdb_env_close(env);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace agent::storage;
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s write|hold|raw <path>\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  if (mode == "raw") return rawWriter(argv[2]);
  auto st = NewBoltStorage(argv[2], {"sessions", "tasks"});
  if (!st) {
    std::printf("error: %s\n", st.error().what());
    return 1;
  }
  (*st)->SetSecretKey("pine_jar");
  if (mode == "hold") {
    std::printf("ready\n");
    std::fflush(stdout);
    while (std::fgetc(stdin) != EOF) {
    }
    return (*st)->Close() ? 0 : 1;
  }
  for (int i = 1; i <= 1000000; ++i) {
    const std::string key = fmt::format("k{:07}", i);
    nlohmann::json value = {{"n", i}, {"pad", std::string(static_cast<size_t>(i % 700), 'p')}};
    if (auto put = (*st)->Put({"crash", key}, value, TTL::zero(), i % 2 == 0); !put) {
      std::printf("error: %s\n", put.error().what());
      return 1;
    }
    std::printf("%s\n", key.c_str());
    std::fflush(stdout);
  }
  return 0;
}
