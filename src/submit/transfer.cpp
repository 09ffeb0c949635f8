// transfer.cpp: batchIO, the scatter/gather transfer over vectors longer than
// one readv or writev takes, and the choice of call by entry count.
#include <errno.h>
#include <unistd.h>

#include "submit/submit.h"

extern "C" {

static int64_t sliceLength(const struct iovec *vec, int n) {
    int64_t sum = 0;
    for (int i = 0; i < n; i++) sum += (int64_t)vec[i].iov_len;
    return sum;
}

// Slices are windows into the caller's vector: nothing is copied or
// allocated. The result reads like one readv/writev over the whole vector.
QOR_API int64_t batchIO(int fd, struct iovec *vec, int count, int isRead) {
    int start = 0;
    if (count >= 0) {
        while (start < count && vec[start].iov_len == 0) start++;
        if (start == count) {
            TRACEF(" batchIO: fd=%d: all buffers are length zero\n", fd);
            return -1;
        }
    }
    TRACEF(" batchIO: fd=%d: starting at index %d\n", fd, start);
    int remaining = count - start;
    int slice = remaining < VECTOR_SLICE_MAX ? remaining : VECTOR_SLICE_MAX;
    int64_t total = -1;
    int err = errno;
    for (;;) {
        int64_t expected = sliceLength(vec + start, slice);
        int64_t rc = isRead ? readv(fd, vec + start, slice) : writev(fd, vec + start, slice);
        if (rc < 0) err = errno;
        TRACEF(" batchIO: fd=%d: batchsize=%d, rc=%d bytes\n", fd, slice, (int)rc);
        if (rc < 0) break;
        total = total == -1 ? rc : total + rc;
        if (rc != expected) break;  // short: the descriptor took what it could
        remaining -= slice;
        start += slice;
        if (remaining <= 0) break;
        slice = remaining < VECTOR_SLICE_MAX ? remaining : VECTOR_SLICE_MAX;
    }
    TRACEF(" batchIO: fd=%d: total bytes=%d\n", fd, (int)total);
    errno = err;  // tracing may have touched it; callers classify by it
    return total;
}

int64_t submitTransfer(int fd, struct iovec *vec, int64_t count, int isRead) {
    if (count == 1)
        return isRead ? read(fd, vec[0].iov_base, vec[0].iov_len)
                      : write(fd, vec[0].iov_base, vec[0].iov_len);
    if (count > VECTOR_SLICE_MAX) {
        // batchIO reports a vector of empty buffers as -1 without a call and
        // without errno; read it as readv would over such a vector, nothing
        // moved, not as whatever failure errno still holds.
        errno = 0;
        int64_t r = batchIO(fd, vec, (int)count, isRead);
        return r == -1 && errno == 0 ? 0 : r;
    }
    return isRead ? readv(fd, vec, (int)count) : writev(fd, vec, (int)count);
}

}  // extern "C"
