#include "agent/internal/storage/errors.h"

namespace agent::storage {

#define QOR_STORAGE_ERROR(name, text)      \
  const runtime::Error& name() {           \
    static const runtime::Error e(text);   \
    return e;                              \
  }

QOR_STORAGE_ERROR(ErrBucketNotFound, "bucket not found")
QOR_STORAGE_ERROR(ErrKeyNotFound, "key not found")
QOR_STORAGE_ERROR(ErrValueExpired, "value expired")
QOR_STORAGE_ERROR(ErrBase64DecodeFailed, "base64 decode failed")
QOR_STORAGE_ERROR(ErrTimeout, "timeout")
QOR_STORAGE_ERROR(ErrStoreFull, "store is full")
QOR_STORAGE_ERROR(ErrDatabaseNotOpen, "database not open")

#undef QOR_STORAGE_ERROR

}  // namespace agent::storage
