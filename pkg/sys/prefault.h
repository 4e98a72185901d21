// Making the pages of a large buffer present before it is filled.
#ifndef VALMOND_PKG_SYS_PREFAULT_H_
#define VALMOND_PKG_SYS_PREFAULT_H_

#include <cstddef>

namespace valmond::sys {

// Maps in, with one system call, every page wholly inside [data, data +
// size), so that filling the buffer costs no page fault per page: on a
// virtual machine a fault costs about as much as a dozen system calls.
// Pages the buffer only partly covers are left alone. Without the kernel's
// MADV_POPULATE_WRITE (Linux 5.14) the pages fault in as they are written,
// as they would anyway.
void PrefaultForWriting(void* data, size_t size);

}  // namespace valmond::sys

#endif  // VALMOND_PKG_SYS_PREFAULT_H_
