// vm_jvm.cpp: the stress program's JNI side in the embedded Java VM; every
// thread that calls the library is attached, and detached when it is done.
#include "stress.h"
#include "support/jvm.h"

namespace stress {

JNIEnv *threadEnv() { return qortest::env(); }

void threadDone() { qortest::vm()->DetachCurrentThread(); }

jclass exceptionClass() { return qortest::findClass("com/qor/io/async/AsyncException"); }

jlongArray newSlotArray(JNIEnv *e, int n, const jlong *addresses) {
    jlongArray local = e->NewLongArray(n);
    e->SetLongArrayRegion(local, 0, n, addresses);
    auto global = (jlongArray)e->NewGlobalRef(local);
    e->DeleteLocalRef(local);
    return global;
}

void freeSlotArray(JNIEnv *e, jlongArray a) { e->DeleteGlobalRef(a); }

bool exceptionPending(JNIEnv *e, const char *after) {
    qortest::Thrown t = qortest::takeException(e);
    if (t.present)
        fail("%s raised %s: %s (%s, %d)", after, t.className.c_str(), t.message.c_str(),
             t.kind.c_str(), t.code);
    return t.present;
}

const char *vmName() { return "Java VM"; }

}  // namespace stress
