// version_natives.cpp: the version this library was built as, so that the
// Java layer can refuse a library file that is not of its own version.
#include <jni.h>

#include "com_qor_io_async_LibraryLoader.h"

#ifndef QOR_VERSION_TEXT
#error "QOR_VERSION_TEXT names the version the library is built as"
#endif

extern "C" {

JNIEXPORT jstring JNICALL Java_com_qor_io_async_LibraryLoader_libraryVersion(JNIEnv *env, jclass) {
    return env->NewStringUTF(QOR_VERSION_TEXT);
}

}
