/* header_c.c: the public header compiled as C, as a C caller would use it:
 * the natives' prototypes taken as typed pointers, and the internal entry
 * points that need no VM called for real. */
#include "qorasync.h"

#include <string.h>
#include <unistd.h>

typedef jint (*InitFn)(JNIEnv *, jclass, jint, jclass);
typedef jint (*MultiFn)(JNIEnv *, jclass, jlong, jlong, jint, jint, jboolean, jboolean,
                        jboolean);
typedef jint (*GetioevFn)(JNIEnv *, jclass, jlongArray, jint, jint, jlong);

static int checkBatchIO(void) {
    int p[2];
    if (pipe(p) != 0) return 1;
    char out[] = "abc", in[4] = {0};
    struct iovec wv[2] = {{out, 1}, {out + 1, 2}};
    struct iovec rv[1] = {{in, sizeof in}};
    int bad = batchIO(p[1], wv, 2, 0) != 3 || batchIO(p[0], rv, 1, 1) != 3 ||
              memcmp(in, "abc", 3) != 0;
    close(p[0]);
    close(p[1]);
    return bad;
}

int main(void) {
    InitFn init = Java_com_qor_io_async_AsyncLibrary_aio_1init;
    MultiFn multi = Java_com_qor_io_async_AsyncLibrary_aio_1multiIO3;
    GetioevFn getioev = Java_com_qor_io_async_AsyncLibrary_aio_1getioev3;
    void (*put)(EpollEvent *, epollType *) = putEvent;
    EpollEvent *(*get)(epollType *) = getEvent;
    void (*raise)(JNIEnv *, const char *, const char *, jlong) = raiseException;
    if (!init || !multi || !getioev || !put || !get || !raise) return 1;
    /* Nothing has opened the trace yet. */
    if (fp != NULL) return 2;
    return checkBatchIO() ? 3 : 0;
}
