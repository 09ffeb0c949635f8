// fakejni.h: a minimal JNIEnv for the native-only builds (ThreadSanitizer,
// the leak check, the fuzzer), which cannot host a Java VM. It implements only
// the JNI functions the library calls, as the JNI documentation describes
// them: exceptions are recorded per thread, array regions are copied with
// bounds checks (ArrayIndexOutOfBoundsException), strings and objects are
// made. Every other test uses the real VM.
#pragma once

#include <jni.h>

#include <stddef.h>

#include <string>

namespace fakejni {

// The calling thread's environment (one per thread, thread-safe).
JNIEnv *env();

// Classes the stand-in knows: "java/lang/Throwable",
// "java/lang/NullPointerException", and the library's exception class
// (with the (String, String, int) constructor), returned here.
jclass exceptionClass();

// What the pending exception of `e` says; taking it clears it.
struct Thrown {
    bool present = false;
    std::string className;  // "java/lang/Throwable", "com/qor/io/async/AsyncException", ...
    std::string message;
    std::string kind;
    int code = 0;
};
Thrown take(JNIEnv *e);

// Arrays the tests hand to the natives.
jlongArray newLongArray(int length);
jbyteArray newByteArray(int length);
jlong *longElements(jlongArray a);  // direct access to the contents
jbyte *byteElements(jbyteArray a);
void freeArray(jarray a);

// Further classes for the start-up paths: a Throwable without the
// (String, String, int) constructor, and a class that is not a Throwable.
jclass classWithoutConstructor();
jclass classNotThrowable();

// Local objects (strings, exception objects) live until the thread ends or
// until reset(), which also drops the pending exception.
void reset(JNIEnv *e);
size_t localCount(JNIEnv *e);
long globalRefCount();  // NewGlobalRef calls not yet matched by DeleteGlobalRef

}  // namespace fakejni
