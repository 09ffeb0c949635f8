// report_test.cpp: the exceptions raiseException leaves pending, with their
// trace lines, and the error texts of aio_getErrorString.
#include <errno.h>
#include <string.h>

#include <vector>

#include "frame/jni_checked.h"

namespace qortest {
namespace {

// Calls raiseException and aio_getErrorString directly and compares two results: the text each
// call adds to the trace, and the exception or array contents it leaves. Parameterised tests cover
// the codes, the states without a usable exception class and the error texts, while single tests
// take the edge cases. Most tests run init first, because that opens the trace and stores the
// exception class; those that skip it check that the calls still work but trace nothing.
constexpr const char *kFallback = " raiseException: Exception before initialization";

jint errorString(jint errnum, jbyteArray buf) {
    return Java_com_qor_io_async_AsyncLibrary_aio_1getErrorString(env(), nullptr, errnum, buf);
}

// A byte array of `size` bytes, all `fill`.
jbyteArray filledArray(jsize size, jbyte fill) {
    // A known fill value lets a test tell the bytes the library stored from those it left alone.
    std::vector<jbyte> bytes((size_t)size, fill);
    jbyteArray a = env()->NewByteArray(size);
    env()->SetByteArrayRegion(a, 0, size, bytes.data());
    return a;
}

std::vector<jbyte> contents(jbyteArray a) {
    std::vector<jbyte> out((size_t)env()->GetArrayLength(a));
    env()->GetByteArrayRegion(a, 0, (jsize)out.size(), out.data());
    return out;
}

// Runs `step` and returns what it added to the trace file.
template <typename Step>
std::string traced(Step step) {
    // Cutting at the old length works because the trace is only appended to while a step runs.
    size_t before = readTrace().size();
    step();
    return readTrace().substr(before);
}

class ReportTest : public JniCheckedTest {};

struct Report {
    const char *function;
    const char *message;
    // The code is 64 bits wide and intCode is its low half: 0x100000018 is traced as 4294967320,
    // but its low 32 bits are 0x18, so the exception carries 24.
    jlong code;
    const char *kind;
    int intCode;
    const char *line;
};

// Lets the test framework print the expected trace line for a failing parameter instead of its raw
// bytes.
std::ostream &operator<<(std::ostream &os, const Report &r) { return os << r.line; }

// The parameter interface is mixed in separately because the fixture already derives from the
// framework's test class.
class RaiseWithCallerClass : public ReportTest, public ::testing::WithParamInterface<Report> {};

TEST_P(RaiseWithCallerClass, PassesMessageKindAndLow32BitsOfTheCode) {
    const Report &r = GetParam();
    init();
    EXPECT_EQ(traced([&] { raiseException(env(), r.function, r.message, r.code); }), r.line);
    Thrown t = takeException();
    ASSERT_TRUE(t.present);
    EXPECT_EQ(t.className, "com.qor.io.async.AsyncException");
    EXPECT_EQ(t.message, r.message);
    EXPECT_EQ(t.kind, r.kind);
    EXPECT_EQ(t.code, r.intCode);
    shutdown();
}

INSTANTIATE_TEST_SUITE_P(
    Codes, RaiseWithCallerClass,
    ::testing::Values(
        Report{"aio_dispose", "Double Dispose", -99, "AIO_INTERNAL_ERROR", -99,
               " aio_dispose: Double Dispose(system error = -99)\n"},
        Report{"aio_shutdown", "Library not initialized", -99, "AIO_INTERNAL_ERROR", -99,
               " aio_shutdown: Library not initialized(system error = -99)\n"},
        Report{"aio_init", "Problem creating epoll file descriptor", 24, "Platform OS error", 24,
               " aio_init: Problem creating epoll file descriptor(system error = 24)\n"},
        Report{"f", "zero", 0, "Platform OS error", 0, " f: zero(system error = 0)\n"},
        Report{"f", "minus one", -1, "Platform OS error", -1, " f: minus one(system error = -1)\n"},
        // Wider than 32 bits: traced in full, constructed with the low bits.
        Report{"wide", "low bits 24", 0x100000018LL, "Platform OS error", 24,
               " wide: low bits 24(system error = 4294967320)\n"},
        // Low bits -99, but the kind follows the whole code.
        Report{"wide", "low bits -99", 0x1FFFFFF9DLL, "Platform OS error", -99,
               " wide: low bits -99(system error = 8589934493)\n"},
        Report{"utf8", "caf\xc3\xa9 \xe2\x82\xac", -99, "AIO_INTERNAL_ERROR", -99,
               " utf8: caf\xc3\xa9 \xe2\x82\xac(system error = -99)\n"}),
    [](const auto &info) {
        // Test names may not contain a minus sign, so -99 becomes m99, as in aio_dispose_m99.
        // Using the full 64-bit code keeps the two wide cases apart.
        std::string code = std::to_string(info.param.code);
        if (code[0] == '-') code[0] = 'm';
        return std::string(info.param.function) + "_" + code;
    });

// Ways into a state where the caller's class or constructor is unknown, with
// the trace open.
struct Uninitialised {
    const char *name;
    // A plain function pointer is enough, since the lambdas stored here capture nothing.
    void (*enter)();
};

std::ostream &operator<<(std::ostream &os, const Uninitialised &u) { return os << u.name; }

class RaiseWithoutCallerClass : public ReportTest,
                                public ::testing::WithParamInterface<Uninitialised> {};

TEST_P(RaiseWithoutCallerClass, LeavesThrowableAndAnOpenTraceLine) {
    GetParam().enter();
    // Discards whatever the entry step raised, such as the report of a rejected class, so that
    // only Boom is examined below.
    takeException();
    std::string added = traced([] {
        raiseException(env(), "aio_x", "Boom", -99);
        // The exception is taken inside the step because the array allocation below must not run
        // with one pending.
        Thrown t = takeException();
        ASSERT_TRUE(t.present);
        EXPECT_EQ(t.className, "java.lang.Throwable");
        EXPECT_EQ(t.message, "Boom");
        errorString(ENOENT, env()->NewByteArray(256));
    });
    // The fallback text has no line end, so the next trace text continues on the same line. The 25
    // is the length of "No such file or directory".
    EXPECT_EQ(added, std::string(" aio_x: Boom(system error = -99)\n") + kFallback +
                         "getErrorString msgLen = 25\n");
}

INSTANTIATE_TEST_SUITE_P(
    States, RaiseWithoutCallerClass,
    ::testing::Values(
        Uninitialised{"AfterShutdown", [] { init(), shutdown(); }},
        Uninitialised{"AfterNotThrowableClass", [] { initWith("testclasses/NotThrowable"); }},
        Uninitialised{"AfterClassWithoutConstructor",
                      [] { initWith("testclasses/NoCtorThrowable"); }}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ReportTest, BeforeAnyInitThrowsAndTracesNothing) {
    raiseException(env(), "aio_x", "Boom", 24);
    Thrown t = takeException();
    ASSERT_TRUE(t.present);
    EXPECT_EQ(t.className, "java.lang.Throwable");
    EXPECT_EQ(t.message, "Boom");
    EXPECT_EQ(readTrace(), "");
}

TEST_F(ReportTest, ThrowingConstructorLeavesTheVmsOwnException) {
    // Initialisation accepts this class and leaves nothing pending: the constructor exists, and it
    // only throws once a report tries to build an instance.
    EXPECT_EQ(initWith("testclasses/ThrowingCtorException"), 12);
    ASSERT_FALSE(takeException().present);
    EXPECT_EQ(traced([] { raiseException(env(), "aio_x", "Boom", -99); }),
              " aio_x: Boom(system error = -99)\n"
              " raiseException: Unable to create instance of exception class\n");
    Thrown t = takeException();
    ASSERT_TRUE(t.present);
    // The constructor's own exception stays pending; raiseException traces the failure but does
    // not replace it with a Throwable.
    EXPECT_EQ(t.className, "java.lang.IllegalStateException");
    EXPECT_EQ(t.message, "constructor refused: Boom");
    shutdown();
    EXPECT_FALSE(takeException().present);
}

struct ErrorText {
    int errnum;
    const char *text;
};

std::ostream &operator<<(std::ostream &os, const ErrorText &e) { return os << e.errnum; }

class ErrorStringText : public ReportTest, public ::testing::WithParamInterface<ErrorText> {};

TEST_P(ErrorStringText, StoresTheBytesWithoutNulAndTracesTheirCount) {
    init();
    const std::string text = GetParam().text;
    jbyteArray buf = filledArray(256, '#');
    jint n = 0;
    std::string added = traced([&] { n = errorString(GetParam().errnum, buf); });
    // This has to stop the test on a mismatch, because n is used below as an offset into the 256
    // bytes.
    ASSERT_EQ(n, (jint)text.size());
    EXPECT_EQ(added, "getErrorString msgLen = " + std::to_string(text.size()) + "\n");
    std::vector<jbyte> got = contents(buf);
    EXPECT_EQ(std::string(got.begin(), got.begin() + n), text);
    // An untouched tail shows that neither a terminating NUL nor anything else was stored past the
    // text.
    for (size_t i = (size_t)n; i < got.size(); i++) ASSERT_EQ(got[i], '#') << "byte " << i;
    shutdown();
}

INSTANTIATE_TEST_SUITE_P(
    Values, ErrorStringText,
    ::testing::Values(ErrorText{ENOENT, "No such file or directory"},
                      ErrorText{EMFILE, "Too many open files"},
                      ErrorText{ENOTCONN, "Transport endpoint is not connected"},
                      ErrorText{0, "Success"},
                      ErrorText{12345, "Unknown error 12345"},
                      ErrorText{-1, "Unknown error -1"}),
    [](const auto &info) {
        // Spells the sign out to give a valid test name: -1 becomes minus1.
        int v = info.param.errnum;
        return (v < 0 ? "minus" + std::to_string(-v) : std::to_string(v));
    });

TEST_F(ReportTest, ErrorStringWorksBeforeInitWithoutTracing) {
    jbyteArray buf = filledArray(256, 0);
    // The expected text comes from strerror at run time, so this test depends on no fixed wording.
    EXPECT_EQ(errorString(EAGAIN, buf), (jint)strlen(strerror(EAGAIN)));
    std::vector<jbyte> got = contents(buf);
    EXPECT_EQ(std::string(got.begin(), got.begin() + (long)strlen(strerror(EAGAIN))),
              strerror(EAGAIN));
    EXPECT_EQ(readTrace(), "");
}

TEST_F(ReportTest, ErrorStringIntoNullBufferThrowsNullPointerException) {
    init();
    // Starting from -1 shows that the 0 checked below was really returned by the call.
    jint n = -1;
    // The length is traced although the store then fails, so a trace line is no proof that bytes
    // reached the array.
    EXPECT_EQ(traced([&] { n = errorString(ENOENT, nullptr); }), "getErrorString msgLen = 25\n");
    EXPECT_EQ(n, 0);
    Thrown t = takeException();
    ASSERT_TRUE(t.present);
    EXPECT_EQ(t.className, "java.lang.NullPointerException");
    shutdown();
}

TEST_F(ReportTest, ErrorStringIntoShortBufferStoresNothingAndReturnsTheLength) {
    init();
    jbyteArray buf = filledArray(10, '#');
    // The result is the full text length, 25, even though nothing fitted into 10 bytes. A caller
    // must therefore look for a pending exception before using it as a count of stored bytes.
    EXPECT_EQ(errorString(ENOENT, buf), 25);
    Thrown t = takeException();
    ASSERT_TRUE(t.present);
    EXPECT_EQ(t.className, "java.lang.ArrayIndexOutOfBoundsException");
    // JNI checks the whole range before copying, so an array that is too short gets no partial
    // text.
    EXPECT_EQ(contents(buf), std::vector<jbyte>(10, '#'));
    shutdown();
}

}  // namespace
}  // namespace qortest
