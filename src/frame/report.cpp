// report.cpp: failures of the library reach Java as a pending exception made
// here; frameErrorText gives the platform's text for an errno value.
#include <string.h>

#include "frame/frame.h"

extern "C" {

static void reportWithCallerClass(JNIEnv *env, const char *message, jlong code) {
    jstring jmessage = env->NewStringUTF(message);
    if (jmessage == nullptr) {
        TRACE(" raiseException: Unable to create message string\n");
        return;
    }
    const char *kind = code == AIO_INTERNAL ? "AIO_INTERNAL_ERROR" : "Platform OS error";
    jstring jkind = env->NewStringUTF(kind);
    if (jkind == nullptr) {
        // Only an OutOfMemoryError can be pending now; leave it to the caller
        // rather than call NewObject with it pending.
        return;
    }
    jobject ex = env->NewObject(exceptionClazz, exceptionCtor, jmessage, jkind,
                                (jint)code);
    if (ex == nullptr) {
        TRACE(" raiseException: Unable to create instance of exception class\n");
        return;
    }
    jint rc = env->Throw((jthrowable)ex);
    if (rc < 0) TRACEF(" raiseException: Problem throwing user exception (rc=%d)\n", rc);
}

static void reportWithThrowable(JNIEnv *env, const char *message) {
    TRACE(" raiseException: Exception before initialization");
    jclass throwable = env->FindClass("java/lang/Throwable");
    if (throwable == nullptr) {
        TRACE("-- Cannot find java.lang.Throwable --");
        return;
    }
    jint rc = env->ThrowNew(throwable, message);
    if (rc < 0) TRACEF(" raiseException: Problem throwing throwable exception (rc=%d)\n", rc);
}

QOR_API void raiseException(JNIEnv *env, const char *function, const char *message,
                            jlong code) {
    TRACEF(" %s: %s(system error = %ld)\n", function, message, (long)code);
    if (exceptionClazz != nullptr && exceptionCtor != nullptr)
        reportWithCallerClass(env, message, code);
    else
        reportWithThrowable(env, message);
}

const char *frameErrorText(int errnum, char (*room)[ERROR_TEXT_MAX + 1], size_t *length) {
    // The GNU strerror_r: the text is either in `room` or a static string,
    // never a buffer another thread's call may overwrite. The room holds one
    // more than the cap, so a text it truncates still fills the cap.
    const char *text = strerror_r(errnum, *room, sizeof *room);
    if (text != nullptr) *length = strnlen(text, ERROR_TEXT_MAX);
    return text;
}

}  // extern "C"
