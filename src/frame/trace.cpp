// trace.cpp: the trace log "traceaio.txt". Each text is one write and one
// flush, so texts of different threads interleave only between whole texts.
#include <stdarg.h>
#include <string.h>

#include "frame/frame.h"

extern "C" {

QOR_API FILE *fp = nullptr;

void traceWrite(FILE *f, const char *text) {
    fwrite(text, 1, strlen(text), f);
    fflush(f);
}

void traceFormat(FILE *f, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    vfprintf(f, format, ap);
    va_end(ap);
    fflush(f);
}

}  // extern "C"
