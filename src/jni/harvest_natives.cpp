// harvest_natives.cpp: the entry point of the harvest, aio_getioev3. The
// completion-block addresses are copied to the call's frame and back, so
// the harvest itself touches no Java array.
#include "harvest/harvest.h"
#include "jni/boundary.h"

extern "C" {

JNIEXPORT jint JNICALL Java_com_qor_io_async_AsyncLibrary_aio_1getioev3(
    JNIEnv *env, jclass, jlongArray iocbs, jint count, jint timeoutMillis, jlong handle) {
    TRACE(">aio_getioev3\n");
    if (!jniRequireObject(env, iocbs, "completion block array is null")) return 0;
    // Never more events than slots: one event fills at most one block.
    int slotCount = count < HARVEST_MAX_EVENTS ? count : HARVEST_MAX_EVENTS;
    if (slotCount < 1) {
        TRACE("<aio_getioev3, retval = 0\n");
        return 0;
    }
    jlong slots[HARVEST_MAX_EVENTS];
    env->GetLongArrayRegion(iocbs, 0, slotCount, slots);
    if (env->ExceptionCheck()) return 0;  // count beyond the array's length
    int rc = 0, err = 0;
    int completed = harvestCollect((epollType *)(intptr_t)handle, slots, slotCount,
                                   timeoutMillis, &rc, &err);
    env->SetLongArrayRegion(iocbs, 0, slotCount, slots);
    if (rc < 0) raiseException(env, "aio_getioev", "Error getting IO epoll event", err);
    TRACEF("<aio_getioev3, retval = %d\n", completed);
    return completed;
}

}  // extern "C"
