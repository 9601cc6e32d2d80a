/*
 * Streams a file through an OpenSSL digest block by block, so memory use does not grow with the
 * file. The descriptor and the digest context each have an owner that releases them on every
 * return path.
 */
#include "agent/pkg/helpers/digest.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include <openssl/evp.h>

namespace agent::helpers {

namespace {
// Created only once open() has succeeded, so it holds a valid descriptor. A copy would close the
// same descriptor twice.
struct FdCloser {
  int fd;
  ~FdCloser() { ::close(fd); }
};
struct MdFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
}  // namespace

runtime::Result<std::string> FileDigestHex(const std::string& path, DigestKind kind) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return runtime::Fail(runtime::PathErrorText("open", path, errno));
  FdCloser closer{fd};

  const EVP_MD* type = kind == DigestKind::MD5 ? EVP_md5() : EVP_sha256();
  std::unique_ptr<EVP_MD_CTX, MdFree> md(EVP_MD_CTX_new());
  if (!md || EVP_DigestInit_ex(md.get(), type, nullptr) != 1) return runtime::Fail("digest unavailable");
  // Large reads save system calls on big files; the digest does not depend on them.
  static constexpr size_t kBuf = 256 * 1024;
  auto buf = std::make_unique<unsigned char[]>(kBuf);
  for (;;) {
    // A read may return less than a full block, so only the n bytes received are hashed and only 0
    // means the end.
    ssize_t n = ::read(fd, buf.get(), kBuf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return runtime::Fail(runtime::PathErrorText("read", path, errno));
    }
    if (n == 0) break;
    EVP_DigestUpdate(md.get(), buf.get(), static_cast<size_t>(n));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), digest, &len);
  // The high half of a byte comes first: 0xA5 becomes "a5". MD5's 16 bytes give 32 characters,
  // SHA-256's 32 give 64.
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xF];
  }
  return out;
}

}  // namespace agent::helpers
