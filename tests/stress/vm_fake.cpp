// vm_fake.cpp: the stress program's JNI side without a VM, on the minimal
// JNIEnv stand-in, for the ThreadSanitizer build.
#include "fakejni.h"
#include "stress.h"

namespace stress {

JNIEnv *threadEnv() { return fakejni::env(); }

void threadDone() {}

jclass exceptionClass() { return fakejni::exceptionClass(); }

jlongArray newSlotArray(JNIEnv *, int n, const jlong *addresses) {
    jlongArray a = fakejni::newLongArray(n);
    for (int i = 0; i < n; i++) fakejni::longElements(a)[i] = addresses[i];
    return a;
}

void freeSlotArray(JNIEnv *, jlongArray a) { fakejni::freeArray(a); }

bool exceptionPending(JNIEnv *e, const char *after) {
    fakejni::Thrown t = fakejni::take(e);
    if (t.present)
        fail("%s raised %s: %s (%s, %d)", after, t.className.c_str(), t.message.c_str(),
             t.kind.c_str(), t.code);
    return t.present;
}

const char *vmName() { return "no VM"; }

}  // namespace stress
