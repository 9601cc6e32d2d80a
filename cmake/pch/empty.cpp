// The one source of each precompiled-header target (see qor_precompiled_headers in
// cmake/qor.cmake); the header it precompiles is all that matters.
