/*
 * Decides whether OpenSSL's hashed certificate directory can serve as the only source of roots, by
 * looking for one file name of the hashed form. Certificates themselves are not opened.
 */
#include "agent/pkg/helpers/trust.h"

#include <dirent.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include <openssl/x509.h>

namespace agent::helpers {

namespace {

bool set(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

// "9d520b7d.0": the name OpenSSL looks a root up by.
bool hashedName(std::string_view name) {
  // Ten characters are eight hex digits, the dot and one digit; testing the length first keeps
  // name[8] in range.
  if (name.size() < 10 || name[8] != '.') return false;
  for (size_t i = 0; i < name.size(); ++i) {
    if (i == 8) continue;
    const auto c = static_cast<unsigned char>(name[i]);
    if (i < 8 ? !std::isxdigit(c) : !std::isdigit(c)) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> SystemTrustDir(const std::string& dir) {
  // A variable set to an empty text counts as unset.
  if (set(X509_get_default_cert_file_env()) || set(X509_get_default_cert_dir_env())) return std::nullopt;
  const std::string path = dir.empty() ? std::string(X509_get_default_cert_dir()) : dir;
  struct Closer {
    void operator()(DIR* d) const { closedir(d); }
  };
  std::unique_ptr<DIR, Closer> d(opendir(path.c_str()));
  if (!d) return std::nullopt;
  // One match is enough, so the scan stops there.
  while (const dirent* e = readdir(d.get())) {
    if (hashedName(e->d_name)) return path;
  }
  return std::nullopt;
}

}  // namespace agent::helpers
