/*
 * Gives the file hash used here one fixed algorithm, SHA-256, through the shared digest helper.
 */
#include "agent/internal/softstats/utils/hash.h"

#include "agent/pkg/helpers/digest.h"

namespace agent::softstats::utils {

runtime::Result<std::string> CalculateFileHash(const std::string& path) {
  return helpers::FileDigestHex(path, helpers::DigestKind::SHA256);
}

}  // namespace agent::softstats::utils
