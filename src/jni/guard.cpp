// guard.cpp: the checks the entry points share, so that each is written
// once: library initialised, handles and arguments present, and the report
// of a subsystem's failure.
#include "jni/boundary.h"

extern "C" {

int jniRequireInited(JNIEnv *env, const char *function) {
    if (inited != 0) return 1;
    raiseException(env, function, "Library not initialized", AIO_INTERNAL);
    return 0;
}

int jniRequireHandle(JNIEnv *env, const void *handle, const char *function, const char *message) {
    if (handle != nullptr) return 1;
    raiseException(env, function, message, AIO_INTERNAL);
    return 0;
}

int jniRequireObject(JNIEnv *env, const void *object, const char *message) {
    if (object != nullptr) return 1;
    jclass npe = env->FindClass("java/lang/NullPointerException");
    if (npe != nullptr) env->ThrowNew(npe, message);
    return 0;
}

int jniReport(JNIEnv *env, QorFailure failure) {
    if (failure.message == nullptr) return 0;
    raiseException(env, failure.function, failure.message, failure.code);
    return 1;
}

}  // extern "C"
