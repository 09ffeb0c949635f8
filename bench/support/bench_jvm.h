// bench_jvm.h: one embedded VM for the benchmark programs that call the
// library's natives directly, and the library set up with tracing off.
#pragma once

#include <jni.h>

namespace qorbench {

JNIEnv *env();  // creates the VM on first use; the calling thread is attached
JavaVM *vm();

// aio_init with AsyncException; exits on failure. Closes the trace stream
// the call opened unless `keepTrace`, so the natives run with tracing off.
void initLibrary(bool keepTrace = false);

// Exits with the pending Java exception's description, if one is pending.
void checkException(const char *where);

}  // namespace qorbench
