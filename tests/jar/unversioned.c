/* unversioned.c: a libqorasync.so that reports no version, as one built
 * before the library had its version function. */
int qorasync_unversioned_fixture(void) { return 0; }
