#pragma once
// Digests of whole files in lower-case hexadecimal (package checks, software inventory).

#include <string>

#include "agent/pkg/runtime/error.h"

namespace agent::helpers {

enum class DigestKind { MD5, SHA256 };

// Reads the file in large blocks; errors read "open <path>: <reason>" or "read <path>: <reason>".
runtime::Result<std::string> FileDigestHex(const std::string& path, DigestKind kind);

}  // namespace agent::helpers
