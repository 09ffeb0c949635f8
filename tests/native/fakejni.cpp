// fakejni.cpp: the minimal JNIEnv of the native-only builds. Each thread has
// its own environment with its own pending exception and its own local
// objects; every JNI function the library does not call aborts with its slot.
#include "fakejni.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <utility>
#include <vector>

namespace fakejni {
namespace {

// Every object the stand-in hands out starts with its kind.
enum class Kind { Class, String, Throwable, LongArray, ByteArray };

// Handles are plain pointers to these objects. as() casts a handle straight to Object, so Object
// must stay the first and only base of each kind. The virtual destructor lets the locals list and
// freeArray() delete through the base pointer.
struct Object {
    explicit Object(Kind k) : kind(k) {}
    virtual ~Object() = default;
    Kind kind;
};

struct Class : Object {
    // Keeps the pointer, not a copy, so the name must outlive the class; the classes below pass
    // literals.
    Class(const char *n, bool throwable, bool ctor)
        : Object(Kind::Class), name(n), isThrowable(throwable), hasCtor(ctor) {}
    const char *name;
    bool isThrowable;
    bool hasCtor;  // the (String, String, int) constructor
};

struct String : Object {
    explicit String(const char *s) : Object(Kind::String), text(s) {}
    std::string text;
};

struct ThrowableObject : Object {
    ThrowableObject() : Object(Kind::Throwable) {}
    Thrown what;
};

template <typename T, Kind K>
struct Array : Object {
    // Elements start as zero. The length must not be negative, because size_t would turn it into a
    // huge count.
    explicit Array(int n) : Object(K), elements(size_t(n)) {}
    std::vector<T> elements;
};
using LongArray = Array<jlong, Kind::LongArray>;
using ByteArray = Array<jbyte, Kind::ByteArray>;

// The classes have static storage, so their handles work from every thread, are never in a locals
// list and must not be given to freeArray().
Class throwableClass("java/lang/Throwable", true, false);
Class npeClass("java/lang/NullPointerException", true, false);
Class aioobeClass("java/lang/ArrayIndexOutOfBoundsException", true, false);
Class asyncExceptionClass("com/qor/io/async/AsyncException", true, true);
Class noCtorClass("NoCtorThrowable", true, false);
Class notThrowableClass("NotThrowable", false, false);
Class *const knownClasses[] = {&throwableClass, &npeClass, &aioobeClass,
                               &asyncExceptionClass, &noCtorClass, &notThrowableClass};

// The one method id there is: the exception class's constructor.
struct Method {
} exceptionCtorMethod;

// Shared by all threads, unlike the pending exception and the locals; hence atomic.
std::atomic<long> globalRefs{0};

// Per-thread state. The JNIEnv comes first so the env pointer finds it.
struct ThreadData {
    Thrown pending;
    // Owns the strings and exception objects; a handle to one of them dangles once its entry is
    // cleared.
    std::vector<std::unique_ptr<Object>> locals;
};

struct ThreadEnv {
    JNIEnv env;
    ThreadData *data;
};

// Works only on a pointer that env() returned: it casts the address of the first member back to
// the enclosing ThreadEnv.
ThreadData &dataOf(JNIEnv *e) { return *reinterpret_cast<ThreadEnv *>(e)->data; }

// For misuse of JNI, which ends the process at the faulty call. Failures that a VM would report as
// a Java exception go through setPending() instead.
[[noreturn]] void fail(const char *function, const char *what) {
    fprintf(stderr, "fakejni: %s: %s\n", function, what);
    abort();
}

// Like -Xcheck:jni, but fatal: only the exception functions and
// DeleteGlobalRef may run with an exception pending.
void enter(JNIEnv *e, const char *function) {
    if (dataOf(e).pending.present) fail(function, "called with an exception pending");
}

// Hands ownership to the thread's list and returns the bare pointer as the handle. The list holds
// pointers, so its growth does not move the objects.
template <typename T>
T *local(JNIEnv *e, std::unique_ptr<T> object) {
    T *raw = object.get();
    dataOf(e).locals.push_back(std::move(object));
    return raw;
}

// Starts from a fresh Thrown so that the kind and code of an earlier exception cannot linger. A
// null message becomes empty, since std::string cannot be assigned a null pointer.
void setPending(JNIEnv *e, const char *className, const char *message) {
    Thrown &t = dataOf(e).pending;
    t = Thrown();
    t.present = true;
    t.className = className;
    t.message = message ? message : "";
}

// The kind passed must be the one T is built with: the static_cast relies on that tag alone.
template <typename T>
T *as(jobject o, Kind kind, const char *function) {
    if (o == nullptr) fail(function, "null object");
    Object *obj = reinterpret_cast<Object *>(o);
    if (obj->kind != kind) fail(function, "object of the wrong kind");
    return static_cast<T *>(obj);
}

Class *classOf(jclass c, const char *function) { return as<Class>(c, Kind::Class, function); }

// --- the functions the library calls ---------------------------------------

jclass JNICALL FindClass(JNIEnv *e, const char *name) {
    enter(e, "FindClass");
    for (Class *c : knownClasses)
        if (c->name == std::string(name)) return reinterpret_cast<jclass>(c);
    // The caller has to clear this exception before its next checked call, or enter() aborts.
    setPending(e, "java/lang/NoClassDefFoundError", name);
    return nullptr;
}

// The class hierarchy is two levels deep: a class is assignable to itself, and a throwable one
// also to Throwable. NullPointerException to AsyncException therefore gives false.
jboolean JNICALL IsAssignableFrom(JNIEnv *e, jclass sub, jclass sup) {
    enter(e, "IsAssignableFrom");
    Class *from = classOf(sub, "IsAssignableFrom");
    Class *to = classOf(sup, "IsAssignableFrom");
    return from == to || (to == &throwableClass && from->isThrowable);
}

jint JNICALL Throw(JNIEnv *e, jthrowable obj) {
    enter(e, "Throw");
    // Copies the record, whose present flag construct() has set, so the pending exception does not
    // depend on the thrown object staying alive.
    dataOf(e).pending = as<ThrowableObject>(obj, Kind::Throwable, "Throw")->what;
    return 0;
}

jint JNICALL ThrowNew(JNIEnv *e, jclass clazz, const char *message) {
    enter(e, "ThrowNew");
    Class *c = classOf(clazz, "ThrowNew");
    if (!c->isThrowable) fail("ThrowNew", "class is not throwable");
    setPending(e, c->name, message);
    return 0;
}

void JNICALL ExceptionClear(JNIEnv *e) { dataOf(e).pending = Thrown(); }

jboolean JNICALL ExceptionCheck(JNIEnv *e) { return dataOf(e).pending.present; }

jobject JNICALL NewGlobalRef(JNIEnv *e, jobject obj) {
    enter(e, "NewGlobalRef");
    // Null is not counted here, and DeleteGlobalRef ignores it too, so the two stay balanced.
    if (obj == nullptr) return nullptr;
    // Only classes outlive the call that made them here.
    classOf(reinterpret_cast<jclass>(obj), "NewGlobalRef");
    // The handle returned is the same pointer; only the total count changes, with no record of
    // which class it was for.
    ++globalRefs;
    return obj;
}

void JNICALL DeleteGlobalRef(JNIEnv *, jobject obj) {
    if (obj == nullptr) return;
    // The decrement and the test are one atomic step: deleting at a count of 0 gives -1 and
    // aborts.
    if (--globalRefs < 0) fail("DeleteGlobalRef", "more global references deleted than made");
}

// The id is the address of exceptionCtorMethod, which construct() compares against. Name and
// signature must match exactly; on noCtorClass even the right pair ends in NoSuchMethodError.
jmethodID JNICALL GetMethodID(JNIEnv *e, jclass clazz, const char *name, const char *sig) {
    enter(e, "GetMethodID");
    Class *c = classOf(clazz, "GetMethodID");
    if (c->hasCtor && std::string(name) == "<init>" &&
        std::string(sig) == "(Ljava/lang/String;Ljava/lang/String;I)V")
        return reinterpret_cast<jmethodID>(&exceptionCtorMethod);
    setPending(e, "java/lang/NoSuchMethodError", name);
    return nullptr;
}

jstring JNICALL NewStringUTF(JNIEnv *e, const char *utf) {
    enter(e, "NewStringUTF");
    if (utf == nullptr) return nullptr;
    return reinterpret_cast<jstring>(local(e, std::make_unique<String>(utf)));
}

std::string textOf(jstring s) {
    return s == nullptr ? "" : as<String>(s, Kind::String, "NewObject")->text;
}

// The three NewObject forms all end here, so the pending check and the constructor check are made
// in one place. The texts are copied out of the string objects, and a null string becomes empty
// text.
jobject construct(JNIEnv *e, jclass clazz, jmethodID ctor, jstring message, jstring kind,
                  jint code) {
    enter(e, "NewObject");
    Class *c = classOf(clazz, "NewObject");
    if (ctor != reinterpret_cast<jmethodID>(&exceptionCtorMethod) || !c->hasCtor)
        fail("NewObject", "unknown constructor");
    auto t = std::make_unique<ThrowableObject>();
    t->what.present = true;
    t->what.className = c->name;
    t->what.message = textOf(message);
    t->what.kind = textOf(kind);
    t->what.code = code;
    return reinterpret_cast<jobject>(local(e, std::move(t)));
}

jobject JNICALL NewObjectV(JNIEnv *e, jclass clazz, jmethodID ctor, va_list args) {
    // Separate statements fix the reading order to that of the signature (String, String, int); as
    // arguments of one call they could be evaluated in any order.
    jstring message = va_arg(args, jstring);
    jstring kind = va_arg(args, jstring);
    jint code = va_arg(args, jint);
    return construct(e, clazz, ctor, message, kind, code);
}

jobject JNICALL NewObject(JNIEnv *e, jclass clazz, jmethodID ctor, ...) {
    va_list args;
    va_start(args, ctor);
    jobject o = NewObjectV(e, clazz, ctor, args);
    va_end(args);
    return o;
}

jobject JNICALL NewObjectA(JNIEnv *e, jclass clazz, jmethodID ctor, const jvalue *args) {
    return construct(e, clazz, ctor, reinterpret_cast<jstring>(args[0].l),
                     reinterpret_cast<jstring>(args[1].l), args[2].i);
}

// Region copies check their bounds first; out of range copies nothing.
template <typename A>
bool regionInRange(JNIEnv *e, jarray array, Kind kind, jsize start, jsize len,
                   const char *function, A **out) {
    enter(e, function);
    A *a = as<A>(array, kind, function);
    // The sign tests come first so that the casts cannot wrap, and adding as size_t avoids jsize
    // overflow. With 2 elements, start 0 and length 3 fails as 3 > 2, while start 2 and length 0
    // passes.
    if (start < 0 || len < 0 || size_t(start) + size_t(len) > a->elements.size()) {
        setPending(e, "java/lang/ArrayIndexOutOfBoundsException", "region out of range");
        return false;
    }
    *out = a;
    return true;
}

void JNICALL SetByteArrayRegion(JNIEnv *e, jbyteArray array, jsize start, jsize len,
                                const jbyte *buf) {
    // Set only when regionInRange() returns true.
    ByteArray *a;
    if (regionInRange<ByteArray>(e, array, Kind::ByteArray, start, len,
                                        "SetByteArrayRegion", &a))
        std::copy(buf, buf + len, a->elements.begin() + start);
}

void JNICALL GetLongArrayRegion(JNIEnv *e, jlongArray array, jsize start, jsize len,
                                jlong *buf) {
    LongArray *a;
    if (regionInRange<LongArray>(e, array, Kind::LongArray, start, len,
                                        "GetLongArrayRegion", &a))
        std::copy(a->elements.begin() + start, a->elements.begin() + start + len, buf);
}

void JNICALL SetLongArrayRegion(JNIEnv *e, jlongArray array, jsize start, jsize len,
                                const jlong *buf) {
    LongArray *a;
    if (regionInRange<LongArray>(e, array, Kind::LongArray, start, len,
                                        "SetLongArrayRegion", &a))
        std::copy(buf, buf + len, a->elements.begin() + start);
}

// --- every other slot ---------------------------------------------------------

constexpr size_t slotCount = sizeof(JNINativeInterface_) / sizeof(void *);

// One instantiation per slot, so the message can name the slot without looking at the call's
// arguments.
template <size_t N>
void JNICALL unimplemented() {
    fprintf(stderr,
            "fakejni: JNI function in slot %zu of JNINativeInterface_ (jni.h) is not "
            "provided; the library was not expected to call it\n",
            N);
    abort();
}

template <size_t... N>
void fillTraps(void **slots, std::index_sequence<N...>) {
    ((slots[N] = reinterpret_cast<void *>(&unimplemented<N>)), ...);
}

JNINativeInterface_ makeTable() {
    JNINativeInterface_ t;
    // Treats the table as an array of pointers and traps each slot. This has to come first, as the
    // assignments below replace some of the traps.
    fillTraps(reinterpret_cast<void **>(&t), std::make_index_sequence<slotCount>());
    // The reserved slots are not functions, so they hold null rather than a trap.
    t.reserved0 = t.reserved1 = t.reserved2 = t.reserved3 = nullptr;
    t.FindClass = FindClass;
    t.IsAssignableFrom = IsAssignableFrom;
    t.Throw = Throw;
    t.ThrowNew = ThrowNew;
    t.ExceptionClear = ExceptionClear;
    t.ExceptionCheck = ExceptionCheck;
    t.NewGlobalRef = NewGlobalRef;
    t.DeleteGlobalRef = DeleteGlobalRef;
    t.GetMethodID = GetMethodID;
    t.NewStringUTF = NewStringUTF;
    t.NewObject = NewObject;
    t.NewObjectV = NewObjectV;
    t.NewObjectA = NewObjectA;
    t.SetByteArrayRegion = SetByteArrayRegion;
    t.GetLongArrayRegion = GetLongArrayRegion;
    t.SetLongArrayRegion = SetLongArrayRegion;
    return t;
}

const JNINativeInterface_ table = makeTable();

// Made on a thread's first call of env(); its locals go with the thread.
struct ThreadSlot {
    // threadEnv points at this member, so a ThreadSlot must stay where it was built; env() makes
    // it on the heap and never moves it.
    ThreadData data;
    ThreadEnv threadEnv{JNIEnv{&table}, &data};
};
thread_local std::unique_ptr<ThreadSlot> slot;

}  // namespace

// Returns the same pointer on each call from one thread. It is valid until that thread ends.
JNIEnv *env() {
    if (slot == nullptr) slot = std::make_unique<ThreadSlot>();
    return &slot->threadEnv.env;
}

jclass exceptionClass() { return reinterpret_cast<jclass>(&asyncExceptionClass); }
jclass classWithoutConstructor() { return reinterpret_cast<jclass>(&noCtorClass); }
jclass classNotThrowable() { return reinterpret_cast<jclass>(&notThrowableClass); }

Thrown take(JNIEnv *e) {
    Thrown t = std::move(dataOf(e).pending);
    // Needed after the move, which leaves the present flag set; without it enter() would abort the
    // next JNI call.
    dataOf(e).pending = Thrown();
    return t;
}

// Ends the life of string and exception handles made on this thread. Arrays and the global
// reference count are untouched.
void reset(JNIEnv *e) {
    dataOf(e).pending = Thrown();
    dataOf(e).locals.clear();
}

size_t localCount(JNIEnv *e) { return dataOf(e).locals.size(); }
long globalRefCount() { return globalRefs.load(); }

// The caller owns the array: it is not among the locals, so neither reset() nor the thread's end
// frees it, and localCount() leaves it out.
jlongArray newLongArray(int length) {
    return reinterpret_cast<jlongArray>(new LongArray(length));
}

jbyteArray newByteArray(int length) {
    return reinterpret_cast<jbyteArray>(new ByteArray(length));
}

// The pointer holds until freeArray(), as the elements are never resized. This access skips the
// pending check, so it also works while an exception is waiting.
jlong *longElements(jlongArray a) {
    return as<LongArray>(a, Kind::LongArray, "longElements")->elements.data();
}

jbyte *byteElements(jbyteArray a) {
    return as<ByteArray>(a, Kind::ByteArray, "byteElements")->elements.data();
}

// For arrays from newLongArray() and newByteArray() alone; a local is deleted by its list. Null
// does nothing.
void freeArray(jarray a) { delete reinterpret_cast<Object *>(a); }

}  // namespace fakejni
