/* consumer.c: a C program built against an installed libqorasync. It reads a
 * pipe through the library's batched vector transfer, over more buffers than
 * one readv takes, and checks every byte. */
#include <qorasync.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#define BUFFERS 1500

int main(void) {
    static char bytes[BUFFERS];
    static struct iovec vec[BUFFERS];
    int p[2];
    if (pipe(p) != 0) {
        perror("pipe");
        return 1;
    }
    for (int i = 0; i < BUFFERS; i++) {
        bytes[i] = (char)(i * 7);
    }
    if (write(p[1], bytes, sizeof bytes) != (ssize_t)sizeof bytes) {
        perror("write");
        return 1;
    }
    static char got[BUFFERS];
    for (int i = 0; i < BUFFERS; i++) {
        vec[i].iov_base = &got[i];
        vec[i].iov_len = 1;
    }
    int64_t n = batchIO(p[0], vec, BUFFERS, 1);
    close(p[0]);
    close(p[1]);
    if (n != BUFFERS || memcmp(got, bytes, sizeof got) != 0) {
        fprintf(stderr, "batchIO read %lld of %d bytes\n", (long long)n, BUFFERS);
        return 1;
    }
    printf("consumer: %lld bytes over %d buffers, tracing %s\n", (long long)n, BUFFERS,
           fp ? "on" : "off");
    return 0;
}
