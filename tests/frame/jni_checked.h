// jni_checked.h: a fixture that fails a test when -Xcheck:jni complained
// about a JNI call made by the library. The VM prints its warnings, each
// with its native frames, on standard output, so the test's output is
// captured and replayed at the end. A warning whose innermost native frame
// is the test program's own (its helpers' JNI calls) is let through; the
// library is built without frame pointers, so its warnings show either its
// own frame or none at all.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "support/jvm.h"

namespace qortest {

class JniCheckedTest : public NativeTest {
protected:
    void SetUp() override {
        NativeTest::SetUp();
        fflush(stdout);
        char name[] = "/tmp/qorjni-XXXXXX";
        capture_ = mkstemp(name);
        ASSERT_GE(capture_, 0);
        unlink(name);
        saved_ = dup(1);
        dup2(capture_, 1);
    }

    void TearDown() override {
        fflush(stdout);
        dup2(saved_, 1);
        close(saved_);
        std::string out;
        char chunk[4096];
        ssize_t n;
        for (off_t at = 0; (n = pread(capture_, chunk, sizeof chunk, at)) > 0; at += n)
            out.append(chunk, (size_t)n);
        close(capture_);
        fwrite(out.data(), 1, out.size(), stdout);
        EXPECT_FALSE(libraryWarned(out)) << "the VM reported JNI misuse by the library";
        NativeTest::TearDown();
    }

private:
    static bool libraryWarned(const std::string &out) {
        const std::string mark = "WARNING in native method";
        for (size_t at = out.find(mark); at != std::string::npos; at = out.find(mark, at + 1)) {
            size_t end = out.find("\n\n", at);
            std::string block = out.substr(at, end - at);
            size_t own = block.find(std::string("[") + program_invocation_short_name + "+");
            size_t lib = block.find("libqorasync");
            if (lib != std::string::npos || own == std::string::npos) return true;
        }
        return false;
    }

    int capture_ = -1;
    int saved_ = -1;
};

}  // namespace qortest
