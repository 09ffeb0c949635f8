/* boundary.h: the guards every JNI entry point shares. Entry points convert
 * their arguments, call one function of a subsystem and turn its result into
 * the library's report; nothing else happens at this layer. */
#ifndef QOR_BOUNDARY_H
#define QOR_BOUNDARY_H

#include "frame/frame.h"

#ifdef __cplusplus
extern "C" {
#endif

/* guard.cpp: 1 when the library is initialised; else raises "Library not
 * initialized" as `function` and returns 0. */
int jniRequireInited(JNIEnv *env, const char *function);
/* guard.cpp: 1 when `handle` is not null; else raises `message` as
 * `function` (AIO_INTERNAL) and returns 0. */
int jniRequireHandle(JNIEnv *env, const void *handle, const char *function, const char *message);
/* guard.cpp: 1 when `object` is not null; else throws NullPointerException
 * with `message` and returns 0. */
int jniRequireObject(JNIEnv *env, const void *object, const char *message);
/* guard.cpp: raises the failure, if there is one; 1 when there was. */
int jniReport(JNIEnv *env, QorFailure failure);

#ifdef __cplusplus
}
#endif

#endif
