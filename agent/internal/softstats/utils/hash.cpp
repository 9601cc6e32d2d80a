#include "agent/internal/softstats/utils/hash.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include <openssl/evp.h>

#include "agent/internal/softstats/models/software.h"
#include "agent/internal/softstats/utils/host.h"

namespace agent::softstats::utils {

namespace {
struct FdCloser {
  int fd;
  ~FdCloser() { ::close(fd); }
};
struct MdFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
}  // namespace

runtime::Result<std::string> CalculateFileHash(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return runtime::Fail(PathErrorText("open", path, errno));
  FdCloser closer{fd};

  std::unique_ptr<EVP_MD_CTX, MdFree> md(EVP_MD_CTX_new());
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) {
    return runtime::Fail("sha256: digest unavailable");
  }
  // Large reads save system calls on big executables; the digest does not depend on them.
  static constexpr size_t kBuf = 64 * 1024;
  auto buf = std::make_unique<unsigned char[]>(kBuf);
  for (;;) {
    ssize_t n = ::read(fd, buf.get(), kBuf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return runtime::Fail(PathErrorText("read", path, errno));
    }
    if (n == 0) break;
    EVP_DigestUpdate(md.get(), buf.get(), static_cast<size_t>(n));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), digest, &len);
  return models::HexLower(std::string_view(reinterpret_cast<const char*>(digest), len));
}

}  // namespace agent::softstats::utils
