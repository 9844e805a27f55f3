#pragma once
// What an operating-system error number (errno) tells its caller.

#include <cerrno>

namespace tandrel::diag {

// A non-blocking call found nothing to do now.
inline bool would_block(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

}  // namespace tandrel::diag
