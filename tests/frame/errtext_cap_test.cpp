// errtext_cap_test.cpp: aio_getErrorString with texts the platform never
// gives (256 bytes or more, or none at all). This program defines strerror_r
// itself, which the library's call binds to; every other value goes on to
// the C library's own strerror_r.
#include <dlfcn.h>
#include <string.h>

#include <string>
#include <vector>

#include "frame/jni_checked.h"

namespace {

constexpr int kNoText = 900000;
constexpr int kText255 = 900255;
constexpr int kText256 = 900256;
constexpr int kText300 = 900300;

char *madeUpText(int errnum) {
    static char text[301];
    size_t len = (size_t)(errnum - 900000);
    memset(text, 'a', sizeof text);
    for (size_t i = 0; i < len; i++) text[i] = (char)('a' + i % 26);
    text[len] = '\0';
    return text;
}

}  // namespace

extern "C" char *strerror_r(int errnum, char *buf, size_t len) noexcept {
    if (errnum == kNoText) return nullptr;
    if (errnum == kText255 || errnum == kText256 || errnum == kText300) return madeUpText(errnum);
    using Fn = char *(*)(int, char *, size_t);
    static Fn real = (Fn)dlsym(RTLD_NEXT, "strerror_r");
    return real(errnum, buf, len);
}

namespace qortest {
namespace {

jint errorString(jint errnum, jbyteArray buf) {
    return Java_com_qor_io_async_AsyncLibrary_aio_1getErrorString(env(), nullptr, errnum, buf);
}

class ErrorTextCap : public JniCheckedTest {
protected:
    // Stores text `errnum` into a 300-byte buffer of '#'; returns the result
    // and leaves the buffer in `bytes_`.
    jint store(int errnum) {
        std::vector<jbyte> fill(300, '#');
        jbyteArray buf = env()->NewByteArray(300);
        env()->SetByteArrayRegion(buf, 0, 300, fill.data());
        jint n = errorString(errnum, buf);
        bytes_.assign(300, 0);
        env()->GetByteArrayRegion(buf, 0, 300, bytes_.data());
        return n;
    }
    std::vector<jbyte> bytes_;
};

TEST_F(ErrorTextCap, StoresAtMost256Bytes) {
    struct Case {
        int errnum;
        jint stored;
    } cases[] = {{kText255, 255}, {kText256, 256}, {kText300, 256}};
    init();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.errnum);
        size_t before = readTrace().size();
        ASSERT_EQ(store(c.errnum), c.stored);
        EXPECT_EQ(readTrace().substr(before),
                  "getErrorString msgLen = " + std::to_string(c.stored) + "\n");
        std::string text(madeUpText(c.errnum));
        EXPECT_EQ(std::string(bytes_.begin(), bytes_.begin() + c.stored),
                  text.substr(0, (size_t)c.stored));
        for (size_t i = (size_t)c.stored; i < bytes_.size(); i++)
            ASSERT_EQ(bytes_[i], '#') << "byte " << i;
    }
    shutdown();
}

TEST_F(ErrorTextCap, NoTextStoresAndTracesNothing) {
    init();
    std::string before = readTrace();
    EXPECT_EQ(store(kNoText), 0);
    EXPECT_EQ(bytes_, std::vector<jbyte>(300, '#'));
    EXPECT_EQ(readTrace(), before);
    shutdown();
}

}  // namespace
}  // namespace qortest
