// descriptors.cpp: counts the descriptors a test must leave as it found them.
#include "support/descriptors.h"

#include <dirent.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

// Only sockets, pipes, eventfds and epoll instances: the kinds a test and
// the library make. The VM opens and closes files of its own at any moment (class files,
// its performance data), which would make a plain count move by itself.
int openDescriptors() {
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    while (struct dirent *ent = readdir(d)) {
        if (ent->d_name[0] == '.') continue;
        char path[300], target[64];
        snprintf(path, sizeof path, "/proc/self/fd/%s", ent->d_name);
        ssize_t len = readlink(path, target, sizeof target - 1);
        if (len <= 0) continue;
        target[len] = '\0';
        if (strncmp(target, "socket:", 7) == 0 || strncmp(target, "pipe:", 5) == 0 ||
            strcmp(target, "anon_inode:[eventpoll]") == 0 || strcmp(target, "anon_inode:[eventfd]") == 0)
            n++;
    }
    closedir(d);
    return n;
}
