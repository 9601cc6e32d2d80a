#pragma once
// The store's error values. Errors returned by the store wrap these, so callers match them with
// Error::Is: st->GetKeys("pending_tasks").error().Is(storage::ErrBucketNotFound()).

#include "agent/internal/crypto/aes.h"
#include "agent/pkg/runtime/error.h"

namespace agent::storage {

const runtime::Error& ErrBucketNotFound();      // "bucket not found"
const runtime::Error& ErrKeyNotFound();         // "key not found"
const runtime::Error& ErrValueExpired();        // "value expired"
const runtime::Error& ErrBase64DecodeFailed();  // "base64 decode failed"
// Another process holds the data file's lock: "timeout".
const runtime::Error& ErrTimeout();
// A write that does not fit under the map limit: "store is full" (the returned error names the
// limit).
const runtime::Error& ErrStoreFull();
// An operation after Close: "database not open".
const runtime::Error& ErrDatabaseNotOpen();

inline const runtime::Error& ErrInvalidSecretKeyLength() { return crypto::ErrInvalidKeyLength(); }
inline const runtime::Error& ErrCiphertextTooShort() { return crypto::ErrCiphertextTooShort(); }

}  // namespace agent::storage
