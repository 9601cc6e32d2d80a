// A second process for the store's tests:
//   storage_test_peer write <path>  puts entries and prints each key once its Put returned;
//   storage_test_peer hold <path>   keeps the store open until its standard input closes.

#include <cstdio>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "agent/internal/storage/bolt_storage.h"

int main(int argc, char** argv) {
  using namespace agent::storage;
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s write|hold <path>\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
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
