/* submit.h: what the submission subsystem offers the harvest. */
#ifndef QOR_SUBMIT_H
#define QOR_SUBMIT_H

#include "frame/frame.h"

/* The platform's limit on entries per readv/writev (IOV_MAX). */
#define VECTOR_SLICE_MAX 1024

/* Vectors of up to this many entries are tried from the stack. */
#define FIXED_VECTOR_ENTRIES 10

#ifdef __cplusplus
extern "C" {
#endif

/* transfer.cpp: one read/readv/batchIO (or the write counterpart) chosen by
 * the entry count, as both submission and harvest make it. Returns the
 * call's result; errno as the call left it. */
int64_t submitTransfer(int fd, struct iovec *vec, int64_t count, int isRead);

#ifdef __cplusplus
}
#endif

#endif
