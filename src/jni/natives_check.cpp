// natives_check.cpp: compiles the header that javac generates from
// AsyncLibrary.java together with the public header. A native whose Java
// declaration and C declaration disagree is a conflicting declaration of a
// C function, so the build fails instead of the VM at run time.
#include "com_qor_io_async_AsyncLibrary.h"
#include "qorasync.h"
