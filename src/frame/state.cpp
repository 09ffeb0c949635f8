// state.cpp: the process-wide library state, set up for aio_init and taken
// down for aio_shutdown. There is no load hook: all set-up happens here.
#include <errno.h>
#include <sys/epoll.h>

#include "frame/frame.h"

#define TRACE_FILE "traceaio.txt"
#define CTOR_SIGNATURE "(Ljava/lang/String;Ljava/lang/String;I)V"

extern "C" {

uint16_t inited = 0;
jclass exceptionClazz = nullptr;
jmethodID exceptionCtor = nullptr;
int32_t epoll_fd = 0;

// Resolves the caller's exception class and its constructor; returns 0 when
// the call must end here (the pending exception, if any, says why).
static int frameBindExceptionClass(JNIEnv *env, jclass exceptionClass) {
    jclass throwable = env->FindClass("java/lang/Throwable");
    if (throwable == nullptr) {
        TRACE(" aio_init: -- Cannot find java.lang.Throwable --");
        return 0;
    }
    if (!env->IsAssignableFrom(exceptionClass, throwable)) {
        env->ThrowNew(throwable, "Exception class is not throwable.");
        return 0;
    }
    exceptionClazz = (jclass)env->NewGlobalRef(exceptionClass);
    if (exceptionClazz == nullptr) {
        TRACE(" aio_init: -- ran out of system memory --");
        return 0;
    }
    exceptionCtor = env->GetMethodID(exceptionClazz, "<init>", CTOR_SIGNATURE);
    if (exceptionCtor == nullptr) {
        // GetMethodID left a NoSuchMethodError pending; ThrowNew replaces it
        // with the library's own report, as the caller expects.
        env->ExceptionClear();
        env->ThrowNew(throwable,
                      "Cannot find " CTOR_SIGNATURE " constructor on exception class");
        return 0;
    }
    return 1;
}

void frameOpenTrace(void) {
    // A new stream every call, also when the open fails: that turns tracing
    // off. The earlier stream stays open; other threads may still hold it.
#ifdef QOR_NO_TRACING
    fp = nullptr;  // built without the trace log: nothing is ever created or traced
#else
    fp = traceOpen(TRACE_FILE);
#endif
}

int frameStart(JNIEnv *env, jclass exceptionClass) {
    if (!frameBindExceptionClass(env, exceptionClass)) return 0;
    TRACE(" aio_init: Initialized the exception class\n");
    int efd = epoll_create(EPOLL_SIZE_HINT);
    int err = errno;
    epoll_fd = efd;
    if (efd < 0) {
        raiseException(env, "aio_init", "Problem creating epoll file descriptor", err);
        return 0;
    }
    TRACE(" aio_init: Initialized the completion port!.\n");
    inited = 1;
    return 1;
}

void frameStop(JNIEnv *env) {
    env->DeleteGlobalRef(exceptionClazz);
    exceptionClazz = nullptr;
    inited = 0;
}

}  // extern "C"
